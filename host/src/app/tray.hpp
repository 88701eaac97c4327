#pragma once
// The tray icon and its menu: the badge of unread messages and, during a call, the call's switches.
#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <cstdint>

class QAction;
class QMenu;
class QWidget;

namespace tagarel {

class Tray final : public QObject {
  Q_OBJECT
 public:
  // The menu belongs to menuParent; the icon to this object.
  Tray(const QIcon& icon, QWidget* menuParent);

  QSystemTrayIcon* icon() const { return tray_; }
  // A badge on the icon and the count in the tooltip while count > 0.
  void setUnread(uint64_t count);
  // The call's items are in the menu while inCall; their checks show muted and deaf as the page last said.
  void setCall(bool inCall, bool muted, bool deaf);

 Q_SIGNALS:
  void openChosen();  // left click or "Abrir Tagarel"
  void quitChosen();
  void callChosen(const QString& act);  // "mute", "deaf", "leave": the page decides, then calls setCall

 private:
  QIcon plain_;
  QSystemTrayIcon* tray_;
  QMenu* menu_;
  QAction *callTop_, *mute_, *deaf_, *leave_, *callEnd_;  // the separators around the call's items
  bool muted_ = false, deafened_ = false;
};

// The application icon with the unread badge drawn on each of its tray sizes.
QIcon badgedIcon(const QIcon& plain, uint64_t count);

}  // namespace tagarel
