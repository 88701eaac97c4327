#pragma once
// How often the page may move the system-wide key watch. Every key watched tells the page when that key goes down
// in other programs too, so a script that cycled through the keys would read what the user types there. A person
// sets push-to-talk's key a few times at most; more changes than that within a minute are refused.
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace tagarel {

class KeyWatchGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kChanges = 4;
  static constexpr std::chrono::seconds kWindow{60};

  explicit KeyWatchGate(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // Empty when code may be watched now, which then counts as a change; otherwise why not, for the page. No key (""),
  // watching nothing, is always allowed, and so is the key last allowed, which tells the page nothing new.
  std::string admit(std::string_view code);

 private:
  std::function<Clock::time_point()> now_;
  std::deque<Clock::time_point> changes_;  // those within the last kWindow
  std::string last_;                       // the key last allowed
};

}  // namespace tagarel
