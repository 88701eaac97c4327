#include "app/shell.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QPlatformSurfaceEvent>
#include <QProcess>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>
#include <QWebEngineFullScreenRequest>
#include <QWindow>
#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "app/bridge.hpp"
#include "app/secret_store.hpp"
#include "app/test_hooks.hpp"
#include "core/assets.hpp"
#include "core/cf_api.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

namespace tagarel {

namespace {

uint32_t gBrowserPid = 0;  // written once at set-up, read by hide_share_bar threads

// The native windows this process made through the toolkit (main window, dialogs such as the page's confirm(), menus,
// the tray icon), followed as they come and go, so that hide_share_bar's thread leaves them alone. Never destroyed:
// a search may still run while the application ends.
class OwnWindows final : public QObject {
 public:
  static OwnWindows& get() {
    static auto* own = new OwnWindows;
    return *own;
  }
  void follow() {
    for (QWindow* w : QGuiApplication::allWindows())
      if (w->handle()) add(w->winId());
    qApp->installEventFilter(this);
  }
  bool has(uint64_t id) {
    std::lock_guard lock(mutex_);
    return ids_.count(id) != 0;
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::PlatformSurface && o->isWindowType()) {
      const auto id = static_cast<uint64_t>(static_cast<QWindow*>(o)->winId());
      if (static_cast<QPlatformSurfaceEvent*>(e)->surfaceEventType() == QPlatformSurfaceEvent::SurfaceCreated) add(id);
      else {
        std::lock_guard lock(mutex_);
        ids_.erase(id);
      }
    }
    return false;
  }

 private:
  void add(uint64_t id) {
    std::lock_guard lock(mutex_);
    ids_.insert(id);
  }
  std::mutex mutex_;
  std::unordered_set<uint64_t> ids_;
};

// Test builds log every window that hide_share_bar hides, and the end of its search: the window manager may map one
// again at once, so its state on screen alone does not tell.
class LoggedWindows final : public WindowSystem {
 public:
  explicit LoggedWindows(std::unique_ptr<WindowSystem> ws) : ws_(std::move(ws)) {}
  ~LoggedWindows() override {
    if constexpr (kTestHooks) testLog("[host] share bar search over");
  }
  std::vector<WindowInfo> topLevelWindows() override { return ws_->topLevelWindows(); }
  void hide(uint64_t id) override {
    if constexpr (kTestHooks) testLog("[host] share bar hidden: window %llu", static_cast<unsigned long long>(id));
    ws_->hide(id);
  }
  void sleep(std::chrono::milliseconds ms) override { ws_->sleep(ms); }

 private:
  std::unique_ptr<WindowSystem> ws_;
};

QIcon appIcon() {
  static QIcon icon = [] {
    QIcon i;
    for (const char* path : {"/icon-192.png", "/icon-512.png"}) {
      if (const auto a = serveAsset(embedded::assets(), path)) {
        QPixmap p;
        if (p.loadFromData(reinterpret_cast<const uchar*>(a->body.data()), static_cast<uint>(a->body.size())))
          i.addPixmap(p);
      }
    }
    return i;
  }();
  return icon;
}

}  // namespace

Shell::~Shell() {
  keys_.reset();  // its thread calls back into this shell
  // The page must go before its profile; the tray and the notifier go with the window.
  delete window_;
  delete profile_;
}

void Shell::start() {
  OwnWindows::get().follow();
  profile_ = makeProfile();
  addBridgeScript(profile_);

  window_ = new MainWindow();
  page_ = new Page(profile_, window_->view);
  window_->view->setPage(page_);
  window_->mayHide = [this] { return tray_ && QSystemTrayIcon::isSystemTrayAvailable(); };

  addHostCommands(commands_, services());
  addWindowCommands();
  bridge_ = attachBridge(page_, commands_);
  // Another program taking the focus may leave the page's own as it was (Wayland); the page hears it from us.
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, bridge_, [this](Qt::ApplicationState state) {
    bridge_->setFocused(state == Qt::ApplicationActive);
    if constexpr (kTestHooks) testLog("[host] focus %s", state == Qt::ApplicationActive ? "in" : "out");
  });

  // The task bar shows the window's title, so it carries the page's (with the unread count).
  QObject::connect(page_, &QWebEnginePage::titleChanged, window_, [this](const QString& title) {
    window_->setWindowTitle(
        QString::fromStdString(windowTitle(title.toStdString(), page_->url().toString().toStdString())));
  });
  QObject::connect(page_, &QWebEnginePage::fullScreenRequested, [this](QWebEngineFullScreenRequest r) {
    r.accept();
    setFullscreen(r.toggleOn());
  });

  const QRect screen = window_->screen()->availableGeometry();
  window_->move(screen.center() - QPoint(window_->width() / 2, window_->height() / 2));
  window_->show();
  window_->activateWindow();
  setUp();
  page_->start();
}

