// Tests of platform_windows.cpp against real windows and processes (under wine here, by tests/host/windows.sh).
// The executable plays its own helpers, by its first argument:
//   --other-window TITLE   a notice-like window of another process
//   --session-child        a process that ends when its session ends
//   --trust-root CA.pem    puts a test CA into the user's root store, for cf_api's end-to-end test over WinHTTP; only
//                          ever run in the test's own wine prefix
//   (TAGAREL_INSTALLER_RECORD set)  the stand-in installer and msiexec: they append their command line to the
//                          file it names
#include <gtest/gtest.h>
#include <windows.h>
// after windows.h
#include <shellapi.h>
#include <wincrypt.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/commands.hpp"
#include "minisign_fixture.hpp"
#include "platform/platform.hpp"
#include "platform/win_util.hpp"

using namespace tagarel;
using namespace std::chrono_literals;

namespace {

using win::utf8;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::wstring ownPath() {
  wchar_t path[MAX_PATH + 1];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// Polls until check() holds or the deadline passes; the last answer is returned.
bool waitFor(const std::function<bool()>& check, std::chrono::milliseconds deadline = 20s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

struct Child {
  PROCESS_INFORMATION pi{};
  explicit Child(const std::wstring& args) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::wstring line = L"\"" + ownPath() + L"\" " + args;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      ADD_FAILURE() << "cannot start the helper process: " << GetLastError();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!pi.hProcess) return;
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
};

// Windows of this process, made and served by a thread of their own as a toolkit's would be.
class OwnWindows {
 public:
  struct Spec {
    std::wstring title;
    int height;
    bool visible;
  };
  explicit OwnWindows(std::vector<Spec> specs) {
    std::promise<void> made;
    thread_ = std::thread([this, specs = std::move(specs), &made] {
      threadId_ = GetCurrentThreadId();
      for (const auto& s : specs) {
        HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", s.title.c_str(), WS_POPUP, 10, 10, 400, s.height, nullptr,
                                 nullptr, nullptr, nullptr);
        if (s.visible) ShowWindow(w, SW_SHOWNOACTIVATE);
        handles_.push_back(w);
      }
      made.set_value();
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
      for (HWND w : handles_) DestroyWindow(w);
    });
    made.get_future().wait();
  }
  ~OwnWindows() {
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND operator[](size_t i) const { return handles_[i]; }

 private:
  std::thread thread_;
  DWORD threadId_ = 0;
  std::vector<HWND> handles_;
};

// The real window system, noting what it was asked to hide.
class NotingWindows final : public WindowSystem {
 public:
  explicit NotingWindows(std::unique_ptr<WindowSystem> real) : real_(std::move(real)) {}
  std::vector<WindowInfo> topLevelWindows() override { return real_->topLevelWindows(); }
  void hide(uint64_t id) override {
    hidden.insert(id);
    real_->hide(id);
  }
  void sleep(std::chrono::milliseconds ms) override { real_->sleep(ms); }
  std::set<uint64_t> hidden;

 private:
  std::unique_ptr<WindowSystem> real_;
};

uint64_t idOf(HWND w) { return reinterpret_cast<uintptr_t>(w); }

HWND findWindow(DWORD pid, const wchar_t* className, const wchar_t* title) {
  HWND w = nullptr;
  while ((w = FindWindowExW(nullptr, w, className, title))) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == pid) return w;
  }
  return nullptr;
}

const wchar_t kNotice[] = L"app://tagarel está compartilhando sua tela.";

// The stand-in installer's record, one command line a line.
class InstallerRecord {
 public:
  InstallerRecord() : path_(std::filesystem::temp_directory_path() / "tagarel-installer-record.txt") {
    std::filesystem::remove(path_);
    SetEnvironmentVariableW(L"TAGAREL_INSTALLER_RECORD", path_.wstring().c_str());
  }
  ~InstallerRecord() {
    SetEnvironmentVariableW(L"TAGAREL_INSTALLER_RECORD", nullptr);
    std::filesystem::remove(path_);
  }
  std::string text() const { return readFile(path_); }
  bool waitForLine() const {
    return waitFor([this] { return text().find('\n') != std::string::npos; });
  }

 private:
  std::filesystem::path path_;
};

std::string ownBytes() { return readFile(std::filesystem::path(ownPath())); }

}  // namespace

