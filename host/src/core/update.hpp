#pragma once
// The updater: release manifest, version comparison, minisign check and replacement of the executable.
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

// Writes bytes beside path and renames them over it, so the old file stays whole until the new one is complete.
void replaceFileAtomically(const std::string& path, std::string_view bytes);

std::optional<Release> checkForUpdate(const std::string& manifestUrl, std::string_view target,
                                      std::string_view current, const std::string& caFile);
// Downloads, verifies and installs; the caller restarts the application afterwards.
void installRelease(const Release& release, const std::string& publicKeyB64, const std::string& executablePath,
                    const std::string& caFile);

}  // namespace tagarel
