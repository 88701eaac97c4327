#include "app/main_window.hpp"

#include <QChildEvent>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWindow>

namespace tagarel {

MainWindow::MainWindow() {
  setWindowTitle(QStringLiteral("Tagarel"));
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setMinimumSize(720, 460);
  resize(1000, 640);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view = new QWebEngineView(this);
  layout->addWidget(view);
  view->installEventFilter(this);
}

void MainWindow::closeEvent(QCloseEvent* e) {
  e->ignore();
  if (!mayHide || mayHide()) hide();
  else showMinimized();  // no tray to bring it back from: keep it reachable
}

bool MainWindow::eventFilter(QObject* obj, QEvent* e) {
  if (obj == view && e->type() == QEvent::ChildAdded) {
    if (auto* w = qobject_cast<QWidget*>(static_cast<QChildEvent*>(e)->child())) w->installEventFilter(this);
    return false;
  }
  if (e->type() == QEvent::MouseMove || e->type() == QEvent::MouseButtonPress) {
    auto* me = static_cast<QMouseEvent*>(e);
    const Qt::Edges edges = edgesAt(mapFromGlobal(me->globalPosition().toPoint()));
    if (e->type() == QEvent::MouseMove && me->buttons() == Qt::NoButton) setEdgeCursor(edges);
    if (e->type() == QEvent::MouseButtonPress && me->button() == Qt::LeftButton && edges && windowHandle()) {
      windowHandle()->startSystemResize(edges);
      return true;
    }
  } else if (e->type() == QEvent::Leave) {
    setEdgeCursor({});
  }
  return false;
}

Qt::Edges MainWindow::edgesAt(QPoint p) const {
  if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) return {};
  constexpr int grip = 5;
  Qt::Edges edges;
  if (p.x() < grip) edges |= Qt::LeftEdge;
  if (p.x() >= width() - grip) edges |= Qt::RightEdge;
  if (p.y() < grip) edges |= Qt::TopEdge;
  if (p.y() >= height() - grip) edges |= Qt::BottomEdge;
  return edges;
}

void MainWindow::setEdgeCursor(Qt::Edges edges) {
  Qt::CursorShape shape = Qt::ArrowCursor;
  if (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge)) shape = Qt::SizeFDiagCursor;
  else if (edges == (Qt::RightEdge | Qt::TopEdge) || edges == (Qt::LeftEdge | Qt::BottomEdge)) shape = Qt::SizeBDiagCursor;
  else if (edges & (Qt::LeftEdge | Qt::RightEdge)) shape = Qt::SizeHorCursor;
  else if (edges & (Qt::TopEdge | Qt::BottomEdge)) shape = Qt::SizeVerCursor;
  const bool want = shape != Qt::ArrowCursor;
  if (want && (!overriding_ || QGuiApplication::overrideCursor()->shape() != shape)) {
    if (overriding_) QGuiApplication::changeOverrideCursor(shape);
    else QGuiApplication::setOverrideCursor(shape);
    overriding_ = true;
  } else if (!want && overriding_) {
    QGuiApplication::restoreOverrideCursor();
    overriding_ = false;
  }
}

}  // namespace tagarel
