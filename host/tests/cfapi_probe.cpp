// Test front of cf_api: tagarel_cfapi_probe BASE CAFILE ARGS_JSON prints {"ok":..,"value"|"error":..}.
// ARGS_JSON "-" reads the arguments from standard input: a page's files outgrow one command-line argument.
// Only this test binary can point the command at another API base and another CA file.
#include <iostream>
#include <iterator>
#include <string>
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
  const std::string args =
      std::string(argv[3]) == "-" ? std::string(std::istreambuf_iterator<char>(std::cin), {}) : std::string(argv[3]);
  d.call("cf_api", args, [&out](tagarel::Outcome o) {
    out = o.ok ? tagarel::Json{{"ok", true}, {"value", o.value}} : tagarel::Json{{"ok", false}, {"error", o.error}};
  });
  for (auto& t : pool) t.join();
  std::cout << out.dump() << std::endl;
  return 0;
}
