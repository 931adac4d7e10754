// The Linux package folder: what `cmake --install` and CPack make of a build,
// and how the program finds its version inside it.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agent/support/package.h"
#include "agent/support/process.h"
#include "tests/support/temp_home.h"

namespace pemberlux {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// The install and cpack runs take the binary's own folder as the build folder, so the binary must
// sit at the top of the build tree, beside CPackConfig.cmake.
const fs::path kBinary = PEMBERLUX_BINARY;
const fs::path kBuildDir = kBinary.parent_path();

std::string source_version() {
  // Trailing newlines and spaces are dropped, so "3.2.6\n" becomes "3.2.6" and callers can append
  // their own newline or build a file name from it.
  std::string v = slurp(fs::path(PEMBERLUX_SOURCE_ROOT) / ".pemberlux" / "VERSION");
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

support::ProcessResult run(const std::vector<std::string>& argv,
                           std::optional<fs::path> cwd = std::nullopt) {
  // One limit of two minutes serves the quick --version calls as well as whole cmake and cpack
  // runs.
  return support::run_process(argv, {.timeout = std::chrono::seconds(120), .cwd = cwd});
}

class PackageTest : public testing::HomeTest {
 protected:
  fs::path install_into(const fs::path& prefix) {
    auto r = run({"cmake", "--install", kBuildDir.string(), "--prefix", prefix.string()});
    // EXPECT, since gtest's ASSERT macros return void and do not compile in a function that
    // returns a value. After a failed install the caller therefore still gets prefix and goes on
    // to its own checks.
    EXPECT_TRUE(r.ok()) << r.error << r.out << r.err;
    return prefix;
  }
};

// The package around an executable is found from its path and one file, so
// a stray bin/ folder or a build in the source tree is none.
TEST_F(PackageTest, PackageAroundAnExecutable) {
  const fs::path home = home_.path();
  for (const char* root : {"pkg", "bad-version"}) fs::create_directories(home / root / "bin");
  fs::create_directories(home / "pkg/share/pemberlux/.pemberlux");
  std::ofstream(home / "pkg/share/pemberlux/.pemberlux/VERSION") << "3.2.6\n";
  // Here VERSION exists but is no regular file, so a lookup that only asked whether the path
  // exists would wrongly accept this root.
  fs::create_directories(home / "bad-version/share/pemberlux/.pemberlux/VERSION");  // a folder
  struct Case {
    fs::path executable;
    std::optional<fs::path> root;
  };
  // None of these executables is created on disk: the first row is accepted for the shape of its
  // path and the VERSION file under pkg. The libexec row has the same VERSION file beside it and
  // must still fail, because its folder is not bin.
  const Case cases[] = {
      {home / "pkg/bin/pemberlux", home / "pkg"},
      {"pkg/bin/pemberlux", std::nullopt},  // relative
      {home / "pkg/libexec/pemberlux", std::nullopt},
      {home / "nothing/bin/pemberlux", std::nullopt},
      {home / "bad-version/bin/pemberlux", std::nullopt},
      {"/bin/pemberlux", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    auto package = support::package_of(c.executable);
    // Has to be an ASSERT: once both sides agree, a package that is present means c.root is too,
    // and the dereferences below rely on that.
    ASSERT_EQ(package.has_value(), c.root.has_value());
    if (!package) continue;
    EXPECT_EQ(package->root, *c.root);
    EXPECT_EQ(package->executable, c.executable);
    EXPECT_EQ(package->resource_dir, *c.root / "share" / "pemberlux");
  }
}

TEST_F(PackageTest, InstallMakesTheRelocatableFolder) {
  fs::path root = install_into(home_.path() / "unpacked" / "pemberlux");
  for (const char* file : {"bin/pemberlux", "share/pemberlux/.pemberlux/VERSION",
                           "share/applications/com.pemberlux.agent.desktop",
                           "share/icons/hicolor/scalable/apps/pemberlux.svg",
                           "lib/systemd/user/pemberlux.service", "install.sh"}) {
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
  }
  EXPECT_NE(fs::status(root / "bin/pemberlux").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  auto package = support::package_of(root / "bin" / "pemberlux");
  ASSERT_TRUE(package);
  EXPECT_EQ(package->root, root);
  EXPECT_EQ(package->resource_dir, root / "share" / "pemberlux");

  std::string unit = slurp(root / "lib/systemd/user/pemberlux.service");
  // The newlines at both ends make the needle match a whole line, so "Exec=pemberlux" is not met
  // by a longer line such as "TryExec=pemberlux" or "Exec=pemberlux --flag". The same holds for
  // the other needles here.
  EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit.find("\nExecStart=%h/.local/opt/pemberlux/bin/pemberlux\n"), std::string::npos);
  std::string entry = slurp(root / "share/applications/com.pemberlux.agent.desktop");
  EXPECT_NE(entry.find("\nExec=pemberlux\n"), std::string::npos);
  EXPECT_NE(entry.find("\nIcon=pemberlux\n"), std::string::npos);
}

TEST_F(PackageTest, PackagedProgramReadsItsOwnVersion) {
  fs::path root = install_into(home_.path() / "pkg");
  auto built = run({kBinary.string(), "--version"});
  ASSERT_TRUE(built.ok()) << built.err;
  EXPECT_EQ(built.out, source_version() + "\n");

  // A made-up version with blanks before it: the output 9.8.7 shows both that the program reads
  // the file in its own package and that it trims what it reads.
  std::ofstream(root / "share/pemberlux/.pemberlux/VERSION") << "  9.8.7\n";
  auto packaged = run({(root / "bin" / "pemberlux").string(), "--version"});
  ASSERT_TRUE(packaged.ok()) << packaged.err;
  EXPECT_EQ(packaged.out, "9.8.7\n");

  // Moved elsewhere, it still finds itself.
  fs::rename(root, home_.path() / "moved");
  auto moved = run({(home_.path() / "moved" / "bin" / "pemberlux").string(), "--version"});
  EXPECT_EQ(moved.out, "9.8.7\n");
}

TEST_F(PackageTest, InstallScriptPutsThePackageInPlace) {
  fs::path unpacked = install_into(home_.path() / "Downloads" / "pemberlux-x");
  // With both variables unset, install.sh has to use .local/share and .config under the home
  // folder, where the checks below look. Values from the caller's environment could send the files
  // elsewhere.
  testing::ScopedEnv xdg_data("XDG_DATA_HOME", std::nullopt);
  testing::ScopedEnv xdg_config("XDG_CONFIG_HOME", std::nullopt);
  auto r = run({(unpacked / "install.sh").string()});
  ASSERT_TRUE(r.ok()) << r.out << r.err;

  fs::path dest = home_.path() / ".local" / "opt" / "pemberlux";
  EXPECT_TRUE(support::package_of(dest / "bin" / "pemberlux"));
  // read_symlink gives the stored target without resolving it, so this also requires the link to
  // hold the absolute path.
  EXPECT_EQ(fs::read_symlink(home_.path() / ".local/bin/pemberlux"), dest / "bin" / "pemberlux");
  auto linked = run({(home_.path() / ".local/bin/pemberlux").string(), "--version"});
  EXPECT_EQ(linked.out, source_version() + "\n");
  std::string entry = slurp(home_.path() / ".local/share/applications/com.pemberlux.agent.desktop");
  // The packaged entry says Exec=pemberlux; after the script has run, the installed copy must name
  // the program by its quoted absolute path.
  EXPECT_NE(entry.find("\nExec=\"" + (dest / "bin" / "pemberlux").string() + "\"\n"),
            std::string::npos)
      << entry;
  EXPECT_TRUE(fs::exists(home_.path() / ".config/systemd/user/pemberlux.service"));

  // Again over an existing install: replaced whole.
  std::ofstream(dest / "stale") << "x";
  r = run({(unpacked / "install.sh").string()});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_FALSE(fs::exists(dest / "stale"));
}

TEST_F(PackageTest, CPackMakesOneTopLevelFolder) {
  fs::path out = home_.path() / "dist";
  // -B makes cpack write below the test's home instead of the folder named in the build's
  // configuration.
  auto r =
      run({"cpack", "--config", (kBuildDir / "CPackConfig.cmake").string(), "-B", out.string()});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  std::optional<fs::path> archive;
  for (const auto& e : fs::directory_iterator(out)) {
    // Whatever else cpack leaves in the folder is passed over.
    if (e.path().string().ends_with(".tar.gz")) archive = e.path();
  }
  ASSERT_TRUE(archive);
  // For version 3.2.6 this is "pemberlux-3.2.6-linux-". What follows it in the archive's name is
  // not checked, so the test does not depend on the machine's architecture.
  std::string top = "pemberlux-" + source_version() + "-linux-";
  EXPECT_TRUE(archive->filename().string().starts_with(top)) << *archive;
  auto list = run({"tar", "-tzf", archive->string()});
  ASSERT_TRUE(list.ok());
  std::istringstream lines(list.out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(line.starts_with(top)) << line;
  }
  EXPECT_GT(count, 5);
  // The needle starts at the slash that ends the top folder's name, as the full name is not known
  // here.
  EXPECT_NE(list.out.find("/bin/pemberlux\n"), std::string::npos);
  EXPECT_NE(list.out.find("/share/pemberlux/.pemberlux/VERSION\n"), std::string::npos);
}

}  // namespace
}  // namespace pemberlux
