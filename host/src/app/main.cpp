// Tagarel desktop host: single instance, the frameless window with its web view, the tray, the embedded page and
// the bridge to the host commands.
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QCloseEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QLoggingCategory>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWindow>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "app/bridge.hpp"
#include "app/platform.hpp"
#include "core/assets.hpp"
#include "core/cf_api.hpp"
#include "core/commands.hpp"

namespace tagarel {
namespace {

constexpr char kProduct[] = "Tagarel";
constexpr char kScheme[] = "app";
constexpr char kOriginHost[] = "tagarel";
const QUrl kStartUrl(QStringLiteral("app://tagarel/index.html"));

// The web view's own argument string, always exactly this (plus --no-sandbox when running as root).
constexpr char kBrowserArgs[] =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,Translate,OptimizationHints,"
    "SpareRendererForSitePerProcess,AutofillServerCommunication,MediaRouter "
    "--enable-features=NetworkServiceInProcess2 --disable-gpu --disable-gpu-compositing --in-process-gpu "
    "--renderer-process-limit=1 --disable-background-networking --disable-component-update --disable-extensions "
    "--autoplay-policy=no-user-gesture-required --disable-background-timer-throttling "
    "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows";

bool isOwnOrigin(const QUrl& url) { return url.scheme() == kScheme && url.host() == kOriginHost; }

#ifdef TAGAREL_TEST_HOOKS
// Test builds only: another start page, to check that a foreign origin gets no bridge.
QUrl testStartUrl() { return QUrl(qEnvironmentVariable("TAGAREL_TEST_START_URL")); }
bool testLog() { return qEnvironmentVariableIsSet("TAGAREL_TEST_LOG"); }
#endif

bool mayNavigate(const QUrl& url) {
  if (isOwnOrigin(url)) return true;
#ifdef TAGAREL_TEST_HOOKS
  const QUrl t = testStartUrl();
  if (t.isValid() && !t.isEmpty() && url.scheme() == t.scheme() && url.host() == t.host() && url.port() == t.port())
    return true;
#endif
  return false;
}

bool openableOutside(const QUrl& url) {
  const QString s = url.scheme();
  return url.isValid() && (s == "http" || s == "https" || s == "mailto" || s == "tel");
}

void openOutside(const QUrl& url) {
  if (openableOutside(url)) QDesktopServices::openUrl(url);
}

// Serves the embedded client under app://tagarel/.
class AssetHandler final : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    if (url.host() != kOriginHost) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    if (job->requestMethod() != "GET" && job->requestMethod() != "HEAD")
      return job->fail(QWebEngineUrlRequestJob::RequestDenied);
    const auto asset = serveAsset(embedded::assets(), url.path().toStdString());
    if (!asset) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(asset->body.data(), static_cast<qsizetype>(asset->body.size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(asset->contentType), buffer);
  }
};

// A page opened by window.open or a target=_blank link: its first address goes to the default browser.
class OutsidePage final : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    openOutside(url);
    deleteLater();
    return false;
  }
};

class Page final : public QWebEnginePage {
 public:
  explicit Page(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

 protected:
  // The web view never leaves the app's own origin: its engine gets no security updates, so it shows our page only.
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    if (mayNavigate(url)) return true;
    if (!isMainFrame && (url.scheme() == "about")) return true;  // blank and srcdoc frames inherit our origin
    if (type == NavigationTypeLinkClicked && isMainFrame) openOutside(url);
    return false;
  }
  QWebEnginePage* createWindow(WebWindowType) override { return new OutsidePage(profile(), this); }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                const QString& source) override {
#ifdef TAGAREL_TEST_HOOKS
    if (testLog()) {
      std::fprintf(stderr, "[page] %s\n", message.toUtf8().constData());
      std::fflush(stderr);
    }
#endif
    (void)message, (void)line, (void)source;
  }
};

