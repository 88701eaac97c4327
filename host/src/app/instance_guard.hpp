#pragma once
// Single instance per user: a second start hands its command line to the running copy and ends.
#include <QLocalServer>
#include <QLockFile>
#include <QString>
#include <functional>
#include <memory>

namespace tagarel {

// Keyed by the application identifier and the user: the lock says who runs, the socket carries the notice.
class InstanceGuard {
 public:
  InstanceGuard();
  // True when this copy is the first; otherwise the running one has been told, and this copy should end.
  bool acquire();
  // Calls onNotice on the main thread whenever a second start reports in.
  void listen(std::function<void()> onNotice);
  // Lets a new copy take over (after an update).
  void release();

 private:
  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<QLocalServer> server_;
  QString socketPath_;
};

}  // namespace tagarel
