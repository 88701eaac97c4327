/*
 * Words the unread count for the tray and spaces out desktop notifications by a monotonic clock,
 * with the last admitted time as the only state.
 */
#include "core/notices.hpp"

namespace tagarel {

std::string unreadTooltip(uint64_t count) {
  if (count == 0) return "Tagarel";
  if (count == 1) return "Tagarel — 1 mensagem nova";
  return "Tagarel — " + std::to_string(count) + " mensagens novas";
}

std::string badgeLabel(uint64_t count) { return count > 9 ? "9+" : std::to_string(count); }

std::string escapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string NoticeGate::admit() {
  const Clock::time_point now = now_();
  if (last_ && now - *last_ < kGap) {
    // Rounded up so that the wait named is long enough: 3.2 s after the last one, 1.8 s remain and
    // the text says 2.
    const auto wait = std::chrono::ceil<std::chrono::seconds>(*last_ + kGap - now);
    return "notificações demais em pouco tempo; tente de novo em " + std::to_string(wait.count()) + " s";
  }
  last_ = now;
  return {};
}

}  // namespace tagarel
