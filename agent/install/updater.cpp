#include "agent/install/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent/runtime/config.h"
#include "agent/support/json_text.h"
#include "agent/support/log.h"
#include "agent/support/package.h"
#include "agent/support/process.h"

extern char** environ;

namespace pemberlux::updater {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The notification category without buttons.
constexpr std::string_view kCategory = "SESSION_PAUSED";
// For commands that have no time limit of their own.
constexpr auto kNoTimeLimit = std::chrono::hours(24);

log::Logger logger() {
  return log::get("updater");
}

Notifier& notifier() {
  static Notifier n;
  return n;
}

void post(const std::string& title, const std::string& body) {
  try {
    if (notifier()) {
      notifier()(title, "", body, std::string(kCategory));
    } else {
      logger()->info("[notif] {} — {}", title, body);
    }
  } catch (const std::exception& e) {
    logger()->debug("Update notice not posted: {}", e.what());
  }
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;

Curl make_curl(const std::string& url) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw std::runtime_error("libcurl could not be initialised");
  if (!detail::url_allowed(url)) throw std::runtime_error("refusing a non-HTTPS address: " + url);
  Curl curl(curl_easy_init());
  if (!curl) throw std::runtime_error("libcurl handle could not be created");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects (release hosts use them) only ever to HTTPS.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("Pemberlux/" + config::AGENT_VERSION).c_str());
  return curl;
}

// `callback_error`: where a write callback left its failure; it wins over
// curl's own "failure writing output".
void perform(CURL* c, const std::exception_ptr* callback_error) {
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (callback_error && *callback_error) std::rethrow_exception(*callback_error);
  if (rc != CURLE_OK) {
    throw std::runtime_error(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  }
}

[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error(text);
}

// A new file or folder in the system's temporary folder.
fs::path make_temp_file(const std::string& prefix, const std::string& suffix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX" + suffix)).string();
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
  if (fd < 0) fail("cannot create a temporary file: " + std::string(std::strerror(errno)));
  ::close(fd);
  return tmpl;
}

fs::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    fail("cannot create a temporary folder: " + std::string(std::strerror(errno)));
  }
  return tmpl;
}

// Runs a command that must succeed.
void run_checked(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  auto result = support::run_process(argv, {.timeout = timeout});
  std::string what = argv[0] + (argv.size() > 1 ? " " + argv[1] : std::string());
  if (!result.started) fail(what + ": " + result.error);
  if (result.timed_out) fail(what + " timed out");
  if (result.exit_code != 0) {
    std::string err = result.err.substr(0, result.err.find('\n'));
    fail(what + " exited with status " + std::to_string(result.exit_code) +
         (err.empty() ? "" : ": " + err));
  }
}

// Runs a command whose exit status does not matter; one that cannot start
// still fails the step.
void run_unchecked(const std::vector<std::string>& argv) {
  auto result = support::run_process(argv, {.timeout = kNoTimeLimit});
  if (!result.started) fail(argv[0] + ": " + result.error);
}

// Backup, then the new folder in place of the old one.
void replace_with_backup(const fs::path& source, const fs::path& target,
                         const std::string& current_version) {
  fs::path backup = target.string() + ".backup-" + current_version;
  logger()->info("Installing: backup → {}", backup.string());
  run_unchecked({"rm", "-rf", backup.string()});
  run_checked({"cp", "-R", target.string(), backup.string()}, 60s);
  run_checked({"rm", "-rf", target.string()}, 60s);
  try {
    run_checked({"cp", "-R", source.string(), target.string()}, 120s);
  } catch (const std::exception&) {
    // Without a program in place nothing could start the agent again: put
    // the old one back (the backup itself stays).
    support::run_process({"rm", "-rf", target.string()}, {.timeout = kNoTimeLimit});
    auto restored =
        support::run_process({"cp", "-R", backup.string(), target.string()}, {.timeout = 120s});
    if (restored.ok()) {
      logger()->warn("Update not applied — restored {} from the backup", target.string());
    } else {
      logger()->error("Could not restore {} from {}", target.string(), backup.string());
    }
    throw;
  }
}

// "a/./b/../c" without touching the disk; nothing when it climbs above its start.
std::optional<fs::path> contained(const fs::path& relative) {
  fs::path out;
  for (const auto& part : relative) {
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      if (out.empty()) return std::nullopt;
      out = out.parent_path();
    } else {
      out /= part;
    }
  }
  return out;
}

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

}  // namespace

