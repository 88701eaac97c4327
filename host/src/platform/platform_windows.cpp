// Windows: Win32 windows and processes, the desktop window manager's attributes, the session's end messages.
#include <windows.h>
// after windows.h
#include <dwmapi.h>
#include <sddl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/keys.hpp"
#include "platform/platform.hpp"
#include "platform/win_util.hpp"

namespace tagarel::platform {

namespace {

using win::errorMessage;
using win::Handle;
using win::utf8;

class Win32Windows final : public WindowSystem {
 public:
  std::vector<WindowInfo> topLevelWindows() override {
    std::vector<HWND> handles;
    EnumWindows(
        [](HWND w, LPARAM list) -> BOOL {
          reinterpret_cast<std::vector<HWND>*>(list)->push_back(w);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&handles));
    std::vector<WindowInfo> out;
    out.reserve(handles.size());
    for (HWND h : handles) {
      WindowInfo w;
      w.id = reinterpret_cast<uintptr_t>(h);
      DWORD pid = 0;
      GetWindowThreadProcessId(h, &pid);
      w.pid = pid;
      w.visible = IsWindowVisible(h) != FALSE;
      if (RECT r; GetWindowRect(h, &r)) w.height = r.bottom - r.top;
      wchar_t title[kTitleUnits + 1];
      const int n = GetWindowTextW(h, title, static_cast<int>(std::size(title)));
      w.title = utf8(std::wstring_view(title, n > 0 ? static_cast<size_t>(n) : 0));
      out.push_back(std::move(w));
    }
    return out;
  }

  // Asynchronous, so a window whose thread is busy cannot stall the search.
  void hide(uint64_t id) override { ShowWindowAsync(reinterpret_cast<HWND>(static_cast<uintptr_t>(id)), SW_HIDE); }

