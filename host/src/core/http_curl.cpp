/*
 * Carries out one HTTP request with libcurl on a handle made for that call, blocking the calling
 * thread until it ends. Calls share only the library's one-time start-up. A failed transfer is
 * reported in the result, which tells a request without a response from a response whose body
 * broke off.
 */
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/http.hpp"

namespace tagarel {

namespace {
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // Any other count would make libcurl abort the transfer with a write error.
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
  // CUSTOMREQUEST changes only the word sent; without NOBODY libcurl would wait for a body that a
  // HEAD answer never has.
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (request.body) {
    // libcurl reads the body from request without copying it, and the explicit size lets it hold
    // zero bytes. POSTFIELDS implies POST; CUSTOMREQUEST keeps the verb, such as PUT.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  }
  // Proxies come from ALL_PROXY/HTTPS_PROXY/NO_PROXY (libcurl reads them itself); peer and host are verified.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for name resolution
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A connection lost halfway through a 200 gives sent, 200 and bodyFailed, with the bytes so far
  // left in body. A failed name lookup has status 0 and falls through to the error text.
  if (rc == CURLE_OK || (status != 0 && (rc == CURLE_WRITE_ERROR || rc == CURLE_RECV_ERROR ||
                                         rc == CURLE_PARTIAL_FILE || rc == CURLE_BAD_CONTENT_ENCODING))) {
    out.sent = true;
    out.status = status;
    out.bodyFailed = rc != CURLE_OK;
    return out;
  }
  out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return out;
}

}  // namespace tagarel