TEST(PlatformWindows, Identity) {
  EXPECT_EQ(platform::name(), "windows");
  const std::string key = platform::instanceKey("app.x.Y");
  EXPECT_TRUE(key.starts_with("app.x.Y.S-1-5-")) << key;  // the user's SID
  EXPECT_EQ(platform::instanceKey("app.x.Y"), key);
  EXPECT_EQ(platform::instanceChannel("C:\\Users\\u\\AppData\\Local\\Temp", key), key);  // a pipe name
  EXPECT_EQ(platform::browserProcessId(), GetCurrentProcessId());
  const Outcome display = platform::prepareDisplay();
  EXPECT_TRUE(display.ok) << display.error;
}

TEST(PlatformWindows, HideShareBarHidesOnlyOurNotice) {
  OwnWindows own({
      {kNotice, 40, true},                           // 0: our notice: hidden
      {kNotice, 40, false},                          // 1: already invisible: left alone
      {L"Tagarel", 40, true},                        // 2: another title: left alone
      {kNotice, 400, true},                          // 3: too tall for a notice: left alone
      {L"  tagarel  (2) compartilhando", 30, true},  // 4: the host anywhere in the title: hidden
  });
  Child other(L"--other-window \"" + std::wstring(kNotice) + L"\"");
  HWND foreign = nullptr;
  ASSERT_TRUE(waitFor([&] { return (foreign = findWindow(other.pi.dwProcessId, L"STATIC", kNotice)) != nullptr; }))
      << "the other process's window did not appear";
  ASSERT_TRUE(waitFor([&] { return IsWindowVisible(foreign) != FALSE; }));

  auto real = platform::openWindowSystem();
  ASSERT_TRUE(real);
  NotingWindows ws(std::move(real));
  EXPECT_EQ(hideShareBar(ws, platform::browserProcessId(), "tagarel", nullptr), 1);
  EXPECT_EQ(ws.hidden, (std::set<uint64_t>{idOf(own[0]), idOf(own[4])}));
  EXPECT_TRUE(waitFor([&] { return !IsWindowVisible(own[0]) && !IsWindowVisible(own[4]); })) << "still shown";
  EXPECT_TRUE(IsWindowVisible(own[2]));
  EXPECT_TRUE(IsWindowVisible(own[3]));
  EXPECT_TRUE(IsWindowVisible(foreign)) << "another process's window was hidden";

  // Nothing left to hide: every pass looks, none hides.
  NotingWindows again(platform::openWindowSystem());
  EXPECT_EQ(hideShareBar(again, platform::browserProcessId(), "tagarel", nullptr), 0);
  EXPECT_TRUE(again.hidden.empty());
}

