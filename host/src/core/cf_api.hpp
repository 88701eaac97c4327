#pragma once
// cf_api: a narrow proxy to the Cloudflare API for the page's server wizard.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/http.hpp"

namespace tagarel {

inline constexpr std::string_view kCloudflareApiBase = "https://api.cloudflare.com/client/v4";

struct CfCall {
  std::string method, path, token;
  std::optional<std::string> body, ctype;
};

bool cfPathAllowed(std::string_view path);
bool isMethodToken(std::string_view method);
// Applies the path, method and header checks (throws CommandError) and builds the request.
HttpRequest buildCfRequest(const CfCall& call, std::string_view apiBase);
// Sends with a new HTTP client; returns [status, body text]; throws CommandError("sem conexão com a Cloudflare (…)").
std::pair<long, std::string> performCfRequest(const HttpRequest& request, const std::string& caFile);

}  // namespace tagarel
