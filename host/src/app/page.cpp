#include "app/page.hpp"

#include <unistd.h>

#include <QBuffer>
#include <QDesktopServices>
#include <QFile>
#include <QStandardPaths>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include "app/test_hooks.hpp"
#include "core/assets.hpp"

namespace tagarel {

namespace {

const QUrl kStartUrl(QStringLiteral("app://tagarel/index.html"));

// The web view's own argument string, always exactly this (plus --no-sandbox when running as root).
constexpr char kBrowserArgs[] =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,Translate,OptimizationHints,"
    "SpareRendererForSitePerProcess,AutofillServerCommunication,MediaRouter "
    "--enable-features=NetworkServiceInProcess2 --disable-gpu --disable-gpu-compositing --in-process-gpu "
    "--renderer-process-limit=1 --disable-background-networking --disable-component-update --disable-extensions "
    "--autoplay-policy=no-user-gesture-required --disable-background-timer-throttling "
    "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows";

bool mayNavigate(const QUrl& url) {
  if (isOwnOrigin(url)) return true;
  if constexpr (kTestHooks) {
    const QUrl& t = testHooks().startUrl;
    if (t.isValid() && !t.isEmpty() && url.scheme() == t.scheme() && url.host() == t.host() && url.port() == t.port())
      return true;
  }
  return false;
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

}  // namespace

bool isOwnOrigin(const QUrl& url) { return url.scheme() == kScheme && url.host() == kOriginHost; }

bool openableOutside(const QUrl& url) {
  const QString s = url.scheme();
  return url.isValid() && (s == "http" || s == "https" || s == "mailto" || s == "tel");
}

void openOutside(const QUrl& url) {
  if (openableOutside(url)) QDesktopServices::openUrl(url);
}

void prepareWebEngine() {
  QByteArray flags(kBrowserArgs);
  if (::geteuid() == 0) flags += " --no-sandbox";  // Chromium's sandbox refuses to run as root
  if constexpr (kTestHooks)
    if (!testHooks().chromiumFlags.isEmpty()) flags += " " + testHooks().chromiumFlags;  // fake media devices
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);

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

// The web view never leaves the app's own origin: its engine gets no security updates, so it shows our page only.
bool Page::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  if (mayNavigate(url)) return true;
  if (!isMainFrame && (url.scheme() == "about")) return true;  // blank and srcdoc frames inherit our origin
  if (type == NavigationTypeLinkClicked && isMainFrame) openOutside(url);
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

// This web view has no prompt of its own and an unanswered request would leave the page waiting for ever, so
// whatever is not granted is refused.
void Page::onPermission(const QUrl& origin, Feature feature) {
  bool grant = false;
  switch (feature) {
    case MediaAudioCapture:
    case DesktopVideoCapture:
    case DesktopAudioVideoCapture:
      grant = isOwnOrigin(origin);
      break;
    default:
      break;
  }
  if constexpr (kTestHooks)
    testLog("[host] permission %d %s %s", int(feature), origin.toString().toUtf8().constData(),
            grant ? "granted" : "denied");
  setFeaturePermission(origin, feature, grant ? PermissionGrantedByUser : PermissionDeniedByUser);
}

}  // namespace tagarel
