// Compiled into test builds only (TAGAREL_TEST_HOOKS=ON).
#include "app/test_hooks.hpp"

#include <cstdarg>
#include <cstdio>

namespace tagarel {

// The environment is read once, on the first call, and later changes to it have no effect. Unset
// variables leave empty values, while the log switch only needs to be set, whatever its value.
const TestHooks& testHooks() {
  static const TestHooks hooks = [] {
    TestHooks h;
    h.startUrl = QUrl(qEnvironmentVariable("TAGAREL_TEST_START_URL"));
    h.log = qEnvironmentVariableIsSet("TAGAREL_TEST_LOG");
    h.scriptFile = qEnvironmentVariable("TAGAREL_TEST_SCRIPT");
    h.chromiumFlags = qgetenv("TAGAREL_TEST_CHROMIUM_FLAGS");
    h.updateSite = qEnvironmentVariable("TAGAREL_TEST_UPDATE_SITE");
    h.updateKey = qEnvironmentVariable("TAGAREL_TEST_UPDATE_KEY");
    h.caFile = qEnvironmentVariable("TAGAREL_TEST_CA");
    return h;
  }();
  return hooks;
}

// Takes a printf format and adds the newline itself. The flush gets each line out at once, even if
// stderr is buffered.
void testLog(const char* format, ...) {
  if (!testHooks().log) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace tagarel
