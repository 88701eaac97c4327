/*
 * Puts up desktop notifications, each replacing the one still on screen, and reports clicks on
 * them. With TAGAREL_NOTIFY_DBUS defined, show() asks the notification service what it supports,
 * then notify() sends the text in a matching form and records the id from the reply; both steps
 * are asynchronous. The service's signals come back through the slots, which check the id against
 * those records before a click ends in clicked(). Without the define, the tray icon shows the
 * message and its messageClicked signal is passed on.
 */
#include "app/notifier.hpp"

#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <algorithm>

#include "core/notices.hpp"

#ifdef TAGAREL_NOTIFY_DBUS
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

namespace tagarel {

namespace {
#ifdef TAGAREL_NOTIFY_DBUS
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
constexpr int kTimeoutMs = 5000;  // a service that hangs must not leave the page's promise open for D-Bus's 25 s
// Upper limit of given_. Each reply adds at most one id, so dropping one from the front is enough
// to keep it; clicks on a dropped id are ignored.
constexpr size_t kRemembered = 32;

// Sorts errors by what the user can make of them: no service or bus, no answer in time, or a
// refusal, which carries the service's own message.
Outcome unavailable(const QDBusError& e) {
  switch (e.type()) {
    case QDBusError::ServiceUnknown:
    case QDBusError::Disconnected: return Outcome::failure("nenhum serviço de notificações nesta sessão");
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut: return Outcome::failure("o serviço de notificações não respondeu");
    default: return Outcome::failure("o serviço de notificações recusou: " + e.message().toStdString());
  }
}

// Runs then with the finished call's reply, on this thread; the watcher goes with it.
void whenDone(QObject* owner, const QDBusPendingCall& call, std::function<void(const QDBusMessage&)> then) {
  // The owner is both parent and receiver, so if it is destroyed before the reply, then does not
  // run. This is what lets the callbacks below capture this.
  auto* watcher = new QDBusPendingCallWatcher(call, owner);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
                   [then = std::move(then)](QDBusPendingCallWatcher* w) {
                     // The watcher is still emitting its signal here, so it must not be deleted
                     // directly; its reply stays readable until the event loop runs again.
                     w->deleteLater();
                     then(w->reply());
                   });
}
#endif
}  // namespace

Notifier::Notifier(QSystemTrayIcon* tray, QObject* parent) : QObject(parent), tray_(tray) {
#ifdef TAGAREL_NOTIFY_DBUS
  // Named by the service, so Qt takes these signals only from whoever owns its name.
  QDBusConnection bus = QDBusConnection::sessionBus();
  // These slots are matched by their text signature at run time. Renaming one or changing its
  // parameter types still compiles, but the signal no longer arrives.
  bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this, SLOT(onAction(uint, QString)));
  bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
  bus.connect(kService, kPath, kInterface, QStringLiteral("ActivationToken"), this,
              SLOT(onActivationToken(uint, QString)));
#else
  connect(tray_, &QSystemTrayIcon::messageClicked, this, &Notifier::clicked);
#endif
}

void Notifier::show(const QString& title, const QString& body, Done done) {
#ifdef TAGAREL_NOTIFY_DBUS
  if (!QDBusConnection::sessionBus().isConnected())
    return done(Outcome::failure("nenhum serviço de notificações: sem sessão D-Bus"));
  // A service that reads the body as markup would take "<" and "&" from a chat message for tags; ask which kind.
  const QDBusMessage caps =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
  whenDone(this, QDBusConnection::sessionBus().asyncCall(caps, kTimeoutMs),
           [this, title, body, done = std::move(done)](const QDBusMessage& reply) {
             if (reply.type() == QDBusMessage::ErrorMessage) return done(unavailable(QDBusError(reply)));
             // A reply without a list gives an empty one here, and the body is then sent as plain
             // text.
             const QStringList have = reply.arguments().value(0).toStringList();
             notify(title, body, have.contains(QStringLiteral("body-markup")), done);
           });
#else
  if (!QSystemTrayIcon::supportsMessages() || !tray_->isVisible())
    return done(Outcome::failure("notificações indisponíveis neste sistema"));
  notify(title, body, false, std::move(done));
#endif
}

void Notifier::notify(const QString& title, const QString& body, bool markup, Done done) {
#ifdef TAGAREL_NOTIFY_DBUS
  // The arguments follow the order the Notify method fixes. shown_ is the id to replace, where 0
  // asks for a new notification, and the final -1 leaves the time on screen to the service.
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  // Urgency has to travel as a D-Bus byte, hence the uchar; a plain int would go out as another
  // type. The value 1 is normal urgency.
  const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral(TAGAREL_APP_ID)},
                          {QStringLiteral("category"), QStringLiteral("im.received")},
                          {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}};
  // "default" is the click on the notification itself.
  call << QStringLiteral("Tagarel") << shown_ << QStringLiteral("tagarel") << title
       << (markup ? QString::fromStdString(escapeMarkup(body.toStdString())) : body)
       << QStringList{QStringLiteral("default"), QStringLiteral("Abrir Tagarel")} << hints << -1;
  whenDone(this, QDBusConnection::sessionBus().asyncCall(call, kTimeoutMs),
           [this, done = std::move(done)](const QDBusMessage& reply) {
             if (reply.type() == QDBusMessage::ErrorMessage) return done(unavailable(QDBusError(reply)));
             const uint id = reply.arguments().value(0).toUInt();
             // Zero is not a valid id, and toUInt() also gives 0 when the reply has no usable
             // argument, so both cases count as failure.
             if (id == 0) return done(Outcome::failure("o serviço de notificações não a mostrou"));
             shown_ = id;
             // A replacement usually keeps its id. If the first notification gets 7, the second is
             // sent with 7 and comes back as 7, which is already listed. If 7 was closed in
             // between, shown_ is 0, the service may answer 8, and given_ holds 7 and 8.
             if (!ours(id)) given_.push_back(id);
             if (given_.size() > kRemembered) given_.pop_front();
             done(Outcome::success());
           });
#else
  Q_UNUSED(markup)
  tray_->showMessage(title, body, QSystemTrayIcon::NoIcon);
  // The tray reports no result, so success here means the message was handed over, not that it was
  // seen.
  done(Outcome::success());
#endif
}

bool Notifier::ours(uint id) const { return std::find(given_.begin(), given_.end(), id) != given_.end(); }

void Notifier::onAction(uint id, const QString& key) {
  // The service's signals can concern other programs' notifications too, so the id decides whether
  // the click is ours.
  if (!ours(id) || key != QStringLiteral("default")) return;
  // On Wayland only a token from the service lets a window come forward; Qt takes it from the environment.
  if (!token_.isEmpty() && QGuiApplication::platformName().startsWith(QStringLiteral("wayland")))
    qputenv("XDG_ACTIVATION_TOKEN", token_);
  // A token serves one click; left in place, it would be used again for a later click that came
  // without its own.
  token_.clear();
  Q_EMIT clicked();
}

void Notifier::onClosed(uint id, uint /*reason*/) {
  // The id stays in given_, so a click reported after the closing still counts. An older
  // notification's closing leaves shown_ as it is.
  if (id == shown_) shown_ = 0;
}

void Notifier::onActivationToken(uint id, const QString& token) {
  if (ours(id)) token_ = token.toUtf8();
}

}  // namespace tagarel
