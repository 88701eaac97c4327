// httpSend over WinHTTP: the user's proxy settings and the system's certificate store, as the browser has them.
#include <windows.h>
// after windows.h
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cwchar>

#include "core/http.hpp"
#include "platform/win_util.hpp"

namespace tagarel {

namespace {

using win::wide;
using InternetHandle = win::Owned<&WinHttpCloseHandle>;

std::string errorText(const char* step) {
  const DWORD code = GetLastError();
  // WinHTTP's own codes (12001 and up) are described by its module, the rest by the system.
  const bool own = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  return std::string(step) + ": " + win::errorMessage(code, own ? GetModuleHandleW(L"winhttp.dll") : nullptr);
}

}  // namespace

HttpResult httpSend(const HttpRequest& request, const std::string& caFile) {
  HttpResult out;
  // Only the test builds on Linux point the client at a certificate file of their own.
  if (!caFile.empty()) {
    out.error = "this HTTP client takes its certificates from the system's store only";
    return out;
  }
  if (!httpSchemeAllowed(request)) {
    out.error = httpSchemeText();
    return out;
  }
  const std::wstring url = wide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    out.error = errorText("invalid address");
    return out;
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  const std::wstring target = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                              std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  if (!secure && !(request.plainHttp && parts.nScheme == INTERNET_SCHEME_HTTP)) {
    out.error = httpSchemeText();
    return out;
  }

  // The automatic proxy (the user's settings, auto-detection and PAC) exists from Windows 8.1 on.
  InternetHandle session(
      WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session)
    session.reset(
        WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    out.error = errorText("cannot create the HTTP client");
    return out;
  }
  WinHttpSetTimeouts(session.h, 0, 0, 0, 0);  // none but the request's own limit
  InternetHandle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
  if (!connection) {
    out.error = errorText("cannot connect");
    return out;
  }
  const std::wstring method = wide(request.method);
  InternetHandle req(WinHttpOpenRequest(connection.h, method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!req) {
    out.error = errorText("cannot open the request");
    return out;
  }
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;  // the same, should the feature flag be ignored
  WinHttpSetOption(req.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;  // Windows 8.1 on; older systems get the plain body
  WinHttpSetOption(req.h, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);

  // WinHTTP's time-outs bound each step, not the exchange: before every step the step's bound becomes what is left
  // of the request's limit (the wait for the headers has a time-out of its own), so a server that trickles its
  // answer still ends within it.
  using Clock = std::chrono::steady_clock;
  const bool limited = request.timeLimit.count() > 0;
  const Clock::time_point deadline = Clock::now() + request.timeLimit;
  const auto inTime = [&] {
    if (!limited) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    DWORD ms = static_cast<DWORD>(std::min<long long>(left, 0x7fffffff));
    return WinHttpSetTimeouts(req.h, static_cast<int>(ms), static_cast<int>(ms), static_cast<int>(ms),
                              static_cast<int>(ms)) &&
           WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
  };
  // Wine's WinHTTP passes the socket's own time-out on (WSAETIMEDOUT).
  const auto timedOut = [&] {
    const DWORD error = GetLastError();
    return limited && (Clock::now() >= deadline || error == ERROR_WINHTTP_TIMEOUT || error == 10060);
  };

  std::wstring headers;
  for (const auto& line : request.headers) headers += wide(line) + L"\r\n";
  if (!headers.empty() && !WinHttpAddRequestHeaders(req.h, headers.c_str(), static_cast<DWORD>(headers.size()),
                                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    out.error = errorText("invalid header");
    return out;
  }
  const DWORD bodySize = request.body ? static_cast<DWORD>(request.body->size()) : 0;
  void* body = request.body ? const_cast<char*>(request.body->data()) : WINHTTP_NO_REQUEST_DATA;
  if (!inTime() || !WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, bodySize, bodySize, 0) ||
      !inTime() || !WinHttpReceiveResponse(req.h, nullptr)) {
    out.error = timedOut() ? httpTimedOutText(request.timeLimit) : errorText("no answer");
    return out;
  }
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    out.error = errorText("no status in the answer");
    return out;
  }
  // An announced length over the cap is refused before the body comes; the count below stops the rest, which may
  // come without a length or unpack into more.
  if (request.maxBytes) {
    wchar_t length[32];
    DWORD lengthSize = sizeof length;
    if (WinHttpQueryHeaders(req.h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length, &lengthSize,
                            WINHTTP_NO_HEADER_INDEX) &&
        std::wcstoull(length, nullptr, 10) > request.maxBytes) {
      out.error = httpTooLargeText(request.maxBytes);
      return out;
    }
  }
  // Only what has arrived is read: a read of more waits for all of it (under wine at least), past any deadline.
  char buffer[16384];
  for (;;) {
    DWORD ready = 0, got = 0;
    const bool read = inTime() && WinHttpQueryDataAvailable(req.h, &ready) &&
                      (ready == 0 || WinHttpReadData(req.h, buffer, std::min<DWORD>(ready, sizeof buffer), &got));
    if (!read) {
      if (timedOut()) {
        out.body.clear();
        out.error = httpTimedOutText(request.timeLimit);
        return out;
      }
      out.bodyFailed = true;  // the status arrived; the body broke off
      break;
    }
    if (got == 0) break;  // the end of the body
    if (request.maxBytes && out.body.size() + got > request.maxBytes) {
      out.body.clear();
      out.error = httpTooLargeText(request.maxBytes);
      return out;
    }
    out.body.append(buffer, got);
  }
  out.sent = true;
  out.status = static_cast<long>(status);
  return out;
}

}  // namespace tagarel
