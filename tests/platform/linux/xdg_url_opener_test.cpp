// The URL opener against real GIO and real programs: a desktop entry that
// handles a scheme in the test's own XDG folders, a stand-in xdg-open on
// PATH, and neither.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/platform/linux/xdg_url_opener.h"
#include "tests/support/scratch_dir.h"

namespace pemberlux::platform {
namespace {

namespace fs = std::filesystem;

// Schemes no system has a handler for; only the first gets one here.
constexpr const char* kHandled = "pemberlux-handled";
constexpr const char* kUnhandled = "pemberlux-unhandled";

void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// GIO reads the XDG folders once per process: they are set before any test
// runs, with a desktop entry that writes the address it is given to a file.
class XdgHome final : public ::testing::Environment {
 public:
  static fs::path root() { return dir().path(); }
  static fs::path handled_log() { return root() / "handler.log"; }

  void SetUp() override {
    const fs::path data = root() / "data";
    const fs::path config = root() / "config";
    write_file(root() / "bin" / "handler",
               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + handled_log().string() + "'\n", true);
    write_file(data / "applications" / "pemberlux-test-handler.desktop",
               "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" +
                   (root() / "bin" / "handler").string() + " %u\nMimeType=x-scheme-handler/" +
                   kHandled + ";\nNoDisplay=true\n");
    write_file(config / "mimeapps.list", std::string("[Default Applications]\nx-scheme-handler/") +
                                             kHandled + "=pemberlux-test-handler.desktop\n");
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  }

 private:
  static testing::ScratchDir& dir() {
    static testing::ScratchDir d;
    return d;
  }
};
::testing::Environment* const xdg_home = ::testing::AddGlobalTestEnvironment(new XdgHome);

// Waits until `path` has a line, or gives up.
std::string wait_for_line(const fs::path& path) {
  for (int i = 0; i < 200; ++i) {
    const std::string text = read_file(path);
    if (text.find('\n') != std::string::npos) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return read_file(path);
}

// What the opener's failure handler heard, if it ran.
class Failure {
 public:
  std::function<void(const std::string&)> handler() {
    return [this](const std::string& why) {
      std::lock_guard guard(lock_);
      why_ = why;
      cv_.notify_all();
    };
  }
  std::optional<std::string> wait(std::chrono::milliseconds at_most) {
    std::unique_lock guard(lock_);
    cv_.wait_for(guard, at_most, [&] { return why_.has_value(); });
    return why_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::optional<std::string> why_;
};

struct Case {
  const char* name;
  const char* scheme;
  // The xdg-open on PATH: none when empty.
  const char* xdg_open_body;
  // Who received the address: "handler", "xdg-open" or nobody.
  const char* receiver;
  // The start of what the failure handler hears; none when it must not run.
  const char* failure;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class XdgUrlOpenerTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    fs::remove(XdgHome::handled_log());
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  std::string saved_path_;
  testing::ScratchDir bin_;
};

TEST_P(XdgUrlOpenerTest, OpensWithTheDesktopsHandlerElseXdgOpenElseSaysWhy) {
  const Case& c = GetParam();
  const fs::path xdg_log = bin_.path() / "xdg-open.log";
  if (*c.xdg_open_body) {
    write_file(
        bin_.path() / "xdg-open",
        "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + xdg_log.string() + "'\n" + c.xdg_open_body + "\n",
        true);
  }
  // Only this folder: no xdg-open of the system's.
  ::setenv("PATH", bin_.path().c_str(), 1);

  const std::string url = std::string(c.scheme) + "://127.0.0.1/dashboard?from=test";
  Failure failure;
  XdgUrlOpener().open(url, failure.handler());

  const std::string receiver = c.receiver;
  if (receiver == "handler") {
    EXPECT_EQ(wait_for_line(XdgHome::handled_log()), url + "\n");
  } else if (receiver == "xdg-open") {
    EXPECT_EQ(wait_for_line(xdg_log), url + "\n");
  }
  const auto why = failure.wait(std::chrono::milliseconds(*c.failure ? 10'000 : 300));
  if (*c.failure) {
    ASSERT_TRUE(why.has_value());
    EXPECT_TRUE(why->starts_with(c.failure)) << *why;
  } else {
    EXPECT_FALSE(why.has_value()) << *why;
  }
  // Nobody else was given it.
  if (receiver != "handler") {
    EXPECT_FALSE(fs::exists(XdgHome::handled_log()));
  }
  if (receiver != "xdg-open") {
    EXPECT_FALSE(fs::exists(xdg_log));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, XdgUrlOpenerTest,
                         ::testing::Values(
                             // The desktop's handler is used before xdg-open.
                             Case{"DesktopHandler", kHandled, "exit 0", "handler", ""},
                             Case{"XdgOpenWhenNoHandler", kUnhandled, "exit 0", "xdg-open", ""},
                             Case{"XdgOpenFails", kUnhandled, "exit 3", "xdg-open",
                                  "xdg-open exited with status 3"},
                             Case{"Neither", kUnhandled, "", "", "no application opens it ("}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pemberlux::platform
