#pragma once
// The main window: frameless, resizable from its edges, hidden rather than closed.
#include <QWebEngineView>
#include <QWidget>
#include <functional>

namespace tagarel {

class MainWindow final : public QWidget {
 public:
  MainWindow();

  QWebEngineView* view = nullptr;
  std::function<bool()> mayHide;  // false when no tray could take the window

 protected:
  void closeEvent(QCloseEvent* e) override;
  // The web view covers the whole window, so the edge grips watch its input.
  bool eventFilter(QObject* obj, QEvent* e) override;

 private:
  Qt::Edges edgesAt(QPoint p) const;
  void setEdgeCursor(Qt::Edges edges);
  bool overriding_ = false;
};

}  // namespace tagarel