std::string UPDATE_CHECK_URL() {
  std::string base = config::DASHBOARD_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/latest.json";
}

void set_notifier(Notifier n) {
  notifier() = std::move(n);
}

namespace detail {

Version parse_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::array<long long, 3> numbers{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if (i < 2 && dot == std::string_view::npos) return {};
    std::string_view part = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    // A decimal integer: blanks around it and a sign are allowed.
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front())))
      part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back())))
      part.remove_suffix(1);
    bool negative = false;
    if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
      negative = part.front() == '-';
      part.remove_prefix(1);
    }
    if (part.empty() || part.size() > 18) return {};
    long long value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return {};
      value = value * 10 + (c - '0');
    }
    numbers[i] = negative ? -value : value;
  }
  return {numbers[0], numbers[1], numbers[2]};
}

ProgressCounter::ProgressCounter(std::uint64_t total, std::function<void(int)> report)
    : total_(total), report_(std::move(report)) {}

void ProgressCounter::add(std::size_t bytes) {
  pending_ += bytes;
  while (pending_ >= DOWNLOAD_BLOCK_SIZE) {
    pending_ -= DOWNLOAD_BLOCK_SIZE;
    block_done();
  }
}

void ProgressCounter::finish() {
  if (pending_ > 0) {
    pending_ = 0;
    block_done();
  }
  if (report_) report_(100);
}

void ProgressCounter::block_done() {
  ++blocks_;
  if (!report_ || total_ == 0) return;
  std::uint64_t pct = blocks_ * DOWNLOAD_BLOCK_SIZE * 100 / total_;
  report_(static_cast<int>(std::min<std::uint64_t>(99, pct)));
}

std::string sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fail("SHA-256 unavailable");
  std::vector<char> chunk(65536);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (in.gcount() > 0)
      EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) fail("cannot read " + path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned int bits = 0;
    for (int k = 0; k < 4; ++k) {
      int v = k >= 4 - pad ? 0 : value(text[i + k]);
      if (v < 0) return std::nullopt;
      bits = bits << 6 | static_cast<unsigned int>(v);
    }
    out += static_cast<char>(bits >> 16 & 0xFF);
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

void verify_ed25519(std::string_view public_key_b64, std::string_view signature_b64,
                    std::string_view message) {
  if (public_key_b64.empty()) fail("no public key");
  if (signature_b64.empty()) fail("no signature");
  auto key = base64_decode(public_key_b64);
  if (!key) fail("the public key is not Base64");
  if (key->size() != 32)
    fail("the public key has " + std::to_string(key->size()) + " bytes, not 32");
  auto signature = base64_decode(signature_b64);
  if (!signature) fail("the signature is not Base64");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      EVP_PKEY_free);
  if (!pkey) fail("the public key is not an Ed25519 key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    fail("Ed25519 verification unavailable");
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                            signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (ok != 1) fail("the signature does not match");
}

bool url_allowed(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return false;
  std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = false;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string s = scheme, h = host;
    ok = s == "https" || (s == "http" && (h == "127.0.0.1" || h == "localhost" || h == "[::1]"));
  }
  curl_free(scheme);
  curl_free(host);
  return ok;
}

std::string fetch_text(const std::string& url, std::chrono::seconds timeout) {
  Curl curl = make_curl(url);
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION,
      +[](char* data, size_t size, size_t n, void* out) -> size_t {
        auto* text = static_cast<std::string*>(out);
        if (text->size() + size * n > (1u << 20)) return 0;  // no manifest is this big
        text->append(data, size * n);
        return size * n;
      });
  perform(curl.get(), nullptr);
  return body;
}

namespace {
struct DownloadSink {
  std::FILE* file = nullptr;
  CURL* curl = nullptr;
  const std::function<void(std::size_t, std::uint64_t)>* on_data = nullptr;
  std::exception_ptr error;
};
}  // namespace

void download_to_file(const std::string& url, const fs::path& file,
                      const std::function<void(std::size_t, std::uint64_t)>& on_data,
                      std::chrono::seconds stall_timeout) {
  Curl curl = make_curl(url);
  std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(file.c_str(), "wb"),
                                                         std::fclose);
  if (!out) fail("cannot write " + file.string() + ": " + std::strerror(errno));
  DownloadSink sink{out.get(), curl.get(), &on_data, nullptr};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(stall_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) -> size_t {
        auto* s = static_cast<DownloadSink*>(user);
        size_t bytes = size * n;
        try {
          if (std::fwrite(data, 1, bytes, s->file) != bytes) {
            throw std::runtime_error("cannot write the download: " +
                                     std::string(std::strerror(errno)));
          }
          curl_off_t total = -1;
          curl_easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
          if (*s->on_data) (*s->on_data)(bytes, total > 0 ? static_cast<std::uint64_t>(total) : 0);
        } catch (...) {
          s->error = std::current_exception();
          return 0;
        }
        return bytes;
      });
  perform(c, &sink.error);
  if (std::fflush(out.get()) != 0)
    fail("cannot write the download: " + std::string(std::strerror(errno)));
}

