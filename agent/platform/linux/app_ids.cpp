#include "agent/platform/linux/app_ids.h"

#include <array>

namespace pemberlux::platform {
namespace {

struct ClassEntry {
  std::string_view window_class;
  std::string_view desktop_id;
};

// WM_CLASS values and Wayland app_ids of the usual coding applications and
// terminals, each with the desktop-file id that TRACKED_APPS knows.
constexpr std::array<ClassEntry, 24> CLASS_TABLE = {{
    {"code", "code"},
    {"Code", "code"},
    // VS Code's window when it was started as the URL handler.
    {"code-url-handler", "code"},
    {"Code - Insiders", "code-insiders"},
    {"cursor", "cursor"},
    {"Cursor", "cursor"},
    {"sublime_text", "sublime_text"},
    {"dev.zed.Zed", "dev.zed.Zed"},
    {"jetbrains-webstorm", "jetbrains-webstorm"},
    {"jetbrains-pycharm", "jetbrains-pycharm"},
    {"jetbrains-pycharm-ce", "jetbrains-pycharm-ce"},
    {"jetbrains-idea", "jetbrains-idea"},
    {"jetbrains-idea-ce", "jetbrains-idea-ce"},
    {"gnome-terminal-server", "org.gnome.Terminal"},
    {"Gnome-terminal", "org.gnome.Terminal"},
    {"konsole", "org.kde.konsole"},
    {"kitty", "kitty"},
    {"Alacritty", "Alacritty"},
    {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm"},
    {"xterm", "xterm"},
    {"XTerm", "xterm"},
    {"tilix", "com.gexperts.Tilix"},
    {"foot", "foot"},
    {"footclient", "foot"},
}};

std::optional<std::string_view> lookup(std::string_view window_class) {
  for (const auto& e : CLASS_TABLE) {
    if (e.window_class == window_class) return e.desktop_id;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> desktop_id_for_wm_class(std::string_view res_name,
                                                   std::string_view res_class) {
  if (auto id = lookup(res_name)) return std::string(*id);
  if (auto id = lookup(res_class)) return std::string(*id);
  return std::nullopt;
}

std::string desktop_id_for_app_id(std::string_view app_id) {
  // KWin and GNOME Shell may hand over the desktop file's name.
  if (app_id.ends_with(".desktop")) app_id.remove_suffix(8);
  if (auto id = lookup(app_id)) return std::string(*id);
  return std::string(app_id);
}

}  // namespace pemberlux::platform
