#pragma once
// Who this build is, as the HTTP requests of cf_api and of the updater name it.
#include <string_view>

namespace tagarel {

inline constexpr std::string_view kUserAgent = "Tagarel/" TAGAREL_VERSION;

}  // namespace tagarel
