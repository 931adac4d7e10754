#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/support/paths.h"

namespace pemberlux::testing {

// Points HOME at a fresh temporary folder for the life of the object, so
// ~/.pemberlux is new and the real home is never touched.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path data_dir() const { return path_ / ".pemberlux"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_home_;
};

// The data folder and the store of the home HOME names now (a TempHome's).
inline support::DataDir home_data() {
  return support::DataDir::of_home();
}
inline std::filesystem::path home_store() {
  return home_data().store();
}

// A test fixture with its own HOME.
class HomeTest : public ::testing::Test {
 protected:
  TempHome home_;
};

// Sets an environment variable for a scope and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Reads a whole file (empty when missing).
std::string slurp(const std::filesystem::path& path);

}  // namespace pemberlux::testing
