/*
 * Carries the page's command calls to the Dispatcher and their outcomes back as signals, over a
 * QWebChannel in the page's main script world. addBridgeScript puts the page half into a profile
 * and attachBridge creates the native half for one page. A call then runs through call() and the
 * Dispatcher, and its reply takes a queued hop to the main thread before settled is emitted. The
 * id passes through unchanged and is what pairs a reply with its call.
 */
#include "app/bridge.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <stdexcept>

#include "app/page.hpp"
#include "core/assets.hpp"
#include "platform/platform.hpp"

namespace tagarel {

Bridge::Bridge(const Dispatcher& commands, QWebEnginePage* page)
    : QObject(page),
      commands_(commands),
      page_(page),
      focused_(QGuiApplication::applicationState() == Qt::ApplicationActive) {}

void Bridge::setFocused(bool focused) {
  if (focused == focused_) return;
  focused_ = focused;
  Q_EMIT focusedChanged(focused);
}

void Bridge::call(int id, const QString& name, const QString& args) {
  // A command may outlast the page and, with it, this child object. The guarded pointer is null by
  // then and the reply is dropped.
  QPointer<Bridge> self = this;
  const auto settle = [self, id](bool ok, const QString& json) {
    if (self) Q_EMIT self->settled(id, ok, json);
  };
  // The page of any other origin gets no answer but a refusal.
  if (!isOwnOrigin(page_->url())) return settle(false, QStringLiteral("\"origem não permitida\""));
  // Replies may come from pool threads; settle runs on the main thread, where it checks that the bridge lives.
  const Reply reply = [settle](Outcome o) {
    // By default dump() throws on text that is not valid UTF-8; replace substitutes the bad bytes
    // instead. An error is dumped too, so the page gets valid JSON in both cases.
    const std::string json = o.ok ? o.value.dump(-1, ' ', false, Json::error_handler_t::replace)
                                  : Json(o.error).dump(-1, ' ', false, Json::error_handler_t::replace);
    // Posted to qApp rather than to the bridge, which may be gone when a pool thread replies.
    QMetaObject::invokeMethod(
        qApp, [settle, ok = o.ok, json] { settle(ok, QString::fromStdString(json)); }, Qt::QueuedConnection);
  };
  commands_.call(name.toStdString(), args.toStdString(), reply);
}

void addBridgeScript(QWebEngineProfile* profile) {
  QFile channelJs(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!channelJs.open(QIODevice::ReadOnly)) throw std::runtime_error("qwebchannel.js não encontrado");
  QString source =
      QString::fromUtf8(embedded::bridgeScript().data(), static_cast<qsizetype>(embedded::bridgeScript().size()));
  source.replace(QStringLiteral("@PLATFORM@"),
                 QString::fromLatin1(platform::name().data(), static_cast<qsizetype>(platform::name().size())));
  // Comes after the platform name, so that replacement does not run over the text of Qt's script.
  source.replace(QStringLiteral("/*@QWEBCHANNEL@*/"), QString::fromUtf8(channelJs.readAll()));

  QWebEngineScript script;
  script.setName(QStringLiteral("tagarel-bridge"));
  script.setSourceCode(source);
  // The bridge has to exist before the page's own scripts run, and in the same world as the
  // channel that attachBridge sets.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  profile->scripts()->insert(script);
}

Bridge* attachBridge(QWebEnginePage* page, const Dispatcher& commands) {
  auto* bridge = new Bridge(commands, page);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("tagarelBridge"), bridge);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
  return bridge;
}

}  // namespace tagarel
