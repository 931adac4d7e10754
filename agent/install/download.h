#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "agent/support/http_client.h"

// Fetching for the update: only HTTPS (or loopback, for tests), redirects to
// HTTPS only, and an error status fails like a broken connection. Blocks.
namespace pemberlux::install::detail {

// The size of a download block; progress is counted in whole blocks.
inline constexpr std::size_t DOWNLOAD_BLOCK_SIZE = 8192;
// A download fails when no byte arrives for this long.
inline constexpr std::chrono::seconds DOWNLOAD_STALL_TIMEOUT{60};

// Progress of a download in blocks: the smaller of 99 and
// blocks × block size × 100 ÷ total, after each block, when a total is known.
class ProgressCounter {
 public:
  ProgressCounter(std::uint64_t total, std::function<void(int)> report);
  void add(std::size_t bytes);  // bytes as they arrive, in any chunks
  void finish();                // the last partial block, then 100

 private:
  void block_done();
  std::uint64_t total_;
  std::function<void(int)> report_;
  std::uint64_t blocks_ = 0;
  std::size_t pending_ = 0;
};

// A GET of `url` under those rules; its head refuses a status >= 400.
// Throws std::runtime_error for an address that is not allowed.
support::HttpRequest update_request(const std::string& url);
// Throws "The requested URL returned error: <status>" for a status >= 400.
void refuse_error_status(long status);

// Streams `url` into `file`; `on_data(bytes, declared_total_or_0)`. Throws.
void download_to_file(support::HttpClient& http, const std::string& url,
                      const std::filesystem::path& file,
                      const std::function<void(std::size_t, std::uint64_t)>& on_data,
                      std::chrono::seconds stall_timeout = DOWNLOAD_STALL_TIMEOUT);

}  // namespace pemberlux::install::detail
