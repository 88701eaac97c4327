#pragma once
// The web client carried inside the executable: URL path -> brotli-compressed content.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tagarel {

struct Asset {
  const char* path;  // "/index.html"
  const unsigned char* packed;
  size_t packedSize;
  size_t size;
};

namespace embedded {
std::span<const Asset> assets();  // generated at build time
std::string_view workerSource();  // the room server module, byte for byte
std::string_view bridgeScript();  // the host bridge's page side (src/app/bridge.js), byte for byte
}  // namespace embedded

struct ServedAsset {
  std::string contentType;
  std::string body;
};

std::string contentTypeFor(std::string_view path);
// Looks up a URL path ("/" means the page) and decompresses it; nullopt when the table has no such entry.
std::optional<ServedAsset> serveAsset(std::span<const Asset> table, std::string_view path);

}  // namespace tagarel