// The bridge script injected at document creation in the main world of our own origin.
//
// Page-side form: window.tagarelHost = { platform, invoke(cmd, args) -> Promise, minimize(), toggleMaximize(),
// close(), setFullscreen(on), requestAttention(), startDrag(), version(), openUrl(url) }. It exists synchronously;
// calls made before the web channel is up wait in a queue. Every promise settles: with the JSON result, or rejected
// with the error text. A mousedown in a [data-drag-region] that then moves starts a system move, and a double click
// there toggles maximise (buttons, inputs, links and [data-no-drag] inside a region are left alone).
QString bridgeScript() {
  QFile channelJs(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!channelJs.open(QIODevice::ReadOnly)) throw std::runtime_error("qwebchannel.js não encontrado");
  const QString channel = QString::fromUtf8(channelJs.readAll());
  return QStringLiteral(R"JS(// ==UserScript==
// @include app://tagarel/*
// ==/UserScript==
(function () {
  'use strict';
  if (location.protocol !== 'app:' || location.host !== 'tagarel' || window.tagarelHost) return;
  var module;
  %1
  var pending = new Map(), queue = [], next = 1, native = null, failed = null;
  function settle(id, ok, json) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    var v;
    try { v = JSON.parse(json); } catch (e) { v = String(json); }
    if (ok) p.resolve(v); else p.reject(typeof v === 'string' ? v : JSON.stringify(v));
  }
  function send(name, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) {
        return reject('argumento inválido para ' + name + ': ' + e.message);
      }
      if (failed) return reject(failed);
      var id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      if (native) native.call(id, name, text); else queue.push([id, name, text]);
    });
  }
  function fail(why) {
    failed = why;
    queue.splice(0).forEach(function (c) { settle(c[0], false, JSON.stringify(why)); });
  }
  var tries = 0;
  (function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) {
      if (++tries > 500) return fail('ponte com o host indisponível');
      return setTimeout(connect, 10);
    }
    new QWebChannel(qt.webChannelTransport, function (ch) {
      native = ch.objects.tagarelBridge;
      if (!native) return fail('ponte com o host indisponível');
      native.settled.connect(settle);
      queue.splice(0).forEach(function (c) { native.call(c[0], c[1], c[2]); });
    });
  })();
  var host = {
    platform: 'linux',
    invoke: function (cmd, args) {
      if (typeof cmd !== 'string') return Promise.reject('comando inválido');
      if (args !== undefined && (args === null || typeof args !== 'object' || Array.isArray(args)))
        return Promise.reject('argumento inválido para ' + cmd + ': esperado um objeto JSON');
      return send(cmd, args);
    },
    minimize: function () { return send('window.minimize'); },
    toggleMaximize: function () { return send('window.toggleMaximize'); },
    close: function () { return send('window.close'); },
    setFullscreen: function (on) { return send('window.setFullscreen', { on: on }); },
    requestAttention: function () { return send('window.requestAttention'); },
    startDrag: function () { return send('window.startDrag'); },
    version: function () { return send('window.version'); },
    openUrl: function (url) { return send('window.openUrl', { url: url }); }
  };
  Object.freeze(host);
  Object.defineProperty(window, 'tagarelHost', { value: host, writable: false, configurable: false, enumerable: true });

  function dragRegion(e) {
    var t = e.target;
    if (!(t instanceof Element) || e.button !== 0) return null;
    var region = t.closest('[data-drag-region]');
    if (!region) return null;
    var skip = t.closest('button, input, textarea, select, a, label, [contenteditable], [data-no-drag]');
    if (skip && region.contains(skip)) return null;
    return region;
  }
  var press = null;
  document.addEventListener('mousedown', function (e) {
    press = dragRegion(e) && e.detail < 2 ? { x: e.screenX, y: e.screenY } : null;
  }, true);
  document.addEventListener('mousemove', function (e) {
    if (!press) return;
    if (!(e.buttons & 1)) { press = null; return; }
    if (Math.abs(e.screenX - press.x) + Math.abs(e.screenY - press.y) < 3) return;
    press = null;
    host.startDrag();
  }, true);
  document.addEventListener('mouseup', function () { press = null; }, true);
  document.addEventListener('dblclick', function (e) { if (dragRegion(e)) host.toggleMaximize(); }, true);
})();
)JS")
      .arg(channel);
}

