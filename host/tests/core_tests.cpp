// Unit tests of the host's core library (no window, no network).
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/assets.hpp"
#include "core/cf_api.hpp"
#include "core/commands.hpp"
#include "core/http.hpp"
#include "core/key_watch.hpp"
#include "core/keys.hpp"
#include "core/notices.hpp"
#include "core/share_bar.hpp"
#include "core/text.hpp"
#include "core/update.hpp"
#include "loopback_http.hpp"
#include "minisign_fixture.hpp"

using namespace tagarel;
using namespace std::chrono_literals;

namespace {
// Opens in binary mode so that line endings arrive unchanged, which the byte-for-byte asset tests
// rely on. A file that cannot be opened gives an empty string instead of an exception, so a wrong
// path shows up as a failed comparison in the caller.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Turns a throwing check into a value the tables can compare: the text of the CommandError, or ""
// when fn returns normally. Whatever fn returns is dropped. An exception of another type is not
// caught here and fails the test that called it.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "";
}
}  // namespace

// --- cf_api ------------------------------------------------------------------------------------------------------

TEST(CfApi, PathTable) {
  // The rows pin a filter that judges the text of the path, not where it would lead.
  // "/accounts/a..b" steps nowhere and "/accounts?q=%2e" has its escape in the query, yet both are
  // refused. The escapes "%20", "%2C" and the cut-off "%2" contain none of the refused sequences
  // and pass.
  const struct {
    std::string path;
    bool allowed;
  } cases[] = {
      {"/accounts", true},
      {"/accounts?per_page=5", true},
      {"/accounts/abc/workers/scripts/x", true},
      // The page's static assets: the upload session, then the files under the session's token.
      {"/accounts/abc/workers/scripts/tagarel/assets-upload-session", true},
      {"/accounts/abc/workers/assets/upload?base64=true", true},
      {"/accountsX", true},  // a plain prefix test
      {"/user/tokens/verify", true},
      {"/user/tokens/verify?x=1", true},
      {"/zones", false},
      {"/user/tokens", false},
      {"/accounts/../zones", false},
      {"/accounts/a..b", false},
      {"/user/tokens/verify/..", false},
      {"/account", false},  // 8 bytes
      {"/accoun", false},
      {"", false},
      {"accounts/x", false},
      {"/ACCOUNTS", false},
      {"/user/tokens/verif", false},  // 18 bytes
      // Escapes a normalising server would decode into a step out of the families, in either case.
      {"/accounts/%2e%2e/zones", false},
      {"/accounts/%2E%2E/zones", false},
      {"/accounts%2f%2e%2e%2fzones", false},
      {"/accounts%2F..%2Fzones", false},
      {"/user/tokens/verify/%2e%2e/%2e%2e/zones", false},
      {"/accounts/.%2e/zones", false},
      {"/accounts/%5c..%5czones", false},
      {"/accounts%5C%2E%2E%5Czones", false},
      {"/accounts/%252e%252e/zones", false},    // escaped twice
      {"/accounts/%c0%ae%c0%ae/zones", false},  // overlong UTF-8 dots
      {"/accounts/%C0%AF", false},
      {"/accounts?q=%2e", false},
      // Other escapes and stray percent signs stay as they were.
      {"/accounts/abc/workers/scripts/a%20b", true},
      {"/accounts?name=a%2Cb", true},
      {"/accounts/100%", true},
      {"/accounts/%2", true},
      {"/accounts/%zz", true},
  };
  // The path is streamed into the failure message, because the loop goes on after a mismatch and
  // one run can report several rows.
  for (const auto& c : cases) EXPECT_EQ(cfPathAllowed(c.path), c.allowed) << "path: " << c.path;
}

TEST(CfApi, MethodTokens) {
  // Lower case and invented names pass: the check is about which characters may form an HTTP
  // token, not about a list of known methods.
  for (const char* ok : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "get", "PURGE", "X-Custom!#$%&'*+.^_`|~"})
    EXPECT_TRUE(isMethodToken(ok)) << ok;
  // These hold what would end or split the method in a request line (spaces, a line break),
  // separators such as "/" and ",", and a letter outside ASCII. The empty string is refused as
  // well, since a token needs at least one character.
  for (const char* bad : {"", "GET ", " GET", "GE T", "GET\r\n", "G(ET)", "GET/1", "ÇET", "G\"ET", "G,ET"})
    EXPECT_FALSE(isMethodToken(bad)) << bad;
}

// buildCfRequest only builds the request or throws, so these refusals are tested without a
// network. The two empty braces at the end of each call are the absent body and content type.
TEST(CfApi, ChecksComeBeforeAnythingElse) {
  EXPECT_EQ(errorOf([] {
              buildCfRequest({"GET", "/zones", "t", {}, {}}, kCloudflareApiBase);
            }),
            "caminho não permitido");
  EXPECT_EQ(errorOf([] {
              buildCfRequest({"BAD METHOD", "/accounts", "t", {}, {}}, kCloudflareApiBase);
            }),
            "invalid HTTP method");
  // The path is checked first, so a bad path wins over a bad method.
  EXPECT_EQ(errorOf([] { buildCfRequest({"", "", "t", {}, {}}, kCloudflareApiBase); }), "caminho não permitido");
}

