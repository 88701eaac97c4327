#pragma once
// The per-user protected storage of the page's secrets (group password, Cloudflare token), as the secret commands
// use it. The application implements it over the system's store; the tests fake it.
#include <functional>
#include <optional>
#include <string>

namespace tagarel {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // done(value or nullopt when absent, error text or empty)
  virtual void get(const std::string& key, std::function<void(std::optional<std::string>, std::string)> done) = 0;
  virtual void set(const std::string& key, const std::string& value, std::function<void(std::string)> done) = 0;
  virtual void remove(const std::string& key, std::function<void(std::string)> done) = 0;
};

}  // namespace tagarel
