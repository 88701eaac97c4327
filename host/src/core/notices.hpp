#pragma once
// The host's side of messages while away, whatever the system: the tray's unread texts and how often the page may
// put up a desktop notification. A notification takes the user's eye from whatever they are doing; a group that
// chats fast would raise one per message, so one every kGap at most, and the tray's count carries the rest.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tagarel {

// The tray's tooltip for count unread messages.
std::string unreadTooltip(uint64_t count);
// What the tray badge's disc says where it has room for text: the count, "9+" beyond nine.
std::string badgeLabel(uint64_t count);

inline constexpr size_t kNoticeTitleMax = 64;  // code points
inline constexpr size_t kNoticeBodyMax = 200;

// The body as markup for a notification service that reads it so: the page's text shows as it is.
std::string escapeMarkup(std::string_view text);

class NoticeGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kGap{5};

  explicit NoticeGate(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // Empty when a notification may go up now, which then starts a new gap; otherwise why not, for the page. A refused
  // call is dropped: it neither waits nor moves the gap.
  std::string admit();

 private:
  std::function<Clock::time_point()> now_;
  std::optional<Clock::time_point> last_;  // the last one admitted
};

}  // namespace tagarel
