#include "core/cf_api.hpp"

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/identity.hpp"
#include "core/text.hpp"

namespace tagarel {

namespace {
std::string noConnection(const std::string& why) { return "sem conexão com a Cloudflare (" + why + ")"; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A server that normalises addresses decodes escapes before it resolves dot segments, so an escaped '.', '/'
// or '\' (or 0xC0/0xC1, the lead bytes of their overlong UTF-8 forms) could step out of the two families.
// Decodes round after round, so a doubly escaped "%252e" is caught too; nothing legitimate escapes these.
bool escapesStaySafe(std::string_view p) {
  std::string cur(p);
  for (;;) {
    if (cur.find("..") != std::string::npos) return false;
    std::string next;
    bool decoded = false;
    for (std::size_t i = 0; i < cur.size(); i++) {
      const int hi = cur[i] == '%' && i + 2 < cur.size() ? hexDigit(cur[i + 1]) : -1;
      const int lo = hi >= 0 ? hexDigit(cur[i + 2]) : -1;
      if (lo < 0) {
        next += cur[i];
        continue;
      }
      const int b = hi * 16 + lo;
      if (b == '.' || b == '/' || b == '\\' || b == 0xC0 || b == 0xC1) return false;
      next += static_cast<char>(b);
      decoded = true;
      i += 2;
    }
    if (!decoded) return true;
    cur = std::move(next);
  }
}
}  // namespace

bool cfPathAllowed(std::string_view p) {
  const bool family =
      (p.size() >= 9 && p.starts_with("/accounts")) || (p.size() >= 19 && p.starts_with("/user/tokens/verify"));
  return family && escapesStaySafe(p);
}

bool isMethodToken(std::string_view m) {
  if (m.empty()) return false;
  for (const unsigned char c : m) {
    const bool tchar = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

namespace {
// A header value may not carry control characters: a line break would smuggle in another header. Such a request is
// never sent, so the page hears of it what it hears of any request that did not reach Cloudflare: "sem conexão" and
// the reason. It is no answer of Cloudflare's, which is all a status and a body may be.
void checkHeaderValue(std::string_view v) {
  for (const unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) throw CommandError(noConnection("invalid header value"));
}
}  // namespace

HttpRequest buildCfRequest(const CfCall& call, std::string_view apiBase) {
  if (!cfPathAllowed(call.path)) throw CommandError("caminho não permitido");
  if (!isMethodToken(call.method)) throw CommandError("invalid HTTP method");
  HttpRequest r;
  r.method = call.method;
  r.url = std::string(apiBase) + call.path;
  const std::string token = trimSpace(call.token);
  checkHeaderValue(token);
  r.headers.push_back("authorization: Bearer " + token);
  r.headers.push_back("user-agent: " + std::string(kUserAgent));
  if (call.body) {
    const std::string ctype = call.ctype.value_or("application/json");
    checkHeaderValue(ctype);
    r.headers.push_back("content-type: " + ctype);
    r.body = call.body;
  }
  return r;
}

std::pair<long, std::string> performCfRequest(const HttpRequest& request, const std::string& caFile) {
  const HttpResult res = httpSend(request, caFile);
  if (!res.sent) throw CommandError(noConnection(res.error));
  return {res.status, res.bodyFailed ? std::string() : sanitizeUtf8(res.body)};
}

}  // namespace tagarel
