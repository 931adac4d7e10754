#include "agent/projects/folder_manager.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/platform/headless/headless_folder_chooser.h"
#include "tests/support/captured_log.h"
#include "tests/support/temp_home.h"

namespace pemberlux::projects {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::slurp;

class FolderManagerTest : public testing::HomeTest {
 protected:
  fs::path home() const { return home_.path(); }
  fs::path list_file() const { return home_.data_dir() / "watched_folders.json"; }
  fs::path disabled_file() const { return home_.data_dir() / "disabled_folders.json"; }
  fs::path folder(const std::string& name) const {
    fs::path p = home() / name;
    fs::create_directories(p);
    return p;
  }
  void store(const std::string& content) {
    fs::create_directories(home_.data_dir());
    std::ofstream(list_file(), std::ios::binary) << content;
  }
  static std::string json_list(const std::vector<fs::path>& paths) {
    if (paths.empty()) return "[]";
    std::string out = "[";
    for (size_t i = 0; i < paths.size(); ++i) {
      out += (i ? ",\n  \"" : "\n  \"") + paths[i].string() + "\"";
    }
    return out + "\n]";
  }
};

TEST_F(FolderManagerTest, FirstRunTakesExistingCandidatesInOrder) {
  // Made in another order than the candidates' on purpose.
  fs::path code = folder("code");
  fs::path documents = folder("Documents");
  folder("Music");
  EXPECT_THAT(load_folders(testing::home_data()), ElementsAre(documents, code));
  EXPECT_EQ(slurp(list_file()), json_list({documents, code}));
}

TEST_F(FolderManagerTest, FirstRunWithoutCandidatesWritesEmptyList) {
  EXPECT_THAT(load_folders(testing::home_data()), IsEmpty());
  EXPECT_EQ(slurp(list_file()), "[]");
}

TEST_F(FolderManagerTest, StoredListKeepsExistingFoldersWithoutRewrite) {
  fs::path a = folder("work/a");
  fs::path b = folder("work/b");
  folder("code");
  const std::string stored = json_list({b, home() / "unmounted", a});
  store(stored);
  EXPECT_THAT(load_folders(testing::home_data()), ElementsAre(b, a));
  EXPECT_EQ(slurp(list_file()), stored);
}

TEST_F(FolderManagerTest, UnusableStoredListFallsBackToDefaults) {
  fs::path code = folder("code");
  const std::string whole = "Could not read watched_folders.json: ";
  const std::string entry = "Skipping an entry of watched_folders.json that is ";
  struct Case {
    std::string content;
    std::string said;  // the start of the WARNING; "": none
  } cases[] = {
      {"not json", whole},
      {"{\"a\": 1}", whole},
      {"[\"/x\", 3]", entry + "not a path but number"},
      {"[\"\xff\xfe\"]", entry + "not an absolute UTF-8 path"},  // not UTF-8
      {"[\"relative\"]", entry + "not an absolute UTF-8 path"},
      {"[]", ""},
      {json_list({home() / "gone"}), ""},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    store(c.content);
    EXPECT_THAT(load_folders(testing::home_data()), ElementsAre(code)) << c.content;
    EXPECT_EQ(slurp(list_file()), json_list({code})) << c.content;
    EXPECT_EQ(log.count_containing(whole) + log.count_containing(entry), c.said.empty() ? 0u : 1u)
        << c.content;
    if (!c.said.empty()) {
      EXPECT_EQ(log.count_containing(c.said), 1u) << c.content;
    }
  }
}

// One bad entry is skipped, not the list: the others stay watched.
TEST_F(FolderManagerTest, BadEntriesAreSkippedAndTheOthersKept) {
  folder("code");
  fs::path a = folder("work/a");
  fs::path b = folder("work/b");
  store("[3, \"" + a.string() + "\", \"/bad\xff\", null, \"" + b.string() + "\"]");
  CapturedLog log;
  EXPECT_THAT(load_folders(testing::home_data()), ElementsAre(a, b));
  EXPECT_EQ(log.count_containing("Skipping an entry of watched_folders.json"), 3u);
}

TEST_F(FolderManagerTest, AddAndRemove) {
  fs::path code = folder("code");
  fs::path extra = folder("extra");
  {
    CapturedLog log;
    EXPECT_THAT(add_folder(testing::home_data(), fs::path(extra.string() + "//")),
                ElementsAre(code, extra));
    EXPECT_EQ(
        log.count("folder_manager", spdlog::level::info, "Added watched folder: " + extra.string()),
        1u);
    EXPECT_EQ(slurp(list_file()), json_list({code, extra}));
  }
  {
    // Already listed, also with a trailing "/" or a "." in it: nothing changes.
    CapturedLog log;
    fs::remove(list_file());
    store(json_list({code, extra}));
    EXPECT_THAT(add_folder(testing::home_data(), extra.string() + "/"), ElementsAre(code, extra));
    EXPECT_THAT(add_folder(testing::home_data(), home() / "." / "code"), ElementsAre(code, extra));
    EXPECT_EQ(log.count_containing("Added watched folder"), 0u);
  }
  {
    // Removing one that is not listed still rewrites and logs.
    CapturedLog log;
    store(json_list({code, extra}) + " ");
    EXPECT_THAT(remove_folder(testing::home_data(), home() / "other"), ElementsAre(code, extra));
    EXPECT_EQ(slurp(list_file()), json_list({code, extra}));
    EXPECT_EQ(log.count("folder_manager", spdlog::level::info,
                        "Removed watched folder: " + (home() / "other").string()),
              1u);
  }
  EXPECT_THAT(remove_folder(testing::home_data(), code), ElementsAre(extra));
  EXPECT_THAT(remove_folder(testing::home_data(), extra), IsEmpty());
  EXPECT_EQ(slurp(list_file()), "[]");
  // An empty list brings the defaults back at the next load.
  EXPECT_THAT(load_folders(testing::home_data()), ElementsAre(code));
  EXPECT_EQ(slurp(list_file()), json_list({code}));
}

TEST_F(FolderManagerTest, FileFormatEscapesNonAscii) {
  fs::path odd = folder("Projets été");
  save_folders(testing::home_data(), {odd, "/srv/a\"b"});
  EXPECT_EQ(slurp(list_file()),
            "[\n  \"" + home().string() + "/Projets \\u00e9t\\u00e9\",\n  \"/srv/a\\\"b\"\n]");
  EXPECT_THAT(load_folders(testing::home_data()), ElementsAre(odd));
}

TEST_F(FolderManagerTest, SwitchingFoldersOffAndOn) {
  CapturedLog log;
  set_folder_enabled(testing::home_data(), "/w/zeta/", false);
  set_folder_enabled(testing::home_data(), "/w/alpha", false);
  set_folder_enabled(testing::home_data(), "/w//zeta", false);  // the same folder again
  EXPECT_EQ(slurp(disabled_file()), "[\n  \"/w/alpha\",\n  \"/w/zeta\"\n]");
  EXPECT_EQ(load_disabled(testing::home_data()), (std::set<std::string>{"/w/alpha", "/w/zeta"}));
  EXPECT_EQ(log.count("folder_manager", spdlog::level::info, "Folder disabled: /w/zeta"), 2u);

  set_folder_enabled(testing::home_data(), "/w/alpha", true);
  set_folder_enabled(testing::home_data(), "/w/never",
                     true);  // rewritten even when nothing changes
  EXPECT_EQ(slurp(disabled_file()), "[\n  \"/w/zeta\"\n]");
  EXPECT_EQ(log.count("folder_manager", spdlog::level::info, "Folder enabled: /w/never"), 1u);
}

TEST_F(FolderManagerTest, RemovedFolderStaysSwitchedOff) {
  folder("code");
  fs::path extra = folder("extra");
  add_folder(testing::home_data(), extra);
  set_folder_enabled(testing::home_data(), extra, false);
  remove_folder(testing::home_data(), extra);
  add_folder(testing::home_data(), extra);
  EXPECT_EQ(load_disabled(testing::home_data()), (std::set<std::string>{extra.string()}));
  // Switched off (named with a trailing "/"): listed, but not among the enabled.
  set_folder_enabled(testing::home_data(), extra.string() + "/", false);
  EXPECT_EQ(load_folders(testing::home_data()).size(), 2u);
  EXPECT_EQ(load_enabled_folders(testing::home_data()), std::vector<fs::path>{home() / "code"});
}

TEST_F(FolderManagerTest, MalformedDisabledFileIsEmptySilently) {
  CapturedLog log;
  fs::create_directories(home_.data_dir());
  for (std::string content : {"nope", "{}", "[1, \"/a\"]"}) {
    std::ofstream(disabled_file()) << content;
    auto disabled = load_disabled(testing::home_data());
    EXPECT_TRUE(disabled.empty() || disabled == std::set<std::string>{"/a"}) << content;
  }
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(FolderManagerTest, WriteFailuresAreLoggedAndNotThrown) {
  // The data folder's place is taken by a file: nothing can be written there.
  std::ofstream(home_.data_dir()) << "x";
  fs::path code = folder("code");
  CapturedLog log;
  EXPECT_THAT(load_folders(testing::home_data()), ElementsAre(code));
  EXPECT_THAT(add_folder(testing::home_data(), "/w/x"), ElementsAre(code, "/w/x"));
  set_folder_enabled(testing::home_data(), "/w/x", false);
  EXPECT_EQ(log.count_containing("Could not save watched_folders.json: "), 3u);
  EXPECT_EQ(log.count_containing("Could not save disabled_folders.json: "), 1u);
  EXPECT_EQ(log.count_containing("Folder disabled"), 0u);
}

class FakeChooser final : public platform::FolderChooser {
 public:
  explicit FakeChooser(platform::FolderChoice answer) : answer_(std::move(answer)) {}
  platform::FolderChoice choose_folder(std::string_view prompt,
                                       std::chrono::seconds timeout) override {
    prompt_ = prompt;
    timeout_ = timeout;
    return answer_;
  }
  platform::FolderChoice answer_;
  std::string prompt_;
  std::chrono::seconds timeout_{0};
};

TEST_F(FolderManagerTest, FolderChooser) {
  struct Case {
    std::shared_ptr<platform::FolderChooser> chooser;
    std::optional<fs::path> result;
    size_t errors;
  } cases[] = {
      {std::make_shared<FakeChooser>(platform::FolderChoice{"/home/u/code/", ""}), "/home/u/code",
       0},
      {std::make_shared<FakeChooser>(platform::FolderChoice{std::nullopt, ""}), std::nullopt, 0},
      {std::make_shared<FakeChooser>(platform::FolderChoice{std::nullopt, "no portal"}),
       std::nullopt, 1},
      {std::make_shared<platform::headless::HeadlessFolderChooser>(), std::nullopt, 0},
      {nullptr, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    EXPECT_EQ(pick_folder_dialog(c.chooser.get()), c.result);
    EXPECT_EQ(log.lines().size(), c.errors);
    EXPECT_EQ(log.count("folder_manager", spdlog::level::err, "Folder picker failed: no portal"),
              c.errors);
    if (auto* fake = dynamic_cast<FakeChooser*>(c.chooser.get())) {
      EXPECT_EQ(fake->prompt_, "Select a folder for Pemberlux to watch:");
      EXPECT_EQ(fake->timeout_, std::chrono::seconds(120));
    }
  }
}

}  // namespace
}  // namespace pemberlux::projects
