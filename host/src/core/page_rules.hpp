#pragma once
// The page's rules, decided without the toolkit: which origin is ours, which navigations stay, which addresses open
// outside, which window edge a point is on, which permission is granted, and the engine's start flags.
#include <string>
#include <string_view>

namespace tagarel {

inline constexpr std::string_view kOwnScheme = "app";
inline constexpr std::string_view kOwnHost = "tagarel";

struct UrlParts {
  std::string_view scheme, host;
  int port = -1;
  bool valid = true;
};

bool isOwnOrigin(const UrlParts& url);
// http, https, mailto and tel go to the system's default handler; nothing else does.
bool openableOutside(const UrlParts& url);

enum class Navigation { Stay, Refuse, OpenOutside };
// The web view never leaves our origin (its engine gets no security updates, so it shows our page only). A blank
// or srcdoc frame inherits our origin; a clicked link of the main frame to an openable address goes outside.
// alsoAllowed: the test builds' foreign start page, or nullptr.
Navigation decideNavigation(const UrlParts& url, bool mainFrame, bool linkClicked, const UrlParts* alsoAllowed);

// Window edges, as bits.
enum Edge : unsigned { kEdgeNone = 0, kEdgeLeft = 1, kEdgeTop = 2, kEdgeRight = 4, kEdgeBottom = 8 };
inline constexpr int kEdgeGrip = 5;  // pixels inside the border that resize
// The edges that a point (window coordinates) is on; none while maximised or full screen.
unsigned edgesAt(int x, int y, int width, int height, bool maximisedOrFullScreen);
enum class EdgeCursor { Arrow, DiagonalFalling, DiagonalRising, Horizontal, Vertical };
EdgeCursor cursorFor(unsigned edges);

enum class Permission { Microphone, Camera, MicrophoneAndCamera, ScreenVideo, ScreenAudioVideo, Other };
enum class PermissionAnswer { Grant, AskUser, Refuse };
// The microphone for our own origin at once; screen capture for our own origin once the user has chosen it in the
// host's picker (the engine itself would capture the whole screen unasked); everything else is refused, since this
// web view has no prompt of its own and an unanswered request would leave the page waiting for ever.
PermissionAnswer decidePermission(Permission p, bool ownOrigin);

// The window's title follows the page's (the task bar shows the unread count); until the page has a title of its
// own the engine reports its address, which the window does not show.
std::string windowTitle(std::string_view pageTitle, std::string_view pageUrl);

// The web view's own argument string; Chromium's sandbox refuses to run as root on Linux, so there it goes off.
std::string browserArgs(std::string_view platform, bool administrator);

}  // namespace tagarel
