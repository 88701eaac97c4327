#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/http.hpp"

namespace tagarel {

namespace {
struct Sink {
  std::string& body;
  uint64_t cap;  // 0: none
  bool over = false;
};

// Stops the transfer (a short count) at the first byte over the cap: a length the server did not announce, or a
// compressed body that unpacks into more, must not fill the memory.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  if (sink.cap && sink.body.size() + size * n > sink.cap) {
    sink.over = true;
    return 0;
  }
  sink.body.append(data, size * n);
  return size * n;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
}  // namespace

HttpResult httpSend(const HttpRequest& request, const std::string& caFile) {
  globalInit();
  HttpResult out;
  if (!httpSchemeAllowed(request)) {
    out.error = httpSchemeText();
    return out;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    out.error = "cannot create the HTTP client";
    return out;
  }
  CURL* h = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  // libcurl's own additions that the request must not carry.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headers, curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  }
  // Proxies come from ALL_PROXY/HTTPS_PROXY/NO_PROXY (libcurl reads them itself); peer and host are verified.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  // No scheme but https, for the request and for any redirect, should one ever be followed: libcurl knows many
  // that would write the request's bytes to whatever the address names.
  const char* schemes = request.plainHttp ? "http,https" : "https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, schemes);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (request.timeLimit.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeLimit.count()));
  // An announced length over the cap is refused before the body comes; collect() stops the rest.
  if (request.maxBytes) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for name resolution
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  Sink sink{out.body, request.maxBytes};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) {
    out.body.clear();
    out.error = httpTooLargeText(request.maxBytes);
    return out;
  }
  if (rc == CURLE_OK || (status != 0 && (rc == CURLE_WRITE_ERROR || rc == CURLE_RECV_ERROR ||
                                         rc == CURLE_PARTIAL_FILE || rc == CURLE_BAD_CONTENT_ENCODING))) {
    out.sent = true;
    out.status = status;
    out.bodyFailed = rc != CURLE_OK;
    return out;
  }
  out.body.clear();
  out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return out;
}

}  // namespace tagarel
