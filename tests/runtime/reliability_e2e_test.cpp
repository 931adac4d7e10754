// The real program against hostile surroundings: data files of every wrong
// kind, hostile control messages, loose modes and umask, an X server that
// goes away. One table per area; each asserts that the agent keeps tracking
// and says clearly what it refused.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/support/iso_time.h"
#include "agent/support/paths.h"
#include "agent/support/process.h"
#include "agent/support/text.h"
#include "agent/support/unique_fd.h"
#include "agent/tracking/database.h"
#include "agent/tracking/sqlite_store.h"
#include "tests/support/child_process.h"
#include "tests/support/newer_store.h"
#include "tests/support/private_display.h"
#include "tests/support/temp_home.h"
#include "tests/support/x_windows.h"

namespace pemberlux::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parent folders are made as needed and old content is replaced. Binary mode writes the bytes
// exactly as given, which the damaged and random contents below depend on.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// One request line to the agent's control socket, raw; the reply line, or
// nothing when the agent closed the connection without one.
std::optional<std::string> send_raw(const fs::path& socket, const std::string& bytes) {
  const support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts out zeroed and at most one byte less than its path field is copied, so the path is
  // ended by a zero byte whatever its length.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  // Ten seconds for each send and receive. An agent that stays silent gives a failed read and so
  // an empty result, instead of a test that never ends.
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  for (size_t sent = 0; sent < bytes.size();) {
    // Without MSG_NOSIGNAL, writing to a connection the agent has closed would raise SIGPIPE and
    // end the test program. A send may also take only part of the bytes, hence the running offset.
    ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the agent may hang up on a request too long
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n;
  // One receive may bring only part of the reply, so reading goes on until a line break arrives,
  // the agent closes the connection or the time runs out.
  while (reply.find('\n') == std::string::npos && (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) {
    reply.append(buf, static_cast<size_t>(n));
  }
  // A reply cut off before its line break counts as none, so callers get either a whole line or
  // nothing.
  if (reply.find('\n') == std::string::npos) return {};
  return reply.substr(0, reply.find('\n'));
}

class Reliability : public HomeTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp at once and the test body does not run, so windows_ may stay empty
    // on a machine without Xvfb.
    if (use_private_x_display().empty()) GTEST_SKIP() << "Xvfb is not available";
    windows_ = std::make_unique<XWindows>();
    ASSERT_TRUE(windows_->ok());
    // The agent runs as a separate program and cannot be given a callback for the front
    // application. A real window with the class of an editor takes that part, and it must be
    // active before an agent starts.
    windows_->activate({.wm_class = std::pair<std::string, std::string>{"code", "Code"}});
    // ~/code is one of the default folders, so it is watched also when the
    // folder list is unusable. HOME lies under /tmp: a name the watcher
    // ignores, above the watched root.
    code_ = home_.path() / "code";
    fs::create_directories(code_ / "api");
  }

  support::ProcessResult cli(std::vector<std::string> args, std::optional<std::string> input = {}) {
    // The program's path goes in front, so callers pass only the arguments. Each command is a
    // process of its own with a limit of 60 seconds, and it shares the test's environment and
    // home.
    args.insert(args.begin(), PEMBERLUX_BINARY);
    return support::run_process(args, {.timeout = 60s, .input = std::move(input)});
  }

  std::unique_ptr<ChildProcess> start_agent(std::vector<std::string> args = {"--headless"}) {
    // The log outlives a single run. Searching only from its present length keeps the "Agent
    // running" line of an earlier run from passing for this one.
    const size_t before = log().size();
    args.insert(args.begin(), PEMBERLUX_BINARY);
    auto agent = std::make_unique<ChildProcess>(args, home_.path() / "agent.out");
    // An EXPECT, because an ASSERT cannot be used in a function that returns a value. The agent is
    // handed back even when the line did not come.
    EXPECT_TRUE(wait_until([&] {
      return log().find("Agent running — watching", before) != std::string::npos;
    })) << agent->output();
    return agent;
  }

  // Ends the agent as a logout or a shutdown would; its exit status.
  std::optional<int> stop(ChildProcess& agent) {
    agent.signal(SIGTERM);
    // The optional is empty when there is no exit status to give. Callers compare it with 0, so an
    // agent that did not end in time fails the test just as a bad exit does.
    return agent.wait(20s);
  }

  // This file lies in the data folder and may be put out of reach by a test. The process's own
  // output goes to agent.out in the home folder.
  std::string log() { return slurp(home_.data_dir() / "agent.log"); }

  // The rows as the store holds them; none while it has no table.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    try {
      // The test opens the store itself while the agent is running, so this can fail for a moment
      // or for a whole outage. Callers poll, and they see such a failure as no rows.
      for (const auto& e : tracking::fetch_events_since(home_store(), support::Instant{}))
        out.push_back(e.status + " " + e.project_name);
    } catch (const SQLite::Exception&) {
    }
    return out;
  }

  // A save in ~/code starts a session of "code": the agent tracks.
  bool tracks() {
    // The folder api is not a repository here, so the session is named after ~/code. Only the last
    // row is compared: a store that already ends with "started code" satisfies the wait at once.
    std::ofstream(code_ / "api" / "main.py") << "print(1)\n";
    return wait_until([&] {
      auto rows = statuses();
      return !rows.empty() && rows.back() == "started code";
    });
  }

  bool answers_status() {
    auto status = cli({"status", "--json"});
    if (!status.ok()) return false;
    // With exceptions switched off, broken output gives a discarded value that is not an object,
    // so the answer is false and not an exception.
    auto st = nlohmann::json::parse(status.out, nullptr, false);
    return st.is_object() && st.value("running", false);
  }

  fs::path code_;
  std::unique_ptr<XWindows> windows_;
};

