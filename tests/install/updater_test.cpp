/*
 * Drives the updater through check, download, verification, install and relaunch, against an HTTP
 * server that runs inside the test process and packages made by tar or by the release script. The
 * fixture holds the running version, the key, the captured log and the posted notices, and
 * updater() builds a new Updater from the current settings_ and executable_, so a test changes
 * those fields first and asks for an updater afterwards. Replies and notices sit behind mutexes
 * because the server and the install callbacks may run on other threads. Install tests then
 * compare the package folder, its backup and the temporary folder with what should be left.
 */
#include "agent/install/updater.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "agent/install/archive.h"
#include "agent/install/download.h"
#include "agent/install/install.h"
#include "agent/install/relaunch.h"
#include "agent/install/system_package.h"
#include "agent/install/verify.h"
#include "agent/support/http_client.h"
#include "agent/support/log.h"
#include "agent/support/process.h"
#include "agent/support/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/temp_home.h"

namespace pemberlux::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackListener;
using testing::ScopedEnv;
using testing::slurp;

// ---- A minimal HTTP/1.1 server on 127.0.0.1 (one connection at a time) ----

class LoopbackServer {
 public:
  // Tests fill this by position, so the order of the fields matters: {200, "", true, true} is a
  // reply with a declared size, no body and a stall.
  struct Reply {
    int status = 200;
    std::string body;
    // When false, no Content-Length is sent and only the closed connection ends the body, so the
    // client cannot know a total and can report no percentage on the way.
    bool declare_size = true;
    bool stall = false;  // headers and body, then silence until the server stops
  };

  // The listening socket and its port are taken before the thread starts, so base() is valid at
  // once and a client that connects early just waits in the queue.
  LoopbackServer() {
    LoopbackListener listener;
    listen_fd_ = std::move(listener.fd);
    port_ = listener.port;
    // serve() polls without a timeout, and a flag set by another thread would not end such a poll.
    // A readable pipe does.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("loopback server failed");
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
    // Started last, because serve() uses the listening socket and the read end of the pipe
    // straight away.
    thread_ = std::thread([this] { serve(); });
  }
  // The byte is never read back, so the pipe stays readable and each later wait in serve() sees
  // the stop as well. The join has to finish before the members go, since the thread uses them
  // until it returns.
  ~LoopbackServer() {
    (void)!::write(wake_write_.get(), "x", 1);
    thread_.join();
  }

  // Replaces an earlier reply for the same path. The map is looked up once per request, so a
  // change counts from the next request on.
  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  // Ends without a slash, so callers add their own path or, as SetUp does, surplus slashes.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Gives a copy taken under the lock, in order of arrival. Paths that were answered with 404 are
  // in it too.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits for data on fd or for the stop, and the stop wins: the result is false once the wake
  // byte is there, even if fd is readable as well. A hang-up on fd gives true, and the read that
  // follows then reports the end.
  bool wait_readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    ::poll(fds, 2, -1);
    return (fds[1].revents & POLLIN) == 0;
  }

  // Takes one connection, gives one reply and closes, which is what the Connection: close header
  // announces. The descriptor closes when client leaves scope at the end of each round.
  void serve() {
    while (wait_readable(listen_fd_.get())) {
      const support::UniqueFd client(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      const int fd = client.get();
      std::string request;
      char buf[4096];
      // A request may arrive in several pieces, so this reads on until the blank line that ends
      // the headers. A body would not be waited for, which is enough for GET.
      while (request.find("\r\n\r\n") == std::string::npos && wait_readable(fd)) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) break;
        request.append(buf, static_cast<size_t>(got));
      }
      // Takes the path from the request line, counting on the four characters of "GET ". For "GET
      // /latest.json HTTP/1.1" the next space is at 16, so 12 characters from position 4 give
      // "/latest.json".
      std::string path = request.substr(4, request.find(' ', 4) - 4);
      // A path without a set reply gets this 404. The reply is copied out under the lock, so that
      // set() does not have to wait while a long body is being sent.
      Reply reply{404, "not found"};
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(path);
        if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
      }
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
      if (reply.declare_size || reply.stall) {
        // A stalled reply declares 1000 bytes more than it sends, so the client keeps waiting
        // after the body instead of taking it as complete. It declares them even when declare_size
        // is false.
        head += "Content-Length: " + std::to_string(reply.body.size() + (reply.stall ? 1000 : 0)) +
                "\r\n";
      }
      std::string out = head + "\r\n" + reply.body;
      // send may take only part of a large body, so the offset moves on by what was taken.
      // MSG_NOSIGNAL turns a client that hangs up early, as one may on an oversized manifest, into
      // an error here rather than a SIGPIPE that ends the test process.
      for (size_t off = 0; off < out.size();) {
        ssize_t put = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (put <= 0) break;
        off += static_cast<size_t>(put);
      }
      // Keeps the connection open and throws away what the client sends, until the client hangs up
      // or the server is stopped.
      if (reply.stall) {
        while (wait_readable(fd) && ::read(fd, buf, sizeof buf) > 0) {
        }
      }
      // The thread ends even if it was the client that hung up, so a stalled reply has to be the
      // last one a test asks for.
      if (reply.stall) return;  // stopping
    }
  }

  support::UniqueFd listen_fd_;
  support::UniqueFd wake_read_;
  support::UniqueFd wake_write_;
  int port_ = 0;
  std::thread thread_;
  // Guards replies_ and requests_, which the test and the server thread both use.
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
};

// ---- Keys and files ----

std::string b64(std::string_view bytes) {
  // Base64 makes four characters of every three bytes begun, and EVP_EncodeBlock adds a closing
  // NUL. For a 32-byte key that is 4 * 11 + 1 = 45 bytes of room, for a 64-byte signature 4 * 22 +
  // 1 = 89.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off: 45 becomes 44.
  out.resize(static_cast<size_t>(n));
  return out;
}

