#include "core/share_bar.hpp"

#include "core/text.hpp"

namespace tagarel {

bool isShareBar(const WindowInfo& w, uint32_t browserPid, std::string_view host) {
  if (browserPid == 0) return false;  // not known yet: a window without a pid must not match
  if (w.pid != browserPid || !w.visible) return false;
  if (!w.height || *w.height > kShareBarMaxHeight) return false;
  const std::string title = truncateUtf16(w.title, kTitleUnits);  // also replaces invalid sequences
  return title.find(host) != std::string::npos;
}

int hideShareBar(WindowSystem& ws, uint32_t browserPid, std::string_view host, const OwnWindow& ours) {
  for (int pass = 1; pass <= kShareBarPasses; ++pass) {
    bool found = false;
    for (const auto& w : ws.topLevelWindows()) {  // every match of the pass is hidden
      if (isShareBar(w, browserPid, host) && !(ours && ours(w.id))) {
        ws.hide(w.id);
        found = true;
      }
    }
    if (found) return pass;
    if (pass < kShareBarPasses) ws.sleep(kShareBarDelay);
  }
  return 0;
}

}  // namespace tagarel
