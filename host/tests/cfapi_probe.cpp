// Test front of cf_api: tagarel_cfapi_probe BASE CAFILE ARGS_JSON prints {"ok":..,"value"|"error":..}.
// Only this test binary can point the command at another API base and another CA file.
#include <iostream>
#include <thread>

#include "core/commands.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tagarel_cfapi_probe BASE CAFILE ARGS_JSON\n";
    return 2;
  }
  tagarel::HostServices s;
  std::vector<std::thread> pool;
  s.runOnPool = [&pool](std::function<void()> job) { pool.emplace_back(std::move(job)); };
  s.apiBase = argv[1];
  s.caFile = argv[2];
  tagarel::Dispatcher d;
  tagarel::addHostCommands(d, s);
  tagarel::Json out;
  d.call("cf_api", argv[3], [&out](tagarel::Outcome o) {
    out = o.ok ? tagarel::Json{{"ok", true}, {"value", o.value}} : tagarel::Json{{"ok", false}, {"error", o.error}};
  });
  for (auto& t : pool) t.join();
  std::cout << out.dump() << std::endl;
  return 0;
}
