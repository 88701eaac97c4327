#pragma once
// The web engine and the page: the engine's start flags, the private origin that serves the embedded client, which
// navigations stay, which addresses open outside, and which permissions the page gets.
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include "core/page_rules.hpp"

namespace tagarel {

class ScreenPicker;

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
  // The microphone for our own origin; screen capture once the user chose it in the host's picker; the rest refused.
  void installPermissionHandler();

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                const QString& source) override;

 private:
  void onPermission(const QUrl& origin, Feature feature);
  void answerPermission(const QUrl& origin, Feature feature, bool grant);
  QPointer<ScreenPicker> picker_;  // the open picker, if any
};

}  // namespace tagarel