TEST(PlatformWindows, SessionEndEndsTheProcess) {
  Child child(L"--session-child");
  HWND w = nullptr;
  ASSERT_TRUE(
      waitFor([&] { return (w = findWindow(child.pi.dwProcessId, L"TagarelSessionEnd", nullptr)) != nullptr; }));
  DWORD_PTR answer = 0;
  ASSERT_TRUE(SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000, &answer));
  EXPECT_EQ(answer, TRUE) << "the session may end";
  const auto start = std::chrono::steady_clock::now();
  SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 20000, &answer);
  ASSERT_EQ(WaitForSingleObject(child.pi.hProcess, 20000), WAIT_OBJECT_0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the process ended only when the wait ran out";
  DWORD code = 1;
  GetExitCodeProcess(child.pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
}

TEST(PlatformWindows, InstallStartsTheInstaller) {
  InstallerRecord record;
  // Only Windows installers are started.
  for (const std::string& other : {std::string("\x7F"
                                               "ELF"),
                                   std::string("#!/bin/sh\n"), std::string()}) {
    try {
      platform::installUpdate(other, "");
      ADD_FAILURE() << "started " << other;
    } catch (const CommandError& e) {
      EXPECT_STREQ(e.what(), "the update is not a Windows installer");
    }
  }

  // An executable installer: run with /PASSIVE, and the application ends.
  EXPECT_EQ(platform::installUpdate(ownBytes(), ""), AfterInstall::Quit);
  ASSERT_TRUE(record.waitForLine()) << "the installer did not run";
  const std::string line = record.text();
  EXPECT_NE(line.find("Tagarel-update-"), std::string::npos) << line;
  EXPECT_NE(line.find(".exe\" /PASSIVE\n"), std::string::npos) << line;

  // A Windows Installer package: through msiexec.
  if (std::getenv("TAGAREL_TEST_MSIEXEC") == nullptr) GTEST_SKIP() << "msiexec is the system's here";
  std::filesystem::remove(std::filesystem::temp_directory_path() / "tagarel-installer-record.txt");
  const std::string msi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
  EXPECT_EQ(platform::installUpdate(msi, ""), AfterInstall::Quit);
  ASSERT_TRUE(record.waitForLine()) << "msiexec did not run";
  const std::string msiLine = record.text();
  EXPECT_NE(msiLine.find("msiexec.exe\" /i \""), std::string::npos) << msiLine;
  EXPECT_NE(msiLine.find(".msi\" /passive\n"), std::string::npos) << msiLine;
}

// Keys as the keyboard sends them, by scan code (0xE000 for the extended ones, as the key table has them).
void sendKey(uint16_t scan, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wScan = scan & 0xFF;
  in.ki.dwFlags = KEYEVENTF_SCANCODE | (down ? 0 : KEYEVENTF_KEYUP) | ((scan & 0xE000) ? KEYEVENTF_EXTENDEDKEY : 0);
  ASSERT_EQ(SendInput(1, &in, sizeof in), 1u);
}

TEST(PlatformWindows, KeyWatcherFollowsTheChosenKeys) {
  using Change = std::pair<size_t, bool>;  // which key (push-to-talk, mute, deafen), down
  std::mutex m;
  std::vector<Change> seen;
  const auto count = [&] {
    std::lock_guard lock(m);
    return seen.size();
  };
  auto watcher = platform::openKeyWatcher([&](size_t which, bool down) {
    std::lock_guard lock(m);
    seen.emplace_back(which, down);
  });
  ASSERT_TRUE(watcher) << "no keyboard hook";
  EXPECT_FALSE(platform::openKeyWatcher([](size_t, bool) {})) << "one watcher at a time";
  using Global = std::array<bool, 3>;
  EXPECT_EQ(watcher->watch({"NoSuchKey", "", ""}), (Global{false, false, false}));
  ASSERT_EQ(watcher->watch({"KeyA", "", ""}), (Global{true, false, false}));

  sendKey(0x1E, true);
  sendKey(0x1E, true);  // the key's repeat
  sendKey(0x30, true);  // B: not watched
  sendKey(0x30, false);
  sendKey(0x1E, false);
  ASSERT_TRUE(waitFor([&] { return count() >= 2; })) << "the hook saw " << count() << " changes";
  sendKey(0x1D | 0xE000, true);  // right Control, an extended key: not watched either
  sendKey(0x1D | 0xE000, false);

  // A key held when the watch moves is let go; the old key's release then means nothing.
  sendKey(0x1E, true);
  ASSERT_TRUE(waitFor([&] { return count() >= 3; }));
  ASSERT_EQ(watcher->watch({"ControlRight", "", ""}), (Global{true, false, false}));
  sendKey(0x1E, false);
  sendKey(0x1D, true);  // left Control: the same scan code without the extended flag
  sendKey(0x1D, false);
  sendKey(0x1D | 0xE000, true);
  sendKey(0x1D | 0xE000, false);
  ASSERT_TRUE(waitFor([&] { return count() >= 6; }));

  // Three keys at once, each reported as its own; a key outside the table is no global watch, the others are.
  ASSERT_EQ(watcher->watch({"ControlRight", "F9", "MediaPlayPause"}), (Global{true, true, false}));
  ASSERT_EQ(watcher->watch({"ControlRight", "F9", "F10"}), (Global{true, true, true}));
  sendKey(0x43, true);  // F9
  sendKey(0x44, true);  // F10
  sendKey(0x43, false);
  sendKey(0x1E, true);  // A: no longer watched
  sendKey(0x1E, false);
  sendKey(0x44, false);
  ASSERT_TRUE(waitFor([&] { return count() >= 10; }));
  std::this_thread::sleep_for(300ms);  // nothing more should come
  EXPECT_EQ(watcher->watch({"", "", ""}), (Global{false, false, false})) << "no key is no global watch";
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::vector<Change>{{0, true},
                                       {0, false},
                                       {0, true},
                                       {0, false},
                                       {0, true},
                                       {0, false},
                                       {1, true},
                                       {2, true},
                                       {1, false},
                                       {2, false}}));
}