// The main window: frameless, resizable from its edges (the web view covers it, so its input is watched).
class MainWindow final : public QWidget {
 public:
  MainWindow() {
    setWindowTitle(kProduct);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setMinimumSize(720, 460);
    resize(1000, 640);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view = new QWebEngineView(this);
    layout->addWidget(view);
    view->installEventFilter(this);
  }

  QWebEngineView* view = nullptr;
  std::function<bool()> mayHide;  // false when no tray could take the window

 protected:
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    if (!mayHide || mayHide()) hide();
    else showMinimized();  // no tray to bring it back from: keep it reachable
  }

  bool eventFilter(QObject* obj, QEvent* e) override {
    if (obj == view && e->type() == QEvent::ChildAdded) {
      if (auto* w = qobject_cast<QWidget*>(static_cast<QChildEvent*>(e)->child())) w->installEventFilter(this);
      return false;
    }
    if (e->type() == QEvent::MouseMove || e->type() == QEvent::MouseButtonPress) {
      auto* me = static_cast<QMouseEvent*>(e);
      const Qt::Edges edges = edgesAt(mapFromGlobal(me->globalPosition().toPoint()));
      if (e->type() == QEvent::MouseMove && me->buttons() == Qt::NoButton) setEdgeCursor(edges);
      if (e->type() == QEvent::MouseButtonPress && me->button() == Qt::LeftButton && edges && windowHandle()) {
        windowHandle()->startSystemResize(edges);
        return true;
      }
    } else if (e->type() == QEvent::Leave) {
      setEdgeCursor({});
    }
    return false;
  }

 private:
  Qt::Edges edgesAt(QPoint p) const {
    if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) return {};
    constexpr int grip = 5;
    Qt::Edges edges;
    if (p.x() < grip) edges |= Qt::LeftEdge;
    if (p.x() >= width() - grip) edges |= Qt::RightEdge;
    if (p.y() < grip) edges |= Qt::TopEdge;
    if (p.y() >= height() - grip) edges |= Qt::BottomEdge;
    return edges;
  }
  void setEdgeCursor(Qt::Edges edges) {
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge)) shape = Qt::SizeFDiagCursor;
    else if (edges == (Qt::RightEdge | Qt::TopEdge) || edges == (Qt::LeftEdge | Qt::BottomEdge)) shape = Qt::SizeBDiagCursor;
    else if (edges & (Qt::LeftEdge | Qt::RightEdge)) shape = Qt::SizeHorCursor;
    else if (edges & (Qt::TopEdge | Qt::BottomEdge)) shape = Qt::SizeVerCursor;
    const bool want = shape != Qt::ArrowCursor;
    if (want && (!overriding_ || QGuiApplication::overrideCursor()->shape() != shape)) {
      if (overriding_) QGuiApplication::changeOverrideCursor(shape);
      else QGuiApplication::setOverrideCursor(shape);
      overriding_ = true;
    } else if (!want && overriding_) {
      QGuiApplication::restoreOverrideCursor();
      overriding_ = false;
    }
  }
  bool overriding_ = false;
};