// Checks the finished request field by field. The headers are compared as an ordered list, so the
// sequence authorization, user-agent, content-type is part of what the test holds; adding or
// moving a header in buildCfRequest means changing these rows.
TEST(CfApi, RequestBuilding) {
  const struct {
    const char* name;
    CfCall call;
    std::vector<std::string> headers;
    // An absent value means no body at all, which differs from an empty string. The last row
    // depends on it: a content type given without a body produces neither a body nor a
    // content-type header.
    std::optional<std::string> body;
  } cases[] = {
      {"no body, no type",
       {"GET", "/accounts", "abc", {}, {}},
       {"authorization: Bearer abc", "user-agent: Tagarel/" TAGAREL_VERSION},
       {}},
      {"trimmed token",
       {"GET", "/accounts", "  abc \r\n", {}, {}},
       {"authorization: Bearer abc", "user-agent: Tagarel/" TAGAREL_VERSION},
       {}},
      {"body gets json",
       {"POST", "/accounts/a/x", "t", std::string("{}"), {}},
       {"authorization: Bearer t", "user-agent: Tagarel/" TAGAREL_VERSION, "content-type: application/json"},
       "{}"},
      {"multipart type unchanged",
       {"PUT", "/accounts/a/x", "t", std::string("--b\r\n"), std::string("multipart/form-data; boundary=b")},
       {"authorization: Bearer t", "user-agent: Tagarel/" TAGAREL_VERSION,
        "content-type: multipart/form-data; boundary=b"},
       "--b\r\n"},
      {"type without body sends neither",
       {"GET", "/accounts", "t", {}, std::string("text/plain")},
       {"authorization: Bearer t", "user-agent: Tagarel/" TAGAREL_VERSION},
       {}},
  };
  for (const auto& c : cases) {
    const HttpRequest r = buildCfRequest(c.call, kCloudflareApiBase);
    // The base address is spelled out here instead of taken from kCloudflareApiBase, so a change
    // of that constant shows up as a failure. The path, with its query if it has one, is appended
    // unchanged.
    EXPECT_EQ(r.url, "https://api.cloudflare.com/client/v4" + c.call.path) << c.name;
    EXPECT_EQ(r.method, c.call.method) << c.name;
    EXPECT_EQ(r.headers, c.headers) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

// Complements the "trimmed token" row above: there "  abc \r\n" loses its outer white space and
// becomes "abc", while here the break stands between other characters, survives the trimming and
// makes the token unusable as a header value.
TEST(CfApi, TokenThatCannotStandInAHeaderIsNotSent) {
  // A line break inside the token would add a header of the page's choosing: no request is made of it.
  EXPECT_EQ(errorOf([] {
              buildCfRequest({"GET", "/accounts", "abc\r\nx-evil: 1", {}, {}}, kCloudflareApiBase);
            }),
            "sem conexão com a Cloudflare (invalid header value)");
}

// --- dispatch ----------------------------------------------------------------------------------------------------

namespace {
// A secret store in memory whose calls answer through done before they return. Harness::call needs
// that, since it looks for the reply as soon as the dispatcher comes back.
struct FakeSecrets : SecretStore {
  std::map<std::string, std::string> values;
  void get(const std::string& k, Done done) override {
    // A key that was never set is a success with a null value, not an error. CommandsAnswer
    // expects that null both before the key is set and after it is deleted.
    const auto it = values.find(k);
    done(Outcome::success(it == values.end() ? Json(nullptr) : Json(it->second)));
  }
  void set(const std::string& k, const std::string& v, Done done) override {
    values[k] = v;
    done(Outcome::success());
  }
  void remove(const std::string& k, Done done) override {
    values.erase(k);
    done(Outcome::success());
  }
};

// A dispatcher with the real host commands over fake services. The lambdas hold this and services
// holds a pointer to secrets, so a Harness must stay where it was built: a copy would still count
// and store in the original.
struct Harness {
  FakeSecrets secrets;
  HostServices services;
  Dispatcher d;
  int pooled = 0, threads = 0;
  Harness() {
    services.runOnPool = [this](std::function<void()>) { ++pooled; };  // queued work is counted, not run
    // Thread work is counted and dropped like the pool's, so hide_share_bar starts no search for
    // windows during the tests.
    services.runOnThread = [this](std::function<void()>) { ++threads; };
    services.browserPid = [] { return 42u; };
    services.secrets = &secrets;
    services.apiBase = std::string(kCloudflareApiBase);
    // The carriage return is deliberate data: a conversion of line endings on the way to the page
    // would change the value that CommandsAnswer compares.
    services.workerSource = "const VERSION = 7;\r\n";
    // Registration comes last, when the services are filled in. The commands must still see later
    // changes to them: the package-build test switches selfUpdate off after this constructor has
    // run and expects the next call to obey.
    addHostCommands(d, services);
  }
  // Runs one command and returns its reply, which must come before d.call returns: the callback
  // writes to locals of this function. A command that only queued work has not replied by then,
  // and since queued work is dropped, no late reply can reach those locals.
  Outcome call(const std::string& name, const std::string& args) {
    Outcome out;
    int replies = 0;
    d.call(name, args, [&](Outcome o) {
      out = std::move(o);
      ++replies;
    });
    // Zero replies are allowed, for commands that hand their work to the pool. A second reply is a
    // failure, as it would overwrite the first.
    EXPECT_LE(replies, 1) << name;
    // A marker that lets a test tell "the work was queued" from a real error; the portable half of
    // the package-build test compares against it.
    if (replies == 0) out.error = "<no reply>";
    return out;
  }
};
}  // namespace

TEST(Dispatch, ArgumentErrors) {
  Harness h;
  // Two commands made up for the test, so that the boolean and count argument types are exercised
  // apart from what the host's own commands do. Their handlers succeed with null, so an error in
  // those rows comes from the argument check.
  h.d.add("flag", {{"on", ArgType::Boolean}}, [](const Json&, Reply reply) { reply(Outcome::success(nullptr)); });
  h.d.add("count", {{"n", ArgType::Count}}, [](const Json&, Reply reply) { reply(Outcome::success(nullptr)); });
  // The errors are compared as whole strings, so the wording and the quoted argument name are
  // fixed here. Rows with a wrong shape stop at the argument check; those with a bad path, method
  // or header value pass it and are refused by the command itself.
  const struct {
    const char *name, *args, *error;
  } cases[] = {
      {"nope", "{}", "comando desconhecido: nope"},
      {"CF_API", "{}", "comando desconhecido: CF_API"},
      {"cf_api", "[1]", "argumento inválido para cf_api: esperado um objeto JSON"},
      {"cf_api", "not json", "argumento inválido para cf_api: esperado um objeto JSON"},
      {"cf_api", R"({"method":"GET","token":"t"})", "argumento inválido para cf_api: falta \"path\""},
      {"cf_api", R"({"method":"GET","path":5,"token":"t"})", "argumento inválido para cf_api: \"path\" deve ser texto"},
      {"cf_api", R"({"method":"GET","path":"/accounts","token":null})",
       "argumento inválido para cf_api: \"token\" deve ser texto"},
      {"cf_api", R"({"method":"GET","path":"/accounts","token":"t","body":3})",
       "argumento inválido para cf_api: \"body\" deve ser texto ou null"},
      {"cf_api", R"({"method":"GET","path":"/zones","token":"t"})", "caminho não permitido"},
      {"cf_api", R"({"method":"G T","path":"/accounts","token":"t"})", "invalid HTTP method"},
      {"cf_api", R"({"method":"GET","path":"/accounts","token":"t\r\nx-evil: 1"})",
       "sem conexão com a Cloudflare (invalid header value)"},
      {"cf_api", R"({"method":"PUT","path":"/accounts","token":"t","body":"{}","ctype":"text/plain\nx-evil: 1"})",
       "sem conexão com a Cloudflare (invalid header value)"},
      {"secret_set", R"({"key":"pass"})", "argumento inválido para secret_set: falta \"value\""},
      {"secret_get", R"({"key":""})", "chave de segredo inválida"},
      {"flag", R"({"on":"yes"})", "argumento inválido para flag: \"on\" deve ser booleano"},
      {"flag", R"({"on":null})", "argumento inválido para flag: \"on\" deve ser booleano"},
      {"count", R"({"n":-1})", "argumento inválido para count: \"n\" deve ser um número inteiro não negativo"},
      {"count", R"({"n":1.5})", "argumento inválido para count: \"n\" deve ser um número inteiro não negativo"},
      {"count", R"({"n":"3"})", "argumento inválido para count: \"n\" deve ser um número inteiro não negativo"},
      {"count", R"({"n":1e30})", "argumento inválido para count: \"n\" deve ser um número inteiro não negativo"},
      {"count", R"({})", "argumento inválido para count: falta \"n\""},
  };
  for (const auto& c : cases) {
    const Outcome o = h.call(c.name, c.args);
    EXPECT_FALSE(o.ok) << c.name << " " << c.args;
    EXPECT_EQ(o.error, c.error) << c.name << " " << c.args;
  }
  // Checked once after the whole table: one refused cf_api row that had queued its request would
  // leave this above zero.
  EXPECT_EQ(h.pooled, 0) << "a refused call must not reach the network";
  // The accepted side of the count type, up to 18446744073709551615, which is 2^64 - 1, the
  // largest unsigned 64-bit value. The table above has the refused side: negative, fractional,
  // quoted and 1e30, which is whole but far too large.
  for (const char* n : {"0", "3", "18446744073709551615"})
    EXPECT_TRUE(h.call("count", std::string("{\"n\":") + n + "}").ok) << n;
}

TEST(Dispatch, CommandsAnswer) {
  Harness h;
  // body and ctype may be absent or null; the call then goes to the pool.
  h.call("cf_api", R"({"method":"GET","path":"/accounts","token":"t"})");
  // An explicit null for an optional argument counts as leaving it out, while the table above
  // shows that a null token, which is required, is refused.
  h.call("cf_api", R"({"method":"POST","path":"/accounts","token":"t","body":null,"ctype":null})");
  EXPECT_EQ(h.pooled, 2);

  const Outcome ws = h.call("worker_source", "{}");
  ASSERT_TRUE(ws.ok);
  EXPECT_EQ(ws.value, "const VERSION = 7;\r\n");

  // An empty argument string is accepted for a command that takes no arguments. The reply comes at
  // once with null, while the search for the bar goes to a thread of its own, as the count below
  // shows.
  const Outcome bar = h.call("hide_share_bar", "");
  ASSERT_TRUE(bar.ok);
  EXPECT_TRUE(bar.value.is_null());
  EXPECT_EQ(h.threads, 1);

  EXPECT_TRUE(h.call("secret_get", R"({"key":"pass"})").value.is_null());
  // The value has a space and a letter outside ASCII, so the round trip through the JSON arguments
  // and the store must keep both.
  EXPECT_TRUE(h.call("secret_set", R"({"key":"pass","value":"p ä"})").ok);
  EXPECT_EQ(h.call("secret_get", R"({"key":"pass"})").value, "p ä");
  EXPECT_TRUE(h.call("secret_delete", R"({"key":"pass"})").ok);
  EXPECT_TRUE(h.call("secret_get", R"({"key":"pass"})").value.is_null());
}

// --- updates -----------------------------------------------------------------------------------------------------

TEST(Update, PackageBuildOffersNothingAndFetchesNothing) {
  // Both commands run against two builds. The portable half proves that the command would ask the
  // network in this harness, without which the zero in the packaged half would mean little.
  for (const char* cmd : {"check_update", "install_update"}) {
    Harness portable;
    EXPECT_EQ(portable.call(cmd, "{}").error, "<no reply>") << cmd << ": the portable build asks the network";
    EXPECT_EQ(portable.pooled, 1) << cmd;

    Harness packaged;
    // The one setting that makes a package build. With it off, both commands answer null at once,
    // and the page sees the same thing as when there is no newer version.
    packaged.services.selfUpdate = false;
    const Outcome o = packaged.call(cmd, "{}");
    ASSERT_TRUE(o.ok) << cmd << " " << o.error;
    EXPECT_TRUE(o.value.is_null()) << cmd;
    EXPECT_EQ(packaged.pooled, 0) << cmd << ": a package build must not fetch the manifest";
  }
}

// The rows cover the places where a plain text comparison goes wrong: 0.10.0 is above 0.9.0 and
// alpha.10 above alpha.2, because numeric parts compare as numbers. A pre-release ranks below its
// release, a numeric part below a word, and text after "+" does not count.
TEST(Update, VersionComparison) {
  const struct {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"0.5.0", "0.5.0", 0},
      {"0.6.0", "0.5.0", 1},
      {"0.5.1", "0.5.0", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.10.0", "0.9.0", 1},
      {"0.5.0-beta.1", "0.5.0", -1},
      {"0.5.0-alpha", "0.5.0-beta", -1},
      {"0.5.0-alpha.2", "0.5.0-alpha.10", -1},
      {"0.5.0-alpha.1", "0.5.0-alpha", 1},
      {"0.5.0-1", "0.5.0-a", -1},
      {"0.5.0+build.7", "0.5.0", 0},
  };
  for (const auto& c : cases) {
    const auto a = parseSemVer(c.a), b = parseSemVer(c.b);
    // Stops the test if either version fails to parse, because the next line dereferences both.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const int r = compareSemVer(*a, *b);
    // Reduces the result to -1, 0 or 1, so compareSemVer may return any number with the right
    // sign. For r = 5 this gives 1 - 0 = 1, for r = -3 it gives 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  // A version needs exactly three numbers, none with a leading zero, and the same ban on leading
  // zeros holds for a numeric pre-release part, hence "0.5.0-01". A hyphen with nothing after it
  // is refused too.
  for (const char* bad : {"", "0.5", "0.5.0.1", "01.5.0", "a.b.c", "0.5.0-", "0.5.0-01", "0.5.x", "-1.0.0"})
    EXPECT_FALSE(parseSemVer(bad)) << bad;
}

// Separates the two ways a manifest can yield no update: a well-formed one that is not newer gives
// an empty result, while an unreadable one, or one without an entry for this platform, throws.
TEST(Update, ManifestReading) {
  // Builds the JSON by joining strings, so the version and target must not contain quotes. The
  // signature is only carried through here: readManifest does not verify it, and "c2ln" is enough.
  const auto manifest = [](const std::string& version, const std::string& target) {
    return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-01-01T00:00:00Z","platforms":{")" + target +
           R"(":{"url":"https://x/t","signature":"c2ln"}}})";
  };
  const auto newer = readManifest(manifest("0.6.0", "linux-x86_64"), "linux-x86_64", "0.5.0");
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->version, "0.6.0");
  EXPECT_EQ(newer->url, "https://x/t");
  EXPECT_EQ(newer->signature, "c2ln");
  // The same version, an older one, and a pre-release of the running one: 0.6.0-rc.1 ranks below
  // 0.6.0, so someone on the release is not offered its candidate.
  EXPECT_FALSE(readManifest(manifest("0.5.0", "linux-x86_64"), "linux-x86_64", "0.5.0"));
  EXPECT_FALSE(readManifest(manifest("0.4.9", "linux-x86_64"), "linux-x86_64", "0.5.0"));
  EXPECT_FALSE(readManifest(manifest("0.6.0-rc.1", "linux-x86_64"), "linux-x86_64", "0.6.0"));

  // The manifest is valid and newer but lists only Windows. For a Linux host that is an error, not
  // a quiet "no update".
  EXPECT_NE(errorOf([&] { readManifest(manifest("0.6.0", "windows-x86_64"), "linux-x86_64", "0.5.0"); }), "");
  // Only the presence of an error is asked for, not its words. The last two entries are valid JSON
  // whose contents fail: a version that does not parse, and a platform entry without its
  // signature.
  for (const char* broken : {"", "{", "[]", R"({"platforms":{}})", R"({"version":"six","platforms":{}})",
                             R"({"version":"0.6.0","platforms":{"linux-x86_64":{"url":"u"}}})"})
    EXPECT_NE(errorOf([&] { readManifest(broken, "linux-x86_64", "0.5.0"); }), "") << broken;
}

