/*
 * Checks the keys chosen for the call's functions, limits how often new ones are admitted, and
 * reduces raw key events to one change per press or release.
 */
#include "core/key_watch.hpp"

#include <algorithm>

namespace tagarel {

std::string callKeysError(const CallKeys& keys) {
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = i + 1; j < keys.size(); ++j)
      if (!keys[i].empty() && keys[i] == keys[j]) return "a mesma tecla escolhida para duas funções";
  return {};
}

std::string KeyWatchGate::admit(const CallKeys& keys) {
  // Only a key missing from last_ counts. Clearing a key or swapping two is free and leaves last_
  // as it was, so choosing the cleared key again is free too.
  const bool adds = std::any_of(keys.begin(), keys.end(), [this](const std::string& k) {
    return !k.empty() && std::find(last_.begin(), last_.end(), k) == last_.end();
  });
  if (!adds) return {};
  const Clock::time_point now = now_();
  while (!changes_.empty() && now - changes_.front() >= kWindow) changes_.pop_front();
  if (changes_.size() >= kChanges) {
    // Expired entries are gone, so the wait is above zero and rounds up: 0.2 s left reads as 1 s.
    const auto wait = std::chrono::ceil<std::chrono::seconds>(changes_.front() + kWindow - now);
    return "trocas de tecla demais em pouco tempo; tente de novo em " + std::to_string(wait.count()) + " s";
  }
  changes_.push_back(now);
  last_ = keys;
  return {};
}

void HeldKeys::choose(const Codes& codes) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == codes_[i]) continue;
    codes_[i] = codes[i];
    // The old key's release will no longer match this slot, so a held function is let go here or
    // it would stay on.
    if (down_[i]) {
      down_[i] = false;
      onChange_(i, false);
    }
  }
}

void HeldKeys::event(uint32_t code, bool press) {
  if (code == 0) return;
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < codes_.size(); ++i) {
    // Auto-repeat sends further presses of a held key; they match down_ and are dropped.
    if (codes_[i] != code || down_[i] == press) continue;
    down_[i] = press;
    onChange_(i, press);
  }
}

}  // namespace tagarel