// Keyed by the application identifier and the user: the lock says who runs, the socket carries the notice.
class InstanceGuard {
 public:
  InstanceGuard() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) dir = QDir::tempPath();
    const QString key = QStringLiteral(TAGAREL_APP_ID ".%1").arg(::getuid());
    lock_ = std::make_unique<QLockFile>(dir + "/" + key + ".lock");
    lock_->setStaleLockTime(0);
    socketPath_ = dir + "/" + key + ".sock";
  }

  // True when this copy is the first; otherwise the running one has been told, and this copy should end.
  bool acquire() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (lock_->tryLock(0)) return true;
      QLocalSocket socket;
      socket.connectToServer(socketPath_);
      if (socket.waitForConnected(200)) {
        QJsonObject notice{{"args", QJsonArray::fromStringList(QCoreApplication::arguments())},
                           {"cwd", QDir::currentPath()}};
        socket.write(QJsonDocument(notice).toJson(QJsonDocument::Compact) + "\n");
        socket.waitForBytesWritten(1000);
        socket.waitForReadyRead(2000);  // the running copy acknowledges once its window is forward
        return false;
      }
      QThread::msleep(100);  // the first copy is still starting, or just ending
    }
    throw std::runtime_error("outra cópia do Tagarel está em execução mas não responde");
  }

  void listen(std::function<void()> onNotice) {
    QLocalServer::removeServer(socketPath_);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath_))
      throw std::runtime_error("não consegui abrir o canal de instância única: " +
                               server_->errorString().toStdString());
    QObject::connect(server_.get(), &QLocalServer::newConnection, [this, onNotice] {
      while (QLocalSocket* s = server_->nextPendingConnection()) {
        QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        QObject::connect(s, &QLocalSocket::readyRead, s, [s, onNotice] {
          if (!s->canReadLine()) return;
          s->readAll();  // command line and working directory are not used
          onNotice();
          s->write("ok\n");
          s->disconnectFromServer();
        });
      }
    });
  }

  void release() {
    server_.reset();
    lock_->unlock();
  }

 private:
  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<QLocalServer> server_;
  QString socketPath_;
};

uint32_t gBrowserPid = 0;  // written once at set-up, read by hide_share_bar threads

class Shell {
 public:
  explicit Shell(InstanceGuard& guard) : guard_(guard) {}
  ~Shell() {
    // The page must go before its profile.
    delete tray_;
    delete window_;
    delete profile_;
  }

  void start() {
    profile_ = new QWebEngineProfile(QStringLiteral(TAGAREL_APP_ID));
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    profile_->setPersistentStoragePath(data + "/" TAGAREL_APP_ID "/webview");
    profile_->setCachePath(cache + "/" TAGAREL_APP_ID "/webview");
    profile_->installUrlSchemeHandler(kScheme, new AssetHandler(profile_));

    QWebEngineScript script;
    script.setName(QStringLiteral("tagarel-bridge"));
    script.setSourceCode(bridgeScript());
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    profile_->scripts()->insert(script);

    window_ = new MainWindow();
    page_ = new Page(profile_, window_->view);
    auto* s = page_->settings();
    s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
    s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    s->setAttribute(QWebEngineSettings::JavascriptCanPaste, true);
    window_->view->setPage(page_);
    window_->mayHide = [this] { return tray_ && QSystemTrayIcon::isSystemTrayAvailable(); };

    addHostCommands(commands_, services());
    addWindowCommands();
    bridge_ = new Bridge([this](const QString& name, const QString& args, auto settle) {
      dispatch(name, args, std::move(settle));
    }, page_);
    auto* channel = new QWebChannel(page_);
    channel->registerObject(QStringLiteral("tagarelBridge"), bridge_);
    page_->setWebChannel(channel, QWebEngineScript::MainWorld);

    QObject::connect(page_, &QWebEnginePage::fullScreenRequested, [this](QWebEngineFullScreenRequest r) {
      r.accept();
      setFullscreen(r.toggleOn());
    });

    const QRect screen = window_->screen()->availableGeometry();
    window_->move(screen.center() - QPoint(window_->width() / 2, window_->height() / 2));
    window_->show();
    window_->activateWindow();
    setUp();

#ifdef TAGAREL_TEST_HOOKS
    QObject::connect(page_, &QWebEnginePage::loadFinished, [this](bool ok) {
      if (testLog()) {
        std::fprintf(stderr, "[host] loaded %s %s\n", ok ? "ok" : "failed", page_->url().toString().toUtf8().constData());
        std::fflush(stderr);
      }
      const QString file = qEnvironmentVariable("TAGAREL_TEST_SCRIPT");
      QFile f(file);
      if (ok && !file.isEmpty() && f.open(QIODevice::ReadOnly))
        page_->runJavaScript(QString::fromUtf8(f.readAll()), QWebEngineScript::MainWorld);
    });
    const QUrl t = testStartUrl();
    page_->load(t.isEmpty() ? kStartUrl : t);
#else
    page_->load(kStartUrl);
#endif
  }

