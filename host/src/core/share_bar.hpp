#pragma once
// hide_share_bar: finds the web view's own small "sharing" notice window and hides it.
//
// It looks for a visible window of the browser process, at most 240 high, whose title names our origin's host.
// On Qt WebEngine the browser process is this one and the engine shows no such notice of its own: every window that
// meets those tests there is one of ours (the page's confirm() dialog names the origin in its title), and the search
// must leave all of those alone, so there it finds nothing and the command only answers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tagarel {

struct WindowInfo {
  uint64_t id = 0;
  uint32_t pid = 0;
  bool visible = false;
  std::optional<int> height;  // nullopt when the rectangle cannot be read
  std::string title;          // UTF-8, possibly invalid
};

struct WindowSystem {
  virtual ~WindowSystem() = default;
  virtual std::vector<WindowInfo> topLevelWindows() = 0;
  virtual void hide(uint64_t id) = 0;  // asynchronous request; does not wait for the owner
  virtual void sleep(std::chrono::milliseconds ms) = 0;
};

inline constexpr int kShareBarPasses = 40;
inline constexpr std::chrono::milliseconds kShareBarDelay{150};
inline constexpr int kShareBarMaxHeight = 240;
inline constexpr size_t kTitleUnits = 511;

bool isShareBar(const WindowInfo& w, uint32_t browserPid, std::string_view host);
// A window this process made itself through the toolkit (main window, dialogs, menus, tray icon); asked from the
// search's own thread.
using OwnWindow = std::function<bool(uint64_t id)>;

// Returns the pass (1-based) that hid something, or 0 when every pass found nothing. Never hides a window of ours.
int hideShareBar(WindowSystem& ws, uint32_t browserPid, std::string_view host, const OwnWindow& ours);

}  // namespace tagarel
