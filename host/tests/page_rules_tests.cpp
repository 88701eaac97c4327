// The page's rules: origin, navigation, outside addresses, window edges, permissions, engine flags.
#include <gtest/gtest.h>

#include "core/page_rules.hpp"

using namespace tagarel;

// Each row feeds one address to both isOwnOrigin and decideNavigation. The rows vary scheme, host,
// port, frame and click one at a time where they can, so that a failing row points at the
// condition that broke.
TEST(PageRules, OriginAndNavigation) {
  const UrlParts testStart{"http", "127.0.0.1", 9201};
  const struct {
    const char* name;
    UrlParts url;
    bool mainFrame, linkClicked;
    // One extra address that may be shown, or null for none. It must match in port too: 9201
    // stays, 9202 is refused.
    const UrlParts* also;
    // Kept apart from want because staying does not make a page ours: the test start page and the
    // blank frame may load, yet isOwnOrigin is false for both.
    bool own;
    Navigation want;
  } cases[] = {
      {"our page", {"app", "tagarel"}, true, false, nullptr, true, Navigation::Stay},
      {"our page, a link", {"app", "tagarel"}, true, true, nullptr, true, Navigation::Stay},
      {"our scheme, another host", {"app", "other"}, true, false, nullptr, false, Navigation::Refuse},
      {"another scheme, our host", {"https", "tagarel"}, true, false, nullptr, false, Navigation::Refuse},
      {"typed https", {"https", "example.org"}, true, false, nullptr, false, Navigation::Refuse},
      {"clicked https", {"https", "example.org"}, true, true, nullptr, false, Navigation::OpenOutside},
      {"clicked mailto", {"mailto", ""}, true, true, nullptr, false, Navigation::OpenOutside},
      {"clicked tel", {"tel", ""}, true, true, nullptr, false, Navigation::OpenOutside},
      {"clicked file", {"file", ""}, true, true, nullptr, false, Navigation::Refuse},
      {"clicked javascript", {"javascript", ""}, true, true, nullptr, false, Navigation::Refuse},
      {"clicked invalid", {"https", "x", -1, false}, true, true, nullptr, false, Navigation::Refuse},
      {"clicked in a frame", {"https", "example.org"}, false, true, nullptr, false, Navigation::Refuse},
      {"blank frame", {"about", ""}, false, false, nullptr, false, Navigation::Stay},
      {"blank main frame", {"about", ""}, true, false, nullptr, false, Navigation::Refuse},
      {"test start page", {"http", "127.0.0.1", 9201}, true, false, &testStart, false, Navigation::Stay},
      {"test start page, other port", {"http", "127.0.0.1", 9202}, true, false, &testStart, false, Navigation::Refuse},
      {"no test start page", {"http", "127.0.0.1", 9201}, true, false, nullptr, false, Navigation::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isOwnOrigin(c.url), c.own) << c.name;
    EXPECT_EQ(decideNavigation(c.url, c.mainFrame, c.linkClicked, c.also), c.want) << c.name;
  }
  // Both addresses here are invalid and equal field by field, so a plain comparison would call
  // them a match; an invalid address must be refused all the same.
  const UrlParts emptyStart{"", "", -1, false};  // a test build started without a foreign page
  EXPECT_EQ(decideNavigation({"", "", -1, false}, true, false, &emptyStart), Navigation::Refuse);
}

TEST(PageRules, Edges) {
  // The last pixel inside is 999 across and 639 down. The rows pin a band 5 pixels wide: x = 4 is
  // still the left edge and 5 is not, while 995 is already the right edge and 994 is not.
  constexpr int W = 1000, H = 640;
  const struct {
    int x, y;
    // A maximised window has no edges to drag, so even its corner at 0,0 gives none.
    bool maximised;
    // A set of bits: a corner is two edges joined with |, and opposite corners share one diagonal
    // cursor.
    unsigned edges;
    EdgeCursor cursor;
  } cases[] = {
      {500, 300, false, kEdgeNone, EdgeCursor::Arrow},
      {0, 300, false, kEdgeLeft, EdgeCursor::Horizontal},
      {4, 300, false, kEdgeLeft, EdgeCursor::Horizontal},
      {5, 300, false, kEdgeNone, EdgeCursor::Arrow},
      {994, 300, false, kEdgeNone, EdgeCursor::Arrow},
      {995, 300, false, kEdgeRight, EdgeCursor::Horizontal},
      {500, 0, false, kEdgeTop, EdgeCursor::Vertical},
      {500, 639, false, kEdgeBottom, EdgeCursor::Vertical},
      {0, 0, false, kEdgeLeft | kEdgeTop, EdgeCursor::DiagonalFalling},
      {999, 639, false, kEdgeRight | kEdgeBottom, EdgeCursor::DiagonalFalling},
      {999, 0, false, kEdgeRight | kEdgeTop, EdgeCursor::DiagonalRising},
      {0, 639, false, kEdgeLeft | kEdgeBottom, EdgeCursor::DiagonalRising},
      {0, 0, true, kEdgeNone, EdgeCursor::Arrow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edgesAt(c.x, c.y, W, H, c.maximised), c.edges) << c.x << "," << c.y;
    // Takes the expected edges rather than the result of edgesAt, so a mistake in one function
    // does not show up as a failure of the other.
    EXPECT_EQ(cursorFor(c.edges), c.cursor) << c.x << "," << c.y;
  }
}

TEST(PageRules, Permissions) {
  using A = PermissionAnswer;
  const struct {
    Permission p;
    // The answer for our own origin; the loop expects Refuse from another origin whatever stands
    // here, even for the microphone.
    A own;
  } cases[] = {
      {Permission::Microphone, A::Grant},           {Permission::ScreenVideo, A::AskUser},
      {Permission::ScreenAudioVideo, A::AskUser},   {Permission::Camera, A::Refuse},
      {Permission::MicrophoneAndCamera, A::Refuse}, {Permission::Other, A::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decidePermission(c.p, true), c.own) << int(c.p);
    EXPECT_EQ(decidePermission(c.p, false), A::Refuse) << int(c.p) << " from another origin";
  }
}

// The page's title is kept as it is, counter and accents included, unless it is empty, blank or
// just the page's address; those three fall back to "Tagarel".
TEST(PageRules, WindowTitle) {
  // The same text appears as a title in one row below, which is what makes that row fall back.
  const char* url = "app://tagarel/index.html";
  const struct {
    const char *title, *want;
  } cases[] = {
      {"Tagarel", "Tagarel"}, {"(3) Tagarel", "(3) Tagarel"},          {"", "Tagarel"},
      {"  ", "Tagarel"},      {"app://tagarel/index.html", "Tagarel"}, {"Tagarel — ação", "Tagarel — ação"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowTitle(c.title, url), c.want) << c.title;
}

TEST(PageRules, BrowserArgs) {
  const std::string plain = browserArgs("linux", false);
  // The two checks fix the start and the end of the line and leave the switches between them free
  // to change.
  EXPECT_TRUE(plain.starts_with("--disable-features=msWebOOUI,"));
  EXPECT_TRUE(plain.ends_with(" --disable-backgrounding-occluded-windows"));
  // Comparing with plain as a whole shows that the second argument adds this one switch on Linux
  // and alters nothing else.
  EXPECT_EQ(browserArgs("linux", true), plain + " --no-sandbox");
  EXPECT_EQ(browserArgs("windows", true), plain) << "an elevated Windows process keeps the sandbox";
  EXPECT_EQ(browserArgs("windows", false), plain);
}
