#pragma once

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/support/paths.h"

namespace pemberlux::config {

// ---- Timing (seconds unless the name says minutes) ----
inline constexpr int SYNC_INTERVAL_SECONDS = 60;
inline constexpr int CHECKPOINT_INTERVAL_SECONDS = 1800;
inline constexpr int HOTFIX_THRESHOLD_SECONDS = 900;
inline constexpr int DEEP_WORK_THRESHOLD_SECONDS = 1800;
inline constexpr int BREAK_REMINDER_SECONDS = 7200;
inline constexpr int IDLE_TIMEOUT_SECONDS = 600;
inline constexpr int IDLE_TIMEOUT_MIN_MINUTES = 3;
inline constexpr int IDLE_TIMEOUT_MAX_MINUTES = 30;
inline constexpr int PRESENCE_SAMPLE_INTERVAL_SECONDS = 30;
inline constexpr int CODE_ACTIVITY_WINDOW_SECONDS = 120;
inline constexpr int CODING_SIGNAL_TIMEOUT_SECONDS = 3600;
inline constexpr int SWITCH_CONFIRM_WINDOW_SECONDS = 120;
inline constexpr int SLEEP_CHECK_INTERVAL_SECONDS = 30;
inline constexpr int SLEEP_DRIFT_THRESHOLD_SECONDS = 60;
inline constexpr int APP_POLL_INTERVAL_SECONDS = 5;
inline constexpr int APP_ACTIVITY_TIMEOUT_SECONDS = 60;
inline constexpr bool GIT_DETECTION_ENABLED = true;
inline constexpr std::string_view CLAUDE_MODEL = "claude-sonnet-4-6";

// ---- Session statuses (the `status` column) ----
inline constexpr std::string_view STATUS_STARTED = "started";
inline constexpr std::string_view STATUS_STILL_WORKING = "still_working";
inline constexpr std::string_view STATUS_SWITCHED = "switched";
inline constexpr std::string_view STATUS_HOTFIX = "hotfix";
inline constexpr std::string_view STATUS_DEEP_WORK = "deep_work";
inline constexpr std::string_view STATUS_PAUSED = "paused";

// ---- Insight types ----
inline constexpr std::string_view INSIGHT_DEEP_WORK = "deep_work";
inline constexpr std::string_view INSIGHT_CONTEXT_SWITCH = "context_switch";
inline constexpr std::string_view INSIGHT_WEEKLY_SUMMARY = "weekly_summary";
inline constexpr std::string_view INSIGHT_PEAK_HOUR = "peak_hour";

// Folders offered as watched folders, relative to HOME, in this order.
inline constexpr std::array<std::string_view, 6> WATCHED_FOLDER_CANDIDATES = {
    "Herd", "Developer", "Documents", "Desktop", "Projects", "code"};

// File suffixes (lower case, with the dot) whose files are tracked.
inline constexpr std::array<std::string_view, 86> TRACKED_EXTENSIONS = {
    ".astro",  ".bash",   ".bat",     ".c",      ".cc",         ".clj",  ".cljs", ".cmd",
    ".conf",   ".config", ".cpp",     ".cs",     ".css",        ".cxx",  ".dart", ".dockerfile",
    ".ejs",    ".env",    ".erl",     ".ex",     ".exs",        ".fish", ".fs",   ".fsx",
    ".go",     ".gql",    ".graphql", ".h",      ".handlebars", ".hbs",  ".hcl",  ".hpp",
    ".hrl",    ".htm",    ".html",    ".ini",    ".ipynb",      ".j2",   ".java", ".jinja",
    ".jinja2", ".js",     ".json",    ".json5",  ".jsonc",      ".jsx",  ".kt",   ".kts",
    ".less",   ".lua",    ".m",       ".matlab", ".md",         ".mdx",  ".nim",  ".nix",
    ".php",    ".prisma", ".proto",   ".ps1",    ".pug",        ".py",   ".pyi",  ".r",
    ".rb",     ".rs",     ".rst",     ".sass",   ".scala",      ".scss", ".sh",   ".sql",
    ".svelte", ".swift",  ".tf",      ".toml",   ".ts",         ".tsx",  ".twig", ".v",
    ".vue",    ".xml",    ".yaml",    ".yml",    ".zig",        ".zsh"};

// Folder names that make a path untracked wherever they appear in it.
inline constexpr std::array<std::string_view, 20> IGNORED_DIRECTORIES = {
    ".cache",       ".git",   ".gradle", ".idea",       ".next",  ".nuxt",    ".svelte-kit",
    ".turbo",       ".venv",  ".vscode", "__pycache__", "build",  "coverage", "dist",
    "node_modules", "target", "temp",    "tmp",         "vendor", "venv"};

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
std::optional<std::string_view> tracked_app_name(std::string_view bundle_id);
bool is_terminal_app(std::string_view bundle_id);
bool is_ai_assistant_app(std::string_view bundle_id);
// `suffix` with its dot, already lowered.
bool is_tracked_extension(std::string_view suffix);
bool is_ignored_directory(std::string_view name);

// ---- Settled at start by init(), read-only afterwards ----
inline std::string AGENT_VERSION;
inline std::string SUPABASE_URL;
inline std::string SUPABASE_ANON_KEY;
inline std::string DASHBOARD_URL;
inline std::string UPDATE_PUBLIC_KEY;
inline std::string ANTHROPIC_API_KEY;

// Built-in defaults of the environment settings.
inline constexpr std::string_view DEFAULT_SUPABASE_URL = "https://xqzmbvrlkdpnwhgtcyas.supabase.co";
inline constexpr std::string_view DEFAULT_SUPABASE_ANON_KEY =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJpc3MiOiJzdXBhYmFzZSIsInJlZiI6Inhxem1idnJsa2RwbndoZ3RjeWFzIiwicm9sZSI6ImFub24iLCJpYXQiOjE3"
    "MzU2ODk2MDAsImV4cCI6MjA1MTI2NTYwMH0.2m9vJ0m8Yb8oS4N6pQh8hH2mWq3v1rXcL0kZ7aFjE5U";
inline constexpr std::string_view DEFAULT_DASHBOARD_URL = "https://app.pemberlux.com";
inline constexpr std::string_view DEFAULT_UPDATE_PUBLIC_KEY =
    "oPq+GxQTbREze90VMak7LnEkipHOQ8+CTqDsZRrWnRo=";
// The version of the source tree this program was built from, for a
// missing VERSION file.
inline constexpr std::string_view FALLBACK_VERSION = PEMBERLUX_BUILD_VERSION;

// Loads .env of the data folder `dir` into the environment (the process
// environment wins for a name it already holds), reads the environment
// settings and settles AGENT_VERSION. Called by main before any thread
// starts; tests call it again after changing the environment. `resource_dir` is the packaged
// application's resource folder; without it, the folder of the package that
// holds the running executable, if any (support/package.h).
void init(const support::DataDir& dir,
          const std::optional<std::filesystem::path>& resource_dir = std::nullopt);

// The entries of a KEY=VALUE file: "#" comments, blank lines, an optional
// "export " and one pair of surrounding quotes are handled.
std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text);
// Sets each entry of the file that the environment does not hold yet.
void load_env_file(const std::filesystem::path& path);

// Candidate VERSION files in order; the first non-blank one gives the version.
std::vector<std::filesystem::path> version_candidates(
    const std::optional<std::filesystem::path>& resource_dir);
std::string determine_version(const std::optional<std::filesystem::path>& resource_dir);

// The idle window in seconds, read from settings.json of `dir` on every call.
int get_idle_timeout_seconds(const support::DataDir& dir);
// Stores the idle window, clamped to 3..30 minutes (a WARNING says when it
// was), and returns the minutes stored. Throws on a failed write.
int set_idle_timeout_minutes(const support::DataDir& dir, int minutes);

}  // namespace pemberlux::config
