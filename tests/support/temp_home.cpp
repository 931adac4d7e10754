/*
 * Gives tests a temporary HOME and scoped environment variables, saving the old value on
 * construction and restoring it on destruction; the environment is process-wide, so nested scopes
 * must end in reverse order.
 */
#include "tests/support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pemberlux::testing {

namespace {
std::optional<std::string> getenv_opt(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // Copied at once, as a later setenv may invalidate the pointer; unset stays distinct from empty.
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void setenv_opt(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
}  // namespace

TempHome::TempHome() : old_home_(getenv_opt("HOME")) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pemberlux-home-XXXXXX").string();
  // Fills in the X's in place, so path_ is taken from tmpl only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  ::setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  setenv_opt("HOME", old_home_);
  std::error_code ec;
  // The error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// old_ is looked up through name_, as name is already moved from; name_ must stay declared first.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(getenv_opt(name_)) {
  setenv_opt(name_, value);
}

ScopedEnv::~ScopedEnv() {
  setenv_opt(name_, old_);
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace pemberlux::testing