// Each object makes a new Ed25519 pair, so a second object serves as the wrong key or the wrong
// signer.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string public_b64() const {
    // The raw form of an Ed25519 public key is 32 bytes. Settings take that form in Base64, not
    // PEM, and the verifier checks for exactly 32 bytes after decoding.
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
    return b64(std::string_view(reinterpret_cast<char*>(raw), len));
  }
  // Written without encryption, as no cipher or passphrase is given, because the release script
  // gets this text through its environment and nobody can answer a prompt.
  std::string private_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    // The pointer leads into the memory BIO's own buffer, so the text is copied into the returned
    // string before the BIO is freed.
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
  }
  std::string sign_b64(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    // Ed25519 does its own hashing, so the digest has to stay null, and OpenSSL offers it only
    // through the one-shot EVP_DigestSign, not through update and final calls.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    return b64(std::string_view(reinterpret_cast<char*>(sig), len));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Creates missing parent folders and overwrites an existing file. The stream is a temporary, so
// the text is flushed and the file closed at the end of its statement, before the mode changes and
// before anything runs the file: Linux refuses to execute a file that is still open for writing.
void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

// The hash as a separate tool computes it.
std::string sha256sum(const fs::path& file) {
  auto r = support::run_process({"sha256sum", file.string()});
  // sha256sum prints 64 hexadecimal digits, then the file name. Only the digits are kept.
  return r.out.substr(0, 64);
}

// The -P switch keeps a leading slash and ".." in member names, which GNU tar would otherwise
// strip, and the tests on refused entries depend on such names. Relative members are looked up in
// dir. A failed assertion leaves this function only, so the calling test carries on.
void tar_gz(const fs::path& archive, const fs::path& dir, const std::vector<std::string>& members) {
  std::vector<std::string> argv = {"tar", "-czPf", archive.string(), "-C", dir.string()};
  argv.insert(argv.end(), members.begin(), members.end());
  auto r = support::run_process(argv);
  ASSERT_TRUE(r.ok()) << r.err;
}

// One call of the notifier, its four texts in the order of the arguments.
struct Notice {
  std::string title, subtitle, body, category;
};

// ---- Fixture: a temporary HOME and TMPDIR, an installed package, a key ----

class UpdaterTest : public testing::HomeTest {
 protected:
  // The folder behind TMPDIR has to exist before an updater puts a download there. The level goes
  // to debug because several tests look for DEBUG lines.
  void SetUp() override {
    fs::create_directories(tmp_);
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink_->set_formatter(support::make_formatter());
    support::add_sink(sink_);
    support::set_level(spdlog::level::debug);
    // The two extra slashes make each manifest check in these tests depend on the trimming of the
    // dashboard address, since the server knows only "/latest.json".
    settings_ = {"3.2.6", server_.base() + "//", key_.public_b64()};
  }
  void TearDown() override {
    // The sink writes into log_ by reference, so the logger has to let go of it before the fixture
    // is destroyed.
    support::remove_sink(sink_);
    support::set_level(spdlog::level::info);
  }

  // An updater for the running program `executable_`, posting into notices_.
  Updater updater() {
    // The notifier captures the fixture, so an updater must not post after the test has ended. It
    // takes the lock because a notice can come from the thread that installs.
    return Updater(settings_, executable_,
                   [this](const std::string& t, const std::string& s, const std::string& b,
                          const std::string& c) {
                     std::lock_guard lock(mutex_);
                     notices_.push_back({t, s, b, c});
                   });
  }

  // The running package: <home>/opt/pemberlux, version 3.2.6.
  fs::path install_running_package() {
    // Besides writing the package this points executable_ into it, which moves later updaters out
    // of dev mode, so it has to run before updater(). The file old-only is in no new package: if
    // it is gone, the folder was replaced and not merged.
    fs::path root = home_.path() / "opt" / "pemberlux";
    write_file(root / "bin" / "pemberlux", "#!/bin/sh\nexit 0\n", true);
    write_file(root / "share/pemberlux/.pemberlux/VERSION", "3.2.6\n");
    write_file(root / "share" / "old-only", "from 3.2.6");
    executable_ = root / "bin" / "pemberlux";
    return root;
  }

  // A new package archive whose program notes how it was started.
  fs::path make_update_archive(const fs::path& note, const std::string& version = "9.0.0") {
    // Each call clears the stage and overwrites the same archive file. The version goes only into
    // the VERSION file; the top folder keeps its 9.0.0 name, so the two can disagree when a test
    // wants an image of another version.
    fs::path stage = home_.path() / "stage";
    fs::remove_all(stage);
    fs::path top = stage / "pemberlux-9.0.0-linux-x86_64";
    // The program writes its own path and its number of arguments to a .part file and then renames
    // it. A test that waits for the note to exist therefore never reads it half written.
    write_file(top / "bin" / "pemberlux",
               "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" > \"" + note.string() + ".part\"\nmv \"" +
                   note.string() + ".part\" \"" + note.string() + "\"\n",
               true);
    write_file(top / "share/pemberlux/.pemberlux/VERSION", version + "\n");
    fs::create_directories(top / "lib");
    // A relative link that stays inside the package, to show that unpacking and copying keep links
    // as links.
    fs::create_symlink("../share/pemberlux", top / "lib" / "resources");
    fs::path archive = home_.path() / "update.tar.gz";
    tar_gz(archive, stage, {"pemberlux-9.0.0-linux-x86_64"});
    return archive;
  }

  // The signature covers the checksum's 64-character text, not the archive bytes. The offered
  // version is 9.0.0 whatever the image holds. The address is the same for each call, so a later
  // call replaces the served bytes and an older UpdateInfo need no longer match them.
  UpdateInfo serve_update(const fs::path& archive, bool declare_size = true) {
    server_.set("/pkg.tar.gz", {200, slurp(archive), declare_size});
    std::string sha = sha256sum(archive);
    return {"9.0.0", server_.base() + "/pkg.tar.gz", sha, key_.sign_b64(sha), "notes"};
  }

  // TMPDIR belongs to the test alone, so an entry found here was left by the updater. An empty
  // result shows that the download and the unpacked folder were removed.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(tmp_)) found.push_back(e.path());
    return found;
  }
  std::vector<Notice> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::string logged() const { return log_.str(); }

  // Puts recording stand-ins for `names` first on PATH.
  void stand_ins(const std::vector<std::string>& names, const std::string& extra = "") {
    // Each script appends its name and arguments as one line to the calls file and then runs
    // `extra`. For xdg-open with one address the line is "xdg-open " and that address.
    fs::path bin = home_.path() / "stand-ins";
    for (const auto& name : names) {
      write_file(
          bin / name,
          "#!/bin/sh\nprintf '%s\\n' \"" + name + " $*\" >> \"" + calls().string() + "\"\n" + extra,
          true);
    }
    // Assigning over the old object would first set the new PATH and then destroy the old one,
    // whose destructor would put the earlier PATH back on top.
    path_.reset();  // the old value comes back first
    path_ = std::make_unique<ScopedEnv>("PATH", bin.string() + ":/usr/bin:/bin");
  }
  fs::path calls() const { return home_.path() / "calls"; }

  // The order of these members counts: tmpdir_ is initialised from tmp_, and log_ comes before the
  // sink that refers to it, so the sink's pointer goes first on destruction.
  fs::path tmp_ = home_.path() / "tmp";
  ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
  LoopbackServer server_;
  SigningKey key_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  // Guards notices_, filled by the notifier and read by the test.
  std::mutex mutex_;
  std::vector<Notice> notices_;
  Settings settings_;
  std::unique_ptr<ScopedEnv> path_;
  // Built from the source tree until a test installs a package.
  std::optional<fs::path> executable_ = home_.path() / "src" / "build" / "pemberlux";
};

// ---- Versions, addresses, progress ----

