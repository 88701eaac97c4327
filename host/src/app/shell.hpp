#pragma once
// The shell: wires the window, the page, the tray, the bridge and the host commands together.
#include <memory>

#include "app/bridge.hpp"
#include "app/instance_guard.hpp"
#include "app/main_window.hpp"
#include "app/notifier.hpp"
#include "app/page.hpp"
#include "app/tray.hpp"
#include "core/commands.hpp"
#include "core/key_watch.hpp"
#include "core/notices.hpp"
#include "platform/platform.hpp"

namespace tagarel {

class Shell {
 public:
  explicit Shell(InstanceGuard& guard) : guard_(guard) {}
  ~Shell();

  void start();
  // Un-minimise, show and focus the main window.
  void showMainWindow();

 private:
  void setUp();
  HostServices& services();
  void addWindowCommands();
  void setFullscreen(bool on);
  // Watches the call's keys, through the gate; the answer for the page.
  Outcome watchKeys(const CallKeys& keys);

  InstanceGuard& guard_;
  QWebEngineProfile* profile_ = nullptr;
  MainWindow* window_ = nullptr;
  Page* page_ = nullptr;
  Tray* tray_ = nullptr;
  Notifier* notifier_ = nullptr;
  NoticeGate noticeGate_;  // how often the page may put up a notification
  Dispatcher commands_;
  HostServices services_;
  std::unique_ptr<SecretStore> secrets_;
  Bridge* bridge_ = nullptr;
  std::unique_ptr<platform::KeyWatcher> keys_;  // opened when the page first asks for a key
  KeyWatchGate keyGate_;                        // how often the page may change the keys
};

}  // namespace tagarel
