#pragma once

#include <filesystem>
#include <iosfwd>
#include <string_view>

// The small pieces the agent ships for desktop shells that report the front
// application only from inside: the KWin script and the GNOME Shell
// extension, and `pemberlux desktop-setup`, which puts the extension where
// GNOME Shell looks for it.
namespace pemberlux::shell {

inline constexpr std::string_view KWIN_SCRIPT = "kwin/pemberlux-focus.js";
inline constexpr std::string_view GNOME_EXTENSION_UUID = "pemberlux-focus@pemberlux.com";
inline constexpr std::string_view GNOME_EXTENSION_DIR = "gnome-shell/pemberlux-focus@pemberlux.com";
// The same extension for GNOME Shell 43 and 44, which load extensions as
// legacy scripts, not as modules.
inline constexpr std::string_view GNOME_EXTENSION_DIR_43 =
    "gnome-shell/43-44/pemberlux-focus@pemberlux.com";

// A shipped file: under the package's share/pemberlux/, or the source
// tree's packaging/linux/ when run from a build.
std::filesystem::path resource_path(std::string_view relative);

// Where GNOME Shell finds the user's extensions: $XDG_DATA_HOME, else
// ~/.local/share, then gnome-shell/extensions/<uuid>.
std::filesystem::path gnome_extension_target();

// The shipped extension folder for the GNOME Shell that printed
// `version_text` (`gnome-shell --version`: "GNOME Shell 43.9"); the 45+ form
// when the text names no version (GNOME Shell not installed).
std::string_view gnome_extension_dir_for(std::string_view version_text);

// `pemberlux desktop-setup`: installs the GNOME Shell extension for the user
// in the form the installed GNOME Shell loads (replacing an older copy) and says how to enable it
// and what the other desktops need. 0 on success, 1 when a file cannot be copied.
int desktop_setup_command(std::ostream& out, std::ostream& err);

}  // namespace pemberlux::shell