TEST(VersionTest, Comparison) {
  struct Case {
    const char* remote;
    const char* local;
    bool newer;
  };
  // Beyond the notes on the rows: 10.0.0 beats 9.99999999.0 because the parts are compared one by
  // one and not folded into a single number. The long first part of the last row is too big for a
  // signed 64-bit integer, and such a version counts as not newer.
  const Case cases[] = {
      {"3.10.0", "3.9.9", true},  // numbers, not texts
      {"v3.10.0", "3.9.9", true},       {"vvv3.10.0", "v3.9.9", true},
      {"3.2.6", "3.2.6", false},        {"v3.2.6", "3.2.6", false},
      {"3.2.7", "3.2.6", true},         {"3.3.0", "3.2.99", true},
      {"4.0.0", "3.99.99", true},       {"3.2.5", "3.2.6", false},
      {"3.2", "1.0.0", false},         // two parts read as 0.0.0
      {"3.2.6-beta", "1.0.0", false},  // a suffix on the third part too
      {"3.2.6.9", "3.2.5", true},      // further parts are ignored
      {"0.0.1", "garbage", true},      // a local 0.0.0 makes anything above it newer
      {"0.0.0", "garbage", false},      {"", "0.0.0", false},
      {"3..6", "0.0.0", false},         {"V3.0.0", "1.0.0", false},  // only a lower-case v
      {"10.0.0", "9.99999999.0", true}, {"99999999999999999999.0.0", "1.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
  }
}

// All trailing slashes go and one comes back, while a path in the base stays, as in the last row.
TEST(CheckUrlTest, ExactlyOneSlashBeforeTheManifest) {
  for (const auto& [base, url] : std::vector<std::pair<std::string, std::string>>{
           {"https://app.example.com", "https://app.example.com/latest.json"},
           {"https://app.example.com/", "https://app.example.com/latest.json"},
           {"https://app.example.com///", "https://app.example.com/latest.json"},
           {"https://example.com/app/", "https://example.com/app/latest.json"}}) {
    EXPECT_EQ(UPDATE_CHECK_URL(base), url);
  }
}

TEST(ProgressTest, WholeBlocksCappedAt99ThenHundred) {
  constexpr size_t kBlock = detail::DOWNLOAD_BLOCK_SIZE;
  struct Case {
    std::uint64_t total;
    std::vector<size_t> chunks;
    std::vector<int> reported;
  };
  // First row: the 100 bytes fill no block, then the big chunk completes three, at 33, 66 and 99
  // percent. finish() reports the partial block left over, held at 99, and then 100. In the second
  // row one byte completes the first block at 50, the last block would be 100 but is held at 99,
  // and finish() has no rest to report before 100.
  const Case cases[] = {
      {3 * kBlock + 100, {100, 3 * kBlock}, {33, 66, 99, 99, 100}},
      {2 * kBlock, {kBlock - 1, 1, kBlock}, {50, 99, 100}},
      {0, {kBlock, kBlock, 5}, {100}},  // no declared size: only the end
      {10 * kBlock, {}, {100}},
  };
  for (const auto& c : cases) {
    std::vector<int> got;
    // The counter calls back from within add() and finish(), so `got` is complete once finish()
    // returns.
    detail::ProgressCounter counter(c.total, [&](int p) { got.push_back(p); });
    for (size_t n : c.chunks) counter.add(n);
    counter.finish();
    EXPECT_EQ(got, c.reported) << c.total;
  }
}

TEST(SignatureTest, Ed25519OverTheChecksumText) {
  SigningKey key, other;
  // Stands for a checksum in hexadecimal: the signed message is these 64 characters, not the 32
  // bytes they would decode to.
  const std::string sha(64, 'a');
  EXPECT_NO_THROW(detail::verify_ed25519(key.public_b64(), key.sign_b64(sha), sha));
  struct Case {
    std::string key, signature, why;
  };
  const std::string good = key.sign_b64(sha);
  // Each row spoils one input and names the words its error must hold. Dropping one character from
  // an 88-character signature leaves 87, no multiple of four, so it fails as Base64 before any key
  // work. Keys of 31, 32 and 33 bytes all encode to 44 characters, so only the decoded size can
  // tell them apart.
  const Case cases[] = {
      {key.public_b64(), other.sign_b64(sha), "does not match"},
      {key.public_b64(), key.sign_b64(std::string(64, 'b')), "does not match"},
      {other.public_b64(), good, "does not match"},
      {key.public_b64(), "", "no signature"},
      {"", good, "no public key"},
      {key.public_b64(), "!!notbase64!!", "not Base64"},
      {key.public_b64(), good.substr(1), "not Base64"},
      {b64(std::string(31, 'k')), good, "31 bytes, not 32"},
      {b64(std::string(33, 'k')), good, "33 bytes, not 32"},
  };
  for (const auto& c : cases) {
    try {
      detail::verify_ed25519(c.key, c.signature, sha);
      // Reached only if nothing was thrown. It records a failure without throwing, so the handler
      // below does not swallow it.
      ADD_FAILURE() << "accepted: " << c.why;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
  // Padding must not turn into a zero byte: "aGk=" gives two bytes and "aGkh" three. Below, three
  // characters are no whole group, and an equals sign may stand only at the end.
  EXPECT_EQ(detail::base64_decode("aGk="), "hi");
  EXPECT_EQ(detail::base64_decode("aGkh"), "hi!");
  EXPECT_FALSE(detail::base64_decode("aGk"));
  EXPECT_FALSE(detail::base64_decode("a=Gk"));
}

// ---- The manifest ----

TEST_F(UpdaterTest, NewerManifestGivesTheUpdateAndItsNotice) {
  server_.set("/latest.json",
              {200, R"({"version": "v9.0.0", "url": "https://dl.example.com/p.tar.gz",
      "sha256": "abc", "signature": "c2ln", "notes": "Faster."})"});
  // The check hands on checksum and signature as they stand. "abc" is no SHA-256, yet it passes
  // here, because both are tested only during an install.
  auto info = updater().check_for_update();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "v9.0.0");
  EXPECT_EQ(info->url, "https://dl.example.com/p.tar.gz");
  EXPECT_EQ(info->sha256, "abc");
  EXPECT_EQ(info->signature, "c2ln");
  EXPECT_EQ(info->notes, "Faster.");
  // One request, with a single slash, although the configured address ends in two.
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"/latest.json"});
  auto posted = notices();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].title, "Pemberlux update available");
  EXPECT_EQ(posted[0].subtitle, "");
  EXPECT_EQ(posted[0].body,
            "Version v9.0.0 is ready. Open Pemberlux → Check for updates to install.");
  EXPECT_EQ(posted[0].category, "SESSION_PAUSED");
  EXPECT_NE(logged().find("INFO      updater  Update check: local=3.2.6 remote=v9.0.0"),
            std::string::npos);

  // Each check that finds it posts again; absent members are empty.
  server_.set("/latest.json", {200, R"({"version": "9.0.0", "url": "https://x/p.tar.gz"})"});
  info = updater().check_for_update();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sha256, "");
  EXPECT_EQ(info->signature, "");
  EXPECT_EQ(notices().size(), 2u);
}

