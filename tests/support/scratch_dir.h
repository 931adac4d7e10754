#pragma once

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "agent/projects/file_rules.h"

namespace pemberlux::testing {

// A fresh folder whose path has no ignored directory name in it (the usual
// temporary folder, /tmp, has one: "tmp"), so the watcher keeps its files.
// Removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    for (const char* base : std::initializer_list<const char*>{
             getenv("PEMBERLUX_SCRATCH"), "/dev/shm", getenv("XDG_RUNTIME_DIR")}) {
      if (base == nullptr || *base == '\0' || !usable(base)) continue;
      std::string tmpl = std::string(base) + "/pemberlux-scratch-XXXXXX";
      if (::mkdtemp(tmpl.data()) != nullptr) {
        path_ = tmpl;
        return;
      }
    }
    throw std::runtime_error(
        "no scratch folder outside tmp: set PEMBERLUX_SCRATCH to a writable folder");
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  static bool usable(const std::filesystem::path& base) {
    for (const auto& part : base) {
      if (projects::is_ignored_directory(part.string())) return false;
    }
    std::error_code ec;
    return std::filesystem::is_directory(base, ec);
  }
  std::filesystem::path path_;
};

}  // namespace pemberlux::testing
