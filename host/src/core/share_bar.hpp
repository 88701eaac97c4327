#pragma once
// hide_share_bar: finds the web view's own small "sharing" notice window and hides it.
#include <chrono>
#include <cstdint>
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
// Returns the pass (1-based) that hid something, or 0 when every pass found nothing.
int hideShareBar(WindowSystem& ws, uint32_t browserPid, std::string_view host);

}  // namespace tagarel
