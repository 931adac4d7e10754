#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pemberlux::platform {

// The desktop-file id of a window's WM_CLASS (instance name, class name),
// from the table of the usual coding applications and terminals; nothing
// for an unknown class.
std::optional<std::string> desktop_id_for_wm_class(std::string_view res_name,
                                                   std::string_view res_class);

// The desktop-file id of a Wayland app_id (or of a window class a desktop
// shell reports): the table's id when the table knows it, else the app_id
// itself, since a native Wayland app_id is the desktop-file id by
// convention. Empty for an empty app_id.
std::string desktop_id_for_app_id(std::string_view app_id);

}  // namespace pemberlux::platform