void Shell::showMainWindow() {
  if (!window_) return;
  if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

// Tray, border colour, browser process id and the permission handler; a failure fails the start.
void Shell::setUp() {
  tray_ = new Tray(appIcon(), window_);
  QObject::connect(tray_, &Tray::openChosen, [this] { showMainWindow(); });
  QObject::connect(tray_, &Tray::quitChosen, [] { QApplication::exit(0); });
  QObject::connect(tray_, &Tray::callChosen, [this](const QString& act) {
    if (bridge_) Q_EMIT bridge_->tray(act);
  });
  tray_->icon()->show();
  window_->setWindowIcon(appIcon());
  notifier_ = new Notifier(tray_->icon(), window_);
  QObject::connect(notifier_, &Notifier::clicked, [this] { showMainWindow(); });

  platform::setBorderColour(static_cast<uintptr_t>(window_->winId()), 59, 165, 93);  // #3BA55D; a refusal is ignored
  gBrowserPid = platform::browserProcessId();
  page_->installPermissionHandler();
}

HostServices& Shell::services() {
  // The pool's jobs wait on the network, not the CPU, and cf_api has no time limit: size it for several
  // waiting calls at once rather than by the core count, so two stalled calls cannot hold up an update check.
  // Never destroyed: a pool waits for its jobs when it goes, and a stalled call must not hold up "Sair".
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(8);
    return p;
  }();
  services_.runOnPool = [](std::function<void()> job) { pool->start(std::move(job)); };
  services_.runOnThread = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  services_.openWindowSystem = []() -> std::unique_ptr<WindowSystem> {
    auto ws = platform::openWindowSystem();
    if (kTestHooks && ws) return std::make_unique<LoggedWindows>(std::move(ws));
    return ws;
  };
  services_.browserPid = [] { return gBrowserPid; };
  services_.ownWindow = [](uint64_t id) { return OwnWindows::get().has(id); };
  services_.install = [exe = QCoreApplication::applicationFilePath().toStdString()](std::string_view installer) {
    return platform::installUpdate(installer, exe);
  };
  services_.quit = [] {
    QMetaObject::invokeMethod(
        qApp, [] { QApplication::exit(0); }, Qt::QueuedConnection);
  };
  services_.restart = [this] {
    // Let the reply reach the page first, then hand over to the new executable.
    QMetaObject::invokeMethod(
        qApp,
        [this] {
          QTimer::singleShot(300, qApp, [this] {
            guard_.release();
            QStringList args = QCoreApplication::arguments();
            args.removeFirst();
            QProcess::startDetached(QCoreApplication::applicationFilePath(), args);
            QApplication::exit(0);
          });
        },
        Qt::QueuedConnection);
  };
  secrets_ = makeSecretStore(QStringLiteral(TAGAREL_APP_ID));
  services_.secrets = secrets_.get();
  services_.apiBase = std::string(kCloudflareApiBase);
  services_.manifestUrl = std::string(TAGAREL_SITE) + "/latest.json";
  services_.updateKey = TAGAREL_UPDATE_PUBKEY;
  services_.updateTarget = TAGAREL_UPDATE_TARGET;
  services_.currentVersion = TAGAREL_VERSION;
#ifdef TAGAREL_PACKAGED
  services_.selfUpdate = false;  // root-owned files, replaced by the package manager only
#endif
  services_.workerSource = embedded::workerSource();
  if constexpr (kTestHooks) {
    const TestHooks& t = testHooks();
    if (!t.updateSite.isEmpty()) services_.manifestUrl = t.updateSite.toStdString() + "/latest.json";
    if (!t.updateKey.isEmpty()) services_.updateKey = t.updateKey.toStdString();
    if (!t.caFile.isEmpty()) services_.caFile = t.caFile.toStdString();
  }
  services_.originHost = std::string(kOwnHost);
  return services_;
}

