#pragma once
// The call's keys, watched system-wide: push-to-talk, mute and deafen. Every key watched tells the page when that
// key goes down in other programs too, so a script that cycled through the keys would read what the user types
// there. A person sets these keys a few times at most; more changes than that within a minute are refused.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tagarel {

// What each watched key is for, in the order of CallKeys; the page hears these names.
inline constexpr std::array<std::string_view, 3> kCallKeyNames{"ptt", "mute", "deaf"};
// The page's KeyboardEvent.code for each, "" for none.
using CallKeys = std::array<std::string, kCallKeyNames.size()>;

// Empty when the keys can be watched together; otherwise why not. One key for two things would always do both.
std::string callKeysError(const CallKeys& keys);

class KeyWatchGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kChanges = 4;
  static constexpr std::chrono::seconds kWindow{60};

  explicit KeyWatchGate(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // Empty when keys may be watched now; otherwise why not, for the page. Keys that add one or more to those last
  // allowed count as one change: the page sends the whole choice each time the user changes one of them. Keys that
  // add none (fewer, the same ones in other places, none at all) are always allowed, since they tell the page
  // nothing new, and those last allowed stay as they were.
  std::string admit(const CallKeys& keys);

 private:
  std::function<Clock::time_point()> now_;
  std::deque<Clock::time_point> changes_;  // those within the last kWindow
  CallKeys last_;                          // the keys last allowed as a change
};

// The chosen keys by the system's own numbers (0: none) and which of them are held, shared by the thread that
// changes the choice and the watcher's thread that sees the system's key events. onChange(which, down) runs under
// the lock, once per change, so that the changes are queued onwards in the order they happened.
class HeldKeys {
 public:
  using Codes = std::array<uint32_t, kCallKeyNames.size()>;
  explicit HeldKeys(std::function<void(size_t which, bool down)> onChange) : onChange_(std::move(onChange)) {}

  // A key held whose place now names another key, or none, is let go; one that stays in its place stays held.
  void choose(const Codes& codes);
  // A press or release of a system key code: a change only for a chosen key (a repeat is no change).
  void event(uint32_t code, bool press);

 private:
  std::mutex mutex_;
  Codes codes_{};
  std::array<bool, kCallKeyNames.size()> down_{};
  std::function<void(size_t, bool)> onChange_;
};

}  // namespace tagarel
