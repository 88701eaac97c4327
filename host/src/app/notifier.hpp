#pragma once
// Desktop notifications. On Linux straight through the freedesktop notification service on the session bus:
// QSystemTrayIcon::showMessage goes there only when the tray itself is a D-Bus one, and otherwise draws a balloon of
// its own beside the icon, which a desktop without an icon tray never shows. Elsewhere the tray's message, which is
// the system's own notification there.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>

#include "core/error.hpp"

class QSystemTrayIcon;

namespace tagarel {

class Notifier final : public QObject {
  Q_OBJECT
 public:
  Notifier(QSystemTrayIcon* tray, QObject* parent);

  // Runs once, on this thread: success once the service has taken the notification, or why not, for the page.
  using Done = std::function<void(Outcome)>;
  // Puts up one notification, in place of ours still on screen.
  void show(const QString& title, const QString& body, Done done);

 Q_SIGNALS:
  void clicked();

 private Q_SLOTS:
  void onAction(uint id, const QString& key);
  void onClosed(uint id, uint reason);
  void onActivationToken(uint id, const QString& token);

 private:
  void notify(const QString& title, const QString& body, bool markup, Done done);
  bool ours(uint id) const;

  QSystemTrayIcon* tray_;
  uint shown_ = 0;          // ours on screen, 0 for none: the next one replaces it
  std::deque<uint> given_;  // the ids the service gave us lately, whose clicks are ours
  QByteArray token_;        // the service's leave to raise our window, given just before a click
};

}  // namespace tagarel