// ---- Every data file, every wrong kind ----

enum class Kind { missing, empty, folder, fifo, huge, binary, wrong_types, bad_utf8 };

// One row of the table: the same kind of trouble is applied to six data files at once, and the log
// must then hold the listed lines.
struct HostileCase {
  Kind kind;
  const char* name;
  // Lines the log must hold ("{data}" is the data folder).
  std::vector<std::string> said;
};

// GoogleTest finds this function by the argument's type and prints the name in messages about a
// parameter, in place of its raw bytes.
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class HostileDataFiles : public Reliability, public ::testing::WithParamInterface<HostileCase> {
 protected:
  // The file as this kind of trouble; `good` is a usable content of it.
  void make(const fs::path& file, Kind kind, const std::string& wrong_types,
            const std::string& bad_utf8) {
    fs::create_directories(file.parent_path());
    // Clears whatever stands there, including a folder with content, so that each kind starts from
    // nothing. For "missing" this is the whole job.
    fs::remove_all(file);
    switch (kind) {
      case Kind::missing:
        break;
      case Kind::empty:
        write(file, "");
        break;
      case Kind::folder:
        fs::create_directories(file / "inside");
        break;
      case Kind::fifo:
        // Opening a fifo for reading normally blocks until someone opens it for writing. A reader
        // that did not look at the file type first would hang at start-up.
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        break;
      case Kind::huge:
        // Valid JSON with 3 MiB of blanks between the brackets, 3145728 in all. The limit named in
        // the log is 1048576 bytes, so size alone is the reason to ignore the file.
        write(file, "[" + std::string(3 << 20, ' ') + "]");
        break;
      case Kind::binary: {
        // A fixed seed gives the same 4096 bytes on each run, so a failure can be repeated.
        std::mt19937 rng(16);
        std::string bytes(4096, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        write(file, bytes);
        break;
      }
      case Kind::wrong_types:
        write(file, wrong_types);
        break;
      case Kind::bad_utf8:
        write(file, bad_utf8);
        break;
    }
  }
};

TEST_P(HostileDataFiles, AgentKeepsTrackingAndSaysWhatItRefused) {
  const HostileCase& c = GetParam();
  const fs::path data = home_.data_dir();
  const std::string code = code_.string();
  make(data / ".env", c.kind, "USER_ID\nUSER_EMAIL=\n=x\n", "USER_EMAIL=caf\xe9\n");
  // In both contents the unusable entries come first and a usable path to ~/code comes last, so a
  // reader has to skip entries one by one and not drop the list at the first bad one.
  make(data / "watched_folders.json", c.kind,
       R"([1, null, {"a": "/x"}, [")" + code + R"("], ")" + code + R"("])",
       "[\"/bad\xff\xfe\", \"" + code + "\"]");
  make(data / "disabled_folders.json", c.kind, R"({"a": 1})", "[\"/x\xff\"]");
  make(data / "settings.json", c.kind, R"({"idle_timeout_minutes": "ten"})",
       "{\"idle_timeout_minutes\": \"\xff\"}");
  make(data / "session.json", c.kind, "[1, 2]", "\"\xff\"");
  make(data / "insight_state.json", c.kind, "7", "[\"\xc3\"]");

  auto agent = start_agent();
  // For the kinds that leave no usable folder list, this save is seen because ~/code is among the
  // default folders.
  EXPECT_TRUE(tracks()) << log();
  EXPECT_TRUE(answers_status());
  EXPECT_EQ(stop(*agent), 0) << agent->output();

  const std::string text = log();
  for (std::string line : c.said) {
    const size_t at = line.find("{data}");
    // The six characters of "{data}" are replaced by the real folder, which differs from run to
    // run. No listed line holds the marker more than once.
    if (at != std::string::npos) line.replace(at, 6, data.string());
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("Unhandled exception"), std::string::npos) << text;
}

// The "missing" kind lists no lines, so an absent file is only checked for not disturbing the
// agent. The name of each case becomes part of the test's name, where GoogleTest accepts letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, HostileDataFiles,
    ::testing::Values(
        HostileCase{Kind::missing, "missing", {}},
        HostileCase{Kind::empty,
                    "empty",
                    {"WARNING   folder_manager  Could not read watched_folders.json: "}},
        HostileCase{
            Kind::folder,
            "folder",
            {"WARNING   main  Ignoring {data}/.env: a folder, not a file",
             "WARNING   main  Ignoring {data}/watched_folders.json: a folder, not a file",
             "WARNING   main  Ignoring {data}/disabled_folders.json: a folder, not a file"}},
        HostileCase{Kind::fifo,
                    "fifo",
                    {"WARNING   main  Ignoring {data}/.env: not a regular file",
                     "WARNING   main  Ignoring {data}/watched_folders.json: not a regular file",
                     "WARNING   main  Ignoring {data}/disabled_folders.json: not a regular file"}},
        HostileCase{
            Kind::huge,
            "huge",
            {"WARNING   main  Ignoring {data}/.env: larger than 1048576 bytes",
             "WARNING   main  Ignoring {data}/watched_folders.json: larger than 1048576 bytes"}},
        HostileCase{Kind::binary,
                    "binary",
                    {"WARNING   folder_manager  Could not read watched_folders.json: "}},
        HostileCase{Kind::wrong_types,
                    "wrong_types",
                    {"WARNING   folder_manager  Skipping an entry of watched_folders.json that is "
                     "not a path but number",
                     "WARNING   folder_manager  Skipping an entry of watched_folders.json that is "
                     "not a path but array"}},
        HostileCase{Kind::bad_utf8,
                    "bad_utf8",
                    {"WARNING   folder_manager  Skipping an entry of watched_folders.json that is "
                     "not an absolute UTF-8 path: /bad\\x00\\x00"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The control socket ----

TEST_F(Reliability, HostileControlMessagesAreRefusedAndTheAgentKeepsAnswering) {
  // One agent serves all the messages of this test. Damage done by one of them would therefore
  // show in the answers to the next.
  auto agent = start_agent();
  const fs::path sock = home_.data_dir() / "control.sock";

  struct Case {
    const char* name;
    std::string line;
    std::string error;  // the reply's error text; empty: no reply expected
  } cases[] = {
      {"not JSON", "{{{{\n", "malformed request"},
      {"deep nesting", std::string(30000, '[') + std::string(30000, ']') + "\n",
       "malformed request"},
      {"huge number",
       R"({"cmd": 1e999999})"
       "\n",
       "malformed request"},
      {"cmd of a wrong type",
       R"({"cmd": ["status"]})"
       "\n",
       "malformed request"},
      {"unknown cmd",
       R"({"cmd": "rm -rf"})"
       "\n",
       "unknown request: rm -rf"},
      {"folders not a list",
       R"({"cmd": "folders-changed", "folders": "/x"})"
       "\n",
       "folders-changed needs a list of folders"},
      {"folder not text",
       R"({"cmd": "folders-changed", "folders": [7]})"
       "\n",
       "folders must be absolute paths"},
      {"relative folder",
       R"({"cmd": "folders-changed", "folders": ["code"]})"
       "\n",
       "folders must be absolute paths"},
      {"NUL in a folder",
       R"({"cmd": "folders-changed", "folders": ["/a\u0000/b"]})"
       "\n",
       "folders must be absolute paths"},
      {"too many folders",
       [] {
         std::string l = R"({"cmd": "folders-changed", "folders": [)";
         // Builds "/f0" to "/f1000", which is 1001 folders and so one more than the limit. They
         // are all absolute paths, which leaves the count as the only ground for refusal.
         for (int i = 0; i < 1001; ++i)
           l += std::string(i ? "," : "") + "\"/f" + std::to_string(i) + "\"";
         return l + "]}\n";
       }(),
       "at most 1000 folders"},
      {"line over 64 KiB", R"({"cmd": "status", "x": ")" + std::string(70000, 'x') + "\"}\n",
       "request too long"},
      {"no line end, over 64 KiB", std::string(70000, 'x'), "request too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send_raw(sock, c.line);
    ASSERT_TRUE(reply);
    auto parsed = nlohmann::json::parse(*reply, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << *reply;
    // The fallback is true, so a reply that lacks "ok" fails here and does not pass as a refusal.
    EXPECT_EQ(parsed.value("ok", true), false) << *reply;
    EXPECT_EQ(parsed.value("error", ""), c.error) << *reply;
    // Sent on a new connection after each bad message. A refusal is only half of the check: the
    // agent must go on serving others.
    auto status = send_raw(sock, std::string(R"({"cmd": "status"})") + "\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(nlohmann::json::parse(*status, nullptr, false).value("ok", false), true) << *status;
  }

  // Random mutations of every kind of message: whatever comes back, the
  // agent goes on answering.
  const std::vector<std::string> kinds = {
      R"({"cmd": "status"})", R"({"cmd": "pause"})", R"({"cmd": "resume"})",
      R"({"cmd": "credentials-changed"})",
      R"({"cmd": "folders-changed", "folders": [")" + code_.string() + R"("]})"};
  // The fixed seed makes the 150 mutated messages the same on each run.
  std::mt19937 rng(14);
  for (int i = 0; i < 150; ++i) {
    std::string line = kinds[rng() % kinds.size()];
    // The start value is 0 to 3 and the loop runs down through 0, so a line gets one to four
    // changes. It stops early once erasing has emptied the line, because the remainder by a size
    // of zero below would be undefined.
    for (int m = static_cast<int>(rng() % 4); m >= 0 && !line.empty(); --m) {
      const size_t at = rng() % line.size();
      switch (rng() % 3) {
        case 0:
          line[at] = static_cast<char>(rng());
          break;
        case 1:
          line.erase(at, 1);
          break;
        default:
          line.insert(at, 1, static_cast<char>(rng()));
      }
    }
    // A line break in the middle would split the message into two requests, while send_raw reads a
    // single reply. The one that ends the request is added after this.
    std::erase(line, '\n');
    auto reply = send_raw(sock, line + "\n");
    // Even a line that mutation has emptied must get a reply, and the reply must be a JSON object.
    ASSERT_TRUE(reply) << line;
    EXPECT_TRUE(nlohmann::json::parse(*reply, nullptr, false).is_object()) << *reply;
  }
  EXPECT_TRUE(answers_status());
  // Back to watching ~/code, unpaused: the agent still records a save.
  for (const std::string& line :
       {R"({"cmd": "folders-changed", "folders": [")" + code_.string() + R"("]})",
        std::string(R"({"cmd": "resume"})")}) {
    auto reply = send_raw(sock, line + "\n");
    ASSERT_TRUE(reply);
    // The whole object is compared, so a reply with an error or any further field would fail.
    EXPECT_EQ(nlohmann::json::parse(*reply, nullptr, false), nlohmann::json({{"ok", true}}));
  }
  EXPECT_TRUE(tracks()) << log();
  EXPECT_EQ(stop(*agent), 0) << agent->output();
}

// ---- Folders switched off ----

TEST_F(Reliability, SwitchedOffFoldersStayOffAcrossRestartsAndFolderChanges) {
  const fs::path other = home_.path() / "other";
  fs::create_directories(other / "web");
  ASSERT_TRUE(cli({"folders", "add", code_.string()}).ok());
  ASSERT_TRUE(cli({"folders", "add", other.string()}).ok());
  // The switch-off is stored before any agent exists, so the agent has to find it in the data
  // folder when it starts.
  ASSERT_TRUE(cli({"folders", "disable", other.string()}).ok());

  auto agent = start_agent();
  EXPECT_NE(log().find("Agent running — watching 1 folder(s)."), std::string::npos);
  const fs::path third = home_.path() / "third";
  fs::create_directories(third);
  // The new total is ~/code and third. Had the change brought the disabled folder back, the count
  // would be 3.
  EXPECT_EQ(cli({"folders", "add", third.string()}).out,
            "The running agent now watches 2 folder(s).\n");
  EXPECT_EQ(cli({"folders", "remove", third.string()}).out,
            "The running agent now watches 1 folder(s).\n");
  // Saved before the one in ~/code that tracks() waits for. A watcher still looking at this folder
  // would have seen it first, and the exact comparison below would show its row.
  std::ofstream(other / "web" / "app.py") << "x = 1\n";
  EXPECT_TRUE(tracks()) << log();
  EXPECT_EQ(statuses(), std::vector<std::string>{"started code"});  // nothing from "other"

  // A path that is not UTF-8 is refused with a reason, not taken silently.
  const fs::path latin1 = home_.path() / "caf\xe9";
  fs::create_directories(latin1);
  auto add = cli({"folders", "add", latin1.string()});
  EXPECT_EQ(add.exit_code, 1);
  EXPECT_NE(add.err.find("is not valid UTF-8"), std::string::npos) << add.err;
  EXPECT_EQ(stop(*agent), 0) << agent->output();
}

// ---- Modes and secrets ----

TEST_F(Reliability, FilesArePrivateWhateverTheUmaskAndSecretsStayInTheirFile) {
  constexpr const char* kPassword = "correct horse";
  // The backend is a program of its own, with its output kept in a file for the failure message.
  // The login command needs its address and key, which are passed on through the environment.
  auto backend = start_backend_program(PEMBERLUX_TEST_BACKEND, home_.path() / "backend.out");
  ASSERT_FALSE(backend.url.empty()) << backend.process->output();
  ScopedEnv url_env("SUPABASE_URL", backend.url);
  ScopedEnv key_env("SUPABASE_ANON_KEY", backend.anon_key);

  // A data folder left open to others, with a log anyone may write.
  const fs::path data = home_.data_dir();
  fs::create_directories(data);
  ::chmod(data.c_str(), 0755);
  // The log must exist before the program starts. A new file would take its mode from the program,
  // and the test would not show that an existing loose mode is tightened.
  write(data / "agent.log", "");
  ::chmod((data / "agent.log").c_str(), 0666);
  // Child processes inherit the umask. With 0 nothing is masked out, so the modes found at the end
  // are the ones the program chose itself.
  const mode_t old_umask = ::umask(0);

  // A line break in the e-mail would add settings to .env: refused.
  auto forged =
      cli({"login", "--email", "dev@example.com\nUPDATE_PUBLIC_KEY=evil", "--password-stdin"},
          std::string(kPassword));
  EXPECT_EQ(forged.exit_code, 1);
  EXPECT_NE(forged.err.find("control character"), std::string::npos) << forged.err;
  // The refusal comes before anything is written: not even the harmless first line of the address
  // reaches the file.
  EXPECT_FALSE(fs::exists(data / ".env"));

  ASSERT_TRUE(
      cli({"login", "--email", "dev@example.com", "--password-stdin"}, std::string(kPassword))
          .ok());
  ASSERT_TRUE(cli({"folders", "add", code_.string()}).ok());
  auto agent = start_agent();
  EXPECT_TRUE(tracks()) << log();
  // The files are examined after the agent has ended, so none of them changes or vanishes during
  // the walk over the folder.
  EXPECT_EQ(stop(*agent), 0) << agent->output();
  ::umask(old_umask);

  const std::string text = log();
  EXPECT_NE(text.find("WARNING   main  The data folder " + data.string() +
                      " was open to other users — set to 0700"),
            std::string::npos)
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto session = nlohmann::json::parse(slurp(data / "session.json"), nullptr, false);
  // The field "session" holds JSON as text, so it is parsed a second time to reach the tokens.
  // Missing fields give empty strings, which the two assertions below catch.
  auto tokens = nlohmann::json::parse(session.value("session", std::string("{}")), nullptr, false);
  const std::string access = tokens.value("access_token", "");
  const std::string refresh = tokens.value("refresh_token", "");
  // An empty token would be found at position 0 of each file, and the searches below would say
  // nothing about secrets.
  ASSERT_FALSE(access.empty());
  ASSERT_FALSE(refresh.empty());
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    // lstat describes the entry itself and not the target of a link, so a link cannot borrow the
    // mode of the file it points to.
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u);
    // Only regular files are read. Opening a socket fails, and reading a fifo could block.
    if (!S_ISREG(st.st_mode)) continue;
    const std::string content = slurp(entry.path());
    EXPECT_EQ(content.find(kPassword), std::string::npos);
    // The two tokens have their place in session.json and nowhere else. The password is looked for
    // in that file too, since it should not be stored at all.
    if (name != "session.json") {
      EXPECT_EQ(content.find(access), std::string::npos);
      EXPECT_EQ(content.find(refresh), std::string::npos);
    }
  }
  // This output lies outside the data folder, so the loop above did not cover it.
  EXPECT_EQ(slurp(home_.path() / "agent.out").find(kPassword), std::string::npos);
}

// ---- The X server goes away ----

TEST_F(Reliability, LostXServerNeverHoldsTheStop) {
  // A server of its own, because this one is killed. The shared private display set up by the
  // fixture stays in use for other tests.
  XServer server;
  if (server.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  ScopedEnv display("DISPLAY", server.display());
  auto agent = start_agent();
  EXPECT_TRUE(answers_status());
  server.kill();
  EXPECT_TRUE(answers_status());
  // stop() waits at most 20 seconds, so an agent stuck on its dead display connection gives no
  // status and fails here.
  EXPECT_EQ(stop(*agent), 0) << agent->output();
  EXPECT_NE(log().find("Pemberlux agent stopped"), std::string::npos);
}

// ---- The store: out for a while, damaged, left with an open session ----

// The status object, or an empty one when the agent did not answer.
nlohmann::json status_of(const support::ProcessResult& r) {
  auto st = nlohmann::json::parse(r.out, nullptr, false);
  // An empty object stands in for unreadable output, so callers can use value() and contains()
  // without a type error.
  return st.is_object() ? st : nlohmann::json::object();
}

// Describes one way to lose the store. The test calls ready before the agent starts and begin once
// a first row is stored, then keeps the function begin returned and calls it to end the outage.
struct Outage {
  const char* name;
  // Readies the data folder before the agent starts; false: not possible here.
  std::function<bool(const fs::path& data, std::string& why)> ready;
  // Puts the store out of reach; gives what brings it back.
  std::function<std::function<void()>(const fs::path& data)> begin;
  const char* reason;  // what the status says while it lasts; "" when it never shows
  // False when the outage destroys the file together with the row already in it. The expected list
  // then lacks "started code" at its front.
  bool first_row_kept;
};

void PrintTo(const Outage& c, std::ostream* os) {
  *os << c.name;
}

class StoreOutages : public Reliability, public ::testing::WithParamInterface<Outage> {
 protected:
  void TearDown() override {
    // MNT_DETACH takes the mount out of the folder tree at once, even if something still has a
    // file open there, so the home folder can be cleaned up afterwards.
    if (mounted_) ::umount2(home_.data_dir().c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

TEST_P(StoreOutages, RowsMadeWhileTheStoreIsOutAllArriveInOrder) {
  const Outage& c = GetParam();
  const fs::path data = home_.data_dir();
  fs::create_directories(data);
  std::string why;
  if (!c.ready(data, why)) GTEST_SKIP() << why;
  // Set only after ready has succeeded, so TearDown does not try to unmount when the case was
  // skipped.
  mounted_ = std::string(c.name) == "full disk";
  fs::create_directories(code_ / "web");
  // Makes web a project apart from the rest of ~/code. Otherwise its saves would continue the
  // session of "code" and no switch would take place.
  ASSERT_TRUE(support::run_process({"git", "-C", (code_ / "web").string(), "init", "-q"}).ok());

  auto agent = start_agent();
  // Puts "started code" into the store while it still works. Whether that row survives depends on
  // the outage.
  ASSERT_TRUE(tracks()) << agent->output();
  const auto mend = c.begin(data);
  // A quick switch and a pause while the store is out: three rows wait.
  std::ofstream(code_ / "web" / "app.py") << "a = 1\n";
  // Read from the agent's output and not from agent.log, which lies in the data folder and cannot
  // grow while that disk is full. The first save in web must be noticed before the second is made,
  // or the two could count as one.
  ASSERT_TRUE(wait_until(
      [&] { return agent->output().find("waiting for a second save") != std::string::npos; }));
  std::ofstream(code_ / "web" / "app.py") << "a = 2\n";
  ASSERT_TRUE(wait_until(
      [&] { return agent->output().find("Session started: project=web") != std::string::npos; },
      30s))
      << agent->output();
  // The switch made "hotfix code" and "started web", and the pause adds "paused web". These are
  // the three rows that wait.
  EXPECT_TRUE(cli({"pause"}).ok());
  // The deleted store has an empty reason, as that outage never shows in the status, so there is
  // no message to look for.
  if (*c.reason) {
    EXPECT_NE(agent->output().find("3 row(s) wait in memory for the local store"),
              std::string::npos)
        << agent->output();
    const auto st = status_of(cli({"status", "--json"}));
    EXPECT_EQ(st.value("store", ""), std::string("store unavailable: ") + c.reason) << st;
    EXPECT_EQ(st.value("waiting", 0), 3) << st;
  }
  mend();

  std::vector<std::string> want = {"hotfix code", "started web", "paused web"};
  if (c.first_row_kept) want.insert(want.begin(), "started code");
  // The complete list is compared, so a row written twice or out of order fails as surely as a
  // lost one.
  EXPECT_TRUE(wait_until([&] { return statuses() == want; }, 60s))
      << ::testing::PrintToString(statuses()) << agent->output();
  EXPECT_FALSE(status_of(cli({"status", "--json"})).contains("store"));
  EXPECT_EQ(stop(*agent), 0) << agent->output();
  struct stat st {};
  ASSERT_EQ(::stat(home_store().c_str(), &st), 0);
  // This matters most for the deleted store, whose file the agent had to create anew while it was
  // running.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(agent->output().find("Agent failed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StoreOutages,
    ::testing::Values(Outage{"locked", [](const fs::path&, std::string&) { return true; },
                             [](const fs::path& data) {
                               // Another program holds the write lock for as long as it likes.
                               auto holder = std::make_shared<SQLite::Database>(
                                   data / "events.db", SQLite::OPEN_READWRITE);
                               // An exclusive transaction keeps other connections from writing
                               // until it ends, so the agent gets "database is locked".
                               holder->exec("BEGIN EXCLUSIVE");
                               // The captured shared pointer keeps the connection open after begin
                               // returns, and the lock with it. COMMIT ends the transaction and
                               // releases the lock.
                               return std::function<void()>([holder] { holder->exec("COMMIT"); });
                             },
                             "database is locked", true},
                      Outage{"full disk",
                             [](const fs::path& data, std::string& why) {
                               // A small file system of its own for the data folder.
                               if (::mount("tmpfs", data.c_str(), "tmpfs", 0,
                                           "size=2m,mode=0700") == 0) {
                                 return true;
                               }
                               // Mounting normally needs special rights. The system's reason is
                               // saved at once, before another call can change errno, and becomes
                               // the text of the skip message.
                               why = std::string("cannot mount a tmpfs here: ") +
                                     std::strerror(errno);
                               return false;
                             },
                             [](const fs::path& data) {
                               const fs::path filler = data / "filler";
                               const support::UniqueFd fd(
                                   ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
                               // Blocks of 64 KiB, of which a file system of 2 MiB holds 32 at
                               // most. The loop ends when a write fails, and a short write counts
                               // as progress.
                               const std::string block(1 << 16, 'x');
                               while (::write(fd.get(), block.data(), block.size()) > 0) {
                               }
                               ::write(fd.get(), block.data(), 1);  // the last partial page
                               // Deleting the filler frees its space, but only once no descriptor
                               // holds it open. fd is closed when begin returns, well before this
                               // runs.
                               return std::function<void()>([filler] { fs::remove(filler); });
                             },
                             "database or disk is full", true},
                      Outage{"deleted", [](const fs::path&, std::string&) { return true; },
                             [](const fs::path& data) {
                               fs::remove(data / "events.db");
                               // There is nothing to put back: the agent has to notice the missing
                               // file and create a new store by itself.
                               return std::function<void()>([] {});
                             },
                             "", false}),
    [](const auto& info) {
      std::string name = info.param.name;
      // GoogleTest does not accept a blank in a test name, so "full disk" becomes "full_disk".
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// ---- A damaged store ----

TEST_F(Reliability, ADamagedStoreIsMovedAsideAndTrackingGoesOnInAFreshOne) {
  // Three kinds of damage: a file that is no database at all, one that ends too early, and one
  // whose beginning is intact but which is broken further in.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  } cases[] = {
      {"random bytes",
       [](const fs::path& db) {
         std::mt19937 rng(2);
         std::string bytes(64 << 10, '\0');
         for (char& c : bytes) c = static_cast<char>(rng());
         write(db, bytes);
       }},
      {"truncated", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 3); }},
      {"malformed page",
       [](const fs::path& db) {
         // Opening for both reading and writing keeps the existing content, where a plain output
         // stream would empty the file.
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         // With pages of 4096 bytes this is the start of the second page. The first page, which
         // holds the file header, stays readable, so the damage only shows when more than the
         // header is looked at.
         f.seekp(4096);
         f.write(std::string(200, '\x5a').data(), 200);
       }},
  };
  const fs::path data = home_.data_dir();
  const fs::path db = data / "events.db";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the store, the log and the file moved aside in the previous round, so the searches
    // below can only find lines from this case.
    fs::remove_all(data);
    // A store with some history, then the damage.
    auto first = start_agent();
    ASSERT_TRUE(tracks());
    EXPECT_EQ(stop(*first), 0);
    {
      // The block closes this connection before the damage is done, so no open handle is left on
      // the file.
      SQLite::Database raw(db, SQLite::OPEN_READWRITE);
      // The recursive query counts from 1 to 400 and inserts one old row for each number. That
      // makes the store larger than a page or two, so cutting it to a third or overwriting its
      // second page hits real content.
      raw.exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
          "INSERT INTO session_events (project_name, status, started_at, week_number, year, "
          "synced) SELECT 'old', 'paused', '2026-01-01T09:00:00+00:00', 1, 2026, 1 FROM n");
    }
    c.damage(db);
    // Taken before the agent starts, as the yardstick for the file moved aside later.
    const std::string damaged = slurp(db);

    auto agent = start_agent();
    const std::string text = log();
    const size_t at = text.find(db.string() + " is damaged");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    const std::string marker = "moved aside as ";
    ASSERT_NE(line.find(marker), std::string::npos) << line;
    // Cuts out what stands between the marker and the next semicolon. From "moved aside as
    // /d/events.db.corrupt-1; more" it takes "/d/events.db.corrupt-1".
    const std::string aside_name =
        line.substr(line.find(marker) + marker.size(),
                    line.find(';', line.find(marker)) - line.find(marker) - marker.size());
    const fs::path aside = aside_name;
    EXPECT_EQ(aside.parent_path(), data);
    EXPECT_TRUE(aside.filename().string().starts_with("events.db.corrupt-")) << aside;
    EXPECT_EQ(slurp(aside), damaged);  // kept, never deleted
    EXPECT_NE(text.find("ERROR     database  " + db.string() + " is damaged"), std::string::npos)
        << text;

    // The fresh store begins empty, so this wait can only be met by a new row and not by the one
    // from the first run.
    ASSERT_TRUE(tracks()) << log();
    EXPECT_TRUE(answers_status());
    auto report = cli({"report", "--json"});
    EXPECT_TRUE(report.ok()) << report.err;
    EXPECT_NE(report.out.find("\"code\""), std::string::npos) << report.out;
    EXPECT_EQ(stop(*agent), 0) << agent->output();
    // Asked again with no agent running, so this time the command cannot rely on a live agent to
    // answer.
    auto status = cli({"status", "--json"});
    EXPECT_TRUE(status.ok()) << status.err;
    EXPECT_FALSE(status_of(status).contains("error")) << status.out;
  }
}

// ---- A store that can never be written ----

struct Unwritable {
  // Names one way to make the store path unusable. spoil runs before the agent starts, so no row
  // of that run can reach the store.
  const char* name;
  std::function<void(const fs::path& db)> spoil;
};

void PrintTo(const Unwritable& c, std::ostream* os) {
  *os << c.name;
}

class UnwritableStores : public Reliability, public ::testing::WithParamInterface<Unwritable> {};

TEST_P(UnwritableStores, TheRunsRowsAreKeptAtTheStopAndTheNextStartAddsThem) {
  const Unwritable& c = GetParam();
  const fs::path data = home_.data_dir();
  const fs::path db = data / "events.db";
  // The full path is built once, because the status, the log and the stopped command must all name
  // exactly this file.
  const std::string kept = (data / "events.db.waiting").string();
  fs::create_directories(data);
  c.spoil(db);

  auto agent = start_agent();
  // tracks() cannot be used here, as it waits for a row in the store. The save is confirmed by the
  // message about a waiting row.
  std::ofstream(code_ / "api" / "main.py") << "print(1)\n";
  ASSERT_TRUE(wait_until([&] {
    return agent->output().find("1 row(s) wait in memory for the local store") != std::string::npos;
  })) << agent->output();
  const auto running = status_of(cli({"status", "--json"}));
  EXPECT_EQ(running.value("waiting_file", ""), kept) << running;
  EXPECT_EQ(stop(*agent), 0) << agent->output();
  // One row is from the save and the other is the closing row the stop adds. Both are kept in the
  // file, and the agent still exits with 0.
  EXPECT_NE(log().find("2 row(s) could not be written to the local store — kept in " + kept +
                       "; the next start adds them to the store"),
            std::string::npos)
      << log();
  // No agent is running now, so the command has to find the kept rows on disk.
  const auto stopped = cli({"status"});
  EXPECT_NE(stopped.out.find("2 row(s) kept in " + kept), std::string::npos) << stopped.out;

  // The store mended: the kept rows go in first, the file goes.
  fs::remove_all(db);
  auto again = start_agent();
  EXPECT_TRUE(wait_until([&] {
    // The same two rows, in order and once each. This start makes no save of its own, so they can
    // only come from the kept file.
    return statuses() == std::vector<std::string>{"started code", "paused code"};
  })) << ::testing::PrintToString(statuses())
      << log();
  // symlink_status does not follow links, so a link pointing nowhere would also count as still
  // being there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));
  EXPECT_EQ(stop(*again), 0) << again->output();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnwritableStores,
    ::testing::Values(
        Unwritable{"folder", [](const fs::path& db) { fs::create_directories(db / "inside"); }},
        Unwritable{"fifo", [](const fs::path& db) { ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0); }},
        Unwritable{"broken_link",
                   [](const fs::path& db) {
                     // The folder "moved" is never created, so the link leads nowhere and SQLite
                     // cannot create a file behind it either.
                     fs::create_symlink(db.parent_path() / "moved" / "events.db", db);
                   }},
        Unwritable{"other_columns",
                   [](const fs::path& db) {
                     SQLite::Database other(db, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
                     // A sound database with a table of the expected name but other columns.
                     // Opening it works, while the agent's rows do not fit.
                     other.exec("CREATE TABLE session_events (id INTEGER PRIMARY KEY, what TEXT)");
                   }},
        Unwritable{"newer_with_a_required_column",
                   testing::make_newer_store_with_a_required_column}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A session left open by a crash ----

TEST_F(Reliability, ASessionLeftOpenByAKillIsClosedAtTheNextStartOnce) {
  auto agent = start_agent();
  ASSERT_TRUE(tracks());
  // SIGKILL cannot be caught, so the agent gets no chance to write its closing row and the session
  // stays open in the store.
  agent->signal(SIGKILL);
  agent->wait(20s);
  const auto open = tracking::fetch_events_since(home_store(), support::Instant{});
  // Confirms the starting point: only the "started" row exists. It also serves below as the model
  // for the closing row.
  ASSERT_EQ(open.size(), 1u);

  // The first start closes the open session. The second finds it closed and must not add another
  // row.
  for (int start = 0; start < 2; ++start) {
    auto again = start_agent();
    EXPECT_EQ(stop(*again), 0) << again->output();
  }
  const auto rows = tracking::fetch_events_since(home_store(), support::Instant{});
  ASSERT_EQ(rows.size(), 2u);
  // The expected row is a copy of the open one with only its status and id changed. Comparing
  // whole events then proves that the start time and the duration were carried over untouched.
  tracking::SessionEvent want = open[0];
  want.status = "paused";
  want.id = rows[1].id;
  EXPECT_EQ(rows[1], want);  // its figures, no time added
  const std::string text = log();
  // The duration is 0min because no time is known to have been worked after the last row. The time
  // the agent was dead is not counted.
  const std::string line =
      "INFO      database  Closed a session left open by an earlier run: "
      "project=code started=" +
      support::to_iso(open[0].started_at) + " duration=0min (its last row was started)";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  // The first and the last match are at the same place, so the line occurs a single time over both
  // starts.
  EXPECT_EQ(text.find(line), text.rfind(line));  // once
}

}  // namespace
}  // namespace pemberlux::testing
