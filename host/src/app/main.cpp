// Tagarel desktop host: one copy per user, the shell around the embedded page, the event loop.
#include <QApplication>
#include <QLoggingCategory>
#include <cstdio>
#include <stdexcept>

#include "app/instance_guard.hpp"
#include "app/page.hpp"
#include "app/shell.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  using namespace tagarel;
  try {
    if (const Outcome display = platform::prepareDisplay(); !display.ok) throw std::runtime_error(display.error);
    prepareWebEngine();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));  // its GL report on every start
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tagarel"));
    QApplication::setApplicationVersion(TAGAREL_VERSION);
    QApplication::setDesktopFileName(TAGAREL_APP_ID);
    QApplication::setQuitOnLastWindowClosed(false);

    InstanceGuard guard;
    if (!guard.acquire()) return 0;
    Shell shell(guard);
    guard.listen([&shell] { shell.showMainWindow(); });
    shell.start();
    // quit() would ask the window first, and it only hides to the tray.
    platform::onSessionEnd([] {
      QMetaObject::invokeMethod(
          qApp, [] { QApplication::exit(0); }, Qt::QueuedConnection);
    });
    return app.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "erro ao iniciar o Tagarel: %s\n", e.what());
    return 1;
  }
}
