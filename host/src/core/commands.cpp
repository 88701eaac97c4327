/*
 * Turns a named call with JSON arguments into one run of a registered handler, and defines the
 * handlers of the host commands. Dispatcher::call checks the arguments against the command's
 * ArgSpecs first, so handlers read the fields without testing for them. A handler replies at once,
 * hands the reply to the secret store or moves it into pool work. What it throws before that is
 * answered by call; what pool work throws is answered by the work itself. Handlers keep a
 * reference to HostServices, which must live as long as calls are made.
 */
#include "core/commands.hpp"

#include "core/cf_api.hpp"
#include "core/http.hpp"
#include "core/share_bar.hpp"
#include "core/update.hpp"

namespace tagarel {

void Dispatcher::add(std::string name, std::vector<ArgSpec> args, Handler handler) {
  commands_[std::move(name)] = Entry{std::move(args), std::move(handler)};
}

void Dispatcher::call(const std::string& name, const std::string& argsJson, const Reply& reply) const {
  const auto it = commands_.find(name);
  if (it == commands_.end()) return reply(Outcome::failure("comando desconhecido: " + name));
  // The false makes broken JSON come back as a discarded value instead of an exception; an empty
  // text counts as no arguments.
  Json args = Json::parse(argsJson.empty() ? std::string("{}") : argsJson, nullptr, false);
  if (args.is_discarded() || !(args.is_object() || args.is_null()))
    return reply(Outcome::failure("argumento inválido para " + name + ": esperado um objeto JSON"));
  if (args.is_null()) args = Json::object();
  for (const auto& spec : it->second.args) {
    const auto field = args.find(spec.name);
    const bool absent = field == args.end();
    if (absent && spec.optional) {
      // Handlers index a const Json, which requires the key to exist, so an absent field is
      // written in as null.
      args[spec.name] = nullptr;
      continue;
    }
    if (absent) return reply(Outcome::failure("argumento inválido para " + name + ": falta \"" + spec.name + "\""));
    const auto [fits, kind] = [&]() -> std::pair<bool, const char*> {
      switch (spec.type) {
        case ArgType::Text: return {field->is_string(), "texto"};
        case ArgType::TextOrNull: return {field->is_string() || field->is_null(), "texto ou null"};
        case ArgType::Boolean: return {field->is_boolean(), "booleano"};
        // 3 passes; -1 and 3.0 do not, since the parser stores them as signed and floating-point
        // numbers.
        case ArgType::Count: return {field->is_number_unsigned(), "um número inteiro não negativo"};
      }
      return {false, ""};
    }();
    if (!fits)
      return reply(Outcome::failure("argumento inválido para " + name + ": \"" + spec.name + "\" deve ser " + kind));
  }
  try {
    // The handler gets a copy of reply, so the one here still works if the handler moved its own.
    // A handler must not throw once it has replied, or the call would be answered twice.
    it->second.handler(args, reply);
  } catch (const std::exception& e) {
    reply(Outcome::failure(e.what()));
  }
}

namespace {
// Runs fn on the pool and turns what it returns or throws into the reply.
void onPool(const HostServices& s, Reply reply, std::function<Json()> fn) {
  s.runOnPool([reply = std::move(reply), fn = std::move(fn)] { reply(Outcome::of(fn)); });
}

std::optional<std::string> optText(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

HttpSender sender(const std::string& caFile) {
  return [caFile](const HttpRequest& r) { return httpSend(r, caFile); };
}

void checkKey(const std::string& key) {
  // The limit counts bytes, not characters: 64 two-byte letters fill it. Handlers check before
  // they touch the store, and call turns the throw into the reply.
  if (key.empty() || key.size() > 128) throw CommandError("chave de segredo inválida");
}
}  // namespace

void addHostCommands(Dispatcher& d, const HostServices& s) {
  d.add("cf_api",
        {{"method", ArgType::Text},
         {"path", ArgType::Text},
         {"token", ArgType::Text},
         {"body", ArgType::TextOrNull, true},
         {"ctype", ArgType::TextOrNull, true}},
        [&s](const Json& a, Reply reply) {
          CfCall call{a["method"].get<std::string>(), a["path"].get<std::string>(), a["token"].get<std::string>(),
                      optText(a["body"]), optText(a["ctype"])};
          // Path and method are refused before any work is queued; nothing is sent for them.
          auto request = buildCfRequest(call, s.apiBase);
          onPool(s, std::move(reply), [request = std::move(request), ca = s.caFile] {
            const auto [status, text] = performCfRequest(request, ca);
            // Whatever status Cloudflare answers with is a success of the command: a 403 reaches
            // the page as [403, body]. A request that got no answer throws instead.
            return Json::array({status, text});
          });
        });

  d.add("worker_source", {}, [&s](const Json&, Reply reply) { reply(Outcome::success(std::string(s.workerSource))); });

  d.add("hide_share_bar", {}, [&s](const Json&, Reply reply) {
    const uint32_t pid = s.browserPid();
    auto open = s.openWindowSystem;
    std::string host = s.originHost;
    // The thread is not joined, so it gets copies only. The reply below does not wait for it and
    // says nothing of whether a bar was found.
    s.runOnThread([pid, open, host, ours = s.ownWindow] {
      if (auto ws = open ? open() : nullptr) hideShareBar(*ws, pid, host, ours);
    });
    reply(Outcome::success(nullptr));
  });

  // The pool's work gets copies: it may still run while the application ends.
  // A package build never offers an update: it cannot replace its root-owned files, its updates come as packages.
  d.add("check_update", {}, [&s](const Json&, Reply reply) {
    if (!s.selfUpdate) return reply(Outcome::success(nullptr));
    onPool(s, std::move(reply),
           [url = s.manifestUrl, target = s.updateTarget, current = s.currentVersion, key = s.updateKey,
            ca = s.caFile]() -> Json {
             const auto release = checkForUpdate(url, target, current, key, sender(ca));
             if (!release) return nullptr;
             return release->version;
           });
  });

  d.add("install_update", {}, [&s](const Json&, Reply reply) {
    if (!s.selfUpdate) return reply(Outcome::success(nullptr));
    // Not onPool, which replies whenever its function returns: the Quit path must end without a
    // reply, so this work catches its own exceptions.
    s.runOnPool([reply = std::move(reply), url = s.manifestUrl, target = s.updateTarget, current = s.currentVersion,
                 ca = s.caFile, key = s.updateKey, install = s.install, restart = s.restart, quit = s.quit] {
      try {
        // Checked afresh, as check_update keeps no release: the version installed may be newer
        // than the one the page was told of.
        const auto release = checkForUpdate(url, target, current, key, sender(ca));
        if (!release) return reply(Outcome::success(nullptr));
        if (!install) throw CommandError("this build cannot install updates");
        if (install(downloadVerified(*release, key, current, sender(ca))) == AfterInstall::Quit) {
          if (quit) quit();
          return;  // the installer replaces the application; the page's call never settles
        }
        // Called before the reply, so that an exception from restart can still become the call's
        // one answer.
        if (restart) restart();
        reply(Outcome::success(nullptr));
      } catch (const std::exception& e) {
        reply(Outcome::failure(e.what()));
      }
    });
  });

  d.add("secret_get", {{"key", ArgType::Text}}, [&s](const Json& a, Reply reply) {
    const auto key = a["key"].get<std::string>();
    checkKey(key);
    s.secrets->get(key, reply);
  });
  d.add("secret_set", {{"key", ArgType::Text}, {"value", ArgType::Text}}, [&s](const Json& a, Reply reply) {
    const auto key = a["key"].get<std::string>();
    checkKey(key);
    s.secrets->set(key, a["value"].get<std::string>(), reply);
  });
  d.add("secret_delete", {{"key", ArgType::Text}}, [&s](const Json& a, Reply reply) {
    const auto key = a["key"].get<std::string>();
    checkKey(key);
    s.secrets->remove(key, reply);
  });
}

}  // namespace tagarel
