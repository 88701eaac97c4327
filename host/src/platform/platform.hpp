#pragma once
// What differs by operating system, behind one interface without the toolkit: platform_linux.cpp and
// platform_windows.cpp implement it, and the build picks one.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/key_watch.hpp"
#include "core/share_bar.hpp"
#include "core/update.hpp"

namespace tagarel::platform {

// "linux" or "windows": the page reads it as tagarelHost.platform.
std::string_view name();

// Before the toolkit starts: chooses its window system where that matters. Fails, saying why, when the desktop's
// display cannot be reached (the toolkit would abort without a word of ours).
Outcome prepareDisplay();

// The single-instance guard's key: the application identifier and the user.
std::string instanceKey(std::string_view appId);
// Where the guard's notice channel listens: a socket file in runtimeDir on Linux, a named pipe on Windows.
std::string instanceChannel(const std::string& runtimeDir, const std::string& key);

// Root on Linux; an elevated token on Windows.
bool runningAsAdministrator();

// The process that owns the web view's own windows.
uint32_t browserProcessId();

// Top-level windows of the desktop, for hide_share_bar; nullptr when the window system cannot be reached.
std::unique_ptr<WindowSystem> openWindowSystem();

// Border colour of a top-level window (its native handle); ignored where the system has no such attribute. False
// when the system refused it.
bool setBorderColour(uintptr_t nativeWindow, uint8_t red, uint8_t green, uint8_t blue);

// The update's install step, after the download was verified. Linux: an ELF executable replaces executablePath, and
// the application restarts. Windows: an .exe installer (run with /PASSIVE) or an .msi package (msiexec /i … /passive)
// is started, and the application ends. Any other file, or a failure, throws CommandError; nothing is then run.
AfterInstall installUpdate(std::string_view installer, const std::string& executablePath);

// The call's keys, watched system-wide: they work while another program has the focus, and that program still
// receives them (nothing is grabbed). Only the chosen keys are reported.
class KeyWatcher {
 public:
  virtual ~KeyWatcher() = default;
  // Watches the keys the page names by their KeyboardEvent.code, "" for none. For each, true when it is now watched
  // system-wide; false tells the page to rely on its own key events for it. A key held when its place changes is
  // let go.
  virtual std::array<bool, kCallKeyNames.size()> watch(const CallKeys& keys) = 0;
};
// onKey(which, down), which indexing kCallKeyNames, once per change: on the watcher's own thread, or on watch's
// caller when a change lets a key go. nullptr where the desktop offers no global watch: X11's XInput2 raw events on
// Linux (a Wayland session shows its clients no keyboard but their own), a low-level keyboard hook on Windows.
std::unique_ptr<KeyWatcher> openKeyWatcher(std::function<void(size_t which, bool down)> onKey);

// Calls quit (from any thread) when the session asks the process to end: SIGTERM, SIGINT, SIGHUP on Linux;
// WM_QUERYENDSESSION/WM_ENDSESSION on Windows, whose session then waits until the process ended or about 5 s passed.
// So the web view's profile writes its storage out instead of losing the page's last saves.
void onSessionEnd(std::function<void()> quit);

}  // namespace tagarel::platform
