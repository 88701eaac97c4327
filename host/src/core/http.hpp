#pragma once
#include <string>

#include "core/cf_api.hpp"

namespace tagarel {

struct HttpResult {
  bool sent = false;      // a response arrived
  std::string error;      // the client's description when not sent
  long status = 0;
  std::string body;       // raw bytes
  bool bodyFailed = false;
};

// One request on a fresh libcurl handle: proxy from the environment, certificates from the system's store
// (or caFile when given), no time limit.
HttpResult httpSend(const HttpRequest& request, const std::string& caFile);

}  // namespace tagarel