  void showMainWindow() {
    if (!window_) return;
    if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    window_->activateWindow();
  }

 private:
  // Tray, border colour, browser process id and the permission handler; a failure fails the start.
  void setUp() {
    auto* menu = new QMenu(window_);
    QAction* open = menu->addAction(QStringLiteral("Abrir Tagarel"));
    QAction* quit = menu->addAction(QStringLiteral("Sair"));
    QObject::connect(open, &QAction::triggered, [this] { showMainWindow(); });
    QObject::connect(quit, &QAction::triggered, [] { QApplication::exit(0); });

    tray_ = new QSystemTrayIcon(appIcon());
    tray_->setToolTip(kProduct);
    tray_->setContextMenu(menu);  // opened by the right button only
    QObject::connect(tray_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason why) {
      if (why == QSystemTrayIcon::Trigger) showMainWindow();
    });
    tray_->show();
    window_->setWindowIcon(appIcon());

    platform::setBorderColour(window_);
    gBrowserPid = platform::browserProcessId();
    QObject::connect(page_, &QWebEnginePage::featurePermissionRequested,
                     [this](const QUrl& origin, QWebEnginePage::Feature feature) { permission(origin, feature); });
  }

  // Microphone and screen capture for our own origin only; everything else is refused, since this web view has
  // no prompt of its own and an unanswered request would leave the page waiting for ever.
  void permission(const QUrl& origin, QWebEnginePage::Feature feature) {
    bool grant = false;
    switch (feature) {
      case QWebEnginePage::MediaAudioCapture:
      case QWebEnginePage::DesktopVideoCapture:
      case QWebEnginePage::DesktopAudioVideoCapture:
        grant = isOwnOrigin(origin);
        break;
      default:
        break;
    }
#ifdef TAGAREL_TEST_HOOKS
    if (testLog()) {
      std::fprintf(stderr, "[host] permission %d %s %s\n", int(feature), origin.toString().toUtf8().constData(),
                   grant ? "granted" : "denied");
      std::fflush(stderr);
    }
#endif
    page_->setFeaturePermission(origin, feature,
                                grant ? QWebEnginePage::PermissionGrantedByUser : QWebEnginePage::PermissionDeniedByUser);
  }

  static QIcon appIcon() {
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

  HostServices& services() {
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
    services_.openWindowSystem = [] { return platform::openWindowSystem(); };
    services_.browserPid = [] { return gBrowserPid; };
    services_.restart = [this] {
      // Let the reply reach the page first, then hand over to the new executable.
      QMetaObject::invokeMethod(qApp, [this] {
        QTimer::singleShot(300, qApp, [this] {
          guard_.release();
          QStringList args = QCoreApplication::arguments();
          args.removeFirst();
          QProcess::startDetached(QCoreApplication::applicationFilePath(), args);
          QApplication::exit(0);
        });
      }, Qt::QueuedConnection);
    };
    secrets_ = platform::makeSecretStore(QStringLiteral(TAGAREL_APP_ID));
    services_.secrets = secrets_.get();
    services_.apiBase = std::string(kCloudflareApiBase);
    services_.manifestUrl = std::string(TAGAREL_SITE) + "/latest.json";
    services_.updateKey = TAGAREL_UPDATE_PUBKEY;
    services_.updateTarget = TAGAREL_UPDATE_TARGET;
    services_.currentVersion = TAGAREL_VERSION;
    services_.executablePath = QCoreApplication::applicationFilePath().toStdString();
    services_.workerSource = embedded::workerSource();
#ifdef TAGAREL_TEST_HOOKS
    // Test builds only: a local update site, its key and a CA for it.
    if (qEnvironmentVariableIsSet("TAGAREL_TEST_UPDATE_SITE"))
      services_.manifestUrl = qEnvironmentVariable("TAGAREL_TEST_UPDATE_SITE").toStdString() + "/latest.json";
    if (qEnvironmentVariableIsSet("TAGAREL_TEST_UPDATE_KEY"))
      services_.updateKey = qEnvironmentVariable("TAGAREL_TEST_UPDATE_KEY").toStdString();
    if (qEnvironmentVariableIsSet("TAGAREL_TEST_CA")) services_.caFile = qEnvironmentVariable("TAGAREL_TEST_CA").toStdString();
#endif
    services_.originHost = kOriginHost;
    return services_;
  }

  void dispatch(const QString& name, const QString& args, std::function<void(bool, const QString&)> settle) {
    // The page of any other origin gets no answer but a refusal.
    if (!page_ || !isOwnOrigin(page_->url())) return settle(false, QStringLiteral("\"origem não permitida\""));
    // Replies may come from pool threads; settle runs on the main thread and itself checks that the bridge lives.
    const Reply reply = [settle](Outcome o) {
      const std::string json = o.ok ? o.value.dump(-1, ' ', false, Json::error_handler_t::replace)
                                    : Json(o.error).dump(-1, ' ', false, Json::error_handler_t::replace);
      QMetaObject::invokeMethod(qApp, [settle, ok = o.ok, json] { settle(ok, QString::fromStdString(json)); },
                                Qt::QueuedConnection);
    };
    commands_.call(name.toStdString(), args.toStdString(), reply);
  }

  // The window operations of the bridge, checked and answered like the host commands.
  void addWindowCommands() {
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
    commands_.add("window.version", {}, [](const Json&, Reply reply) { reply(Outcome::success(TAGAREL_VERSION)); });
    commands_.add("window.openUrl", {{"url", ArgType::Text}}, [](const Json& a, Reply reply) {
      const QUrl url(QString::fromStdString(a["url"].get<std::string>()), QUrl::StrictMode);
      if (!openableOutside(url)) return reply(Outcome::failure("endereço não permitido"));
      QDesktopServices::openUrl(url);
      reply(Outcome::success(nullptr));
    });
  }

  void setFullscreen(bool on) {
    if (on) window_->showFullScreen();
    else if (window_->isFullScreen()) window_->showNormal();
  }

  InstanceGuard& guard_;
  QWebEngineProfile* profile_ = nullptr;
  MainWindow* window_ = nullptr;
  Page* page_ = nullptr;
  Bridge* bridge_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  Dispatcher commands_;
  HostServices services_;
  std::unique_ptr<SecretStore> secrets_;
};

}  // namespace

