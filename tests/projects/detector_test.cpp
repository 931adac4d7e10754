#include "agent/projects/detector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/support/process.h"
#include "tests/support/captured_log.h"
#include "tests/support/temp_home.h"

namespace pemberlux::projects {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::ScopedEnv;

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "pemberlux-detector-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void write(const fs::path& p, const std::string& content = "x\n") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

std::string real_git() {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    fs::path candidate = fs::path(dir) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "/usr/bin/git";
}

void git(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-C", repo.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = support::run_process(argv);
  ASSERT_TRUE(r.ok()) << r.err << r.error;
}

void init_repo(const fs::path& repo, const std::optional<std::string>& origin) {
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  if (origin) git(repo, {"remote", "add", "origin", *origin});
}

// Each test works in its own folder: the caches are keyed by path, so fresh
// paths keep tests apart.
class DetectorTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir_); }

  // Puts a `git` first on PATH that records each run and then runs the real
  // one (or `body` instead, when given).
  void wrap_git(const std::string& body = "") {
    fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    runs_file_ = dir_ / "git-runs";
    std::ofstream script(bin / "git");
    script << "#!/bin/sh\n"
           << "echo \"$*\" >> '" << runs_file_.string() << "'\n"
           << (body.empty() ? "exec '" + real_git_ + "' \"$@\"\n" : body + "\n");
    script.close();
    fs::permissions(bin / "git", fs::perms::owner_all);
    path_env_.emplace("PATH", bin.string() + ":" + old_path_);
  }
  int git_runs() const {
    std::ifstream in(runs_file_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  fs::path dir_ = make_temp_dir();
  std::string real_git_ = real_git();
  std::string old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::path runs_file_;
  std::optional<ScopedEnv> path_env_;
};

struct RemoteCase {
  std::string remote;
  std::string identity;
  std::string display;
};
void PrintTo(const RemoteCase& c, std::ostream* os) {
  *os << c.remote;
}

class RemoteTableTest : public DetectorTest, public ::testing::WithParamInterface<RemoteCase> {};

TEST_P(RemoteTableTest, RepositoryRemoteGivesIdentityAndDisplayName) {
  const RemoteCase& c = GetParam();
  CapturedLog log;
  fs::path root = dir_ / "work";
  fs::path repo = root / "checkout";
  init_repo(repo, c.remote);
  fs::path file = repo / "src" / "main.ts";
  write(file);

  EXPECT_EQ(get_project_identity(file.string(), root.string()), c.identity);
  EXPECT_EQ(detect_project(root.string(), file.string()), c.display);
  // Credentials before the host never reach a log line.
  EXPECT_EQ(log.count_containing("s3cret"), 0u);
  EXPECT_EQ(log.count("detector", spdlog::level::debug,
                      "Detected project '" + c.display + "' for " + file.string()),
            1u);
}

INSTANTIATE_TEST_SUITE_P(
    Remotes, RemoteTableTest,
    ::testing::Values(
        RemoteCase{"git@host:team/app.git", "host/team/app", "app"},
        RemoteCase{"git@host:team/app", "host/team/app", "app"},
        RemoteCase{"https://host/team/app.git", "host/team/app", "app"},
        RemoteCase{"http://host/team/app", "host/team/app", "app"},
        RemoteCase{"https://user:s3cret@host/team/app.git", "host/team/app", "app"},
        RemoteCase{"https://user@host/team/app.git", "host/team/app", "app"},
        RemoteCase{"https://user:s3cret@x@host/team/app", "host/team/app", "app"},
        RemoteCase{"https://host/team/app/", "host/team/app/", "app"},
        RemoteCase{"ssh://git@host/team/app.git", "ssh://git@host/team/app", "app"},
        RemoteCase{"ssh://git:s3cret@host/team/app.git", "ssh://git@host/team/app", "app"},
        RemoteCase{"git@host:/srv/app.git", "host//srv/app", "app"},
        RemoteCase{"/srv/git/app.git", "/srv/git/app", "app"},
        RemoteCase{"HTTPS://host/team/app.git", "HTTPS://host/team/app", "app"},
        RemoteCase{"HTTPS://user:s3cret@host/team/app.git", "HTTPS://host/team/app", "app"},
        RemoteCase{"git@host:team/app.git.git", "host/team/app.git", "app.git"},
        // A query or fragment can hold a token: it never reaches the identity.
        RemoteCase{"https://host/team/app.git?private_token=s3cret", "host/team/app", "app"},
        RemoteCase{"https://host/team/app.git#s3cret", "host/team/app", "app"},
        RemoteCase{"https://u:p@host/team/app?a=1#s3cret", "host/team/app", "app"},
        RemoteCase{"HTTP://host/team/app.git?token=s3cret", "HTTP://host/team/app", "app"}));

TEST(NormalizeRemoteTest, FormsGitCannotPrint) {
  struct Case {
    std::string remote, identity;
  } cases[] = {
      {"  git@host:team/app.git\n", "host/team/app"},  // surrounding white space
      {"https://user:s3cret@host", "host"},            // no path: the last "@" anywhere
      {"https://host/a@b/app.git", "host/a@b/app"},    // an "@" after the host stays
      {"git@host:", "git@host:"},                      // no path: not scp-like
      {"us er@host:app.git", "us er@host:app"},        // not a user name: not scp-like
      {"app.git/", "app.git/"},                        // ".git" only at the very end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::normalize_remote(c.remote), c.identity) << c.remote;
  }
}

TEST_F(DetectorTest, SecondFileInSameFolderRunsNoSecondGit) {
  wrap_git();
  fs::path root = dir_ / "work";
  fs::path repo = root / "app";
  init_repo(repo, "git@host:team/app.git");
  write(repo / "src" / "a.ts");
  write(repo / "src" / "b.ts");
  write(repo / "lib" / "c.ts");
  int setup_runs = git_runs();

  EXPECT_EQ(detect_project(root.string(), (repo / "src" / "a.ts").string()), "app");
  EXPECT_EQ(get_project_identity((repo / "src" / "a.ts").string(), root.string()), "host/team/app");
  EXPECT_EQ(git_runs(), setup_runs + 1);

  EXPECT_EQ(detect_project(root.string(), (repo / "src" / "b.ts").string()), "app");
  EXPECT_EQ(get_project_identity((repo / "src" / "b.ts").string(), root.string()), "host/team/app");
  // Another folder of the same repository searches again but reuses the remote.
  EXPECT_EQ(get_project_identity((repo / "lib" / "c.ts").string(), root.string()), "host/team/app");
  EXPECT_EQ(git_runs(), setup_runs + 1);
}

TEST_F(DetectorTest, RepositoryBoundaries) {
  // dir_/outer is a repository with a remote; the watched roots lie inside it.
  fs::path outer = dir_ / "outer";
  init_repo(outer, "git@host:team/outer.git");
  fs::path plain_root = outer / "plain";     // no repository of its own
  fs::path repo_root = outer / "repo-root";  // a repository itself, without origin
  init_repo(repo_root, std::nullopt);
  git(repo_root, {"remote", "add", "upstream", "git@host:team/upstream.git"});
  write(plain_root / "deep" / "x.py");
  write(repo_root / "y.py");

  struct Case {
    fs::path root, file;
    std::optional<std::string> git_root;
    std::string identity, display, log_line;
  } cases[] = {
      {plain_root, plain_root / "deep" / "x.py", std::nullopt, "plain", "plain",
       "Project identity (watched root): plain"},
      {repo_root, repo_root / "y.py", repo_root.string(), "repo-root", "repo-root",
       "Project identity (git root name): repo-root"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    EXPECT_EQ(find_git_root(c.file.string(), c.root.string()), c.git_root) << c.file;
    EXPECT_EQ(get_project_identity(c.file.string(), c.root.string()), c.identity) << c.file;
    EXPECT_EQ(detect_project(c.root.string(), c.file.string()), c.display) << c.file;
    EXPECT_EQ(log.count("detector", spdlog::level::debug, c.log_line), 1u) << c.file;
  }
}

TEST_F(DetectorTest, BoundaryIsComparedResolved) {
  // The watched root is reached through a link; the walk stops at it all the same.
  init_repo(dir_, "git@host:team/enclosing.git");
  fs::path real_root = dir_ / "real";
  write(real_root / "a" / "f.ts");
  fs::create_directory_symlink(real_root, dir_ / "link");
  fs::path root = dir_ / "link";
  EXPECT_EQ(find_git_root((root / "a" / "f.ts").string(), root.string()), std::nullopt);
  EXPECT_EQ(get_project_identity((root / "a" / "f.ts").string(), root.string()), "link");
}

TEST_F(DetectorTest, GitFileMarksWorktreeRoot) {
  fs::path main_repo = dir_ / "main";
  init_repo(main_repo, "https://host/team/app.git");
  git(main_repo, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty",
                  "-m", "start"});
  fs::path root = dir_ / "trees";
  fs::path tree = root / "feature";
  fs::create_directories(root);
  git(main_repo, {"worktree", "add", "-q", tree.string()});
  ASSERT_TRUE(fs::is_regular_file(tree / ".git"));
  write(tree / "src" / "f.go");

  EXPECT_EQ(find_git_root((tree / "src" / "f.go").string(), root.string()), tree.string());
  EXPECT_EQ(get_project_identity((tree / "src" / "f.go").string(), root.string()), "host/team/app");
  EXPECT_EQ(detect_project(root.string(), (tree / "src" / "f.go").string()), "app");
}

TEST_F(DetectorTest, DeletedFileSearchesFromItsOwnPath) {
  fs::path repo = dir_ / "app";
  init_repo(repo, std::nullopt);
  fs::path gone = repo / "src" / "gone.rs";
  fs::create_directories(gone.parent_path());
  EXPECT_EQ(find_git_root(gone.string(), dir_.string()), repo.string());
  // Cached under the file's own path: a repository appearing below it later
  // changes nothing.
  fs::create_directories(gone / ".git");
  EXPECT_EQ(find_git_root(gone.string(), dir_.string()), repo.string());
}

TEST_F(DetectorTest, NestedRootsShareCachesByPath) {
  fs::path outer = dir_ / "outer";
  fs::path inner = outer / "inner";
  fs::path file = inner / "x.ts";
  write(file);
  EXPECT_EQ(get_project_identity(file.string(), inner.string()), "inner");
  EXPECT_EQ(detect_project(inner.string(), file.string()), "inner");
  // The first lookup decided for this file and start folder.
  EXPECT_EQ(get_project_identity(file.string(), outer.string()), "inner");
  EXPECT_EQ(find_git_root(file.string(), outer.string()), std::nullopt);
  EXPECT_EQ(detect_project(outer.string(), file.string()), "outer");
}

TEST_F(DetectorTest, FileOutsideRootGivesNothing) {
  CapturedLog log;
  fs::path root = dir_ / "root";
  fs::path other = dir_ / "rootless" / "f.ts";  // shares the text prefix, not the folder
  write(other);
  fs::create_directories(root);
  EXPECT_EQ(detect_project(root.string(), other.string()), std::nullopt);
  EXPECT_EQ(log.count("detector", spdlog::level::debug,
                      "File " + other.string() + " is not under watched root " + root.string()),
            1u);
}

TEST_F(DetectorTest, MissingGitCountsAsNoRemote) {
  CapturedLog log;
  fs::path repo = dir_ / "app";
  init_repo(repo, "git@host:team/app.git");
  write(repo / "f.ts");
  ScopedEnv path("PATH", (dir_ / "empty-bin").string());
  EXPECT_EQ(get_git_remote(repo.string()), std::nullopt);
  EXPECT_EQ(get_project_identity((repo / "f.ts").string(), dir_.string()), "app");
  EXPECT_EQ(log.count_containing("git remote lookup failed for " + repo.string() + ": "), 1u);
}

TEST_F(DetectorTest, HungGitIsAbandonedAndNotRetried) {
  CapturedLog log;
  fs::path repo = dir_ / "app";
  init_repo(repo, "git@host:team/app.git");
  write(repo / "f.ts");
  wrap_git("exec sleep 60");

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(get_project_identity((repo / "f.ts").string(), dir_.string()), "app");
  // Killed at the limit, not left to run its 60 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(
      log.count("detector", spdlog::level::debug,
                "git remote lookup failed for " + repo.string() + ": timed out after 3 seconds"),
      1u);
  EXPECT_EQ(detect_project(dir_.string(), (repo / "f.ts").string()), "app");
  EXPECT_EQ(git_runs(), 1);
}

}  // namespace
}  // namespace pemberlux::projects
