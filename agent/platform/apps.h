#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace pemberlux::platform {

// An application's activity counts this long after its last input: the
// probes and the session engine agree on it.
inline constexpr int APP_ACTIVITY_TIMEOUT_SECONDS = 60;

struct TrackedApp {
  std::string_view bundle_id;  // macOS bundle identifier, or the desktop-file id on Linux
  std::string_view name;       // the name it is reported under
};

// The coding applications: the macOS bundles, then the Linux desktop-file ids.
inline constexpr std::array<TrackedApp, 36> TRACKED_APPS = {{
    {"com.microsoft.VSCode", "VS Code"},
    {"com.microsoft.VSCodeInsiders", "VS Code Insiders"},
    {"com.todesktop.230313mzl4w4u92", "Cursor"},
    {"io.cursor.cursor", "Cursor"},
    {"com.sublimetext.4", "Sublime Text"},
    {"com.sublimetext.3", "Sublime Text"},
    {"dev.zed.zed", "Zed"},
    {"com.panic.Nova", "Nova"},
    {"com.jetbrains.webstorm", "WebStorm"},
    {"com.jetbrains.pycharm", "PyCharm"},
    {"com.jetbrains.intellijidea", "IntelliJ IDEA"},
    {"com.apple.dt.Xcode", "Xcode"},
    {"com.apple.Terminal", "Terminal"},
    {"com.googlecode.iterm2", "iTerm2"},
    {"com.github.wez.wezterm", "WezTerm"},
    {"com.anthropic.claudefordesktop", "Claude"},
    {"com.openai.chat", "ChatGPT"},
    // Linux desktop-file ids
    {"code", "VS Code"},
    {"code-insiders", "VS Code Insiders"},
    {"cursor", "Cursor"},
    {"sublime_text", "Sublime Text"},
    {"dev.zed.Zed", "Zed"},
    {"jetbrains-webstorm", "WebStorm"},
    {"jetbrains-pycharm", "PyCharm"},
    {"jetbrains-pycharm-ce", "PyCharm"},
    {"jetbrains-idea", "IntelliJ IDEA"},
    {"jetbrains-idea-ce", "IntelliJ IDEA"},
    {"org.gnome.Terminal", "GNOME Terminal"},
    {"org.kde.konsole", "Konsole"},
    {"kitty", "kitty"},
    {"Alacritty", "Alacritty"},
    {"org.wezfurlong.wezterm", "WezTerm"},
    {"xterm", "XTerm"},
    {"com.gexperts.Tilix", "Tilix"},
    {"foot", "foot"},
    // a terminal session when there is no display
    {"tty", "Terminal"},
}};

// Terminals: their activity keeps a session alive but never starts one.
inline constexpr std::array<std::string_view, 12> TERMINAL_APPS = {"com.apple.Terminal",
                                                                   "com.googlecode.iterm2",
                                                                   "com.github.wez.wezterm",
                                                                   "org.gnome.Terminal",
                                                                   "org.kde.konsole",
                                                                   "kitty",
                                                                   "Alacritty",
                                                                   "org.wezfurlong.wezterm",
                                                                   "xterm",
                                                                   "com.gexperts.Tilix",
                                                                   "foot",
                                                                   "tty"};

inline constexpr std::array<std::string_view, 2> AI_ASSISTANT_APPS = {
    "com.anthropic.claudefordesktop", "com.openai.chat"};

// The reporting name of a tracked application, or nothing.
inline std::optional<std::string_view> tracked_app_name(std::string_view bundle_id) {
  for (const auto& app : TRACKED_APPS) {
    if (app.bundle_id == bundle_id) return app.name;
  }
  return std::nullopt;
}

inline bool is_terminal_app(std::string_view bundle_id) {
  return std::ranges::find(TERMINAL_APPS, bundle_id) != TERMINAL_APPS.end();
}

inline bool is_ai_assistant_app(std::string_view bundle_id) {
  return std::ranges::find(AI_ASSISTANT_APPS, bundle_id) != AI_ASSISTANT_APPS.end();
}

}  // namespace pemberlux::platform
