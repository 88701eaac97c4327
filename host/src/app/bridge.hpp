#pragma once
// The host bridge: bridge.js on the page side, the Bridge object on ours, a web channel between them.
#include <QObject>
#include <QString>

#include "core/commands.hpp"

class QWebEnginePage;
class QWebEngineProfile;

namespace tagarel {

// Native end of the page bridge, published on the web channel as "tagarelBridge". The page calls
// call(id, name, argsJson); every call ends in exactly one settled(id, ok, json) signal.
class Bridge : public QObject {
  Q_OBJECT
  // Whether the application has the system's focus. The page reads it when the channel is up, then follows it: its
  // own focus may stay when another program takes the system's.
  Q_PROPERTY(bool focused READ focused NOTIFY focusedChanged)
 public:
  // Serves commands to page, which it belongs to; commands must outlive it.
  Bridge(const Dispatcher& commands, QWebEnginePage* page);

  bool focused() const { return focused_; }
  void setFocused(bool focused);

 public Q_SLOTS:
  void call(int id, const QString& name, const QString& args);

 Q_SIGNALS:
  void settled(int id, bool ok, const QString& json);
  // One of the call's watched keys went down or up, wherever the focus is: "ptt", "mute" or "deaf".
  void key(const QString& which, bool down);
  void focusedChanged(bool focused);
  // One of the call's items of the tray menu was chosen: "mute", "deaf" or "leave".
  void tray(const QString& act);

 private:
  const Dispatcher& commands_;
  QWebEnginePage* page_;
  bool focused_;
};

// Adds the page side (bridge.js with Qt's web channel script) to every page of the profile.
void addBridgeScript(QWebEngineProfile* profile);
// Publishes a Bridge on the page's web channel; the page owns it.
Bridge* attachBridge(QWebEnginePage* page, const Dispatcher& commands);

}  // namespace tagarel
