/*
 * Decides whether a newer release is on offer and fetches it only with a matching minisign
 * signature. checkForUpdate reads the manifest and passes a newer release to checkRelease, which
 * holds the manifest's claims against the signed trusted comment; downloadVerified repeats that
 * check, fetches the file and verifies its bytes. Failures travel as CommandError, while an empty
 * optional from checkForUpdate means there is nothing newer. No state is kept between calls, so
 * each call needs the public key and the running version again.
 */
#include "core/update.hpp"

#include <sodium.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/identity.hpp"

namespace tagarel {

namespace {
bool numericId(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
// Takes at most 18 digits, which always fit in unsigned long long, so stoull cannot throw. "0"
// passes and "01" does not.
bool parseNumber(std::string_view s, unsigned long long& out) {
  if (!numericId(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return false;
  out = std::stoull(std::string(s));
  return true;
}
// Gives at least one part and keeps empty ones: "1..2" becomes "1", "" and "2", so the callers can
// reject a stray dot. The parts are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}
bool identOk(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}
}  // namespace

// The build part is cut off first because it may hold a dash of its own: in "1.2.3+a-b" there is
// no pre-release. It is checked and then dropped, so versions that differ only there compare as
// equal.
std::optional<SemVer> parseSemVer(std::string_view t) {
  if (const size_t plus = t.find('+'); plus != std::string_view::npos) {
    for (auto id : split(t.substr(plus + 1), '.'))
      if (!identOk(id)) return std::nullopt;
    t = t.substr(0, plus);
  }
  std::string_view pre;
  if (const size_t dash = t.find('-'); dash != std::string_view::npos) {
    pre = t.substr(dash + 1);
    t = t.substr(0, dash);
    // "1.2.3-" has to fail here, since an empty pre means no pre-release further down.
    if (pre.empty()) return std::nullopt;
  }
  const auto core = split(t, '.');
  SemVer v;
  // The count is tested first, as the indexing after it relies on three parts.
  if (core.size() != 3 || !parseNumber(core[0], v.major) || !parseNumber(core[1], v.minor) ||
      !parseNumber(core[2], v.patch))
    return std::nullopt;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      // Refusing "01" also lets compareSemVer rank numeric identifiers by their length.
      if (!identOk(id) || (numericId(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

// Returns -1, 0 or 1 as a is older than, equal to or newer than b. For example 1.0.0-rc.9 <
// 1.0.0-rc.10 < 1.0.0.
int compareSemVer(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release outranks its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    const bool nx = numericId(x), ny = numericId(y);
    if (nx && ny) {
      // Both are digits without leading zeros, so the shorter is the smaller: "9" comes before
      // "10", though as text it would come after. No conversion means no limit on their length.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (nx != ny) {
      // A numeric identifier ranks below one with letters: 1.0.0-1 is older than 1.0.0-alpha.
      return nx ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list is the newer: 1.0.0-rc.1 comes after
  // 1.0.0-rc.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// Throws for a manifest that cannot be used and returns nothing for a good one that offers no
// newer version. The target's entry is checked before the versions are compared, so a missing
// platform is reported even when there is nothing to update. What it returns is still only the
// manifest's word; checkRelease holds it against the signature.
std::optional<Release> readManifest(std::string_view text, std::string_view target, std::string_view current) {
  // With false as the last argument, a parse error gives a discarded value instead of the
  // library's own exception.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw CommandError("the update manifest is not valid JSON");
  const auto version = j.find("version");
  if (version == j.end() || !version->is_string()) throw CommandError("the update manifest has no version");
  // Must live as long as bare, which is a view into it.
  std::string offeredText = version->get<std::string>();
  // A leading "v" is common in release tags; the rest must be a semantic version.
  const std::string_view bare = offeredText.starts_with('v') ? std::string_view(offeredText).substr(1) : offeredText;
  const auto offered = parseSemVer(bare);
  if (!offered) throw CommandError("the update manifest's version is not a semantic version: " + offeredText);
  const auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object()) throw CommandError("the update manifest has no platforms");
  const auto entry = platforms->find(std::string(target));
  if (entry == platforms->end())
    throw CommandError("the update manifest has no entry for the target " + std::string(target));
  if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() || !entry->contains("signature") ||
      !(*entry)["signature"].is_string())
    throw CommandError("the update manifest's entry for " + std::string(target) + " lacks url or signature");
  const auto running = parseSemVer(current);
  if (!running) throw CommandError("the running version is not a semantic version");
  if (compareSemVer(*offered, *running) <= 0) return std::nullopt;
  // The version keeps its leading "v" if it had one; checkRelease takes it off before comparing.
  return Release{offeredText, (*entry)["url"].get<std::string>(), (*entry)["signature"].get<std::string>()};
}

namespace {
// Decodes the whole input or throws, naming what in the message. Every path to a signature check
// goes through here first, so this is also where libsodium gets started; sodium_init may be called
// repeatedly.
std::string fromBase64(std::string_view b64, const char* what) {
  if (sodium_init() < 0) throw CommandError("libsodium cannot start");
  // Room for 3 bytes per 4 characters and for an incomplete last group: the 56 characters of a
  // 42-byte key reserve 45. The true length is set after decoding.
  std::string out(b64.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), "\r\n", &len,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size())
    throw CommandError(std::string("invalid base64 in the ") + what);
  out.resize(len);
  return out;
}

// Drops empty lines at the end only; one in the middle stays, so that readSignature's fixed line
// numbers hold.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}
}  // namespace

namespace {
struct Signature {
  std::string key;      // 42 bytes: "Ed", the key id, the public key
  std::string sig;      // 74 bytes: the algorithm, the key id, the file's signature
  std::string trusted;  // the trusted comment's text
  // Still base64, unlike key and sig; verifyTrusted decodes it.
  std::string global;   // the signature over the file's signature and the trusted comment
};

// Reads key and signature and checks that they belong together; no signature is verified yet.
Signature readSignature(std::string_view signatureB64, std::string_view publicKeyB64) {
  Signature out;
  // Base64 is undone twice: the argument wraps the whole text of the key file, whose second line
  // is base64 again. The signature below has the same two layers.
  const auto keyLines = lines(fromBase64(publicKeyB64, "public key"));
  if (keyLines.size() < 2 || !keyLines[0].starts_with("untrusted comment:"))
    throw CommandError("the update public key is not a minisign key");
  out.key = fromBase64(keyLines[1], "public key");
  if (out.key.size() != 42 || out.key.compare(0, 2, "Ed") != 0)
    throw CommandError("the update public key is not Ed25519");

  const auto sigLines = lines(fromBase64(signatureB64, "signature"));
  if (sigLines.size() < 4 || !sigLines[0].starts_with("untrusted comment:") ||
      !sigLines[2].starts_with("trusted comment: "))
    throw CommandError("the signature is not a minisign signature");
  out.sig = fromBase64(sigLines[1], "signature");
  // 2 bytes of algorithm, 8 of key id and 64 of signature. The fixed length is what lets the code
  // below and verifyFile read at fixed offsets.
  if (out.sig.size() != 74) throw CommandError("the signature has the wrong length");
  const std::string algorithm = out.sig.substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") throw CommandError("the signature uses an unknown algorithm");
  // Compares only the key ids, bytes 2 to 9 of each, to give a clearer message than a failed
  // verification would. A match proves nothing about the signature.
  if (out.sig.compare(2, 8, out.key, 2, 8) != 0) throw CommandError("the signature was made by another key");
  out.trusted = sigLines[2].substr(std::strlen("trusted comment: "));
  out.global = sigLines[3];
  return out;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void verifyFile(const Signature& s, std::string_view data) {
  // The public key and the signature both start after 2 bytes of algorithm and 8 of key id.
  const unsigned char* pk = bytes(s.key) + 10;
  const unsigned char* sig = bytes(s.sig) + 10;
  const auto* file = reinterpret_cast<const unsigned char*>(data.data());
  int bad;
  // "ED" signs a 64-byte BLAKE2b hash of the file, "Ed" the file's own bytes. Checking one in the
  // other's way would refuse a good signature.
  if (s.sig.compare(0, 2, "ED") == 0) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, file, data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig, hash, sizeof hash, pk);
  } else {
    bad = crypto_sign_verify_detached(sig, file, data.size(), pk);
  }
  if (bad) throw CommandError("the signature does not match the file");
}

// Checks the comment without needing the file, which is how a release can be judged before its
// download.
void verifyTrusted(const Signature& s) {
  const std::string global = fromBase64(s.global, "signature");
  // crypto_sign_verify_detached takes no signature length and reads this many bytes, so a shorter
  // string would be read past its end.
  if (global.size() != crypto_sign_BYTES) throw CommandError("the global signature has the wrong length");
  // The signed bytes are the file's 64-byte signature followed by the comment's text. That ties
  // the two together: a comment taken from another signature fails.
  const std::string signedPart = s.sig.substr(10) + s.trusted;
  if (crypto_sign_verify_detached(bytes(global), bytes(signedPart), signedPart.size(), bytes(s.key) + 10))
    throw CommandError("the trusted comment's signature does not match");
}
}  // namespace

// Returns only if both the file and the trusted comment verify; otherwise it throws.
void verifyMinisign(std::string_view data, std::string_view signatureB64, std::string_view publicKeyB64) {
  const Signature s = readSignature(signatureB64, publicKeyB64);
  verifyFile(s, data);
  verifyTrusted(s);
}

// Returns the comment only once its own signature holds. Whether the file matches is left to
// verifyMinisign.
std::string signedComment(std::string_view signatureB64, std::string_view publicKeyB64) {
  const Signature s = readSignature(signatureB64, publicKeyB64);
  verifyTrusted(s);
  return s.trusted;
}

namespace {
std::string_view withoutV(std::string_view version) { return version.starts_with('v') ? version.substr(1) : version; }

// The last segment of the address's path, without query or fragment; empty when the path ends in "/".
std::string_view urlFileName(std::string_view url) {
  const size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  // The query goes before the last slash is sought, or "/a/b.exe?x=/y" would give "y" instead of
  // "b.exe".
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
}
}  // namespace

// Splits at the first space after the prefix, so the file name may hold spaces and the version may
// not: "tagarel 1.2.3 my app.exe" gives "1.2.3" and "my app.exe". A version with a leading "v" is
// refused, since parseSemVer does not take one.
std::optional<SignedRelease> parseReleaseComment(std::string_view comment) {
  constexpr std::string_view prefix = "tagarel ";
  if (!comment.starts_with(prefix)) return std::nullopt;
  comment.remove_prefix(prefix.size());
  const size_t space = comment.find(' ');
  if (space == 0 || space == std::string_view::npos || space + 1 == comment.size()) return std::nullopt;
  SignedRelease out{std::string(comment.substr(0, space)), std::string(comment.substr(space + 1))};
  if (!parseSemVer(out.version)) return std::nullopt;
  return out;
}

// Throws unless the signed comment agrees with the manifest on version and file name and the
// signed version is newer than the running one. An older release with its genuine signature is
// thus refused even if the manifest calls it new.
void checkRelease(const Release& release, std::string_view publicKeyB64, std::string_view current) {
  if (!urlHasScheme(release.url, "https://"))
    throw CommandError("the update download is not an https address: " + release.url);
  const std::string comment = signedComment(release.signature, publicKeyB64);
  const auto signedAs = parseReleaseComment(comment);
  if (!signedAs)
    throw CommandError("the update's signature does not name its version and file (trusted comment: " + comment + ")");
  // Compared as text, so a build part has to match as well.
  if (signedAs->version != withoutV(release.version))
    throw CommandError("the update is signed as version " + signedAs->version + ", not " + release.version);
  const auto running = parseSemVer(current);
  if (!running) throw CommandError("the running version is not a semantic version");
  // The inner parse cannot come back empty, as parseReleaseComment has already parsed the same
  // text.
  if (compareSemVer(*parseSemVer(signedAs->version), *running) <= 0)
    throw CommandError("the update's version " + signedAs->version + " is not newer than the running " +
                       std::string(current));
  // An address ending in "/" has no file name and never matches, since the signed one is not
  // empty.
  if (signedAs->file != urlFileName(release.url))
    throw CommandError("the update is signed as the file " + signedAs->file + ", not the one at " + release.url);
}

// Judges by the first bytes alone; a header too short for a mark is Unknown. The octal \177 ends
// after three digits, where a hex escape would swallow the E that follows.
FileKind fileKind(std::string_view h) {
  if (h.starts_with("\177ELF")) return FileKind::Elf;
  if (h.starts_with("MZ")) return FileKind::WindowsExe;
  if (h.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) return FileKind::WindowsMsi;
  return FileKind::Unknown;
}

namespace {
std::string fetch(const std::string& url, const HttpSender& send, FetchLimits limits, const char* what) {
  // Nothing but https is even tried: another scheme would hand the address's server the request's bytes unchecked.
  if (!urlHasScheme(url, "https://"))
    throw CommandError(std::string("the ") + what + " is not an https address: " + url);
  HttpRequest r;
  r.method = "GET";
  r.url = url;
  r.headers.push_back("user-agent: " + std::string(kUserAgent));
  r.maxBytes = limits.maxBytes;
  r.timeLimit = limits.timeLimit;
  // The limits only travel with the request; keeping to them is the sender's part.
  const auto res = send(r);
  if (!res.sent) throw CommandError(std::string("cannot fetch the ") + what + ": " + res.error);
  if (res.status < 200 || res.status > 299)
    throw CommandError(std::string("the ") + what + " answered with status " + std::to_string(res.status));
  if (res.bodyFailed) throw CommandError(std::string("cannot read the ") + what);
  return res.body;
}
}  // namespace

std::optional<Release> checkForUpdate(const std::string& manifestUrl, std::string_view target, std::string_view current,
                                      std::string_view publicKeyB64, const HttpSender& send, FetchLimits limits) {
  // Without a newer version the signature is not looked at; with one, a failed check throws rather
  // than reporting no update.
  auto release = readManifest(fetch(manifestUrl, send, limits, "update manifest"), target, current);
  if (release) checkRelease(*release, publicKeyB64, current);
  return release;
}

std::string downloadVerified(const Release& release, std::string_view publicKeyB64, std::string_view current,
                             const HttpSender& send, FetchLimits limits) {
  // Checked again before any download, because the release comes in as an argument and may not
  // have passed through checkForUpdate.
  checkRelease(release, publicKeyB64, current);
  std::string file = fetch(release.url, send, limits, "update download");
  // The bytes leave this function only after this call returns; on a mismatch it throws and they
  // are discarded.
  verifyMinisign(file, release.signature, publicKeyB64);
  return file;
}

}  // namespace tagarel
