#pragma once
// The updater's portable part: release manifest, version comparison, download and minisign check. The install step
// that follows differs by system (platform.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

enum class FileKind { Elf, WindowsExe, WindowsMsi, Unknown };
FileKind fileKind(std::string_view head);

// What the application does once the install step returns: start the new executable, or end while the installer
// replaces it.
enum class AfterInstall { Restart, Quit };

std::optional<Release> checkForUpdate(const std::string& manifestUrl, std::string_view target, std::string_view current,
                                      const std::string& caFile);
// Downloads the release's installer and verifies it; the bytes returned are the ones that were verified.
std::string downloadVerified(const Release& release, const std::string& publicKeyB64, const std::string& caFile);

}  // namespace tagarel
