#pragma once
// The per-user protected storage of the page's secrets (group password, Cloudflare token), as the secret commands
// use it. The application implements it over the system's store; the tests fake it.
#include <functional>
#include <string>

#include "core/error.hpp"

namespace tagarel {

class SecretStore {
 public:
  // Called once with what the page gets: get's value (text, or null when absent) and null for set and remove, or the
  // store's failure.
  using Done = std::function<void(Outcome)>;
  virtual ~SecretStore() = default;
  virtual void get(const std::string& key, Done done) = 0;
  virtual void set(const std::string& key, const std::string& value, Done done) = 0;
  virtual void remove(const std::string& key, Done done) = 0;
};

}  // namespace tagarel