void extract_package_archive(const fs::path& archive_path, const fs::path& dest_dir) {
  const fs::path dest = fs::canonical(dest_dir);
  std::unique_ptr<archive, ArchiveReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, ArchiveWriteDeleter> out(archive_write_disk_new());
  if (!in || !out) fail("cannot open the update archive");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // No owners, no set-id bits; never write through a link or outside `dest`.
  // Names are checked below and then joined to `dest`, so absolute paths
  // reach the writer; `dest` is made canonical, so no link sits on the way.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) {
    fail("cannot read the update archive: " + std::string(archive_error_string(in.get())));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN)
      fail("broken update archive: " + std::string(archive_error_string(in.get())));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    fs::path rel(name);
    auto inside = contained(rel);
    if (name.empty() || rel.is_absolute() || !inside || inside->empty() ||
        std::any_of(rel.begin(), rel.end(), [](const fs::path& p) { return p == ".."; })) {
      fail("Unsafe path in the update: " + name);
    }
    mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      fs::path target(hardlink);
      auto t = contained(target);
      if (target.is_absolute() || !t || t->empty()) fail("Unsafe link in the update: " + name);
      archive_entry_set_hardlink(entry, (dest / *t).c_str());
    } else if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      fs::path target(link ? link : "");
      // Resolved from the link's own folder, the target must stay inside.
      if (target.empty() || target.is_absolute() || !contained(inside->parent_path() / target)) {
        fail("Unsafe link in the update: " + name + " -> " + target.string());
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      fail("Unsupported entry in the update: " + name);
    }
    archive_entry_set_pathname(entry, (dest / *inside).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      fail("cannot unpack " + name + ": " + archive_error_string(out.get()));
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN)
          fail("broken update archive: " + std::string(archive_error_string(in.get())));
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          fail("cannot unpack " + name + ": " + archive_error_string(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      fail("cannot unpack " + name + ": " + archive_error_string(out.get()));
    }
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    fail("cannot unpack the update: " + std::string(archive_error_string(out.get())));
  }
  // Each link was checked by its text; a chain of links inside can still
  // lead out ("a -> ../..", "b -> a/.."), so resolve every one on disk too.
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    if (!entry.is_symlink()) continue;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(entry.path(), ec);
    auto rel = resolved.lexically_relative(dest);
    if (ec || rel.empty() || *rel.begin() == "..") {
      fail("Unsafe link in the update: " + entry.path().lexically_relative(dest).string() + " -> " +
           fs::read_symlink(entry.path(), ec).string());
    }
  }
}

std::optional<fs::path> find_app_bundle() {
  auto package = support::running_package();
  if (!package) {
    logger()->debug("Dev mode — no .app bundle to replace");
    return std::nullopt;
  }
  return package->root;
}