// The whole update over WinHTTP and TLS from a local site (TAGAREL_TEST_SITE, its folder TAGAREL_TEST_SITE_DIR).
TEST(PlatformWindows, UpdateRefusesATamperedInstaller) {
  const char* site = std::getenv("TAGAREL_TEST_SITE");
  const char* dir = std::getenv("TAGAREL_TEST_SITE_DIR");
  if (!site || !dir) GTEST_SKIP() << "no local site";
  ASSERT_GE(sodium_init(), 0);
  const fixture::MinisignKey key("k1234567");
  const std::string installer = ownBytes();
  std::string tampered = installer;
  tampered[tampered.size() / 2] ^= 1;
  writeFile(std::filesystem::path(dir) / "good.exe", installer);
  writeFile(std::filesystem::path(dir) / "tampered.exe", tampered);
  // Both signatures are the good installer's, each under the name the manifest gives it.
  for (const auto& [name, file] : {std::pair{"a.json", "tampered.exe"}, std::pair{"b.json", "good.exe"}}) {
    const std::string sig = key.sign(installer, true, std::string("tagarel 9.0.0 ") + file);
    const Json manifest = {
        {"version", "9.0.0"},
        {"platforms", {{"windows-x86_64", {{"url", std::string(site) + "/" + file}, {"signature", sig}}}}}};
    writeFile(std::filesystem::path(dir) / name, manifest.dump());
  }

  InstallerRecord record;
  std::vector<std::thread> pool;
  std::promise<void> quit;
  std::atomic<int> restarts = 0;
  HostServices s;
  s.runOnPool = [&pool](std::function<void()> job) { pool.emplace_back(std::move(job)); };
  s.install = [](std::string_view bytes) { return platform::installUpdate(bytes, ""); };
  s.quit = [&quit] { quit.set_value(); };
  s.restart = [&restarts] { ++restarts; };
  s.updateKey = key.publicKey();
  s.updateTarget = "windows-x86_64";
  s.currentVersion = "0.5.0";

  std::promise<Outcome> refused;
  s.manifestUrl = std::string(site) + "/a.json";
  Dispatcher d;
  addHostCommands(d, s);
  d.call("install_update", "{}", [&refused](Outcome o) { refused.set_value(std::move(o)); });
  auto outcome = refused.get_future();
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  const Outcome o = outcome.get();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "the signature does not match the file");
  EXPECT_EQ(record.text(), "") << "a tampered installer ran";

  s.manifestUrl = std::string(site) + "/b.json";
  Dispatcher d2;
  addHostCommands(d2, s);
  std::atomic<bool> replied = false;
  d2.call("install_update", "{}", [&replied](Outcome) { replied = true; });
  ASSERT_EQ(quit.get_future().wait_for(30s), std::future_status::ready) << "the application was not told to end";
  ASSERT_TRUE(record.waitForLine()) << "the verified installer did not run";
  EXPECT_NE(record.text().find(" /PASSIVE\n"), std::string::npos) << record.text();
  for (auto& t : pool) t.join();
  EXPECT_FALSE(replied) << "the page is answered only when the application goes on";
  EXPECT_EQ(restarts, 0);
}

int main(int argc, char** argv) {
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  const std::wstring first = wargc > 1 ? wargv[1] : L"";
  if (first == L"--other-window" && wargc > 2) {
    HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", wargv[2], WS_POPUP, 10, 60, 400, 40, nullptr, nullptr,
                             nullptr, nullptr);
    ShowWindow(w, SW_SHOWNOACTIVATE);
    SetTimer(nullptr, 0, 60000, nullptr);  // ends by itself should the test not end it
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0 && m.message != WM_TIMER) DispatchMessageW(&m);
    return 0;
  }
  if (first == L"--session-child") {
    HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    platform::onSessionEnd([ended] { SetEvent(ended); });
    return WaitForSingleObject(ended, 60000) == WAIT_OBJECT_0 ? 0 : 3;
  }
  if (first == L"--trust-root" && wargc > 2) {
    const std::string pem = readFile(std::filesystem::path(wargv[2]));
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) return 2;
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &size,
                              nullptr, nullptr) ||
        !CertAddEncodedCertificateToSystemStoreW(L"ROOT", reinterpret_cast<const BYTE*>(der.data()), size))
      return 2;
    return 0;
  }
  // Started as an installer, whatever its arguments: the tests set the record's name only around a launch.
  if (wchar_t path[MAX_PATH + 1]; GetEnvironmentVariableW(L"TAGAREL_INSTALLER_RECORD", path, MAX_PATH)) {
    std::ofstream(std::filesystem::path(path), std::ios::app | std::ios::binary) << utf8(GetCommandLineW()) << "\n";
    return 0;
  }
  LocalFree(wargv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
