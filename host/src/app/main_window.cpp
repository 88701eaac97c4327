/*
 * A frameless window that handles resizing at its edges itself. Mouse events meant for the web
 * view pass through eventFilter first; edgesAt turns their position into edges, which choose the
 * cursor or start a resize run by the window system. A close request hides or minimises the window
 * instead of ending it. The geometry and the cursor choice come from core/page_rules.hpp, so edges
 * are translated between its bit flags and Qt's.
 */
#include "app/main_window.hpp"

#include <QChildEvent>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWindow>

#include "core/page_rules.hpp"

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
  // An unset mayHide counts as leave to hide.
  if (!mayHide || mayHide()) hide();
  else showMinimized();  // no tray to bring it back from: keep it reachable
}

bool MainWindow::eventFilter(QObject* obj, QEvent* e) {
  if (obj == view && e->type() == QEvent::ChildAdded) {
    // Events delivered to a child do not pass the view's own filter, so each widget added directly
    // to the view gets the filter as well.
    if (auto* w = qobject_cast<QWidget*>(static_cast<QChildEvent*>(e)->child())) w->installEventFilter(this);
    return false;
  }
  if (e->type() == QEvent::MouseMove || e->type() == QEvent::MouseButtonPress) {
    auto* me = static_cast<QMouseEvent*>(e);
    // The event's local position belongs to whichever widget received it; going through global
    // coordinates gives the position in this window.
    const Qt::Edges edges = edgesAt(mapFromGlobal(me->globalPosition().toPoint()));
    // While a button is held, a drag such as a text selection is under way and the cursor is left
    // alone.
    if (e->type() == QEvent::MouseMove && me->buttons() == Qt::NoButton) setEdgeCursor(edges);
    if (e->type() == QEvent::MouseButtonPress && me->button() == Qt::LeftButton && edges && windowHandle()) {
      windowHandle()->startSystemResize(edges);
      // Swallows the press, so the page does not also take it as a click.
      return true;
    }
  } else if (e->type() == QEvent::Leave) {
    // No further move arrives once the pointer is outside, and the resize cursor would stay on for
    // the whole application.
    setEdgeCursor({});
  }
  return false;
}

Qt::Edges MainWindow::edgesAt(QPoint p) const {
  const unsigned e =
      tagarel::edgesAt(p.x(), p.y(), width(), height(), windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen));
  Qt::Edges edges;
  if (e & kEdgeLeft) edges |= Qt::LeftEdge;
  if (e & kEdgeRight) edges |= Qt::RightEdge;
  if (e & kEdgeTop) edges |= Qt::TopEdge;
  if (e & kEdgeBottom) edges |= Qt::BottomEdge;
  return edges;
}

void MainWindow::setEdgeCursor(Qt::Edges edges) {
  unsigned e = kEdgeNone;
  if (edges & Qt::LeftEdge) e |= kEdgeLeft;
  if (edges & Qt::RightEdge) e |= kEdgeRight;
  if (edges & Qt::TopEdge) e |= kEdgeTop;
  if (edges & Qt::BottomEdge) e |= kEdgeBottom;
  Qt::CursorShape shape = Qt::ArrowCursor;
  switch (cursorFor(e)) {
    case EdgeCursor::DiagonalFalling: shape = Qt::SizeFDiagCursor; break;
    case EdgeCursor::DiagonalRising: shape = Qt::SizeBDiagCursor; break;
    case EdgeCursor::Horizontal: shape = Qt::SizeHorCursor; break;
    case EdgeCursor::Vertical: shape = Qt::SizeVerCursor; break;
    case EdgeCursor::Arrow: break;
  }
  const bool want = shape != Qt::ArrowCursor;
  // Override cursors form an application-wide stack, and overriding_ records that one entry is
  // ours. Going from the right edge to a corner replaces that entry instead of pushing a second,
  // so a single restore on the way back inside brings the normal cursor back.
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