namespace {
using fixture::b64;
using fixture::MinisignKey;

// Changes one character of a line of the decoded signature text and encodes it again.
std::string editSignature(const std::string& sigB64, const std::string& from, const std::string& to) {
  // Decoded base64 is shorter than its text, so a buffer of the encoded size is large enough; the
  // resize below cuts it to the length the decoder reports.
  std::string text(sigB64.size(), '\0');
  size_t len;
  sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), sigB64.data(), sigB64.size(), nullptr,
                    &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  text.resize(len);
  // Only the first occurrence is replaced, and from must be in the text: a failed find gives npos,
  // and replace then throws std::out_of_range. The signature lines stay as they were, so the
  // result is a well-formed signature whose comment no longer fits.
  text.replace(text.find(from), from.size(), to);
  return b64(text);
}
}  // namespace

TEST(Update, Minisign) {
  // sodium_init returns 0 the first time, 1 when the library is already initialised and a negative
  // number on failure, so later tests in the same process pass this too.
  ASSERT_GE(sodium_init(), 0);
  const MinisignKey key("\x01\x02\x03\x04\x05\x06\x07\x08"), other("\x11\x12\x13\x14\x15\x16\x17\x18");
  // Has the same eight bytes as key but is a key of its own. A check that compared only the
  // identifier would accept its signatures; the expected error below shows that they get past that
  // comparison and fail on the signature itself.
  const MinisignKey sameIdOtherKey("\x01\x02\x03\x04\x05\x06\x07\x08");
  const std::string file = "\177ELF the new version";
  // Minisign can sign the file itself or a hash of it, and a verifier has to tell which from the
  // signature. Each refusal below must hold for both forms.
  for (const bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "pre-hashed" : "plain");
    const std::string sig = key.sign(file, prehashed);
    EXPECT_EQ(errorOf([&] { verifyMinisign(file, sig, key.publicKey()); }), "");
    // One byte is appended to the file while the signature and key stay right, so nothing but the
    // contents can cause the refusal.
    EXPECT_EQ(errorOf([&] { verifyMinisign(file + "!", sig, key.publicKey()); }),
              "the signature does not match the file");
    EXPECT_EQ(errorOf([&] { verifyMinisign(file, other.sign(file, prehashed), key.publicKey()); }),
              "the signature was made by another key");
    EXPECT_EQ(errorOf([&] { verifyMinisign(file, sameIdOtherKey.sign(file, prehashed), key.publicKey()); }),
              "the signature does not match the file");
    // The file and its own signature still match here. What fails is the second signature, the one
    // that covers the trusted comment, and the release checks rest on it because they take the
    // version and file name from that comment.
    EXPECT_EQ(errorOf([&] { verifyMinisign(file, editSignature(sig, "timestamp:1", "timestamp:2"), key.publicKey()); }),
              "the trusted comment's signature does not match");
  }
  // Three kinds of damage: text that is not base64, base64 whose four lines hold no signature, and
  // a public key that is too short. The wording of these errors is left open.
  EXPECT_NE(errorOf([&] { verifyMinisign(file, "not base64!", key.publicKey()); }), "");
  EXPECT_NE(errorOf([&] { verifyMinisign(file, b64("four\nlines\nof\nnothing\n"), key.publicKey()); }), "");
  EXPECT_NE(errorOf([&] { verifyMinisign(file, key.sign(file, true), "AAAA"); }), "");
}

namespace {
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A successful HTTP result made without a network. Callers that need a failure change its status
// afterwards, as the fake site below does for its 404.
HttpResult answer(std::string body) {
  HttpResult r;
  r.sent = true;
  r.status = 200;
  r.body = std::move(body);
  return r;
}
}  // namespace

