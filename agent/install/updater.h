#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

// Self-update: reads the manifest `latest.json` under DASHBOARD_URL, and on
// request downloads the package named there, proves it (SHA-256 and an
// Ed25519 signature over the checksum text), puts it in place of the running
// package folder with a backup beside it, and relaunches through a script.
namespace pemberlux::updater {

// An offered update, filled from the manifest.
struct UpdateInfo {
  std::string version;
  std::string url;
  std::string sha256;
  std::string signature;
  std::string notes;
};

// Where a failed install sends the user (no scheme, as it is shown).
inline constexpr std::string_view DOWNLOAD_PAGE = "pemberlux.com/download";

// DASHBOARD_URL without its trailing "/" characters, then "/latest.json".
std::string UPDATE_CHECK_URL();

// Posts one notification (title, subtitle, body, category): the notifications
// unit's poster. Unset, the notices are only logged. Set once at start.
using Notifier = std::function<void(const std::string& title, const std::string& subtitle,
                                    const std::string& body, const std::string& category)>;
void set_notifier(Notifier notifier);

// True when `remote_version` is newer than `local_version`. Any thread.
bool is_newer(std::string_view remote_version, std::string_view local_version);

// Reads the manifest (10 s at most). An update newer than AGENT_VERSION is
// returned and announced with a notification; anything else, failures
// included, gives nothing. Blocks; any thread; never throws.
std::optional<UpdateInfo> check_for_update();

// Starts the install on a detached worker thread and returns at once. The
// callbacks run on that thread: progress (0..100), ready when the new
// package is in place, error with the failure text. Not packaged (run from
// the source tree), the update's address opens in the browser instead and
// no callback but progress runs.
void download_and_apply(const UpdateInfo& info, std::function<void(int)> on_progress = {},
                        std::function<void()> on_ready = {},
                        std::function<void(const std::string&)> on_error = {});

// Starts the script that waits for this process to end and then starts the
// installed package's program. Returns at once; does nothing from the source
// tree. Any thread.
void relaunch();

// `pemberlux update [check|install]` in a terminal: reports on `out`, installs
// in the foreground (a running agent keeps its version until restarted).
// Gives the exit status: 0, 1 when the install failed, 2 for another action.
int command(std::string_view action, std::ostream& out);

namespace detail {

// Three numbers, or 0.0.0 when the text is not a version.
struct Version {
  long long major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
Version parse_version(std::string_view text);

// The size of a download block; progress is counted in whole blocks.
inline constexpr std::size_t DOWNLOAD_BLOCK_SIZE = 8192;
// A download fails when no byte arrives for this long.
inline constexpr std::chrono::seconds DOWNLOAD_STALL_TIMEOUT{60};

// Progress of a download in blocks: the smaller of 99 and
// blocks × block size × 100 ÷ total, after each block, when a total is known.
class ProgressCounter {
 public:
  ProgressCounter(std::uint64_t total, std::function<void(int)> report);
  void add(std::size_t bytes);  // bytes as they arrive, in any chunks
  void finish();                // the last partial block, then 100

 private:
  void block_done();
  std::uint64_t total_;
  std::function<void(int)> report_;
  std::uint64_t blocks_ = 0;
  std::size_t pending_ = 0;
};

// Lower-case hex SHA-256 of a file, read in 65536-byte chunks. Throws.
std::string sha256_file(const std::filesystem::path& path);
// Strict standard Base64 (padding required); nothing when malformed.
std::optional<std::string> base64_decode(std::string_view text);
// Verifies `signature_b64` over `message` with the Base64 Ed25519 key;
// throws std::runtime_error saying why it does not hold.
void verify_ed25519(std::string_view public_key_b64, std::string_view signature_b64,
                    std::string_view message);

// HTTPS, or plain HTTP to the loopback interface only (tests).
bool url_allowed(std::string_view url);
// GET `url` into memory; throws on network failure, time-out or status >= 400.
std::string fetch_text(const std::string& url, std::chrono::seconds timeout);
// Streams `url` into `file`; `on_data(bytes, declared_total_or_0)`. Throws.
void download_to_file(const std::string& url, const std::filesystem::path& file,
                      const std::function<void(std::size_t, std::uint64_t)>& on_data,
                      std::chrono::seconds stall_timeout = DOWNLOAD_STALL_TIMEOUT);

// Unpacks a .tar.gz into `dest` (an empty folder). Refuses absolute paths,
// ".." components, links leading outside `dest`, and devices; throws
// std::runtime_error naming the entry.
void extract_package_archive(const std::filesystem::path& archive,
                             const std::filesystem::path& dest);

// The running package folder; nothing from the source tree.
std::optional<std::filesystem::path> find_app_bundle();
// The nearest "*.app" folder around `executable`: the macOS bundle.
std::optional<std::filesystem::path> find_macos_bundle(const std::filesystem::path& executable);

// Scratch state of one install, cleaned up in every case.
struct Scratch {
  std::filesystem::path download;
  bool download_gone = false;
  std::optional<std::filesystem::path> unpacked;  // extraction folder or mount point
  bool detached = false;                          // the mount point is detached / folder removed
};

// True when `root` holds nothing but a package's own entries (bin/ with only
// pemberlux, lib/, share/, install.sh), so it may be replaced whole.
bool is_dedicated_package_folder(const std::filesystem::path& root);
// Puts the package of `archive` in place of `root`, keeping
// <root>.backup-<current_version>. Throws with the failure text.
void install_package(const std::filesystem::path& archive, const std::filesystem::path& root,
                     const std::string& current_version, Scratch& scratch);
// The macOS sequence: hdiutil attach, copy the first *.app over `bundle`.
void install_macos_image(const std::filesystem::path& image, const std::filesystem::path& bundle,
                         const std::string& current_version, Scratch& scratch);
void clean_up(Scratch& scratch, bool macos);

// The whole install, run on the caller's thread (the worker's body).
void run_install(const UpdateInfo& info, const std::function<void(int)>& on_progress,
                 const std::function<void()>& on_ready,
                 const std::function<void(const std::string&)>& on_error);

// A path as one word for /bin/bash: in single quotes.
std::string shell_quote(std::string_view text);
// The script's last line: the package's program in place of the shell.
std::string relaunch_command(const std::filesystem::path& package_root);
// On macOS: `open` with the bundle.
std::string macos_relaunch_command(const std::filesystem::path& bundle);
// The relaunch script that waits for `pid` and then runs `command_line`.
std::string relaunch_script(pid_t pid, std::string_view command_line);
// Writes the script into the temporary folder and starts it detached; gives its path.
std::filesystem::path start_relaunch_script(pid_t pid, const std::string& command_line);

}  // namespace detail

}  // namespace pemberlux::updater
