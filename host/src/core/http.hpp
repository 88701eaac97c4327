#pragma once
// One HTTP request on a fresh client, for cf_api and the updater. platform/http_curl.cpp serves it with libcurl,
// platform/http_winhttp.cpp with WinHTTP on Windows.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tagarel {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "name: value"
  std::optional<std::string> body;
  uint64_t maxBytes = 0;                   // a longer answer body fails the request; 0: no cap
  std::chrono::milliseconds timeLimit{0};  // for the whole exchange, body included; 0: none
  bool plainHttp = false;                  // http:// besides https://: only the client's own loopback tests set it
};

struct HttpResult {
  bool sent = false;  // a response arrived
  std::string error;  // the client's description when not sent
  long status = 0;
  std::string body;  // raw bytes
  bool bodyFailed = false;
};

// https only (no other scheme is even tried), proxy from the system's settings, certificates from the system's store
// (or caFile when given, where the client can take one), no redirects followed. An answer over maxBytes or past
// timeLimit counts as not sent, whatever its status, and keeps no body.
HttpResult httpSend(const HttpRequest& request, const std::string& caFile);

// The texts of those refusals, the same from either client (libcurl words a time-out itself).
inline std::string httpTooLargeText(uint64_t maxBytes) {
  return "the answer is larger than " +
         (maxBytes % (1u << 20) == 0 ? std::to_string(maxBytes >> 20) + " MiB" : std::to_string(maxBytes) + " bytes");
}
inline std::string httpSchemeText() { return "only https addresses are allowed"; }
inline std::string httpTimedOutText(std::chrono::milliseconds limit) {
  return "timed out: no complete answer within " + std::to_string(limit.count()) + " ms";
}

// Whether url starts with scheme ("https://"), in any case.
inline bool urlHasScheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if ((url[i] >= 'A' && url[i] <= 'Z' ? url[i] + 32 : url[i]) != scheme[i]) return false;
  return true;
}
// Whether the request's address has a scheme it may use, before the client parses it at all.
inline bool httpSchemeAllowed(const HttpRequest& request) {
  return urlHasScheme(request.url, "https://") || (request.plainHttp && urlHasScheme(request.url, "http://"));
}

}  // namespace tagarel
