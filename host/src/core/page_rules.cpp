/*
 * Answers the window's and the web view's questions with plain functions that keep no state. The
 * navigation and permission rules name what is let through and end in a refusal, so a new case is
 * refused until it is added here. For resizing, edgesAt turns a point into edge bits and cursorFor
 * turns those bits into a pointer shape.
 */
#include "core/page_rules.hpp"

namespace tagarel {

namespace {
constexpr std::string_view kBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,Translate,OptimizationHints,"
    "SpareRendererForSitePerProcess,AutofillServerCommunication,MediaRouter "
    "--enable-features=NetworkServiceInProcess2 --disable-gpu --disable-gpu-compositing --in-process-gpu "
    "--renderer-process-limit=1 --disable-background-networking --disable-component-update --disable-extensions "
    "--autoplay-policy=no-user-gesture-required --disable-background-timer-throttling "
    "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows";

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}
}  // namespace

bool isOwnOrigin(const UrlParts& url) { return url.scheme == kOwnScheme && url.host == kOwnHost; }

bool openableOutside(const UrlParts& url) {
  const auto s = url.scheme;
  return url.valid && (s == "http" || s == "https" || s == "mailto" || s == "tel");
}

// The order decides: our origin and the extra allowed one stay before anything else is asked. A
// subframe may stay on an about: address but can open nothing outside, and a script that sends the
// main frame to an https address without a click is refused.
Navigation decideNavigation(const UrlParts& url, bool mainFrame, bool linkClicked, const UrlParts* alsoAllowed) {
  if (isOwnOrigin(url)) return Navigation::Stay;
  if (alsoAllowed && alsoAllowed->valid && !alsoAllowed->scheme.empty() && sameOrigin(url, *alsoAllowed))
    return Navigation::Stay;
  if (!mainFrame && url.scheme == "about") return Navigation::Stay;
  if (linkClicked && mainFrame && openableOutside(url)) return Navigation::OpenOutside;
  return Navigation::Refuse;
}

unsigned edgesAt(int x, int y, int width, int height, bool maximisedOrFullScreen) {
  if (maximisedOrFullScreen) return kEdgeNone;
  unsigned edges = kEdgeNone;
  if (x < kEdgeGrip) edges |= kEdgeLeft;
  // With a width of 800 the left grip inside the window is x 0 to 4 and the right one 795 to 799.
  if (x >= width - kEdgeGrip) edges |= kEdgeRight;
  if (y < kEdgeGrip) edges |= kEdgeTop;
  if (y >= height - kEdgeGrip) edges |= kEdgeBottom;
  return edges;
}

EdgeCursor cursorFor(unsigned e) {
  if (e == (kEdgeLeft | kEdgeTop) || e == (kEdgeRight | kEdgeBottom)) return EdgeCursor::DiagonalFalling;
  if (e == (kEdgeRight | kEdgeTop) || e == (kEdgeLeft | kEdgeBottom)) return EdgeCursor::DiagonalRising;
  // Exact corners are settled above. A window under 10 pixels wide can have left and right set at
  // once, which ends here.
  if (e & (kEdgeLeft | kEdgeRight)) return EdgeCursor::Horizontal;
  if (e & (kEdgeTop | kEdgeBottom)) return EdgeCursor::Vertical;
  return EdgeCursor::Arrow;
}

PermissionAnswer decidePermission(Permission p, bool ownOrigin) {
  if (!ownOrigin) return PermissionAnswer::Refuse;
  switch (p) {
    case Permission::Microphone: return PermissionAnswer::Grant;
    case Permission::ScreenVideo:
    case Permission::ScreenAudioVideo: return PermissionAnswer::AskUser;
    default: return PermissionAnswer::Refuse;
  }
}

std::string windowTitle(std::string_view pageTitle, std::string_view pageUrl) {
  if (pageTitle.find_first_not_of(" \t\r\n") == std::string_view::npos || pageTitle == pageUrl) return "Tagarel";
  return std::string(pageTitle);
}

std::string browserArgs(std::string_view platform, bool administrator) {
  std::string args(kBrowserArgs);
  if (platform == "linux" && administrator) args += " --no-sandbox";
  return args;
}

}  // namespace tagarel
