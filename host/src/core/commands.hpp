#pragma once
// Dispatch of the named host commands: one JSON object of arguments in, one JSON value or one error text out.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/secret_store.hpp"
#include "core/update.hpp"

namespace tagarel {

// Called exactly once per call, possibly from another thread (only an install_update that ends the process for
// the installer never replies).
using Reply = std::function<void(Outcome)>;

enum class ArgType { Text, TextOrNull, Boolean, Count };  // Count: an integer from 0 up
struct ArgSpec {
  std::string name;
  ArgType type;
  bool optional = false;  // absent counts as null
};

class Dispatcher {
 public:
  using Handler = std::function<void(const Json& args, Reply reply)>;
  void add(std::string name, std::vector<ArgSpec> args, Handler handler);
  // Checks the name and the arguments, then runs the handler. Every path ends in exactly one reply.
  void call(const std::string& name, const std::string& argsJson, const Reply& reply) const;

 private:
  struct Entry {
    std::vector<ArgSpec> args;
    Handler handler;
  };
  std::map<std::string, Entry> commands_;
};

// What the commands need from the running application; the GUI side implements it, tests fake it.
struct WindowSystem;
struct HostServices {
  std::function<void(std::function<void()>)> runOnPool;    // the worker pool of the asynchronous commands
  std::function<void(std::function<void()>)> runOnThread;  // a short-lived thread of its own, not joined
  std::function<std::unique_ptr<WindowSystem>()> openWindowSystem;
  std::function<uint32_t()> browserPid;
  std::function<bool(uint64_t)> ownWindow;  // windows of ours, which hide_share_bar leaves alone (any thread)
  // The per-OS install step of a verified update (throws CommandError), then what the application does next; both
  // called from any thread. After Quit no reply reaches the page: the process ends while the installer runs.
  std::function<AfterInstall(std::string_view installer)> install;
  std::function<void()> restart;
  std::function<void()> quit;
  SecretStore* secrets = nullptr;
  std::string apiBase;         // Cloudflare's API base
  std::string caFile;          // empty: the system's certificate store
  std::string manifestUrl;     // SITE + "/latest.json"
  std::string updateKey;       // minisign public key (base64 of the two-line text)
  std::string updateTarget;    // "linux-x86_64", "windows-x86_64"
  std::string currentVersion;  // "0.5.0"
  bool selfUpdate = true;      // false in a package build: the package manager updates it
  std::string_view workerSource;
  std::string originHost = "tagarel";  // host name of the page's own origin
};

void addHostCommands(Dispatcher& d, const HostServices& services);

}  // namespace tagarel
