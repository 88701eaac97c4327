#pragma once
// The updater's portable part: release manifest, version comparison, download and minisign check. The install step
// that follows differs by system (platform.hpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"

namespace tagarel {

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};
std::optional<SemVer> parseSemVer(std::string_view text);
int compareSemVer(const SemVer& a, const SemVer& b);  // <0, 0, >0

struct Release {
  std::string version, url, signature;
};
// Reads the manifest text: nullopt when the offered version is not newer; throws CommandError when the manifest
// cannot be read or has no entry for the target.
std::optional<Release> readManifest(std::string_view json, std::string_view target, std::string_view current);

// Verifies data against a minisign signature (the base64 of the .sig text, as the manifest carries it) and the
// public key (the base64 of the two-line key text). Throws CommandError with the reason on any mismatch.
void verifyMinisign(std::string_view data, std::string_view signatureB64, std::string_view publicKeyB64);
// The trusted comment of a minisign signature, once its own signature verified with the key (the file's is not
// checked: there is none yet). Throws CommandError as verifyMinisign.
std::string signedComment(std::string_view signatureB64, std::string_view publicKeyB64);

// A release's signature vouches for its version and file in the trusted comment, exactly
//   tagarel <version> <file name>
// version as the manifest gives it (a leading "v" aside) and the file name as the last segment of the url's path.
// Without it, the signature of any old installer would pass for whatever version a manifest claims.
struct SignedRelease {
  std::string version, file;
};
std::optional<SignedRelease> parseReleaseComment(std::string_view comment);
// Before anything is downloaded: the url is https, the signature is the key's, and its comment names the release's
// version, newer than the running one, and the url's file. Throws CommandError with the reason otherwise.
void checkRelease(const Release& release, std::string_view publicKeyB64, std::string_view current);

enum class FileKind { Elf, WindowsExe, WindowsMsi, Unknown };
FileKind fileKind(std::string_view head);

// What the application does once the install step returns: start the new executable, or end while the installer
// replaces it.
enum class AfterInstall { Restart, Quit };

// What one fetch of the updater may take: a server that never ends its answer must neither fill the memory nor hold a
// pool thread (and the page's update button) forever.
struct FetchLimits {
  uint64_t maxBytes;
  std::chrono::milliseconds timeLimit;
};
// The manifest is a few hundred bytes. An installer with the web engine is about 100 MiB, and the whole of it is held
// in memory until its signature verified; half an hour still brings that over a link of half a megabit.
inline constexpr FetchLimits kManifestLimits{1u << 20, std::chrono::minutes(1)};
inline constexpr FetchLimits kInstallerLimits{256u << 20, std::chrono::minutes(30)};

// Sends one request; httpSend in the application.
using HttpSender = std::function<HttpResult(const HttpRequest&)>;

// Fetches the manifest and, when it offers a newer version, checks the release's signed comment (checkRelease).
std::optional<Release> checkForUpdate(const std::string& manifestUrl, std::string_view target, std::string_view current,
                                      std::string_view publicKeyB64, const HttpSender& send,
                                      FetchLimits limits = kManifestLimits);
// Checks the release, downloads its installer and verifies it; the bytes returned are the ones that were verified.
std::string downloadVerified(const Release& release, std::string_view publicKeyB64, std::string_view current,
                             const HttpSender& send, FetchLimits limits = kInstallerLimits);

}  // namespace tagarel