void Bridge::call(int id, const QString& name, const QString& args) {
  QPointer<Bridge> self = this;
  handler_(name, args, [self, id](bool ok, const QString& json) {
    if (self) Q_EMIT self->settled(id, ok, json);
  });
}

}  // namespace tagarel

int main(int argc, char** argv) {
  using namespace tagarel;
  try {
    // Our own platform choice: the window search of hide_share_bar and the edge grips use X11 (XWayland on Wayland).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    if (qgetenv("QT_QPA_PLATFORM") == "xcb")
      if (const std::string problem = platform::displayProblem(); !problem.empty()) throw std::runtime_error(problem);
    QByteArray flags(kBrowserArgs);
    if (::geteuid() == 0) flags += " --no-sandbox";  // Chromium's sandbox refuses to run as root
#ifdef TAGAREL_TEST_HOOKS
    if (qEnvironmentVariableIsSet("TAGAREL_TEST_CHROMIUM_FLAGS"))  // fake media devices for the tests
      flags += " " + qgetenv("TAGAREL_TEST_CHROMIUM_FLAGS");
#endif
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);

    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                    QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
    QWebEngineUrlScheme::registerScheme(scheme);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));  // its GL report on every start
    QApplication app(argc, argv);
    QApplication::setApplicationName(kProduct);
    QApplication::setApplicationVersion(TAGAREL_VERSION);
    QApplication::setDesktopFileName(TAGAREL_APP_ID);
    QApplication::setQuitOnLastWindowClosed(false);

    InstanceGuard guard;
    if (!guard.acquire()) return 0;
    Shell shell(guard);
    guard.listen([&shell] { shell.showMainWindow(); });
    shell.start();
    platform::quitOnTerminationRequest();
    return app.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "erro ao iniciar o Tagarel: %s\n", e.what());
    return 1;
  }
}
