/*
 * Fetches update data over HTTP and turns the arriving bytes into a percentage. Requests start
 * from update_request, which turns away disallowed addresses and error statuses; download_to_file
 * adds its own timeouts and streams the body to disk, telling its caller the size of each piece
 * and the declared total. ProgressCounter is made to be fed from that callback: add for each
 * piece, then finish once. Failures leave as exceptions.
 */
#include "agent/install/download.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace pemberlux::install::detail {

namespace fs = std::filesystem;

namespace {

// The declared body size, 0 when none or not a number.
std::uint64_t declared_size(const support::HttpResponse& head) {
  auto text = head.header("content-length");
  std::uint64_t size = 0;
  // A number too big for 64 bits fails here too; the resulting 0 makes ProgressCounter skip its
  // percentages.
  if (!text || std::from_chars(text->data(), text->data() + text->size(), size).ec != std::errc{})
    return 0;
  return size;
}

}  // namespace

ProgressCounter::ProgressCounter(std::uint64_t total, std::function<void(int)> report)
    : total_(total), report_(std::move(report)) {}

// The remainder is carried between calls, so pending_ is below one block on return: 20000 bytes
// complete two blocks and leave 3616.
void ProgressCounter::add(std::size_t bytes) {
  pending_ += bytes;
  while (pending_ >= DOWNLOAD_BLOCK_SIZE) {
    pending_ -= DOWNLOAD_BLOCK_SIZE;
    block_done();
  }
}

void ProgressCounter::finish() {
  if (pending_ > 0) {
    pending_ = 0;
    block_done();
  }
  if (report_) report_(100);
}

void ProgressCounter::block_done() {
  ++blocks_;
  if (!report_ || total_ == 0) return;
  // With a total of 20000 the first two blocks give 40 and 81. The partial third counts as a whole
  // block and gives 122, which the cap turns into 99, so 100 comes from finish alone.
  std::uint64_t pct = blocks_ * DOWNLOAD_BLOCK_SIZE * 100 / total_;
  report_(static_cast<int>(std::min<std::uint64_t>(99, pct)));
}

void refuse_error_status(long status) {
  // curl's own wording, which users of earlier versions have seen.
  if (status >= 400) {
    throw std::runtime_error("The requested URL returned error: " + std::to_string(status));
  }
}

support::HttpRequest update_request(const std::string& url) {
  if (!support::url_allowed(url)) throw std::runtime_error("refusing a non-HTTPS address: " + url);
  support::HttpRequest request;
  request.url = url;
  // Release hosts redirect; the client follows to HTTPS only.
  request.follow_redirects = true;
  request.on_head = [](const support::HttpResponse& head) {
    refuse_error_status(head.status);
    return true;
  };
  return request;
}

void download_to_file(support::HttpClient& http, const std::string& url, const fs::path& file,
                      const std::function<void(std::size_t, std::uint64_t)>& on_data,
                      std::chrono::seconds stall_timeout) {
  support::HttpRequest request = update_request(url);
  // Opened after the address check, because "wb" empties an existing file.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(file.c_str(), "wb"),
                                                         std::fclose);
  if (!out) throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
  // No limit on the whole transfer: a large package on a slow line may take
  // long; only silence ends it.
  request.timeouts.connect = stall_timeout;
  request.timeouts.total = std::chrono::milliseconds::zero();
  request.timeouts.stalled = stall_timeout;
  std::uint64_t total = 0;
  // This replaces the handler set by update_request, so the status check is repeated; without it
  // an error page could be streamed into the file.
  request.on_head = [&total](const support::HttpResponse& head) {
    refuse_error_status(head.status);
    total = declared_size(head);
    return true;
  };
  request.on_data = [&](std::string_view piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), out.get()) != piece.size()) {
      throw std::runtime_error("cannot write the download: " + std::string(std::strerror(errno)));
    }
    if (on_data) on_data(piece.size(), total);
    return true;
  };
  refuse_error_status(http.send(request).status);
  // Buffered bytes may meet a full disk only now, and the deleter's fclose reports nothing.
  if (std::fflush(out.get()) != 0) {
    throw std::runtime_error("cannot write the download: " + std::string(std::strerror(errno)));
  }
}

}  // namespace pemberlux::install::detail
