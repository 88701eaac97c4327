#include "app/page.hpp"

#include <QBuffer>
#include <QDesktopServices>
#include <QFile>
#include <QPointer>
#include <QStandardPaths>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <optional>

#include "app/screen_picker.hpp"
#include "app/test_hooks.hpp"
#include "core/assets.hpp"
#include "platform/platform.hpp"

namespace tagarel {

namespace {

const QUrl kStartUrl(QStringLiteral("app://tagarel/index.html"));
const QByteArray kScheme = QByteArray(kOwnScheme.data(), kOwnScheme.size());
const QString kHost = QString::fromLatin1(kOwnHost.data(), kOwnHost.size());

// A QUrl's parts as the rules take them; the texts live here, so it is neither copied nor moved.
struct Parts {
  explicit Parts(const QUrl& url)
      : scheme(url.scheme().toStdString()),
        host(url.host().toStdString()),
        parts{scheme, host, url.port(), url.isValid()} {}
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  std::string scheme, host;
  UrlParts parts;
};

Permission permissionOf(QWebEnginePage::Feature f) {
  switch (f) {
    case QWebEnginePage::MediaAudioCapture: return Permission::Microphone;
    case QWebEnginePage::MediaVideoCapture: return Permission::Camera;
    case QWebEnginePage::MediaAudioVideoCapture: return Permission::MicrophoneAndCamera;
    case QWebEnginePage::DesktopVideoCapture: return Permission::ScreenVideo;
    case QWebEnginePage::DesktopAudioVideoCapture: return Permission::ScreenAudioVideo;
    default: return Permission::Other;
  }
}

// Serves the embedded client under app://tagarel/.
class AssetHandler final : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    if (url.host() != kHost) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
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

}  // namespace

bool isOwnOrigin(const QUrl& url) { return tagarel::isOwnOrigin(Parts(url).parts); }

bool openableOutside(const QUrl& url) { return tagarel::openableOutside(Parts(url).parts); }

void openOutside(const QUrl& url) {
  if (openableOutside(url)) QDesktopServices::openUrl(url);
}

void prepareWebEngine() {
  QByteArray flags = QByteArray::fromStdString(browserArgs(platform::name(), platform::runningAsAdministrator()));
  if constexpr (kTestHooks)
    if (!testHooks().chromiumFlags.isEmpty()) flags += " " + testHooks().chromiumFlags;  // fake media devices
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
  // The engine draws every frame in software (no GPU process), so the view only has to show a bitmap: Qt Quick's
  // software renderer does that without an OpenGL context, which without a GPU would be a software rasteriser
  // of its own with its threads and libraries (measured: 38 MiB less, a quicker start, and a call at a third of
  // the CPU). A setting of the user's still wins.
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");

  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QWebEngineProfile* makeProfile() {
  auto* profile = new QWebEngineProfile(QStringLiteral(TAGAREL_APP_ID));
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  profile->setPersistentStoragePath(data + "/" TAGAREL_APP_ID "/webview");
  profile->setCachePath(cache + "/" TAGAREL_APP_ID "/webview");
  // No HTTP cache on disk: the page's own files are embedded, and what it fetches from its room (whose addresses
  // hold the group password) must never be written out.
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile->installUrlSchemeHandler(kScheme, new AssetHandler(profile));
  return profile;
}

Page::Page(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  auto* s = settings();
  s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
  s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
  s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  s->setAttribute(QWebEngineSettings::JavascriptCanPaste, true);
}

void Page::start() {
  if constexpr (kTestHooks) {
    QObject::connect(this, &QWebEnginePage::loadFinished, this, [this](bool ok) {
      testLog("[host] loaded %s %s", ok ? "ok" : "failed", url().toString().toUtf8().constData());
      QFile f(testHooks().scriptFile);
      if (ok && !testHooks().scriptFile.isEmpty() && f.open(QIODevice::ReadOnly))
        runJavaScript(QString::fromUtf8(f.readAll()), QWebEngineScript::MainWorld);
    });
    if (!testHooks().startUrl.isEmpty()) return load(testHooks().startUrl);
  }
  load(kStartUrl);
}

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  std::optional<Parts> testStart;
  if constexpr (kTestHooks) testStart.emplace(testHooks().startUrl);
  switch (decideNavigation(Parts(url).parts, isMainFrame, type == NavigationTypeLinkClicked,
                           testStart ? &testStart->parts : nullptr)) {
    case Navigation::Stay: return true;
    case Navigation::OpenOutside: QDesktopServices::openUrl(url); return false;
    case Navigation::Refuse: return false;
  }
  return false;
}

QWebEnginePage* Page::createWindow(WebWindowType) { return new OutsidePage(profile(), this); }

void Page::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int, const QString&) {
  if constexpr (kTestHooks) testLog("[page] %s", message.toUtf8().constData());
  (void)message;
}

void Page::installPermissionHandler() {
  QObject::connect(this, &QWebEnginePage::featurePermissionRequested, this,
                   [this](const QUrl& origin, Feature feature) { onPermission(origin, feature); });
}

void Page::onPermission(const QUrl& origin, Feature feature) {
  const PermissionAnswer answer = decidePermission(permissionOf(feature), isOwnOrigin(origin));
  if (answer != PermissionAnswer::AskUser) return answerPermission(origin, feature, answer == PermissionAnswer::Grant);
  // One picker at a time: a second request while it is open is refused rather than queued behind it.
  auto* parentWidget = qobject_cast<QWidget*>(parent());
  if (picker_ || !parentWidget) return answerPermission(origin, feature, false);
  QPointer<Page> self(this);
  picker_ = new ScreenPicker(parentWidget->window(), [self, origin, feature](bool chosen) {
    if (self) self->answerPermission(origin, feature, chosen);
  });
  if constexpr (kTestHooks) testLog("[host] screen picker shown");
  picker_->open();
}

void Page::answerPermission(const QUrl& origin, Feature feature, bool grant) {
  if constexpr (kTestHooks)
    testLog("[host] permission %d %s %s", int(feature), origin.toString().toUtf8().constData(),
            grant ? "granted" : "denied");
  setFeaturePermission(origin, feature, grant ? PermissionGrantedByUser : PermissionDeniedByUser);
}

}  // namespace tagarel
