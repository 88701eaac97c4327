#pragma once
#include <QObject>
#include <QString>
#include <functional>

namespace tagarel {

// Native end of the page bridge, published on the web channel as "tagarelBridge". The page calls
// call(id, name, argsJson); every call ends in exactly one settled(id, ok, json) signal.
class Bridge : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const QString& name, const QString& args,
                                     std::function<void(bool ok, const QString& json)> settle)>;
  explicit Bridge(Handler handler, QObject* parent = nullptr) : QObject(parent), handler_(std::move(handler)) {}

 public Q_SLOTS:
  void call(int id, const QString& name, const QString& args);

 Q_SIGNALS:
  void settled(int id, bool ok, const QString& json);

 private:
  Handler handler_;
};

}  // namespace tagarel
