#pragma once
// The web engine and the page: the engine's start flags, the private origin that serves the embedded client, which
// navigations stay, which addresses open outside, and which permissions the page gets.
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include "core/page_rules.hpp"

namespace tagarel {

// The toolkit's side of the rules in core/page_rules.hpp.
bool isOwnOrigin(const QUrl& url);
bool openableOutside(const QUrl& url);
void openOutside(const QUrl& url);

// Before the application object exists: the engine's argument string and the private scheme.
void prepareWebEngine();
// The profile keyed by the application identifier, serving the embedded client under app://tagarel/.
QWebEngineProfile* makeProfile();

class Page final : public QWebEnginePage {
 public:
  Page(QWebEngineProfile* profile, QObject* parent);
  // Loads the embedded index.html.
  void start();
  // Microphone and screen capture for our own origin; the rest refused.
  void installPermissionHandler();

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                const QString& source) override;

 private:
  void onPermission(const QUrl& origin, Feature feature);
};

}  // namespace tagarel