// The window operations of the bridge, checked and answered like the host commands.
void Shell::addWindowCommands() {
  const auto op = [this](const char* name, std::function<void()> run) {
    commands_.add(name, {}, [run](const Json&, Reply reply) {
      run();
      reply(Outcome::success(nullptr));
    });
  };
  op("window.minimize", [this] { window_->showMinimized(); });
  op("window.toggleMaximize", [this] { window_->isMaximized() ? window_->showNormal() : window_->showMaximized(); });
  op("window.close", [this] { window_->close(); });
  op("window.requestAttention", [this] { QApplication::alert(window_); });
  op("window.startDrag", [this] {
    if (window_->windowHandle()) window_->windowHandle()->startSystemMove();
  });
  commands_.add("window.setFullscreen", {{"on", ArgType::Boolean}}, [this](const Json& a, Reply reply) {
    setFullscreen(a["on"].get<bool>());
    reply(Outcome::success(nullptr));
  });
  // The call's keys, watched system-wide: each a KeyboardEvent.code, "" for none. Answers, for each, whether its
  // watch is global. A change beyond the gate's rate fails, and the keys watched before stay.
  std::vector<ArgSpec> keyArgs;
  keyArgs.reserve(kCallKeyNames.size());
  for (const std::string_view name : kCallKeyNames) keyArgs.push_back({std::string(name), ArgType::Text});
  commands_.add("window.watchKeys", keyArgs, [this](const Json& a, Reply reply) {
    CallKeys keys;
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = a[std::string(kCallKeyNames[i])].get<std::string>();
    reply(watchKeys(keys));
  });
  // Push-to-talk's key alone, as pages before the other keys ask for it: { global }.
  commands_.add("window.watchKey", {{"code", ArgType::Text}}, [this](const Json& a, Reply reply) {
    Outcome o = watchKeys({a["code"].get<std::string>(), "", ""});
    reply(o.ok ? Outcome::success(Json{{"global", o.value["ptt"]}}) : std::move(o));
  });
  commands_.add("window.setUnread", {{"count", ArgType::Count}}, [this](const Json& a, Reply reply) {
    tray_->setUnread(a["count"].get<uint64_t>());
    reply(Outcome::success(nullptr));
  });
  commands_.add("window.setCall",
                {{"inCall", ArgType::Boolean}, {"muted", ArgType::Boolean}, {"deaf", ArgType::Boolean}},
                [this](const Json& a, Reply reply) {
                  tray_->setCall(a["inCall"].get<bool>(), a["muted"].get<bool>(), a["deaf"].get<bool>());
                  reply(Outcome::success(nullptr));
                });
  // One desktop notification, at most one per the gate's gap; a refused one is dropped, and the page told why.
  commands_.add("window.notify", {{"title", ArgType::Text}, {"body", ArgType::Text}},
                [this](const Json& a, Reply reply) {
                  const std::string title = oneLine(a["title"].get<std::string>(), kNoticeTitleMax);
                  const std::string body = oneLine(a["body"].get<std::string>(), kNoticeBodyMax);
                  if (title.empty()) return reply(Outcome::failure("notificação sem título"));
                  if (std::string refusal = noticeGate_.admit(); !refusal.empty()) {
                    if constexpr (kTestHooks) testLog("[host] notification refused: %s", refusal.c_str());
                    return reply(Outcome::failure(std::move(refusal)));
                  }
                  notifier_->show(QString::fromStdString(title), QString::fromStdString(body), [reply](Outcome shown) {
                    if constexpr (kTestHooks)
                      testLog("[host] notification: %s", shown.ok ? "shown" : shown.error.c_str());
                    reply(std::move(shown));
                  });
                });
  commands_.add("window.version", {}, [](const Json&, Reply reply) { reply(Outcome::success(TAGAREL_VERSION)); });
  commands_.add("window.openUrl", {{"url", ArgType::Text}}, [](const Json& a, Reply reply) {
    const QUrl url(QString::fromStdString(a["url"].get<std::string>()), QUrl::StrictMode);
    if (!openableOutside(url)) return reply(Outcome::failure("endereço não permitido"));
    QDesktopServices::openUrl(url);
    reply(Outcome::success(nullptr));
  });
}

Outcome Shell::watchKeys(const CallKeys& keys) {
  if (std::string error = callKeysError(keys); !error.empty()) return Outcome::failure(std::move(error));
  const std::string refusal = keyGate_.admit(keys);
  std::array<bool, kCallKeyNames.size()> global{};
  if (refusal.empty()) {
    const bool any = std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return !k.empty(); });
    if (!keys_ && any) {
      // The watcher calls from its own thread; the bridge lives on this one.
      keys_ = platform::openKeyWatcher([this](size_t which, bool down) {
        const std::string_view name = kCallKeyNames[which];
        QMetaObject::invokeMethod(
            qApp,
            [this, name, down] {
              if (bridge_)
                Q_EMIT bridge_->key(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())), down);
            },
            Qt::QueuedConnection);
      });
    }
    if (keys_) global = keys_->watch(keys);
  }
  if constexpr (kTestHooks) {
    std::string line, said;  // "ptt=F8 mute= deaf=: global page page"
    for (size_t i = 0; i < keys.size(); ++i) {
      line += (i ? " " : "") + std::string(kCallKeyNames[i]) + "=" + keys[i];
      said += (i ? " " : "") + std::string(global[i] ? "global" : "page");
    }
    testLog("[keys] watch %s: %s", line.c_str(), refusal.empty() ? said.c_str() : "refused");
  }
  if (!refusal.empty()) return Outcome::failure(refusal);
  Json answer = Json::object();
  for (size_t i = 0; i < keys.size(); ++i) answer[std::string(kCallKeyNames[i])] = global[i];
  return Outcome::success(std::move(answer));
}

void Shell::setFullscreen(bool on) {
  if (on) window_->showFullScreen();
  else if (window_->isFullScreen()) window_->showNormal();
}

}  // namespace tagarel
