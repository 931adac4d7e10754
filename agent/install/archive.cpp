#include "agent/install/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/support/shared_library.h"

namespace pemberlux::install::detail {

namespace fs = std::filesystem;

namespace {

// libarchive serves only the install of an update: it is loaded when one is
// unpacked, so the everyday agent maps neither it nor the XML and ICU
// libraries it brings.
#define PEMBERLUX_LIBARCHIVE_FUNCTIONS \
  X(archive_entry_filetype)            \
  X(archive_entry_hardlink)            \
  X(archive_entry_pathname)            \
  X(archive_entry_set_hardlink)        \
  X(archive_entry_set_pathname)        \
  X(archive_entry_size)                \
  X(archive_entry_symlink)             \
  X(archive_error_string)              \
  X(archive_read_data_block)           \
  X(archive_read_free)                 \
  X(archive_read_new)                  \
  X(archive_read_next_header)          \
  X(archive_read_open_filename)        \
  X(archive_read_support_filter_gzip)  \
  X(archive_read_support_format_tar)   \
  X(archive_write_close)               \
  X(archive_write_data_block)          \
  X(archive_write_disk_new)            \
  X(archive_write_disk_set_options)    \
  X(archive_write_finish_entry)        \
  X(archive_write_free)                \
  X(archive_write_header)

struct LibArchive {
#define X(name) decltype(&::name) name = nullptr;
  PEMBERLUX_LIBARCHIVE_FUNCTIONS
#undef X
};

LibArchive load_libarchive() {
  void* handle = support::open_library("libarchive.so.13", "libarchive");
  LibArchive lib;
#define X(name) support::bind_symbol(handle, #name, "libarchive", lib.name);
  PEMBERLUX_LIBARCHIVE_FUNCTIONS
#undef X
  return lib;  // kept loaded for the rest of the process
}

// Loaded on first use; a failed load throws and the next use tries again.
const LibArchive& lib() {
  static const LibArchive loaded = load_libarchive();
  return loaded;
}

struct ArchiveReadDeleter {
  void operator()(archive* a) const { lib().archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { lib().archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveReadDeleter>;
using Writer = std::unique_ptr<archive, ArchiveWriteDeleter>;

[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error(text);
}

[[noreturn]] void fail_broken(archive* in) {
  fail("broken update archive: " + std::string(lib().archive_error_string(in)));
}

[[noreturn]] void fail_unpack(const std::string& name, archive* out) {
  fail("cannot unpack " + name + ": " + lib().archive_error_string(out));
}

// "a/./b/../c" without touching the disk; nothing when it climbs above its start.
std::optional<fs::path> contained(const fs::path& relative) {
  fs::path out;
  for (const auto& part : relative) {
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      if (out.empty()) return std::nullopt;
      out = out.parent_path();
    } else {
      out /= part;
    }
  }
  return out;
}

Reader open_reader(const fs::path& archive_path) {
  Reader in(lib().archive_read_new());
  if (!in) fail("cannot open the update archive");
  lib().archive_read_support_filter_gzip(in.get());
  lib().archive_read_support_format_tar(in.get());
  if (lib().archive_read_open_filename(in.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) {
    fail("cannot read the update archive: " + std::string(lib().archive_error_string(in.get())));
  }
  return in;
}

Writer open_writer() {
  Writer out(lib().archive_write_disk_new());
  if (!out) fail("cannot open the update archive");
  // No owners, no set-id bits; never write through a link or outside `dest`.
  // Names are checked below and then joined to `dest`, so absolute paths
  // reach the writer; `dest` is made canonical, so no link sits on the way.
  lib().archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME |
                                                      ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                      ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  return out;
}

// The entry's path inside the package; refuses one that could leave it.
fs::path checked_path(const std::string& name) {
  fs::path rel(name);
  auto inside = contained(rel);
  if (name.empty() || rel.is_absolute() || !inside || inside->empty() ||
      std::any_of(rel.begin(), rel.end(), [](const fs::path& p) { return p == ".."; })) {
    fail("Unsafe path in the update: " + name);
  }
  return *inside;
}

// Only files, folders and links that stay inside; hard links are re-aimed
// into `dest`, where the writer looks for their targets.
void check_kind(archive_entry* entry, const std::string& name, const fs::path& inside,
                const fs::path& dest) {
  mode_t type = lib().archive_entry_filetype(entry);
  if (const char* hardlink = lib().archive_entry_hardlink(entry)) {
    fs::path target(hardlink);
    auto t = contained(target);
    if (target.is_absolute() || !t || t->empty()) fail("Unsafe link in the update: " + name);
    lib().archive_entry_set_hardlink(entry, (dest / *t).c_str());
  } else if (type == AE_IFLNK) {
    const char* link = lib().archive_entry_symlink(entry);
    fs::path target(link ? link : "");
    // Resolved from the link's own folder, the target must stay inside.
    if (target.empty() || target.is_absolute() || !contained(inside.parent_path() / target)) {
      fail("Unsafe link in the update: " + name + " -> " + target.string());
    }
  } else if (type != AE_IFREG && type != AE_IFDIR) {
    fail("Unsupported entry in the update: " + name);
  }
}

void copy_data(archive* in, archive* out, const std::string& name) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = lib().archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return;
    if (r < ARCHIVE_WARN) fail_broken(in);
    if (lib().archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN)
      fail_unpack(name, out);
  }
}

void unpack_entry(archive* in, archive* out, archive_entry* entry, const fs::path& dest) {
  const char* raw = lib().archive_entry_pathname(entry);
  std::string name = raw ? raw : "";
  fs::path inside = checked_path(name);
  check_kind(entry, name, inside, dest);
  lib().archive_entry_set_pathname(entry, (dest / inside).c_str());
  if (lib().archive_write_header(out, entry) < ARCHIVE_WARN) fail_unpack(name, out);
  if (lib().archive_entry_size(entry) > 0) copy_data(in, out, name);
  if (lib().archive_write_finish_entry(out) < ARCHIVE_WARN) fail_unpack(name, out);
}

// Each link was checked by its text; a chain of links inside can still lead
// out ("a -> ../..", "b -> a/.."), so resolve every one on disk too.
void check_links_on_disk(const fs::path& dest) {
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    if (!entry.is_symlink()) continue;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(entry.path(), ec);
    auto rel = resolved.lexically_relative(dest);
    if (ec || rel.empty() || *rel.begin() == "..") {
      fail("Unsafe link in the update: " + entry.path().lexically_relative(dest).string() + " -> " +
           fs::read_symlink(entry.path(), ec).string());
    }
  }
}

}  // namespace

void extract_package_archive(const fs::path& archive_path, const fs::path& dest_dir) {
  const fs::path dest = fs::canonical(dest_dir);
  Writer out = open_writer();
  Reader in = open_reader(archive_path);
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = lib().archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) fail_broken(in.get());
    unpack_entry(in.get(), out.get(), entry, dest);
  }
  if (lib().archive_write_close(out.get()) < ARCHIVE_WARN) {
    fail("cannot unpack the update: " + std::string(lib().archive_error_string(out.get())));
  }
  check_links_on_disk(dest);
}

}  // namespace pemberlux::install::detail
