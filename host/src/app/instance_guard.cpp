/*
 * Keeps one running copy per user with a lock file and a local socket, both named from the same
 * key. acquire() either takes the lock or sends a notice through the socket. The copy that got the
 * lock then calls listen() to receive such notices, and release() gives up both.
 */
#include "app/instance_guard.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <stdexcept>

#include "platform/platform.hpp"

namespace tagarel {

InstanceGuard::InstanceGuard() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  const std::string key = platform::instanceKey(TAGAREL_APP_ID);
  lock_ = std::make_unique<QLockFile>(dir + "/" + QString::fromStdString(key) + ".lock");
  // Zero means the lock does not go stale by age, however long this copy runs. One left by a dead
  // process is still recognised by its process id.
  lock_->setStaleLockTime(0);
  socketPath_ = QString::fromStdString(platform::instanceChannel(dir.toStdString(), key));
}

bool InstanceGuard::acquire() {
  // Fifty tries with 100 ms between them last about 5 s if each connection fails at once, and
  // about 15 s if each uses its full 200 ms.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (lock_->tryLock(0)) return true;
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (socket.waitForConnected(200)) {
      QJsonObject notice{{"args", QJsonArray::fromStringList(QCoreApplication::arguments())},
                         {"cwd", QDir::currentPath()}};
      socket.write(QJsonDocument(notice).toJson(QJsonDocument::Compact) + "\n");
      socket.waitForBytesWritten(1000);
      socket.waitForReadyRead(2000);  // the running copy acknowledges once its window is forward
      return false;
    }
    QThread::msleep(100);  // the first copy is still starting, or just ending
  }
  throw std::runtime_error("outra cópia do Tagarel está em execução mas não responde");
}

void InstanceGuard::listen(std::function<void()> onNotice) {
  // A socket file left by a crash would make listen() fail. Removing it is right only while
  // holding the lock, so acquire() must have returned true first.
  QLocalServer::removeServer(socketPath_);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath_))
    throw std::runtime_error("não consegui abrir o canal de instância única: " + server_->errorString().toStdString());
  QObject::connect(server_.get(), &QLocalServer::newConnection, [this, onNotice] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      QObject::connect(s, &QLocalSocket::readyRead, s, [s, onNotice] {
        // The notice may arrive in pieces; readyRead comes again until the newline that acquire()
        // appends is there.
        if (!s->canReadLine()) return;
        s->readAll();  // command line and working directory are not used
        onNotice();
        s->write("ok\n");
        s->disconnectFromServer();
      });
    }
  });
}

void InstanceGuard::release() {
  // The server goes before the lock: the next holder opens the same path, and closing ours later
  // could remove its socket.
  server_.reset();
  lock_->unlock();
}

}  // namespace tagarel
