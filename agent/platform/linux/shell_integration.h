#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string_view>

// The small pieces the agent ships for desktop shells that report the front
// application only from inside: the KWin script and the GNOME Shell
// extension, and `pemberlux desktop-setup`, which puts the extension where
// GNOME Shell looks for it.
namespace pemberlux::shell {

inline constexpr std::string_view KWIN_SCRIPT = "kwin/pemberlux-focus.js";
inline constexpr std::string_view KWIN_SCRIPT_NAME = "pemberlux-focus";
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

// A system-wide copy of the extension (from a package), or nothing: the first
// <dir>/gnome-shell/extensions/<uuid>/metadata.json over $XDG_DATA_DIRS
// (default /usr/local/share:/usr/share).
std::optional<std::filesystem::path> system_gnome_extension();
// The same for the KWin script: <dir>/kwin/scripts/pemberlux-focus/metadata.json.
std::optional<std::filesystem::path> system_kwin_script();

// Whether the extension in `dir` declares the GNOME Shell that printed
// `version_text` in its metadata's "shell-version"; true when the text
// names no version (nothing to compare with).
bool extension_loads_in(const std::filesystem::path& dir, std::string_view version_text);

// `pemberlux desktop-setup`: where a system-wide copy fits the installed
// GNOME Shell, removes the user's copy that would hide it and enables it
// (`gnome-extensions enable`); otherwise installs the GNOME Shell extension for the user
// in the form the installed GNOME Shell loads (replacing an older copy) and says how to enable it
// and what the other desktops need. 0 on success, 1 when a file cannot be copied.
int desktop_setup_command(std::ostream& out, std::ostream& err);

}  // namespace pemberlux::shell
