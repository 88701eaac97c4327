#pragma once
// One HTTP request on a fresh client, for cf_api and the updater. http_curl.cpp serves it with libcurl,
// http_winhttp.cpp with WinHTTP on Windows.
#include <optional>
#include <string>
#include <vector>

namespace tagarel {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "name: value"
  std::optional<std::string> body;
  std::string invalid;  // set when the request cannot be formed; sending it then fails with this text
};

struct HttpResult {
  bool sent = false;  // a response arrived
  std::string error;  // the client's description when not sent
  long status = 0;
  std::string body;  // raw bytes
  bool bodyFailed = false;
};

// Proxy from the system's settings, certificates from the system's store (or caFile when given, where the client
// can take one), no time limit, no redirects followed.
HttpResult httpSend(const HttpRequest& request, const std::string& caFile);

}  // namespace tagarel
