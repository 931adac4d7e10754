#pragma once

#include <memory>
#include <string>

#include "agent/support/http_client.h"

namespace pemberlux::support {

// The HTTP transfers themselves, with curl: only the network helper process
// links it. Requests from any thread run at the same time and share one
// connection cache. TLS peer and host verification are always on.
class CurlEngine {
 public:
  CurlEngine();
  ~CurlEngine();
  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  // As HttpClient::send, with the request's callbacks run on this thread.
  HttpResponse send(const HttpRequest& request, const std::string& user_agent);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// curl's own reading of `url` under the same rule as url_allowed(), so the
// helper refuses what its parser would read differently.
bool curl_url_allowed(const std::string& url);

}  // namespace pemberlux::support