TEST_F(UpdaterTest, ChecksThatGiveNothing) {
  struct Case {
    LoopbackServer::Reply reply;
    const char* debug;  // the DEBUG line's reason ("": any), or null when it is no failure
  };
  // "9.1" is the telling row: the comparison alone would read it as 0.0.0 and quietly answer that
  // nothing is newer. The form of the version therefore has to be checked before the comparison
  // for the log to show a broken manifest. An absent version is no failure, an empty one is.
  const Case cases[] = {
      {{200, R"({"version": "3.2.6", "url": "https://x/p"})"}, nullptr},
      {{200, R"({"url": "https://x/p"})"}, nullptr},  // no version: 0.0.0
      {{200, R"({"version": "3.1.0"})"}, nullptr},    // older: a missing url does not matter
      {{200, R"({"version": "9.0.0"})"}, "the manifest has no 'url'"},
      {{200, R"({"version": 9, "url": "https://x/p"})"}, "'version' is not text"},
      {{200, R"({"version": "9.9.9; rm -rf ~", "url": "https://x/p"})"},
       R"(broken manifest: its version "9.9.9; rm -rf ~" is not a version)"},
      {{200, R"({"version": "9.1", "url": "https://x/p"})"},
       R"(broken manifest: its version "9.1" is not a version)"},
      {{200, R"({"version": "", "url": "https://x/p"})"},
       R"(broken manifest: its version "" is not a version)"},
      {{200, "<html>oops</html>"}, "the manifest is not JSON"},
      {{200, R"(["9.0.0"])"}, "not a JSON object"},
      {{500, R"({"version": "9.0.0", "url": "https://x/p"})"}, "500"},
      {{404, ""}, "404"},
      // No manifest is this big: cut off, whatever curl calls that.
      {{200, R"({"version": "9.0.0", "url": "https://x/p", "notes": ")" +
                 std::string(1 << 20, 'x') + "\"}"},
       ""},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so that a search cannot match a line from the row before.
    log_.str("");
    server_.set("/latest.json", c.reply);
    EXPECT_FALSE(updater().check_for_update()) << c.reply.body;
    if (c.debug) {
      EXPECT_NE(logged().find("DEBUG     updater  Update check failed: "), std::string::npos)
          << logged();
      EXPECT_NE(logged().find(c.debug), std::string::npos) << logged();
    } else {
      EXPECT_EQ(logged().find("Update check failed"), std::string::npos) << logged();
    }
  }
  // Notices are not cleared between the rows, so this covers the whole table at once.
  EXPECT_TRUE(notices().empty());

  settings_.dashboard_url = "http://example.invalid";  // plain HTTP off the loopback: refused
  EXPECT_FALSE(updater().check_for_update());
  EXPECT_NE(logged().find("refusing a non-HTTPS address"), std::string::npos);
}

// ---- The install ----

TEST_F(UpdaterTest, InstallsRelaunchesAndKeepsTheBackup) {
  fs::path root = install_running_package();
  fs::path note = home_.path() / "started";
  UpdateInfo info = serve_update(make_update_archive(note));

  std::mutex m;
  std::vector<int> progress;
  // Both handlers set the same promise, and setting it twice throws, so this also depends on just
  // one of them being called, once.
  std::promise<std::string> done;
  updater().download_and_apply(
      info,
      [&](int p) {
        std::lock_guard lock(m);
        progress.push_back(p);
      },
      [&] { done.set_value("ready"); },
      [&](const std::string& e) { done.set_value("error: " + e); });
  // The shared state keeps the value, so it does not matter if the install finished before the
  // future is fetched.
  auto outcome = done.get_future();
  ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(outcome.get(), "ready") << logged();

  {
    // One partial block of a declared size: 99, then the end.
    std::lock_guard lock(m);
    EXPECT_EQ(progress, (std::vector<int>{99, 100}));
  }
  EXPECT_EQ(slurp(root / "share/pemberlux/.pemberlux/VERSION"), "9.0.0\n");
  EXPECT_FALSE(fs::exists(root / "share" / "old-only"));
  EXPECT_EQ(fs::read_symlink(root / "lib" / "resources"), "../share/pemberlux");
  // The backup stands beside the package folder and is named after the version that was running,
  // not the new one.
  fs::path backup = root.string() + ".backup-3.2.6";
  EXPECT_EQ(slurp(backup / "share" / "old-only"), "from 3.2.6");
  EXPECT_TRUE(leftovers().empty());  // download and unpacked folder gone
  // A notice reports an offer or a failure; a successful install posts none.
  EXPECT_TRUE(notices().empty());
  for (const char* line : {"Downloading update v9.0.0…", "Download complete: ",
                           "Verifying SHA-256…", "SHA-256 OK", "Verifying Ed25519 signature…",
                           "Signature OK", "Update installed (3.2.6 → 9.0.0). Relaunching…"}) {
    EXPECT_NE(logged().find(line), std::string::npos) << line;
  }
  EXPECT_NE(logged().find("Installing: backup → " + backup.string()), std::string::npos);

  // The relaunch script waits for the agent (here a finished process), then starts the new program.
  pid_t gone = ::fork();
  // The child leaves through _exit so that it does not run the test program's exit handlers or
  // flush its buffers a second time. It has to be reaped as well: kill -0 still succeeds on a
  // zombie, and the script would go on waiting.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // Calls the script step directly with the finished process. Waiting for the test process itself
  // would hold the new program back until the tests had ended.
  fs::path script = detail::start_relaunch_script(gone, detail::relaunch_command(root));
  EXPECT_TRUE(script.filename().string().starts_with("px_relaunch_"));
  EXPECT_EQ(script.extension(), ".sh");
  // The file needs the execute bit and is closed to group and others, mode 0700.
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(note); }, 10s));
  // The note holds the full path of the new program and a zero, so it was started without
  // arguments.
  EXPECT_EQ(slurp(note), (root / "bin" / "pemberlux").string() + "\n0\n");
}

TEST_F(UpdaterTest, RelaunchScriptQuotesThePathForTheShell) {
  // The name holds characters that a shell would expand or split on: quotes, a dollar sign,
  // backticks, a semicolon and spaces.
  fs::path dir = home_.path() / "a \"b\" $HOME `touch pwned` 'c'; d";
  fs::path note = home_.path() / "ran";
  write_file(dir / "bin" / "pemberlux",
             "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" > \"" + note.string() + ".part\"\nmv \"" +
                 note.string() + ".part\" \"" + note.string() + "\"\n",
             true);
  std::string command = detail::relaunch_command(dir);
  // Inside single quotes the shell takes all characters literally but the single quote, so that
  // one is written as a closing quote, an escaped quote and an opening quote: 'c' becomes
  // '\''c'\''.
  EXPECT_EQ(command, "exec '" + home_.path().string() +
                         "/a \"b\" $HOME `touch pwned` '\\''c'\\''; d/bin/pemberlux'");
  // Signal 0 only asks whether the process exists, so the loop polls every 0.3 seconds until the
  // agent is gone. exec then puts the program in the shell's place, leaving no shell behind.
  EXPECT_EQ(detail::relaunch_script(4242, command),
            "#!/bin/bash\n"
            "PID=4242\n"
            "while kill -0 \"$PID\" 2>/dev/null; do sleep 0.3; done\n"
            "sleep 0.5\n" +
                command + "\n");
  // The process number is above the highest that Linux gives out, so the wait loop ends at once.
  // The working folder is the test's home, where a backtick command that did run would leave its
  // file "pwned" for the last check to find.
  auto r = support::run_process({"/bin/bash", "-c", detail::relaunch_script(999999999, command)},
                                {.cwd = home_.path()});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(slurp(note), (dir / "bin" / "pemberlux").string() + "\n0\n");
  EXPECT_FALSE(fs::exists(home_.path() / "pwned"));
}

TEST_F(UpdaterTest, OnlyADedicatedFolderIsReplaced) {
  fs::path root = install_running_package();
  // The folder counts as dedicated although old-only lies in share, so a surplus file there does
  // not stop an update.
  EXPECT_TRUE(detail::is_dedicated_package_folder(root));
  // Checksum, signature and version of this update are all good, which leaves the folder's
  // contents as the only ground for a refusal.
  UpdateInfo info = serve_update(make_update_archive(home_.path() / "never"));
  // What a `cmake --install --prefix /usr/local` shares its folder with.
  for (const char* extra : {"include/stdio.h", "bin/other-tool"}) {
    SCOPED_TRACE(extra);
    write_file(root / extra, "not ours");
    EXPECT_FALSE(detail::is_dedicated_package_folder(root));
    std::vector<std::string> errors;
    // run_install works on the calling thread, unlike download_and_apply, so the results can be
    // read as soon as it returns. Handlers a test does not need may be left empty.
    updater().run_install(info, {}, {}, [&](const std::string& e) { errors.push_back(e); });
    EXPECT_EQ(errors, std::vector<std::string>{"The installed folder " + root.string() +
                                               " holds more than Pemberlux"});
    EXPECT_EQ(slurp(root / extra), "not ours");
    EXPECT_EQ(slurp(root / "share/pemberlux/.pemberlux/VERSION"), "3.2.6\n");
    EXPECT_FALSE(fs::exists(root.string() + ".backup-3.2.6"));
    EXPECT_TRUE(leftovers().empty());
    // Removed so that the next round is refused for its own extra file and not for this one.
    fs::remove(root / extra);
  }
}

TEST_F(UpdaterTest, FailedCopyOfTheNewPackageRestoresTheOldOne) {
  fs::path root = install_running_package();
  UpdateInfo info = serve_update(make_update_archive(home_.path() / "never"));
  // A `cp` that fails for the copy out of the unpacked update only.
  fs::path bin = home_.path() / "cp-bin";
  // The updater calls cp with -R first, so $2 is the source. Only a source under a px_update_
  // folder fails; a copy from elsewhere goes on to /bin/cp with its arguments unchanged.
  write_file(bin / "cp",
             "#!/bin/sh\ncase \"$2\" in *px_update_*) exit 1;; esac\nexec /bin/cp \"$@\"\n", true);
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  std::vector<std::string> errors;
  updater().run_install(info, {}, {}, [&](const std::string& e) { errors.push_back(e); });
  EXPECT_EQ(errors, std::vector<std::string>{"cp -R exited with status 1"});
  EXPECT_EQ(slurp(root / "share" / "old-only"), "from 3.2.6");
  EXPECT_EQ(slurp(root / "share/pemberlux/.pemberlux/VERSION"), "3.2.6\n");
  // The backup stays in place after it has been used to restore the package.
  EXPECT_EQ(slurp(root.string() + ".backup-3.2.6/share/old-only"), "from 3.2.6");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_NE(logged().find("WARNING   updater  Update not applied — restored " + root.string() +
                          " from the backup"),
            std::string::npos);
}

TEST_F(UpdaterTest, RefusedImagesTouchNothing) {
  fs::path root = install_running_package();
  fs::path archive = make_update_archive(home_.path() / "never");
  const UpdateInfo good = serve_update(archive);
  std::string upper = good.sha256;
  // The same digest in capitals, and signed in that form below. It must still be refused, as the
  // checksum is compared as exact text.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string other_sha(64, '0');
  const std::string mismatch = "SHA-256 mismatch — expected ";
  const std::string bad_sig = "Ed25519 signature invalid — aborting";

  struct Case {
    std::string name;
    std::string sha256, signature;
    std::string public_key;
    std::string error;
  };
  const std::string pk = key_.public_b64();
  // In the first two rows the signature is right for the altered checksum, so only the comparison
  // with the downloaded file can refuse them. The rows with bad_sig keep the right checksum to get
  // past that comparison. Errors show the first 16 digits of each checksum, so an empty one leaves
  // just the ellipsis.
  const std::vector<Case> cases = {
      {"other checksum", other_sha, key_.sign_b64(other_sha), pk,
       mismatch + "0000000000000000… got " + good.sha256.substr(0, 16) + "…"},
      {"upper case", upper, key_.sign_b64(upper), pk,
       mismatch + upper.substr(0, 16) + "… got " + good.sha256.substr(0, 16) + "…"},
      {"empty checksum", "", good.signature, pk,
       mismatch + "… got " + good.sha256.substr(0, 16) + "…"},
      {"empty signature", good.sha256, "", pk, bad_sig},
      {"signature of something else", good.sha256, key_.sign_b64("x"), pk, bad_sig},
      {"signature not Base64", good.sha256, "%%%%", pk, bad_sig},
      {"another key", good.sha256, good.signature, SigningKey().public_b64(), bad_sig},
      {"key of 31 bytes", good.sha256, good.signature, b64(std::string(31, 'k')), bad_sig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.str("");
    notices_.clear();
    // Takes effect because updater() is called again in each round and reads settings_ then.
    settings_.public_key = c.public_key;
    UpdateInfo info = good;
    info.sha256 = c.sha256;
    info.signature = c.signature;
    bool ready = false;
    std::vector<std::string> errors;
    updater().run_install(
        info, {}, [&] { ready = true; }, [&](const std::string& e) { errors.push_back(e); });

    EXPECT_FALSE(ready);
    EXPECT_EQ(errors, std::vector<std::string>{c.error});
    EXPECT_TRUE(fs::exists(root / "share" / "old-only"));
    EXPECT_EQ(slurp(root / "share/pemberlux/.pemberlux/VERSION"), "3.2.6\n");
    // No backup folder either: the image is refused before the installed package is copied or
    // moved.
    EXPECT_FALSE(fs::exists(root.string() + ".backup-3.2.6"));
    EXPECT_TRUE(leftovers().empty());
    auto posted = notices();
    // The notices were cleared at the start of the round, so this means exactly one per failed
    // install.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].title, "Pemberlux update failed");
    EXPECT_EQ(posted[0].body, c.error + ". Download manually → pemberlux.com/download");
    EXPECT_EQ(posted[0].category, "SESSION_PAUSED");
    EXPECT_NE(logged().find("ERROR     updater  Update failed: " + c.error), std::string::npos);
    // The error and the notice give only the short text. The exact reason, such as a key of 31
    // bytes, goes to the log.
    if (c.error == bad_sig) {
      EXPECT_NE(logged().find("ERROR     updater  Signature verification failed: "),
                std::string::npos);
    }
  }
}

// The signature proves the image, not its version: an older signed image
// offered as newer, or one that is not the offered version, installs nothing.
TEST_F(UpdaterTest, ImageVersionMustBeTheOfferedOneAndNewer) {
  fs::path root = install_running_package();
  // The first row breaks both rules, as 3.0.0 is neither the offered version nor newer than 3.2.6,
  // and its error shows that the comparison with the offer comes first. The third row matches its
  // offer and fails only for not being newer. An image whose VERSION holds just a line break reads
  // as having none.
  struct Case {
    std::string image_version, offered, error;
  } cases[] = {
      {"3.0.0", "9.0.0", "The update holds version 3.0.0, not the offered 9.0.0"},
      {"9.0.0", "9.1.0", "The update holds version 9.0.0, not the offered 9.1.0"},
      {"3.2.6", "3.2.6", "The update's version 3.2.6 is not newer than 3.2.6"},
      {"", "9.0.0", "The update holds version (none), not the offered 9.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image_version + " offered as " + c.offered);
    // Served with a matching checksum and signature, so each refusal comes from the version alone.
    UpdateInfo info = serve_update(make_update_archive(home_.path() / "never", c.image_version));
    info.version = c.offered;
    std::vector<std::string> errors;
    bool ready = false;
    updater().run_install(
        info, {}, [&] { ready = true; }, [&](const std::string& e) { errors.push_back(e); });
    EXPECT_FALSE(ready);
    EXPECT_EQ(errors, std::vector<std::string>{c.error});
    EXPECT_EQ(slurp(root / "share/pemberlux/.pemberlux/VERSION"), "3.2.6\n");
    EXPECT_TRUE(fs::exists(root / "share" / "old-only"));
    EXPECT_FALSE(fs::exists(home_.path() / "never"));
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(UpdaterTest, FromTheSourceTreeTheDownloadAddressOpensInstead) {
  // Recording xdg-open keeps a real browser from opening. executable_ still points into the source
  // tree here, so the updater finds no package folder.
  stand_ins({"xdg-open"});
  fs::path archive = make_update_archive(home_.path() / "never");
  UpdateInfo info = serve_update(archive, /*declare_size=*/false);
  std::vector<int> progress;
  // Set by either handler: in dev mode the run ends with the browser, neither ready nor failed.
  bool called = false;
  updater().run_install(
      info, [&](int p) { progress.push_back(p); }, [&] { called = true; },
      [&](const std::string&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(progress, std::vector<int>{100});  // no size declared: only the end
  // The opener runs detached: its record comes when it has run.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(calls()); }));
  // The shell creates the file before printf writes into it, so its existence alone does not mean
  // the line is there. The second wait looks at the text.
  EXPECT_TRUE(testing::wait_until([&] { return slurp(calls()) == "xdg-open " + info.url + "\n"; }))
      << slurp(calls());
  EXPECT_TRUE(leftovers().empty());
  EXPECT_NE(logged().find("DEBUG     updater  Dev mode — no package folder to replace"),
            std::string::npos);
  EXPECT_NE(logged().find("INFO      updater  Dev mode — opening download URL in browser"),
            std::string::npos);

  log_.str("");
  // Outside a package this only logs and returns, so the test process goes on.
  updater().relaunch();
  EXPECT_NE(logged().find("INFO      updater  Dev mode — skipping relaunch"), std::string::npos);
}

TEST_F(UpdaterTest, DownloadFailuresReachOnError) {
  fs::path root = install_running_package();
  UpdateInfo info = serve_update(make_update_archive(home_.path() / "never"));
  // An error page of several blocks, declared size and all.
  server_.set("/missing.tar.gz", {404, std::string(3 * detail::DOWNLOAD_BLOCK_SIZE, 'x')});
  info.url = server_.base() + "/missing.tar.gz";
  std::vector<std::string> errors;
  std::vector<int> progress;
  updater().run_install(
      info, [&](int p) { progress.push_back(p); }, {},
      [&](const std::string& e) { errors.push_back(e); });
  // The text is curl's own message, without a prefix added by the updater.
  EXPECT_EQ(errors, std::vector<std::string>{"The requested URL returned error: 404"});
  EXPECT_TRUE(progress.empty());  // the error page is no part of the download
  EXPECT_TRUE(fs::exists(root / "share" / "old-only"));
  EXPECT_TRUE(leftovers().empty());

  // A failure in on_ready itself is a failed install too.
  info = serve_update(make_update_archive(home_.path() / "never2"));
  errors.clear();
  // An exception from the ready handler does not leave run_install; it arrives at on_error like a
  // failure of the install itself.
  updater().run_install(
      info, {}, [] { throw std::runtime_error("ready handler broke"); },
      [&](const std::string& e) { errors.push_back(e); });
  EXPECT_EQ(errors, std::vector<std::string>{"ready handler broke"});

  // So is one in the progress handler, with its own text rather than curl's.
  errors.clear();
  // The archive is smaller than one block, so the first report is the 99 of the partial block. The
  // handler throws there and 100 is never reported.
  updater().run_install(
      info, [](int) { throw std::runtime_error("progress handler broke"); }, {},
      [&](const std::string& e) { errors.push_back(e); });
  EXPECT_EQ(errors, std::vector<std::string>{"progress handler broke"});
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdaterTest, StalledDownloadFails) {
  server_.set("/slow", {200, "", true, /*stall=*/true});  // headers, then silence
  fs::path file = tmp_ / "slow.tar.gz";
  support::HttpClient http(support::user_agent({}));
  // The server has declared 1000 bytes and sends none, so without a limit the transfer would not
  // end. The one-second argument keeps the test short.
  EXPECT_THROW(detail::download_to_file(http, server_.base() + "/slow", file, {}, 1s),
               std::runtime_error);
}

TEST_F(UpdaterTest, CommandLine) {
  std::ostringstream out;
  // The command's result is an exit status: 2 for an unknown action, 0 for a check that could be
  // made, whether or not it found an update, and 1 for a failure.
  EXPECT_EQ(updater().command("upgrade", out), 2);
  EXPECT_EQ(out.str(), "Unknown action 'upgrade': use check or install\n");

  server_.set("/latest.json", {200, R"({"version": "3.2.6", "url": "https://x/p"})"});
  out.str("");
  EXPECT_EQ(updater().command("check", out), 0);
  EXPECT_EQ(out.str(), "No update available (running 3.2.6)\n");

  // A manifest that cannot be read is a failed check, not "no update".
  for (const std::string broken :
       {"not json", R"({"version": 9})", "[]", R"({"version": "9.9.9; rm -rf ~", "url": "x"})"}) {
    server_.set("/latest.json", {200, broken});
    out.str("");
    // check_for_update() only logs such a failure and returns nothing, which would look like "no
    // update". The command has to tell the two apart in its text and its status.
    EXPECT_EQ(updater().command("check", out), 1) << broken;
    EXPECT_TRUE(out.str().starts_with("Update check failed: ")) << out.str();
  }
  // `out` still holds the answer to the last manifest of the loop.
  EXPECT_EQ(out.str(),
            "Update check failed: broken manifest: its version \"9.9.9; rm -rf ~\" is not a "
            "version\n");

  fs::path root = install_running_package();
  UpdateInfo info = serve_update(make_update_archive(home_.path() / "never"));
  server_.set("/latest.json",
              {200, R"({"version": "9.0.0", "url": ")" + info.url + R"(", "sha256": ")" +
                        info.sha256 + R"(", "signature": ")" + info.signature + R"("})"});
  out.str("");
  EXPECT_EQ(updater().command("check", out), 0);
  EXPECT_EQ(out.str(), "Update available: 9.0.0 (running 3.2.6)\n");
  // A check only reports; the installed files stay as they were.
  EXPECT_TRUE(fs::exists(root / "share" / "old-only"));

  out.str("");
  EXPECT_EQ(updater().command("install", out), 0);
  EXPECT_TRUE(out.str().starts_with("Update available: 9.0.0 (running 3.2.6)\nDownloading… "));
  // Only the start and the end of the output are compared, because the percentages in between
  // depend on the size of the archive.
  EXPECT_TRUE(
      out.str().ends_with("Downloading… 100%\nInstalled 9.0.0. Restart Pemberlux to use it.\n"))
      << out.str();
  EXPECT_EQ(slurp(root / "share/pemberlux/.pemberlux/VERSION"), "9.0.0\n");

  // A broken image: the failure text and status 1.
  server_.set("/pkg.tar.gz", {200, "not the package"});
  // The manifest still gives the checksum of the real archive, so the new body fails there. An
  // update is offered again although 9.0.0 is on disk, because settings_ still names 3.2.6 as the
  // running version.
  out.str("");
  EXPECT_EQ(updater().command("install", out), 1);
  EXPECT_NE(out.str().find("Update failed: SHA-256 mismatch — expected "), std::string::npos);
}

TEST_F(UpdaterTest, ACopyOfThePackageManagerIsAnnouncedNeverReplaced) {
  fs::path root = install_running_package();
  // This file in the package's share folder is what makes the updater see a copy owned by the
  // package manager.
  write_file(root / "share/pemberlux" / install::MARKER, "dpkg\n");
  UpdateInfo info = serve_update(make_update_archive(home_.path() / "never"));
  server_.set("/latest.json",
              {200, R"({"version": "9.0.0", "url": ")" + info.url + R"(", "sha256": ")" +
                        info.sha256 + R"(", "signature": ")" + info.signature + R"("})"});
  ASSERT_TRUE(updater().installed_by_package_manager());
  // check and install print the same text for such a copy. They differ in the status: 0 for the
  // check, 1 for the install that was refused.
  const std::string said =
      "Update available: 9.0.0 (running 3.2.6)\n" + std::string(install::UPDATE_NOTE) + "\n";

  // Checking still works and says where the update comes from.
  std::ostringstream out;
  EXPECT_EQ(updater().command("check", out), 0);
  EXPECT_EQ(out.str(), said);
  ASSERT_FALSE(notices().empty());
  EXPECT_EQ(notices().back().body,
            "Version 9.0.0 is available. " + std::string(install::UPDATE_NOTE));

  out.str("");
  EXPECT_EQ(updater().command("install", out), 1);
  EXPECT_EQ(out.str(), said);

  // The window's path refuses too, before any download.
  std::promise<std::string> done;
  updater().download_and_apply(
      info, {}, [&] { done.set_value("ready"); }, [&](const std::string& e) { done.set_value(e); });
  auto outcome = done.get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  // The refusal reaches on_error as the bare note, the same text that the command and the notice
  // use.
  EXPECT_EQ(outcome.get(), install::UPDATE_NOTE);

  EXPECT_EQ(slurp(root / "share/pemberlux/.pemberlux/VERSION"), "3.2.6\n");
  EXPECT_TRUE(fs::exists(root / "share" / "old-only"));
  EXPECT_FALSE(fs::exists(root.string() + ".backup-3.2.6"));
  EXPECT_TRUE(leftovers().empty());
  // The missing log line shows that the refusal came before the download had begun.
  EXPECT_EQ(logged().find("Downloading update"), std::string::npos);
}

// ---- A release, end to end: scripts/release, the manifest, the install ----

TEST_F(UpdaterTest, ReleasedPackageReplacesAnInstalledOne) {
  // The tree that built the agent is also what the release script packs, so the installed copy and
  // the released one come from the same build.
  const fs::path build_dir = fs::path(PEMBERLUX_BINARY).parent_path();
  const fs::path root = home_.path() / "opt" / "pemberlux";
  auto installed = support::run_process(
      {"cmake", "--install", build_dir.string(), "--prefix", root.string()}, {.timeout = 120s});
  ASSERT_TRUE(installed.ok()) << installed.err;
  write_file(root / "share" / "old-only", "from the running version");
  executable_ = root / "bin" / "pemberlux";

  fs::path dist = home_.path() / "dist";
  {
    // The script takes its settings from the environment. The block ends their life before the
    // install, so the signing key is not in the environment of what runs later.
    ScopedEnv key("PEMBERLUX_SIGNING_KEY", key_.private_pem());
    ScopedEnv build("BUILD_DIR", build_dir.string());
    ScopedEnv out("DIST_DIR", dist.string());
    // Quotes and a line break have to be escaped in the JSON that the script writes. The check
    // below expects them back unchanged.
    ScopedEnv notes("RELEASE_NOTES", "Fixes \"quotes\"\nand lines");
    // The self-update installs the archive; the Debian package has checks of its own.
    ScopedEnv deb("RELEASE_DEB", "no");
    // The address is given with a trailing slash, and the manifest must still hold exactly one
    // slash before the archive's name.
    auto r = support::run_process(
        {fs::path(PEMBERLUX_SOURCE_ROOT).string() + "/scripts/release", server_.base() + "/dl/"},
        {.timeout = 300s});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
  }
  std::optional<fs::path> archive;
  // Searched by its ending, so the test need not know the version and platform in the name.
  for (const auto& e : fs::directory_iterator(dist)) {
    if (e.path().string().ends_with(".tar.gz")) archive = e.path();
  }
  ASSERT_TRUE(archive);
  server_.set("/latest.json", {200, slurp(dist / "latest.json")});
  server_.set("/dl/" + archive->filename().string(), {200, slurp(*archive)});

  // Both copies come from one build, so the running version is set lower to make the released one
  // count as newer. It also names the backup folder, .backup-0.9.0.
  settings_.version = "0.9.0";
  auto info = updater().check_for_update();
  ASSERT_TRUE(info) << logged();
  EXPECT_EQ(info->url, server_.base() + "/dl/" + archive->filename().string());
  EXPECT_EQ(info->notes, "Fixes \"quotes\"\nand lines");

  std::promise<std::string> done;
  updater().download_and_apply(
      *info, {}, [&] { done.set_value("ready"); },
      [&](const std::string& e) { done.set_value(e); });
  auto outcome = done.get_future();
  ASSERT_EQ(outcome.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(outcome.get(), "ready") << logged();
  EXPECT_FALSE(fs::exists(root / "share" / "old-only"));
  EXPECT_TRUE(fs::exists(root.string() + ".backup-0.9.0/share/old-only"));
  // Runs the replaced program itself, which shows that the installed binary starts and carries the
  // version the manifest promised.
  auto version = support::run_process({(root / "bin" / "pemberlux").string(), "--version"});
  EXPECT_EQ(version.out, info->version + "\n");
}

// ---- Hostile archives ----

class ArchiveTest : public UpdaterTest {
 protected:
  // Extracts and gives the failure text, or "" on success.
  std::string extract(const fs::path& archive) {
    // Emptied for each archive, so that files or links from an earlier one cannot affect the
    // result.
    fs::path dest = home_.path() / "dest";
    fs::remove_all(dest);
    fs::create_directories(dest);
    try {
      detail::extract_package_archive(archive, dest);
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
  fs::path stage_ = home_.path() / "s" / "t";  // two levels, so ".." stays inside HOME
};

TEST_F(ArchiveTest, RefusesEntriesLeadingOutside) {
  write_file(stage_ / "pkg" / "bin" / "pemberlux", "#!/bin/sh\n", true);
  write_file(home_.path() / "s" / "evil", "escaped");
  fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  // Each maker adds its link to the shared stage, packs it and removes it again, so that it cannot
  // turn up in a later archive.
  const std::vector<Case> cases = {
      {"parent path",
       [&](const fs::path& a) {
         // Unpacked below dest, this name leads from pkg up to dest, up again to the home folder
         // and to "evil" there. When packing, the same steps from the stage reach the real file in
         // s.
         tar_gz(a, stage_, {"pkg/bin/pemberlux", "pkg/../../evil"});
       },
       "Unsafe path in the update: pkg/../../evil"},
      {"absolute path",
       [&](const fs::path& a) { tar_gz(a, stage_, {(home_.path() / "s" / "evil").string()}); },
       "Unsafe path in the update: " + (home_.path() / "s" / "evil").string()},
      {"link outside",
       [&](const fs::path& a) {
         // Seen from dest/pkg the target is the `outside` folder, which exists, so something
         // written through the link would show up in the check that it is empty.
         fs::create_symlink("../../outside", stage_ / "pkg" / "out");
         tar_gz(a, stage_, {"pkg/out"});
         fs::remove(stage_ / "pkg" / "out");
       },
       "Unsafe link in the update: pkg/out -> ../../outside"},
      {"absolute link",
       [&](const fs::path& a) {
         fs::create_symlink(outside, stage_ / "pkg" / "abs");
         tar_gz(a, stage_, {"pkg/abs"});
         fs::remove(stage_ / "pkg" / "abs");
       },
       "Unsafe link in the update: pkg/abs -> " + outside.string()},
      {"hard link outside",
       [&](const fs::path& a) {
         // GNU tar records a second name of one file as a hard link to the first.
         fs::create_hard_link(home_.path() / "s" / "evil", stage_ / "pkg" / "hard");
         tar_gz(a, stage_, {"../evil", "pkg/hard"});
         fs::remove(stage_ / "pkg" / "hard");
       },
       "Unsafe path in the update: ../evil"},
      {"chain of links",
       [&](const fs::path& a) {
         // Each text stays inside; together they reach the folder above.
         fs::create_directories(stage_ / "pkg" / "sub");
         // From pkg/sub, "../.." is the unpack folder itself, still inside. Read as text, pkg/b
         // points to sub/c/.., which is just pkg/sub; followed through c it is the parent of the
         // unpack folder. The link b can therefore be judged only with c taken into account, and
         // the error names b.
         fs::create_symlink("../..", stage_ / "pkg" / "sub" / "c");
         fs::create_symlink("sub/c/..", stage_ / "pkg" / "b");
         tar_gz(a, stage_, {"pkg/sub/c", "pkg/b"});
         fs::remove(stage_ / "pkg" / "b");
         fs::remove_all(stage_ / "pkg" / "sub");
       },
       "Unsafe link in the update: pkg/b -> sub/c/.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path archive = home_.path() / (c.name + ".tar.gz");
    c.make(archive);
    EXPECT_EQ(extract(archive), c.error);
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(slurp(home_.path() / "s" / "evil"), "escaped");

  // A link that stays inside is fine.
  fs::create_symlink("../bin/pemberlux", stage_ / "pkg" / "bin" / "again");
  // The link leads from pkg/bin to pkg and back into bin, so "../" alone is no ground for a
  // refusal.
  tar_gz(home_.path() / "fine.tar.gz", stage_, {"pkg"});
  EXPECT_EQ(extract(home_.path() / "fine.tar.gz"), "");
  EXPECT_TRUE(fs::is_symlink(home_.path() / "dest" / "pkg" / "bin" / "again"));
}

TEST_F(ArchiveTest, HostileUpdateIsRefusedWithItsNotice) {
  fs::path root = install_running_package();
  write_file(stage_ / "pkg" / "bin" / "pemberlux", "#!/bin/sh\n", true);
  // Makes the error longer than a notice holds: 30 characters before the name and 120 in it give
  // 150.
  std::string long_name(120, 'x');
  write_file(home_.path() / "s" / long_name, "escaped");
  fs::path archive = home_.path() / "hostile.tar.gz";
  tar_gz(archive, stage_, {"pkg", "../" + long_name});
  std::vector<std::string> errors;
  // serve_update signs this archive with the right key, so checksum and signature pass and only
  // the unpacking can refuse it.
  updater().run_install(serve_update(archive), {}, {},
                        [&](const std::string& e) { errors.push_back(e); });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Unsafe path in the update: ../" + long_name);
  EXPECT_TRUE(fs::exists(root / "share" / "old-only"));
  EXPECT_TRUE(leftovers().empty());
  auto posted = notices();
  ASSERT_EQ(posted.size(), 1u);
  // The notice carries the first 80 characters of the error, here 50 of the 120 in the name, while
  // on_error gets the whole text.
  EXPECT_EQ(posted[0].body,
            errors[0].substr(0, 80) + ". Download manually → pemberlux.com/download");
}

TEST_F(ArchiveTest, ExactlyOneTopLevelFolder) {
  fs::path root = install_running_package();
  write_file(stage_ / "a" / "bin" / "pemberlux", "#!/bin/sh\n", true);
  write_file(stage_ / "b" / "x", "x");
  write_file(stage_ / "loose", "x");
  // Two folders leave the choice open and a lone file offers none, so both end in the same error,
  // even though folder a holds a program.
  for (const auto& members : std::vector<std::vector<std::string>>{{"a", "b"}, {"loose"}}) {
    fs::path archive = home_.path() / "two.tar.gz";
    tar_gz(archive, stage_, members);
    std::vector<std::string> errors;
    updater().run_install(serve_update(archive), {}, {},
                          [&](const std::string& e) { errors.push_back(e); });
    EXPECT_EQ(errors, std::vector<std::string>{"No application folder found in the update"});
    EXPECT_TRUE(fs::exists(root / "share" / "old-only"));
    EXPECT_TRUE(leftovers().empty());
  }
}

}  // namespace
}  // namespace pemberlux::install
