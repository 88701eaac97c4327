#pragma once
// Test hooks: environment settings that only a build with TAGAREL_TEST_HOOKS reads. Every use sits under
// `if constexpr (kTestHooks)`, so a shipped build carries neither the reading (test_hooks.cpp is not compiled
// into it) nor what the hooks do.
#include <QByteArray>
#include <QString>
#include <QUrl>

namespace tagarel {

#ifdef TAGAREL_TEST_HOOKS
inline constexpr bool kTestHooks = true;
#else
inline constexpr bool kTestHooks = false;
#endif

struct TestHooks {
  QUrl startUrl;       // TAGAREL_TEST_START_URL: another start page, to check that a foreign origin gets no bridge
  bool log = false;    // TAGAREL_TEST_LOG: page console, load results and permission decisions to stderr
  QString scriptFile;  // TAGAREL_TEST_SCRIPT: a script run in the page after every load
  QByteArray chromiumFlags;  // TAGAREL_TEST_CHROMIUM_FLAGS: fake media devices
  QString updateSite;        // TAGAREL_TEST_UPDATE_SITE: a local update site ...
  QString updateKey;         // TAGAREL_TEST_UPDATE_KEY: ... its key ...
  QString caFile;            // TAGAREL_TEST_CA: ... and a CA for it
};

// Read once from the environment, on first use. Defined only in test builds.
const TestHooks& testHooks();

// Writes one line to stderr when the log hook is on.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void testLog(const char* format, ...);

}  // namespace tagarel
