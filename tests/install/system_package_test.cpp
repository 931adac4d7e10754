/*
 * Tests how the program decides whether a package manager installed it. One test runs dpkg_owns()
 * with the real process runner against a small dpkg database in a scratch folder. The other uses a
 * runner that only counts questions, to show when the marker file settles the matter without one.
 */
#include "agent/install/system_package.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace pemberlux::install {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A dpkg database that knows one installed package and its files.
fs::path dpkg_database(const fs::path& dir, const std::vector<std::string>& files) {
  // The description's second line starts with a space because it continues the field, and the
  // blank line ends the record.
  write_file(dir / "status",
             "Package: pemberlux\nStatus: install ok installed\nPriority: optional\n"
             "Section: devel\nMaintainer: P <p@example.com>\nArchitecture: amd64\n"
             "Version: 3.2.6\nDescription: tracker\n more\n\n");
  // dpkg keeps a package's paths one to a line in info/<name>.list, starting with the root.
  std::string list = "/.\n";
  for (const auto& f : files) list += f + "\n";
  write_file(dir / "info" / "pemberlux.list", list);
  fs::create_directories(dir / "updates");
  return dir;
}

// Answers every question with `answer`, and remembers being asked.
struct AnsweringRunner : support::ProcessRunner {
  bool answer = true;
  int asked = 0;
  support::ProcessResult run(const std::vector<std::string>&,
                             const support::ProcessOptions&) override {
    ++asked;
    support::ProcessResult r;
    r.started = true;
    // Zero stands for "owned", as when dpkg finds a path.
    r.exit_code = answer ? 0 : 1;
    return r;
  }
};

TEST(SystemPackage, DpkgOwnsWhatItsDatabaseLists) {
  testing::ScratchDir scratch;
  const fs::path db = dpkg_database(scratch.path() / "dpkg", {"/usr/bin/pemberlux"});
  support::SystemProcessRunner runner;
  // A longer name with the same beginning and the same name in another folder are not owned. A
  // missing database means no, not an error.
  const struct {
    fs::path file;
    fs::path admin_dir;
    bool owned;
  } cases[] = {
      {"/usr/bin/pemberlux", db, true},
      {"/usr/bin/pemberlux-other", db, false},
      {"/usr/local/bin/pemberlux", db, false},
      {"/usr/bin/pemberlux", scratch.path() / "no-database", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string() + " in " + c.admin_dir.string());
    EXPECT_EQ(dpkg_owns(c.file, runner, c.admin_dir), c.owned);
  }
}

TEST(SystemPackage, TheMarkerOrTheDatabaseDecides) {
  testing::ScratchDir scratch;
  const fs::path root = scratch.path() / "pemberlux";
  const fs::path exe = root / "bin" / "pemberlux";
  write_file(exe, "");
  write_file(root / "share/pemberlux/.pemberlux/VERSION", "3.2.6\n");

  // A package folder outside /usr without the marker: no question asked.
  AnsweringRunner runner;
  EXPECT_FALSE(installed_by_package_manager(exe, runner));
  EXPECT_EQ(runner.asked, 0);
  // The source tree's build is no package at all.
  EXPECT_FALSE(installed_by_package_manager(scratch.path() / "build" / "pemberlux", runner));

  write_file(root / "share/pemberlux" / MARKER, "dpkg\n");
  // The runner would now say no, so a yes can only come from the marker.
  runner.answer = false;
  EXPECT_TRUE(installed_by_package_manager(exe, runner));
  EXPECT_EQ(runner.asked, 0);
}

}  // namespace
}  // namespace pemberlux::install