// checkRelease gets no installer bytes, only the release's version, address and signature, with
// the key and the running version. The table therefore covers what can be refused before a
// download: a version or file other than the signed one, a version that is not newer, and an
// address that is not https.
TEST(Update, ReleaseIsBoundToItsSignedVersionAndFile) {
  ASSERT_GE(sodium_init(), 0);
  const MinisignKey key("\x21\x22\x23\x24\x25\x26\x27\x28");
  const std::string exe = "https://dl.invalid/0.6.0/tagarel-0.6.0.exe", old = "https://dl.invalid/tagarel-0.4.0.exe";
  const std::string comment = "tagarel 0.6.0 tagarel-0.6.0.exe";
  // Left open on purpose: each row that expects it appends its own comment and the closing
  // parenthesis.
  const std::string unnamed = "the update's signature does not name its version and file (trusted comment: ";
  const struct {
    const char* name;
    std::string version, url, comment, error;
  } cases[] = {
      {"the release as signed", "0.6.0", exe, comment, ""},
      {"a tag's leading v in the manifest", "v0.6.0", exe, comment, ""},
      {"a query after the file", "0.6.0", exe + "?from=site#x", comment, ""},
      {"an old release offered as a new one", "9.9.9", old, "tagarel 0.4.0 tagarel-0.4.0.exe",
       "the update is signed as version 0.4.0, not 9.9.9"},
      {"minisign's own comment, as releases had it", "9.9.9", old, "timestamp:1767139200\tfile:tagarel-0.4.0.exe",
       unnamed + "timestamp:1767139200\tfile:tagarel-0.4.0.exe)"},
      {"the running version", "0.5.0", "https://dl.invalid/tagarel-0.5.0.exe", "tagarel 0.5.0 tagarel-0.5.0.exe",
       "the update's version 0.5.0 is not newer than the running 0.5.0"},
      {"an older version", "0.4.0", old, "tagarel 0.4.0 tagarel-0.4.0.exe",
       "the update's version 0.4.0 is not newer than the running 0.5.0"},
      {"a pre-release of the running version", "0.5.0-rc.1", "https://dl.invalid/t.exe", "tagarel 0.5.0-rc.1 t.exe",
       "the update's version 0.5.0-rc.1 is not newer than the running 0.5.0"},
      {"another file of the release", "0.6.0", exe, "tagarel 0.6.0 tagarel-0.6.0.msi",
       "the update is signed as the file tagarel-0.6.0.msi, not the one at " + exe},
      {"an address without a file", "0.6.0", "https://dl.invalid/", comment,
       "the update is signed as the file tagarel-0.6.0.exe, not the one at https://dl.invalid/"},
      {"plain http", "0.6.0", "http://dl.invalid/tagarel-0.6.0.exe", comment,
       "the update download is not an https address: http://dl.invalid/tagarel-0.6.0.exe"},
      {"gopher", "0.6.0", "gopher://127.0.0.1:25/_tagarel-0.6.0.exe", "tagarel 0.6.0 _tagarel-0.6.0.exe",
       "the update download is not an https address: gopher://127.0.0.1:25/_tagarel-0.6.0.exe"},
      {"no file in the comment", "0.6.0", exe, "tagarel 0.6.0", unnamed + "tagarel 0.6.0)"},
      {"no version in the comment", "0.6.0", exe, "tagarel  tagarel-0.6.0.exe",
       unnamed + "tagarel  tagarel-0.6.0.exe)"},
      {"another program's comment", "0.6.0", exe, "other 0.6.0 tagarel-0.6.0.exe",
       unnamed + "other 0.6.0 tagarel-0.6.0.exe)"},
      {"a version that is none", "0.6.0", exe, "tagarel 0.6 tagarel-0.6.0.exe",
       unnamed + "tagarel 0.6 tagarel-0.6.0.exe)"},
  };
  for (const auto& c : cases) {
    // The signature is made afresh for each row with the right key, so a refusal comes from what
    // the comment, version or address says and not from a bad signature. An empty expected error
    // means the release is accepted.
    const Release release{c.version, c.url, key.sign("MZ installer", true, c.comment)};
    EXPECT_EQ(errorOf([&] { checkRelease(release, key.publicKey(), "0.5.0"); }), c.error) << c.name;
  }
  // The comment is signed: neither an edit nor another key's signature makes a new version of an old release.
  const std::string oldSig = key.sign("MZ installer", true, "tagarel 0.4.0 tagarel-9.9.9.exe");
  // The old comment already names tagarel-9.9.9.exe, so after the edit both version and file agree
  // with the release. Only the comment's signature is left to refuse it.
  const Release edited{"9.9.9", "https://dl.invalid/tagarel-9.9.9.exe", editSignature(oldSig, "0.4.0", "9.9.9")};
  EXPECT_EQ(errorOf([&] { checkRelease(edited, key.publicKey(), "0.5.0"); }),
            "the trusted comment's signature does not match");
  const MinisignKey other("\x31\x32\x33\x34\x35\x36\x37\x38");
  // Version, file and address are all correct here, and the key alone is wrong.
  const Release foreign{"0.6.0", exe, other.sign("MZ installer", true, comment)};
  EXPECT_EQ(errorOf([&] { checkRelease(foreign, key.publicKey(), "0.5.0"); }), "the signature was made by another key");
}

TEST(Update, NothingButHttpsIsFetched) {
  ASSERT_GE(sodium_init(), 0);
  const MinisignKey key("\x21\x22\x23\x24\x25\x26\x27\x28");
  int requests = 0;
  // Stands in for the network and counts attempts. Its empty answer should never be used, as the
  // final check wants no request at all.
  const HttpSender counting = [&requests](const HttpRequest&) {
    ++requests;
    return answer("");
  };
  for (const char* url :
       {"http://127.0.0.1:9/tagarel-0.6.0.exe", "HTTP://127.0.0.1:9/tagarel-0.6.0.exe",
        "gopher://127.0.0.1:9/_tagarel-0.6.0.exe", "file:///tmp/tagarel-0.6.0.exe", "127.0.0.1:9/tagarel-0.6.0.exe"}) {
    // The manifest's address is checked before it is fetched. The refused forms include upper-case
    // HTTP, a local file and an address with no scheme, and the error repeats the address as it
    // was given.
    EXPECT_EQ(errorOf([&] { checkForUpdate(url, "linux-x86_64", "0.5.0", key.publicKey(), counting); }),
              std::string("the update manifest is not an https address: ") + url);
    // Correctly signed for 0.6.0, so the address decides. For the gopher row the file name, with
    // its leading underscore, does not match the comment either; expecting the https error there
    // fixes the order, address first and file name after.
    const Release release{"0.6.0", url, key.sign("MZ", true, "tagarel 0.6.0 tagarel-0.6.0.exe")};
    EXPECT_EQ(errorOf([&] { downloadVerified(release, key.publicKey(), "0.5.0", counting); }),
              std::string("the update download is not an https address: ") + url);
  }
  EXPECT_EQ(requests, 0) << "a request went out to an address that is not https";
}

// Runs the two steps as a host would: checkForUpdate fetches and judges the manifest, and its
// result goes to downloadVerified, which fetches the installer and returns the bytes. A fake site
// answers by address and records the requests.
TEST(Update, FromManifestToVerifiedInstaller) {
  ASSERT_GE(sodium_init(), 0);
  const MinisignKey key("\x21\x22\x23\x24\x25\x26\x27\x28");
  const std::string installer = "MZ the 0.6.0 installer", old = "MZ the 0.4.0 installer";
  const auto manifest = [](const std::string& version, const std::string& file, const std::string& sig) {
    return Json{{"version", version},
                {"platforms", {{"windows-x86_64", {{"url", "https://dl.invalid/" + file}, {"signature", sig}}}}}}
        .dump();
  };
  // The site's current manifest. The sender captures it by reference, so assigning a new text
  // below changes what the next check receives.
  std::string offered;
  std::vector<HttpRequest> seen;
  const HttpSender site = [&](const HttpRequest& r) {
    seen.push_back(r);
    if (r.url == "https://dl.invalid/latest.json") return answer(offered);
    if (r.url == "https://dl.invalid/tagarel-0.6.0.exe") return answer(installer);
    if (r.url == "https://dl.invalid/tagarel-0.4.0.exe") return answer(old);
    // An address the site does not know gets a 404, so a wrongly built download address would make
    // the test fail instead of receiving some file.
    HttpResult missing = answer("");
    missing.status = 404;
    return missing;
  };
  const auto check = [&] {
    return checkForUpdate("https://dl.invalid/latest.json", "windows-x86_64", "0.5.0", key.publicKey(), site);
  };

  offered = manifest("0.6.0", "tagarel-0.6.0.exe", key.sign(installer, true, "tagarel 0.6.0 tagarel-0.6.0.exe"));
  const auto release = check();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version, "0.6.0");
  // Returns the bytes themselves after verification; the caller gets nothing it still has to check
  // against the signature.
  EXPECT_EQ(downloadVerified(*release, key.publicKey(), "0.5.0", site), installer);
  // One request for the manifest and one for the installer, so the check does not fetch the
  // installer in advance. The test stops here if the count is off.
  ASSERT_EQ(seen.size(), 2u);
  for (const HttpRequest& r : seen) {
    // Both fetches must carry limits, although neither call above passed any: the defaults have to
    // apply. A cap of zero would mean no cap at the HTTP client, as the size tests further down
    // show.
    EXPECT_GT(r.maxBytes, 0u) << r.url << ": a fetch without a size cap";
    EXPECT_GT(r.timeLimit.count(), 0) << r.url << ": a fetch without a time limit";
  }

  // The old release under a new number fails the check itself: the page shows no banner, nothing is downloaded.
  seen.clear();
  // An old installer with its genuine signature, listed as version 9.9.9. The signed comment still
  // says 0.4.0, which gives it away.
  offered = manifest("9.9.9", "tagarel-0.4.0.exe", key.sign(old, true, "tagarel 0.4.0 tagarel-0.4.0.exe"));
  EXPECT_EQ(errorOf([&] { check(); }), "the update is signed as version 0.4.0, not 9.9.9");
  EXPECT_EQ(seen.size(), 1u);
}

