#include "core/key_watch.hpp"

namespace tagarel {

std::string KeyWatchGate::admit(std::string_view code) {
  if (code.empty() || code == last_) return {};
  const Clock::time_point now = now_();
  while (!changes_.empty() && now - changes_.front() >= kWindow) changes_.pop_front();
  if (changes_.size() >= kChanges) {
    const auto wait = std::chrono::ceil<std::chrono::seconds>(changes_.front() + kWindow - now);
    return "trocas de tecla demais em pouco tempo; tente de novo em " + std::to_string(wait.count()) + " s";
  }
  changes_.push_back(now);
  last_ = code;
  return {};
}

}  // namespace tagarel