std::optional<fs::path> find_macos_bundle(const fs::path& executable) {
  for (fs::path dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    std::string name = dir.filename().string();
    if (name.size() > 4 && name.ends_with(".app")) return dir;
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

bool is_dedicated_package_folder(const fs::path& root) {
  static const std::array<std::string_view, 4> kOwn = {"bin", "lib", "share", "install.sh"};
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (std::find(kOwn.begin(), kOwn.end(), name) == kOwn.end()) return false;
  }
  if (ec) return false;
  for (fs::directory_iterator it(root / "bin", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "pemberlux") return false;
  }
  return !ec;
}

void install_package(const fs::path& archive_path, const fs::path& root,
                     const std::string& current_version, Scratch& scratch) {
  // An install into a shared prefix (/usr/local) looks like a package too;
  // replacing that folder would take everything else in it along.
  if (!is_dedicated_package_folder(root)) {
    fail("The installed folder " + root.string() + " holds more than Pemberlux");
  }
  scratch.unpacked = make_temp_dir("px_update_");
  extract_package_archive(archive_path, *scratch.unpacked);
  std::vector<fs::path> top;
  for (const auto& entry : fs::directory_iterator(*scratch.unpacked)) top.push_back(entry.path());
  if (top.size() != 1 || !fs::is_directory(fs::symlink_status(top.front()))) {
    fail("No application folder found in the update");
  }
  replace_with_backup(top.front(), root, current_version);
  std::error_code ec;
  fs::remove_all(*scratch.unpacked, ec);
  scratch.detached = true;
}

void install_macos_image(const fs::path& image, const fs::path& bundle,
                         const std::string& current_version, Scratch& scratch) {
  scratch.unpacked = make_temp_dir("px_update_");
  run_checked(
      {"hdiutil", "attach", image.string(), "-nobrowse", "-mountpoint", scratch.unpacked->string()},
      120s);
  std::vector<fs::path> apps;
  for (const auto& entry : fs::directory_iterator(*scratch.unpacked)) {
    if (entry.path().extension() == ".app") apps.push_back(entry.path());
  }
  if (apps.empty()) fail("No .app found inside the DMG");
  std::sort(apps.begin(), apps.end());
  replace_with_backup(apps.front(), bundle, current_version);
  run_unchecked({"xattr", "-cr", bundle.string()});
  run_unchecked({"hdiutil", "detach", scratch.unpacked->string()});
  scratch.detached = true;
}

void clean_up(Scratch& scratch, bool macos) {
  std::error_code ec;
  if (scratch.unpacked && !scratch.detached && fs::exists(*scratch.unpacked, ec)) {
    if (macos) {
      support::run_process({"hdiutil", "detach", scratch.unpacked->string()},
                           {.timeout = kNoTimeLimit});
    } else {
      fs::remove_all(*scratch.unpacked, ec);
    }
  }
  if (!scratch.download.empty() && !scratch.download_gone && fs::exists(scratch.download, ec)) {
    fs::remove(scratch.download, ec);
  }
}

void run_install(const UpdateInfo& info, const std::function<void(int)>& on_progress,
                 const std::function<void()>& on_ready,
                 const std::function<void(const std::string&)>& on_error) {
  Scratch scratch;
  try {
    logger()->info("Downloading update v{}…", info.version);
    scratch.download = make_temp_file("px_update_", ".tar.gz");
    std::optional<ProgressCounter> progress;
    download_to_file(info.url, scratch.download, [&](std::size_t bytes, std::uint64_t total) {
      if (!progress) progress.emplace(total, on_progress);
      progress->add(bytes);
    });
    if (!progress) progress.emplace(0, on_progress);
    progress->finish();
    logger()->info("Download complete: {}", scratch.download.string());

    logger()->info("Verifying SHA-256…");
    std::string actual = sha256_file(scratch.download);
    if (actual != info.sha256) {
      fail("SHA-256 mismatch — expected " + first_chars(info.sha256, 16) + "… got " +
           actual.substr(0, 16) + "…");
    }
    logger()->info("SHA-256 OK");

    logger()->info("Verifying Ed25519 signature…");
    try {
      verify_ed25519(config::UPDATE_PUBLIC_KEY, info.signature, info.sha256);
    } catch (const std::exception& e) {
      logger()->error("Signature verification failed: {}", e.what());
      fail("Ed25519 signature invalid — aborting");
    }
    logger()->info("Signature OK");

    auto root = find_app_bundle();
    if (!root) {
      logger()->info("Dev mode — opening download URL in browser");
      support::run_process({"xdg-open", info.url});
      clean_up(scratch, false);
      return;
    }
    install_package(scratch.download, *root, config::AGENT_VERSION, scratch);
    fs::remove(scratch.download);
    scratch.download_gone = true;
    logger()->info("Update installed ({} → {}). Relaunching…", config::AGENT_VERSION, info.version);
    if (on_ready) on_ready();
  } catch (const std::exception& e) {
    std::string text = e.what();
    logger()->error("Update failed: {}\n{}", text, log::describe(e));
    post("Pemberlux update failed",
         first_chars(text, 80) + ". Download manually → " + std::string(DOWNLOAD_PAGE));
    if (on_error) {
      try {
        on_error(text);
      } catch (const std::exception& inner) {
        logger()->error("Update error handler failed: {}", inner.what());
      }
    }
  }
  clean_up(scratch, false);
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string relaunch_command(const fs::path& package_root) {
  return "exec " + shell_quote((package_root / "bin" / "pemberlux").string());
}

std::string macos_relaunch_command(const fs::path& bundle) {
  return "open " + shell_quote(bundle.string());
}

std::string relaunch_script(pid_t pid, std::string_view command_line) {
  std::string s;
  s += "#!/bin/bash\n";
  s += "PID=" + std::to_string(pid) + "\n";
  s += "while kill -0 \"$PID\" 2>/dev/null; do sleep 0.3; done\n";
  s += "sleep 0.5\n";
  s += std::string(command_line) + "\n";
  return s;
}

fs::path start_relaunch_script(pid_t pid, const std::string& command_line) {
  fs::path path = make_temp_file("px_relaunch_", ".sh");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << relaunch_script(pid, command_line);
    if (!out.flush()) fail("cannot write " + path.string());
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string program = path.string();
  char* argv[] = {program.data(), nullptr};
  pid_t child = -1;
  int rc = ::posix_spawn(&child, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) fail("cannot start " + program + ": " + std::strerror(rc));
  return path;
}

}  // namespace detail

bool is_newer(std::string_view remote_version, std::string_view local_version) {
  return detail::parse_version(remote_version) > detail::parse_version(local_version);
}

std::optional<UpdateInfo> check_for_update() {
  try {
    std::string body = detail::fetch_text(UPDATE_CHECK_URL(), 10s);
    auto manifest = support::parse_json(body);
    if (!manifest) fail("the manifest is not JSON");
    if (!manifest->is_object()) fail("the manifest is not a JSON object");
    auto text_member = [&](const char* name, const char* fallback) -> std::optional<std::string> {
      auto it = manifest->find(name);
      if (it == manifest->end())
        return fallback ? std::optional<std::string>(fallback) : std::nullopt;
      if (!it->is_string()) fail(std::string("'") + name + "' is not text");
      return it->get<std::string>();
    };
    std::string remote = *text_member("version", "0.0.0");
    logger()->info("Update check: local={} remote={}", config::AGENT_VERSION, remote);
    if (!is_newer(remote, config::AGENT_VERSION)) return std::nullopt;
    auto url = text_member("url", nullptr);
    if (!url) fail("the manifest has no 'url'");
    UpdateInfo info{remote, *url, *text_member("sha256", ""), *text_member("signature", ""),
                    *text_member("notes", "")};
    post("Pemberlux update available",
         "Version " + remote + " is ready. Open Pemberlux → Check for updates to install.");
    return info;
  } catch (const std::exception& e) {
    logger()->debug("Update check failed: {}", e.what());
    return std::nullopt;
  }
}

void download_and_apply(const UpdateInfo& info, std::function<void(int)> on_progress,
                        std::function<void()> on_ready,
                        std::function<void(const std::string&)> on_error) {
  // Detached: quitting the agent during an install ends it.
  std::thread([info, on_progress = std::move(on_progress), on_ready = std::move(on_ready),
               on_error = std::move(on_error)] {
    try {
      detail::run_install(info, on_progress, on_ready, on_error);
    } catch (...) {
      logger()->error("Update worker ended unexpectedly");
    }
  }).detach();
}

int command(std::string_view action, std::ostream& out) {
  if (action != "check" && action != "install") {
    out << "Unknown action '" << action << "': use check or install\n";
    return 2;
  }
  auto info = check_for_update();
  if (!info) {
    out << "No update available (running " << config::AGENT_VERSION << ")\n";
    return 0;
  }
  out << "Update available: " << info->version << " (running " << config::AGENT_VERSION << ")\n";
  if (action == "check") return 0;

  int last = -1;
  std::optional<std::string> error;
  bool ready = false;
  detail::run_install(
      *info,
      [&](int percent) {
        if (percent == last) return;
        last = percent;
        out << "Downloading… " << percent << "%\n" << std::flush;
      },
      [&] { ready = true; }, [&](const std::string& e) { error = e; });
  if (error) {
    out << "Update failed: " << *error << "\n";
    return 1;
  }
  if (ready) {
    out << "Installed " << info->version << ". Restart Pemberlux to use it.\n";
  } else {
    out << "Not running from an installed package — opened " << info->url << "\n";
  }
  return 0;
}

void relaunch() {
  auto root = detail::find_app_bundle();
  if (!root) {
    logger()->info("Dev mode — skipping relaunch");
    return;
  }
  fs::path script = detail::start_relaunch_script(::getpid(), detail::relaunch_command(*root));
  logger()->info("Relaunch script started: {}", script.string());
}

}  // namespace pemberlux::updater