// The limits are the HTTP client's to keep: the release's https address goes, over plain HTTP, to a loopback server.
TEST(Update, DownloadOverItsLimitsIsRefused) {
  ASSERT_GE(sodium_init(), 0);
  const MinisignKey key("\x21\x22\x23\x24\x25\x26\x27\x28");
  // 2 + 998 = 1000 bytes, the length announced by the server below. The table sets its caps around
  // it: 1000 lets the file through and 999 does not.
  const std::string installer = "MZ" + std::string(998, 'i');
  fixture::LoopbackHttp server([&](fixture::LoopbackHttp::Connection& c) {
    // A failed send means that the client has already closed the connection, so there is nobody
    // left to write the body to.
    if (!c.send("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\nconnection: close\r\n\r\n")) return;
    if (c.path() == "/tagarel-0.6.0.exe") {
      c.send(installer);
    } else {
      c.trickle(installer, 200, 50ms);  // 10 s in all, well past the 1 s limit below
    }
  });
  const HttpSender viaLoopback = [&server](HttpRequest r) {
    r.url = server.base() + r.url.substr(r.url.find('/', std::strlen("https://")));
    r.plainHttp = true;
    return httpSend(r, "");
  };
  // One signature serves all rows, because the comment names only the file:
  // "/slow/tagarel-0.6.0.exe" ends in the same name as the fast path.
  const std::string sig = key.sign(installer, true, "tagarel 0.6.0 tagarel-0.6.0.exe");
  const struct {
    const char* name;
    std::string path;
    FetchLimits limits;
    std::string error;  // its start, and the client's words after it
    const char* because;
  } cases[] = {
      {"within both limits", "/tagarel-0.6.0.exe", {1000, 60s}, "", ""},
      {"a byte over the size cap",
       "/tagarel-0.6.0.exe",
       {999, 60s},
       "cannot fetch the update download: ",
       "the answer is larger than 999 bytes"},
      {"past the time limit", "/slow/tagarel-0.6.0.exe", {1000, 1s}, "cannot fetch the update download: ", "timed out"},
  };
  for (const auto& c : cases) {
    const Release release{"0.6.0", "https://dl.invalid" + c.path, sig};
    // Assigned only if the download returns. After a refusal it must still be empty, which shows
    // that no partial installer was handed over.
    std::string got;
    const std::string error =
        errorOf([&] { got = downloadVerified(release, key.publicKey(), "0.5.0", viaLoopback, c.limits); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.name;
      EXPECT_EQ(got, installer) << c.name;
    } else {
      EXPECT_TRUE(error.starts_with(c.error) && contains(error, c.because)) << c.name << ": " << error;
      EXPECT_EQ(got, "") << c.name;
    }
  }
  // One connection for each row: the refused downloads did reach the server, so the size and time
  // limits stopped them and not an earlier check of the release.
  EXPECT_EQ(server.connections(), 3);
}

// The kind is read from the first bytes alone, never from a file name. Too short a beginning, such
// as the three bytes "\177EL", is Unknown. On Windows installUpdate uses the answer to choose how
// to start the file and refuses other kinds.
TEST(Update, FileKind) {
  const struct {
    // Kept as std::string because one row contains a zero byte: built with an explicit length of 9
    // it keeps that byte, where a plain literal would end before it.
    std::string head;
    FileKind kind;
  } cases[] = {
      {std::string("\177ELF\x02\x01\x01", 7), FileKind::Elf},
      {"MZ\x90", FileKind::WindowsExe},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00", 9), FileKind::WindowsMsi},
      {"#!/bin/sh\n", FileKind::Unknown},
      {"", FileKind::Unknown},
      {"\177EL", FileKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(fileKind(c.head), c.kind) << c.head;
}

// --- embedded assets ---------------------------------------------------------------------------------------------

TEST(Assets, TableServesTheClientFiles) {
  const struct {
    const char *file, *type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"config.js", "text/javascript; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"icon-192.png", "image/png"},
      {"icon-512.png", "image/png"},
      {"manifest.webmanifest", "application/manifest+json"},
      {"rnnoise.wasm", "application/wasm"},
      {"rnnoise-simd.wasm", "application/wasm"},
  };
  for (const auto& c : cases) {
    // Assets are looked up by request path, so the file name gets a leading slash.
    const auto a = serveAsset(embedded::assets(), std::string("/") + c.file);
    ASSERT_TRUE(a) << c.file;
    EXPECT_EQ(a->contentType, c.type) << c.file;
    // Compares the embedded copy with the file in the client folder. The comparison stands inside
    // EXPECT_TRUE, so a mismatch prints the file name and not the contents of an image or a wasm
    // module.
    EXPECT_TRUE(a->body == readFile(std::string(TAGAREL_CLIENT_DIR) + "/" + c.file)) << c.file;
  }
  EXPECT_EQ(serveAsset(embedded::assets(), "/")->body, serveAsset(embedded::assets(), "/index.html")->body);
  // The lookup is exact. A path without its leading slash, in other letter case, with a ".." step
  // or with a shortened name finds nothing, and nothing is normalised first.
  for (const char* missing : {"/nope.js", "/index.htm", "index.html", "/../index.html", "/INDEX.HTML"})
    EXPECT_FALSE(serveAsset(embedded::assets(), missing)) << missing;
}

TEST(Assets, WorkerSourceIsTheServerModuleByteForByte) {
  EXPECT_TRUE(embedded::workerSource() == readFile(TAGAREL_WORKER_SOURCE));
  // Also keeps the line above honest: readFile gives "" for a missing file, and two empty texts
  // would compare equal.
  EXPECT_NE(embedded::workerSource().find("const VERSION = "), std::string_view::npos);
}

// --- hide_share_bar ----------------------------------------------------------------------------------------------

namespace {
// A scripted desktop for hideShareBar. It counts the passes and records what was hidden, and its
// sleep returns at once, so a search of forty passes takes no real time.
struct FakeWindows : WindowSystem {
  std::function<std::vector<WindowInfo>(int pass)> windowsAt;
  int passes = 0, sleeps = 0;
  std::vector<uint64_t> hidden;
  // The pass is counted before the script runs, so windowsAt sees 1 on the first call.
  std::vector<WindowInfo> topLevelWindows() override { return windowsAt(++passes); }
  void hide(uint64_t id) override { hidden.push_back(id); }
  void sleep(std::chrono::milliseconds ms) override {
    // Each wait between passes must be 150 ms. A change of that interval in hideShareBar fails
    // here, in whichever test waits.
    EXPECT_EQ(ms.count(), 150);
    ++sleeps;
  }
};
constexpr uint32_t kPid = 4242;
}  // namespace

// Each refused row differs from the accepted notice in one respect, so each condition is shown to
// matter by itself. The limit of 240 is inclusive, a height that could not be read refuses the
// window, and only the first 511 units of a title are searched.
TEST(ShareBar, OnlyTheSmallNoticeOfOurProcessMatches) {
  const std::string notice = "app://tagarel está compartilhando a sua tela.";
  const struct {
    const char* name;
    WindowInfo w;
    bool match;
  } cases[] = {
      {"the notice", {1, kPid, true, 60, notice}, true},
      {"exactly 240 high", {1, kPid, true, 240, notice}, true},
      {"taller than 240", {1, kPid, true, 241, notice}, false},
      {"rectangle unreadable", {1, kPid, true, std::nullopt, notice}, false},
      {"wrong title", {1, kPid, true, 60, "Tagarel"}, false},
      {"another process", {1, kPid + 1, true, 60, notice}, false},
      {"invisible", {1, kPid, false, 60, notice}, false},
      {"invalid UTF-8 around the host", {1, kPid, true, 60, "\xFF\xFEtagarel\xC0"}, true},
      {"host beyond 511 units", {1, kPid, true, 60, std::string(511, 'x') + "tagarel"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isShareBar(c.w, kPid, "tagarel"), c.match) << c.name;
  // The window's process id and the browser's are both 0 here and so are equal, yet there must be
  // no match: 0 stands for "not known".
  EXPECT_FALSE(isShareBar({1, 0, true, 60, notice}, 0, "tagarel")) << "no browser pid known yet";
}

TEST(ShareBar, StopsAfterTheFirstSuccessfulPass) {
  FakeWindows ws;
  ws.windowsAt = [](int pass) {
    // Neither of these may count as a match: the first is too tall, and the second has the right
    // title and size but belongs to another process.
    std::vector<WindowInfo> list{{1, kPid, true, 640, "Tagarel"}, {2, kPid + 1, true, 50, "tagarel"}};
    if (pass >= 3) {
      list.push_back({7, kPid, true, 40, "tagarel: sharing"});
      list.push_back({8, kPid, true, 40, "also tagarel"});
    }
    return list;
  };
  // The result is the number of the pass that found something. Windows 7 and 8 appear on the
  // third, so it is 3, with two waits before it and none after.
  EXPECT_EQ(hideShareBar(ws, kPid, "tagarel", nullptr), 3);
  EXPECT_EQ(ws.passes, 3);
  EXPECT_EQ(ws.sleeps, 2);
  EXPECT_EQ(ws.hidden, (std::vector<uint64_t>{7, 8})) << "every match of the pass is hidden";
}

TEST(ShareBar, GivesUpAfterFortyPasses) {
  FakeWindows ws;
  // The title and the process match on each pass, and only the height of 640 keeps the window from
  // being taken for the notice.
  ws.windowsAt = [](int) { return std::vector<WindowInfo>{{1, kPid, true, 640, "tagarel"}}; };
  // Zero means that nothing was found. With 150 ms between passes, forty of them cover about six
  // seconds of real time.
  EXPECT_EQ(hideShareBar(ws, kPid, "tagarel", nullptr), 0);
  EXPECT_EQ(ws.passes, 40);
  EXPECT_TRUE(ws.hidden.empty());
}

TEST(ShareBar, NeverHidesAWindowOfOurOwn) {
  // The page's confirm() dialog: our process, small, the origin in its title. Only the stranger beside it goes.
  FakeWindows ws;
  ws.windowsAt = [](int) {
    return std::vector<WindowInfo>{{5, kPid, true, 120, "Javascript Confirm - app://tagarel"},
                                   {6, kPid, true, 40, "tagarel"}};
  };
  // The last argument tells which windows are the host's own. The dialog would pass the other
  // conditions, being 120 high and having the host in its title, so this function alone keeps it
  // on screen.
  EXPECT_EQ(hideShareBar(ws, kPid, "tagarel", [](uint64_t id) { return id == 5; }), 1);
  EXPECT_EQ(ws.hidden, (std::vector<uint64_t>{6}));

  FakeWindows only;
  only.windowsAt = [](int) {
    return std::vector<WindowInfo>{{5, kPid, true, 120, "Javascript Confirm - app://tagarel"}};
  };
  // A pass whose matches are all the host's own does not count as a success: the search goes on to
  // its end and returns 0, not 1.
  EXPECT_EQ(hideShareBar(only, kPid, "tagarel", [](uint64_t) { return true; }), 0);
  EXPECT_TRUE(only.hidden.empty());
}

// --- text --------------------------------------------------------------------------------------------------------

TEST(Text, Utf8Repair) {
  // The rows also fix how many marks a broken sequence leaves. "\xE2\x82x" is a valid beginning
  // cut short, and its two bytes become one mark; in the encoded surrogate and in "\xC0\xAF" no
  // byte begins a valid sequence, so each gets its own.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"ação ✓ 😀", "ação ✓ 😀"},
      {"a\377b", "a\uFFFDb"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate is not text
      {"\xE2\x82x", "\uFFFDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeUtf8(c.in), c.out) << c.in;
  // "ab" takes two units and the emoji would bring the total to 4, over the limit of 3. It is
  // dropped whole instead of being cut between its surrogates.
  EXPECT_EQ(truncateUtf16("ab😀c", 3), "ab");  // the emoji takes two units
  // The no-break space at the front is trimmed like the ordinary ones, while the space inside the
  // text stays.
  EXPECT_EQ(trimSpace(" \t\u00A0tok en\r\n"), "tok en");
}

TEST(Text, OneLine) {
  const struct {
    std::string in;
    // The limit includes the ellipsis. "abcdef" with 4 keeps three characters and adds it; "ab
    // cdef" keeps "ab ", loses the trailing space and ends as "ab…". With 0 there is no room even
    // for the ellipsis, and the result is empty.
    size_t max;
    std::string out;
  } cases[] = {
      {"Ana", 64, "Ana"},
      {"  oi\n\ntudo\tbem? \r\n", 64, "oi tudo bem?"},
      {"a\007b\x1b[31mc\177\302\205d\302\233e", 64, "ab[31mc de"},  // C0, DEL and C1 go; NEL is a break
      {"linha\u2028outra", 64, "linha outra"},
      {"\x01\x02 \n", 64, ""},
      {"ação ✓ 😀", 8, "ação ✓ 😀"},  // counted in code points, not bytes
      {"ação ✓ 😀!", 8, "ação ✓…"},  // one over: the last kept gives way to the ellipsis, and the space before it
      {"abcdef", 4, "abc…"},
      {"ab cdef", 4, "ab…"},  // no space before the ellipsis
      {"a\377b", 64, "a\uFFFDb"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oneLine(c.in, c.max), c.out) << c.in << " / " << c.max;
}

// --- messages while away -----------------------------------------------------------------------------------------

TEST(Notices, TrayTexts) {
  // The tooltip shows the full number and is singular only for 1, while the badge stops at one
  // digit: 9 stays "9" and 10 becomes "9+".
  const struct {
    uint64_t count;
    const char *tooltip, *badge;
  } cases[] = {
      {0, "Tagarel", "0"},
      {1, "Tagarel — 1 mensagem nova", "1"},
      {2, "Tagarel — 2 mensagens novas", "2"},
      {9, "Tagarel — 9 mensagens novas", "9"},
      {10, "Tagarel — 10 mensagens novas", "9+"},
      {1234, "Tagarel — 1234 mensagens novas", "9+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unreadTooltip(c.count), c.tooltip) << c.count;
    EXPECT_EQ(badgeLabel(c.count), c.badge) << c.count;
  }
}

TEST(Notices, MarkupEscape) {
  // The ampersand of an existing "&amp;" is escaped again, so the reader sees the text exactly as
  // it was written. Double quotes stay as they are, so the result is meant for text and not for
  // the inside of an attribute.
  EXPECT_EQ(escapeMarkup("<b>oi</b> & <a href=\"x\">tchau</a> &amp;"),
            "&lt;b&gt;oi&lt;/b&gt; &amp; &lt;a href=\"x\"&gt;tchau&lt;/a&gt; &amp;amp;");
  EXPECT_EQ(escapeMarkup("ação 😀"), "ação 😀");
}

// The page's key names against both systems' numbers: the writing block agrees, the keys that came later do not.
TEST(Keys, PhysicalKeyTable) {
  struct Case {
    const char* code;
    // The windows number is the scan code with 0xE000 added for extended keys, the same sum
    // HookKeyWatcher::handle makes from a key event. ControlRight is 0x1d | 0xe000 = 0xe01d. If
    // the two disagreed, a chosen key would never be recognised.
    int evdev, windows;
  };
  for (const Case& c :
       {Case{"KeyA", 30, 0x1e}, Case{"KeyG", 34, 0x22}, Case{"Digit0", 11, 0x0b}, Case{"Space", 57, 0x39},
        Case{"F8", 66, 0x42}, Case{"F12", 88, 0x58}, Case{"F13", 183, 0x64}, Case{"F24", 194, 0x76},
        Case{"ControlRight", 97, 0xe01d}, Case{"AltRight", 100, 0xe038}, Case{"NumpadEnter", 96, 0xe01c},
        Case{"NumLock", 69, 0xe045}, Case{"Pause", 119, 0x45}, Case{"IntlBackslash", 86, 0x56},
        Case{"IntlRo", 89, 0x73}, Case{"MetaLeft", 125, 0xe05b}, Case{"ArrowLeft", 105, 0xe04b}}) {
    const auto k = tagarel::physicalKey(c.code);
    // Ends the test on a missing name, because the lines below read through the result.
    ASSERT_TRUE(k) << c.code;
    EXPECT_EQ(k->evdev, c.evdev) << c.code;
    EXPECT_EQ(k->windows, c.windows) << c.code;
  }
  // Names outside the table give no key, and neither do a name in the wrong letter case or the
  // bare prefix "Key". HookKeyWatcher::watch then leaves that place at 0, which means no key.
  for (const char* code : {"", "Unidentified", "keya", "MediaPlayPause", "Key"})
    EXPECT_FALSE(tagarel::physicalKey(code)) << code;
}

// --- HTTP client -------------------------------------------------------------------------------------------------

namespace {
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.method = "GET";
  r.url = url;
  return r;
}
}  // namespace

// Most of the addresses point at a server that is really listening, so an attempt by the client
// would show up in its connection count. The refusal must come before anything is sent and carry
// the same text for each scheme.
TEST(Http, TriesNoSchemeButHttps) {
  fixture::LoopbackHttp server([](fixture::LoopbackHttp::Connection& c) {
    c.send(c.path() == "/moved" ? "HTTP/1.1 302 Found\r\nlocation: /\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"
                                : "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok");
  });
  const std::string at = server.base().substr(std::strlen("http://"));  // 127.0.0.1:PORT
  for (const std::string& url :
       {"http://" + at + "/", "HTTP://" + at + "/", "gopher://" + at + "/_GET%20/", "dict://" + at + "/d",
        "ftp://" + at + "/", "telnet://" + at, "ws://" + at + "/", std::string("file:///etc/hostname"), at + "/"}) {
    // Runs each address with and without the permission for plain HTTP. That permission must open
    // http alone: gopher, ftp and the rest stay refused with it.
    for (const bool plain : {false, true}) {
      HttpRequest r = get(url);
      r.plainHttp = plain;
      if (plain && urlHasScheme(url, "http://")) continue;  // the one scheme the client's tests add
      const HttpResult res = httpSend(r, "");
      EXPECT_FALSE(res.sent) << url;
      EXPECT_EQ(res.error, httpSchemeText()) << url;
    }
  }
  EXPECT_EQ(server.connections(), 0) << "a refused scheme reached the server";

  // The server does answer plain HTTP where the client's tests allow it; a redirect is answered, never followed.
  HttpRequest plain = get(server.base() + "/");
  plain.plainHttp = true;
  const HttpResult ok = httpSend(plain, "");
  EXPECT_TRUE(ok.sent && ok.status == 200 && ok.body == "ok") << ok.error;
  plain.url = server.base() + "/moved";
  // Had the client followed the redirect to "/", the status would be 200 and the server would have
  // counted a third connection below.
  const HttpResult moved = httpSend(plain, "");
  EXPECT_TRUE(moved.sent && moved.status == 302) << moved.error;
  EXPECT_EQ(server.connections(), 2);
}

TEST(Http, SizeCapAndTimeLimit) {
  // 4096 bytes, so the caps of 4096 and 4095 in the table are the exact fit and one byte too few.
  const std::string body(4096, 'b');
  fixture::LoopbackHttp server([&body](fixture::LoopbackHttp::Connection& c) {
    const std::string& p = c.path();
    if (p == "/silent") {
      // Accepts the connection and sends nothing for ten seconds. The time limit must cover the
      // wait for the first byte, not just a slow body.
      c.pause(10s);
      return;
    }
    // "/unannounced": no length, the end of the body is the end of the connection.
    const std::string length = p == "/unannounced" ? "" : "content-length: " + std::to_string(body.size()) + "\r\n";
    if (!c.send("HTTP/1.1 200 OK\r\n" + length + "connection: close\r\n\r\n")) return;
    if (p == "/trickle") {
      c.trickle(body, 200, 50ms);  // 10 s in all, well past the 1 s limit below
    } else {
      c.send(body);
    }
  });
  const struct {
    const char* path;
    // A cap of 0 is no cap, and a time limit of 0 is no limit: rows with each of them receive the
    // whole body. The cap must hold whether or not the server announces the length.
    uint64_t maxBytes;
    std::chrono::milliseconds timeLimit;
    std::string error;  // a part of it; empty: the body arrives whole
  } cases[] = {
      {"/announced", 4096, 0ms, ""},
      {"/unannounced", 4096, 60s, ""},
      {"/announced", 0, 60s, ""},
      {"/announced", 4095, 0ms, "the answer is larger than 4095 bytes"},
      {"/unannounced", 4095, 0ms, "the answer is larger than 4095 bytes"},
      {"/announced", 2u << 10, 0ms, "the answer is larger than 2048 bytes"},
      {"/trickle", 0, 1s, "timed out"},
      {"/silent", 0, 1s, "timed out"},
  };
  for (const auto& c : cases) {
    HttpRequest r = get(server.base() + c.path);
    r.plainHttp = true;
    r.maxBytes = c.maxBytes;
    r.timeLimit = c.timeLimit;
    const HttpResult res = httpSend(r, "");
    const std::string name = std::string(c.path) + " cap " + std::to_string(c.maxBytes) + ", limit " +
                             std::to_string(c.timeLimit.count()) + " ms";
    if (c.error.empty()) {
      EXPECT_TRUE(res.sent && res.status == 200 && !res.bodyFailed) << name << ": " << res.error;
      EXPECT_TRUE(res.body == body) << name;
    } else {
      // Headers with status 200 had already arrived in the rows that are too large, and still the
      // whole request counts as failed, so a caller that checks sent cannot take a cut-off body
      // for a complete one.
      EXPECT_FALSE(res.sent) << name;
      EXPECT_TRUE(contains(res.error, c.error)) << name << ": " << res.error;
      EXPECT_EQ(res.body, "") << name << ": a refused answer keeps no body";
    }
  }
  // A limit of whole mebibytes is worded in MiB: 256 << 20 is 268435456 bytes. The smaller caps
  // above, 2048 among them, are given in bytes.
  EXPECT_EQ(httpTooLargeText(256u << 20), "the answer is larger than 256 MiB");
}

// --- the global key watch's rate -----------------------------------------------------------------------------------

namespace {
// A clock the tests move by hand. The function it gives out reads t through this, so the clock
// must outlive the gate and must not be moved or copied while the gate uses it.
struct FakeClock {
  KeyWatchGate::Clock::time_point t{};
  std::function<KeyWatchGate::Clock::time_point()> fn() {
    return [this] { return t; };
  }
};
}  // namespace

// Four changes fit into a sliding minute. Here they fall at 0, 4, 5 and 6 s, so at 7 s the next
// must wait until 60 s, which is 53 s away. Once the change at 60 s is admitted, the oldest is the
// one at 4 s, hence the 3 s wait at 61 s. Fractions round up: 0.5 s is told as 1 s.
TEST(KeyWatchGate, FewChangesAMinute) {
  FakeClock clock;
  KeyWatchGate gate(clock.fn());
  const struct {
    std::chrono::milliseconds at;
    const char* code;     // push-to-talk's, the others none
    std::string refusal;  // empty: admitted
  } steps[] = {
      {0ms, "KeyA", ""},
      {1s, "KeyA", ""},  // the same key again is no change
      {2s, "", ""},
      {3s, "KeyA", ""},  // back to the key last allowed, as after a reload
      {4s, "KeyB", ""},
      {5s, "KeyC", ""},
      {6s, "KeyD", ""},  // the fourth change within the minute
      {7s, "KeyE", "trocas de tecla demais em pouco tempo; tente de novo em 53 s"},
      {7s, "", ""},  // watching nothing is always allowed
      {8s, "KeyD", ""},
      {30s, "KeyA", "trocas de tecla demais em pouco tempo; tente de novo em 30 s"},
      {59500ms, "KeyE", "trocas de tecla demais em pouco tempo; tente de novo em 1 s"},
      {60s, "KeyE", ""},  // the change at 0 s has left the minute
      {61s, "KeyF", "trocas de tecla demais em pouco tempo; tente de novo em 3 s"},
      {64s, "KeyF", ""},
  };
  for (const auto& s : steps) {
    // Sets the time from the start instead of adding to it, so the steps can be read as a
    // timeline; their times must not go backwards.
    clock.t = KeyWatchGate::Clock::time_point{} + s.at;
    EXPECT_EQ(gate.admit({s.code, "", ""}), s.refusal) << s.at.count() << " ms, \"" << s.code << "\"";
  }
}

// The three keys go through the gate together: a choice that brings any new key is one change, one that brings
// none is free and leaves the keys last allowed as they were.
TEST(KeyWatchGate, AChoiceOfSeveralKeysIsOneChange) {
  // The clock moves before each step, so the changes fall at 1, 6, 7 and 8 s. The ninth step, at 9
  // s, must wait until 61 s, which is 52 s; the last, at 11 s, waits 50 s. F8 is new again there,
  // because the choice last allowed was KeyA, KeyB and KeyC.
  FakeClock clock;
  KeyWatchGate gate(clock.fn());
  const auto wait = [](int s) {
    return "trocas de tecla demais em pouco tempo; tente de novo em " + std::to_string(s) + " s";
  };
  const struct {
    CallKeys keys;
    std::string refusal;  // empty: admitted
  } steps[] = {
      // one a second from 1 s on
      {{"F8", "F9", "F10"}, ""},  // the stored choice at start: one change
      {{"F8", "", "F10"}, ""},    // a key cleared
      {{"F8", "F9", "F10"}, ""},  // and chosen again
      {{"F9", "F8", "F10"}, ""},  // the same keys in other places
      {{"", "", ""}, ""},
      {{"F8", "F9", "F11"}, ""},       // a new key: the second change
      {{"F8", "F9", "F10"}, ""},       // F10 has left those last allowed: the third
      {{"KeyA", "KeyB", "KeyC"}, ""},  // the fourth
      {{"KeyA", "KeyB", "KeyD"}, wait(52)},
      {{"KeyA", "", ""}, ""},
      {{"", "", "F8"}, wait(50)},
  };
  for (const auto& s : steps) {
    clock.t += 1s;
    EXPECT_EQ(gate.admit(s.keys), s.refusal) << s.keys[0] << " " << s.keys[1] << " " << s.keys[2];
  }
}

// Empty places do not count as a repeated key, so one key alone or none at all is a valid choice.
// The repeats are tried in each pair of places, including the first and the last, which are not
// neighbours.
TEST(KeyWatchGate, OneKeyForTwoThingsIsRefused) {
  const std::string twice = "a mesma tecla escolhida para duas funções";
  const struct {
    CallKeys keys;
    std::string error;
  } cases[] = {
      {{"F8", "F9", "F10"}, ""}, {{"", "", ""}, ""},        {{"F8", "", ""}, ""},
      {{"F8", "F8", ""}, twice}, {{"", "F9", "F9"}, twice}, {{"F10", "", "F10"}, twice},
  };
  for (const auto& c : cases)
    EXPECT_EQ(callKeysError(c.keys), c.error) << c.keys[0] << " " << c.keys[1] << " " << c.keys[2];
}

// A script cycling through the letters, as fast as the bridge takes it, watches the first few and no other.
TEST(KeyWatchGate, ACycleThroughTheLettersGetsTheFirstFew) {
  // The ten rounds take 260 ms, well inside one minute, so no change leaves the count during the
  // test. A through D use it up; from then on only KeyD, the key last allowed, is admitted again.
  FakeClock clock;
  KeyWatchGate gate(clock.fn());
  std::set<std::string> watched;
  for (int round = 0; round < 10; ++round) {
    for (char c = 'A'; c <= 'Z'; ++c) {
      clock.t += 1ms;
      const std::string code = std::string("Key") + c;
      if (gate.admit({code, "", ""}).empty()) watched.insert(code);
      // Clears the choice between letters, which is always admitted. It must neither restore the
      // allowance nor make the gate forget the key last allowed.
      gate.admit({"", "", ""});
    }
  }
  EXPECT_EQ(watched, (std::set<std::string>{"KeyA", "KeyB", "KeyC", "KeyD"}));
}

// Which chosen key went down or up, from the system's key events and the changes of the choice.
TEST(HeldKeys, ReportsTheChosenKeysOnly) {
  std::vector<std::pair<size_t, bool>> seen;
  // The callback gets the key's place in the choice, 0 to 2, and not its code. It records into
  // seen, which must therefore outlive held.
  HeldKeys held([&](size_t which, bool down) { seen.emplace_back(which, down); });
  held.event(10, true);  // nothing chosen yet
  // The press sent just before this line must not be remembered: the first step presses 10 again
  // and expects a fresh "down", which would be missing if the key already counted as held.
  held.choose({10, 20, 30});
  const struct {
    uint32_t code;
    bool press;
    // The reports expected from this one event; an empty list means that it changes nothing. The
    // place that stands for no key is 0, and an event with code 0 must not match it.
    std::vector<std::pair<size_t, bool>> changes;
  } steps[] = {
      {10, true, {{0, true}}},
      {10, true, {}},  // the key's repeat
      {40, true, {}},
      {40, false, {}},  // not chosen
      {20, true, {{1, true}}},
      {30, true, {{2, true}}},
      {20, false, {{1, false}}},
      {0, true, {}},  // no key
      {10, false, {{0, false}}},
      {30, false, {{2, false}}},
      {20, false, {}},  // a release of a key not held
  };
  for (const auto& s : steps) {
    seen.clear();
    held.event(s.code, s.press);
    EXPECT_EQ(seen, s.changes) << s.code << (s.press ? " down" : " up");
  }
}

// A held key whose place changes is let go at once, and its later release means nothing; a held key that keeps its
// place stays held.
TEST(HeldKeys, AChangeOfChoiceLetsGoOfTheKeysItMoves) {
  std::vector<std::pair<size_t, bool>> seen;
  HeldKeys held([&](size_t which, bool down) { seen.emplace_back(which, down); });
  held.choose({10, 20, 30});
  held.event(10, true);
  held.event(20, true);
  held.event(30, true);
  seen.clear();
  // The releases are reported from inside choose, in order of place, without waiting for a key
  // event. Only places 1 and 2 were held and have changed, so place 0 is silent.
  held.choose({10, 21, 0});  // push-to-talk's stays, mute's moves, deafen's goes
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, bool>>{{1, false}, {2, false}}));
  seen.clear();
  // Codes 20 and 30 are no longer chosen, and their places were already reported as released, so a
  // second report would be a release without a press.
  held.event(20, false);
  held.event(30, false);
  EXPECT_TRUE(seen.empty());
  held.event(10, false);
  held.event(21, true);
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, bool>>{{0, false}, {1, true}}));
  seen.clear();
  // At this point 21 is held in place 1, while 10 was released just before. Clearing the choice
  // therefore reports one release, not one for each place.
  held.choose({0, 0, 0});
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, bool>>{{1, false}}));
}

// At most one notification every five seconds; a refused call is dropped and does not push the next one back.
TEST(NoticeGate, OneEveryFiveSeconds) {
  // The wait is counted from the last notification shown and rounded up to whole seconds: 1 ms
  // after the first, 4.999 s remain and the text says 5. At 9999 ms the last one was at 5 s, so
  // the remaining millisecond is told as 1 s.
  FakeClock clock;
  NoticeGate gate(clock.fn());
  const struct {
    std::chrono::milliseconds at;
    std::string refusal;  // empty: admitted
  } steps[] = {
      {0ms, ""},
      {1ms, "notificações demais em pouco tempo; tente de novo em 5 s"},
      {1s, "notificações demais em pouco tempo; tente de novo em 4 s"},
      {4500ms, "notificações demais em pouco tempo; tente de novo em 1 s"},
      {5s, ""},  // five seconds after the last one shown, not after the last refusal
      {9999ms, "notificações demais em pouco tempo; tente de novo em 1 s"},
      {10s, ""},
      {60s, ""},
  };
  for (const auto& s : steps) {
    // Each step sets the time outright, so the refused calls between two shown ones leave the
    // expected times of the later steps unchanged.
    clock.t = NoticeGate::Clock::time_point{} + s.at;
    EXPECT_EQ(gate.admit(), s.refusal) << s.at.count() << " ms";
  }
}
