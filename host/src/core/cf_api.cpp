#include "core/cf_api.hpp"

#include "core/commands.hpp"
#include "core/http.hpp"
#include "core/text.hpp"

namespace tagarel {

bool cfPathAllowed(std::string_view p) {
  if (p.find("..") != std::string_view::npos) return false;
  if (p.size() >= 9 && p.starts_with("/accounts")) return true;
  return p.size() >= 19 && p.starts_with("/user/tokens/verify");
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
// A header value may not carry control characters: a line break would smuggle in another header.
bool headerValueOk(std::string_view v) {
  for (const unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}
}  // namespace

HttpRequest buildCfRequest(const CfCall& call, std::string_view apiBase) {
  if (!cfPathAllowed(call.path)) throw CommandError("caminho não permitido");
  if (!isMethodToken(call.method)) throw CommandError("invalid HTTP method");
  HttpRequest r;
  r.method = call.method;
  r.url = std::string(apiBase) + call.path;
  const std::string token = trimSpace(call.token);
  if (!headerValueOk(token)) r.invalid = "invalid header value";
  r.headers.push_back("authorization: Bearer " + token);
  r.headers.push_back("user-agent: " + std::string(kUserAgent));
  if (call.body) {
    const std::string ctype = call.ctype.value_or("application/json");
    if (!headerValueOk(ctype)) r.invalid = "invalid header value";
    r.headers.push_back("content-type: " + ctype);
    r.body = call.body;
  }
  return r;
}

std::pair<long, std::string> performCfRequest(const HttpRequest& request, const std::string& caFile) {
  if (!request.invalid.empty()) throw CommandError("sem conexão com a Cloudflare (" + request.invalid + ")");
  const HttpResult res = httpSend(request, caFile);
  if (!res.sent) throw CommandError("sem conexão com a Cloudflare (" + res.error + ")");
  return {res.status, res.bodyFailed ? std::string() : sanitizeUtf8(res.body)};
}

}  // namespace tagarel
