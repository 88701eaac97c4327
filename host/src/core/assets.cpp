/*
 * Serves the embedded web client from a table of brotli-compressed entries: the content type comes
 * from the path's suffix, and the body is unpacked anew on each call.
 */
#include "core/assets.hpp"

#include <brotli/decode.h>

namespace tagarel {

std::string contentTypeFor(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  // Compared with the end of the path, case included; "/data.json" passes by ".js" because it ends
  // in "n".
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webmanifest", "application/manifest+json"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
  };
  for (const auto& t : types)
    if (path.ends_with(t.ext)) return std::string(t.type);
  return "application/octet-stream";
}

std::optional<ServedAsset> serveAsset(std::span<const Asset> table, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& a : table) {
    if (path != a.path) continue;
    ServedAsset out{contentTypeFor(path), std::string(a.size, '\0')};
    // Goes in as the room in body and comes back as the bytes written. Content that is longer or
    // shorter than the table says gives nullopt, like an unknown path.
    size_t size = a.size;
    if (BrotliDecoderDecompress(a.packedSize, a.packed, &size, reinterpret_cast<uint8_t*>(out.body.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != a.size)
      return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace tagarel
