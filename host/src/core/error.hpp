#pragma once
// How the host fails: inside the core a CommandError is thrown; where a result goes to the page (the dispatcher, the
// pool's work, the secret store's callbacks) it becomes an Outcome. Either way its text reaches the page unchanged.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>

namespace tagarel {

using Json = nlohmann::json;

struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Outcome {
  bool ok = false;
  Json value;         // when ok
  std::string error;  // when not ok
  static Outcome success(Json v = nullptr) { return {true, std::move(v), {}}; }
  static Outcome failure(std::string e) { return {false, nullptr, std::move(e)}; }
  // What fn returns, or the text of what it throws: a library's exception (a JSON type error, say) fails the call the
  // same way.
  template <typename Fn>
  static Outcome of(Fn&& fn) {
    try {
      return success(std::forward<Fn>(fn)());
    } catch (const std::exception& e) {
      return failure(e.what());
    }
  }
};

}  // namespace tagarel