  void sleep(std::chrono::milliseconds ms) override { std::this_thread::sleep_for(ms); }
};

std::wstring userSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return L"user";
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (!GetTokenInformation(token.h, TokenUser, buffer.data(), size, &size)) return L"user";
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return L"user";
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// The verified bytes go to a file of their own in the user's temporary folder, which then stays open without
// write or delete sharing until the installer has started, so nothing can swap it in between.
std::wstring writeInstaller(std::string_view bytes, const wchar_t* extension, Handle& keep) {
  wchar_t dir[MAX_PATH + 1];
  const DWORD n = GetTempPathW(static_cast<DWORD>(std::size(dir)), dir);
  if (n == 0 || n > MAX_PATH) throw CommandError("cannot install the update: no temporary folder");
  const std::wstring path = std::wstring(dir) + L"Tagarel-update-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64()) + extension;
  {
    Handle out(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out)
      throw CommandError("cannot install the update: cannot create " + utf8(path) + ": " +
                         errorMessage(GetLastError()));
    size_t done = 0;
    while (done < bytes.size()) {
      DWORD wrote = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
      if (!WriteFile(out.h, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
        const DWORD error = GetLastError();
        out.reset();
        DeleteFileW(path.c_str());
        throw CommandError("cannot install the update: cannot write " + utf8(path) + ": " + errorMessage(error));
      }
      done += wrote;
    }
  }
  keep.reset(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!keep)
    throw CommandError("cannot install the update: cannot reopen " + utf8(path) + ": " + errorMessage(GetLastError()));
  return path;
}

void start(const std::wstring& program, std::wstring commandLine) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    throw CommandError("cannot start the installer: " + errorMessage(GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

std::wstring systemProgram(const wchar_t* name) {
  wchar_t dir[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(dir, static_cast<UINT>(std::size(dir)));
  if (n == 0 || n > MAX_PATH) throw CommandError("cannot start the installer: no system folder");
  return std::wstring(dir) + L"\\" + name;
}

}  // namespace

std::string_view name() { return "windows"; }

// The desktop is always there, and Qt's own window system is used.
Outcome prepareDisplay() { return Outcome::success(); }

std::string instanceKey(std::string_view appId) { return std::string(appId) + "." + utf8(userSid()); }

// QLocalServer makes \\.\pipe\<name> of a plain name; the pipe is the user's own through UserAccessOption.
std::string instanceChannel(const std::string&, const std::string& key) { return key; }

bool runningAsAdministrator() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token.h, TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

uint32_t browserProcessId() { return GetCurrentProcessId(); }  // Qt WebEngine's browser is this process

std::unique_ptr<WindowSystem> openWindowSystem() { return std::make_unique<Win32Windows>(); }

bool setBorderColour(uintptr_t nativeWindow, uint8_t red, uint8_t green, uint8_t blue) {
  // DWMWA_BORDER_COLOR, Windows 11 onward; older systems answer with an error and keep their border.
  constexpr DWORD kBorderColour = 34;
  const COLORREF colour = RGB(red, green, blue);
  return DwmSetWindowAttribute(reinterpret_cast<HWND>(nativeWindow), kBorderColour, &colour, sizeof colour) == S_OK;
}

AfterInstall installUpdate(std::string_view installer, const std::string&) {
  const FileKind kind = fileKind(installer);
  if (kind != FileKind::WindowsExe && kind != FileKind::WindowsMsi)
    throw CommandError("the update is not a Windows installer");
  Handle keep(nullptr);
  const std::wstring path = writeInstaller(installer, kind == FileKind::WindowsMsi ? L".msi" : L".exe", keep);
  if (kind == FileKind::WindowsMsi) {
    const std::wstring msiexec = systemProgram(L"msiexec.exe");
    start(msiexec, L"\"" + msiexec + L"\" /i \"" + path + L"\" /passive");
  } else {
    start(path, L"\"" + path + L"\" /PASSIVE");
  }
  return AfterInstall::Quit;
}

namespace {

// A low-level keyboard hook: the system calls it for every key, whichever program has the focus, and passing the
// key on leaves it to that program. It runs on the thread that set it, which must serve messages, and it must be
// quick, or the system drops it.
class HookKeyWatcher final : public KeyWatcher {
 public:
  // The hook has no argument of its own to find its watcher by: there is one watcher at a time, in current.
  explicit HookKeyWatcher(std::function<void(size_t, bool)> onKey) : held_(std::move(onKey)) {
    current = this;
    std::promise<bool> started;
    thread_ = std::thread([this, &started] { run(started); });
    hooked_ = started.get_future().get();
  }
  ~HookKeyWatcher() override {
    current = nullptr;
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HookKeyWatcher(const HookKeyWatcher&) = delete;
  HookKeyWatcher& operator=(const HookKeyWatcher&) = delete;

  std::array<bool, kCallKeyNames.size()> watch(const CallKeys& keys) override {
    HeldKeys::Codes codes{};
    for (size_t i = 0; i < keys.size(); ++i)
      if (const auto key = physicalKey(keys[i])) codes[i] = static_cast<uint32_t>(key->windows);
    held_.choose(codes);
    std::array<bool, kCallKeyNames.size()> global{};
    for (size_t i = 0; i < codes.size(); ++i) global[i] = hooked_ && codes[i] != 0;
    return global;
  }

  bool hooked() const { return hooked_; }
  static std::atomic<HookKeyWatcher*> current;

 private:
  void run(std::promise<bool>& started) {
    threadId_ = GetCurrentThreadId();
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue, before anyone posts to it
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, onHook, GetModuleHandleW(nullptr), 0);
    started.set_value(hook != nullptr);
    if (!hook) return;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    UnhookWindowsHookEx(hook);
  }

  static LRESULT CALLBACK onHook(int code, WPARAM message, LPARAM data) {
    if (code == HC_ACTION)
      if (HookKeyWatcher* self = current.load()) self->handle(message, *reinterpret_cast<KBDLLHOOKSTRUCT*>(data));
    return CallNextHookEx(nullptr, code, message, data);
  }

  void handle(WPARAM message, const KBDLLHOOKSTRUCT& key) {
    const uint32_t scan = key.scanCode | ((key.flags & LLKHF_EXTENDED) ? 0xE000U : 0U);
    held_.event(scan, message == WM_KEYDOWN || message == WM_SYSKEYDOWN);  // the key's repeats are no change
  }

  HeldKeys held_;
  std::thread thread_;
  DWORD threadId_ = 0;
  bool hooked_ = false;
};
std::atomic<HookKeyWatcher*> HookKeyWatcher::current{nullptr};

}  // namespace

std::unique_ptr<KeyWatcher> openKeyWatcher(std::function<void(size_t, bool)> onKey) {
  if (HookKeyWatcher::current.load()) return nullptr;
  auto watcher = std::make_unique<HookKeyWatcher>(std::move(onKey));
  if (!watcher->hooked()) return nullptr;
  return watcher;
}

namespace {
std::function<void()> gQuit;

LRESULT CALLBACK sessionWindowProc(HWND w, UINT message, WPARAM wp, LPARAM lp) {
  switch (message) {
    case WM_QUERYENDSESSION: return TRUE;  // nothing to ask the user: the page saves as it goes
    case WM_ENDSESSION:
      if (wp) {
        gQuit();
        // Returning lets the system end the process at once; until then it waits (about 5 s) for it to end
        // by itself, with the profile written out.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) Sleep(50);
      }
      return 0;
    default: return DefWindowProcW(w, message, wp, lp);
  }
}
}  // namespace

void onSessionEnd(std::function<void()> quit) {
  gQuit = std::move(quit);
  // A hidden top-level window of its own thread: message-only windows get no session broadcasts, and the
  // toolkit's thread may be busy when one comes.
  std::thread([] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = sessionWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TagarelSessionEnd";
    RegisterClassW(&wc);
    if (!CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr))
      return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }).detach();
}

}  // namespace tagarel::platform
