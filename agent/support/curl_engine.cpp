/*
 * Runs each HTTP request on the caller's thread with an easy handle of its own, while connections,
 * DNS answers and TLS sessions sit in one share handle that lives as long as the engine. send()
 * checks the address, sets the options and calls curl_easy_perform, which calls back into
 * on_header, on_body and read_body; these work on a Transfer on send()'s stack. Exceptions from
 * the request's callbacks must not pass through curl's C code, so they are parked in the Transfer
 * and rethrown once curl has returned.
 */
#include "agent/support/curl_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>

#include "agent/support/text.h"

namespace pemberlux::support {

namespace {

// Reached from the engine's constructor and from curl_url_allowed(), so whichever runs first
// initialises curl and racing threads wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared by the C callbacks of one transfer.
struct Transfer {
  const HttpRequest* request;
  CURL* handle;
  HttpResponse response;
  std::exception_ptr failure;
  bool head_seen = false;
  size_t body_sent = 0;  // send_once: how much of the body curl has taken
};

// Gives curl the next part of the body, at most what its buffer holds: 100,000 bytes with a
// 65,536-byte buffer go as 65,536 and then 34,464; a further call returns 0, the end of the body.
size_t read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string& body = t->request->body;
  const size_t n = std::min(size * count, body.size() - t->body_sent);
  std::copy_n(body.data() + t->body_sent, n, buffer);
  t->body_sent += n;
  return n;
}

// For a piece that is not empty, returning 0 makes curl break off the transfer; a refusal by a
// callback and an exception both end it this way.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    if (t->request->on_head && !t->head_seen) {
      // Redirects and interim replies bring no body here: this is the final reply.
      t->head_seen = true;
      // send() stores the status only after the transfer, which is too late for on_head.
      curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->response.status);
      if (!t->request->on_head(t->response)) return 0;
    }
    if (!t->request->on_data) {
      t->response.body.append(data, n);
      return n;
    }
    return t->request->on_data(std::string_view(data, n)) ? n : 0;
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 100).
    t->response.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(to_lower(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

}  // namespace

// curl keeps a pointer to this object for the lock callbacks, so it must stay at one address; the
// engine holds it by unique_ptr. Each kind of shared data has its own mutex, indexed by curl's
// enumerator.
struct CurlEngine::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks.at(static_cast<size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks.at(static_cast<size_t>(data)).unlock();
  }

  Shared() {
    share = curl_share_init();
    if (share == nullptr) throw std::runtime_error("curl_share_init failed");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // curl does not free a share that an easy handle still uses, so no send() may be running when
  // the engine goes.
  ~Shared() { curl_share_cleanup(share); }
};

HttpResponse CurlEngine::send(const HttpRequest& request, const std::string& user_agent) {
  if (!curl_url_allowed(request.url)) {
    throw HttpTransportError("refusing an address that is neither HTTPS nor loopback HTTP");
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpTransportError("curl_easy_init failed");
  CURL* h = easy.get();

  Transfer transfer{&request, h, {}, nullptr};
  std::array<char, CURL_ERROR_SIZE> error{};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // On failure the old list stays intact and owned. On success `next` heads the same nodes, so
    // the old pointer is released first: reset() alone would free them.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) throw HttpTransportError("curl_slist_append failed");
    (void)headers.release();
    headers.reset(next);
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  add_header("Expect:");  // no 100-continue round trip for large bodies

  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.timeouts.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeouts.total.count()));
  if (request.timeouts.stalled) {
    // curl counts whole seconds, so 1500 ms becomes 2. A limit of 0 would turn the check off,
    // hence at least 1.
    const auto secs = std::chrono::ceil<std::chrono::seconds>(*request.timeouts.stalled).count();
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, secs)));
  }
  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Other methods, such as PUT, go through curl's POST path with just the method's name
    // replaced, so their body is sent the same way.
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // The explicit size lets a body contain zero bytes. CURLOPT_POSTFIELDS does not copy, so
    // request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.send_once) {
      // A body from a callback without a seek function cannot be rewound:
      // curl's silent retry on a fresh connection fails instead of sending
      // the body a second time.
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_body);
      curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  // Checked before `rc`, which would report a callback's exception as a mere write error. A
  // callback that returned false has no exception and ends as HttpTransportError below.
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (rc != CURLE_OK) {
    std::string text = error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(rc);
    // A body sent once meets a kept connection that the server had closed:
    // curl can only say it could not send the body again.
    if (rc == CURLE_SEND_FAIL_REWIND) text = "the connection dropped before a reply came";
    // curl counts the request's size only once a reply has begun; the body
    // taken from the callback says the request was on its way before that.
    long sent = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
    throw HttpTransportError(text, sent > 0 || transfer.body_sent > 0);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  return std::move(transfer.response);
}

CurlEngine::CurlEngine() {
  global_init();
  shared_ = std::make_unique<Shared>();
}

CurlEngine::~CurlEngine() = default;

bool curl_url_allowed(const std::string& url) {
  global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return false;
  // With no flags curl guesses no scheme, so "example.com/x" is refused here.
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = false;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    ok = scheme_and_host_allowed(scheme, host);
  }
  curl_free(scheme);
  curl_free(host);
  return ok;
}

}  // namespace pemberlux::support
