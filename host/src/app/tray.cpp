#include "app/tray.hpp"

#include <QAction>
#include <QFont>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <cmath>

#include "app/test_hooks.hpp"
#include "core/notices.hpp"

namespace tagarel {

QIcon badgedIcon(const QIcon& plain, uint64_t count) {
  if (count == 0) return plain;
  QIcon out;
  // The sizes trays ask for; each drawn for its size, so that a small one is not a shrunk large one.
  for (const int size : {16, 20, 22, 24, 32, 40, 48, 64, 128}) {
    QPixmap p = plain.pixmap(QSize(size, size), 1.0);
    if (p.isNull()) continue;
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    // A red disc in the top-right corner, ringed in the icon's own dark so that it stands off the green strokes.
    // Below 32 px a digit would be a smudge: there the disc alone says "new", and the tooltip says how many.
    const qreal d = std::max(8.0, std::round(size * 0.5));
    const qreal ring = std::max(1.0, std::round(size / 16.0));
    const QRectF outer(size - d, 0, d, d);
    g.setPen(Qt::NoPen);
    g.setBrush(QColor(0x11, 0x12, 0x14));
    g.drawEllipse(outer);
    const QRectF disc = outer.adjusted(ring, ring, -ring, -ring);
    g.setBrush(QColor(0xED, 0x42, 0x45));
    g.drawEllipse(disc);
    if (size >= 32) {
      const QString label = QString::fromStdString(badgeLabel(count));
      QFont font;
      font.setBold(true);
      font.setPixelSize(std::max(1, static_cast<int>(disc.height() * (label.size() > 1 ? 0.55 : 0.75))));
      g.setFont(font);
      g.setPen(Qt::white);
      g.drawText(disc, Qt::AlignCenter, label);
    }
    g.end();
    out.addPixmap(p);
  }
  return out;
}

Tray::Tray(const QIcon& icon, QWidget* menuParent)
    : QObject(menuParent), plain_(icon), tray_(new QSystemTrayIcon(icon, this)), menu_(new QMenu(menuParent)) {
  QAction* open = menu_->addAction(QStringLiteral("Abrir Tagarel"));
  callTop_ = menu_->addSeparator();
  mute_ = menu_->addAction(QStringLiteral("Microfone mutado"));
  deaf_ = menu_->addAction(QStringLiteral("Ensurdecido"));
  leave_ = menu_->addAction(QStringLiteral("Sair da call"));
  callEnd_ = menu_->addSeparator();
  QAction* quit = menu_->addAction(QStringLiteral("Sair"));
  mute_->setCheckable(true);
  deaf_->setCheckable(true);
  for (QAction* a : {callTop_, mute_, deaf_, leave_, callEnd_}) a->setVisible(false);

  connect(open, &QAction::triggered, this, &Tray::openChosen);
  connect(quit, &QAction::triggered, this, &Tray::quitChosen);
  // Qt flips a checkable item as it is chosen; the check stays what the page said until the page says otherwise.
  connect(mute_, &QAction::triggered, this, [this] {
    mute_->setChecked(muted_);
    Q_EMIT callChosen(QStringLiteral("mute"));
  });
  connect(deaf_, &QAction::triggered, this, [this] {
    deaf_->setChecked(deafened_);
    Q_EMIT callChosen(QStringLiteral("deaf"));
  });
  connect(leave_, &QAction::triggered, this, [this] { Q_EMIT callChosen(QStringLiteral("leave")); });

  tray_->setToolTip(QString::fromStdString(unreadTooltip(0)));
  tray_->setContextMenu(menu_);  // opened by the right button only
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) Q_EMIT openChosen();
  });

  if constexpr (kTestHooks) {
    // Where each item lies once the menu is up, for the tests to choose them with the pointer.
    connect(menu_, &QMenu::aboutToShow, this, [this] {
      QTimer::singleShot(0, this, [this] {
        QJsonArray items;
        for (QAction* a : menu_->actions()) {
          if (!a->isVisible() || a->isSeparator()) continue;
          const QRect r(menu_->mapToGlobal(menu_->actionGeometry(a).topLeft()), menu_->actionGeometry(a).size());
          items.append(QJsonObject{{"text", a->text()},
                                   {"checked", a->isChecked()},
                                   {"x", r.x()},
                                   {"y", r.y()},
                                   {"w", r.width()},
                                   {"h", r.height()}});
        }
        testLog("[tray] menu %s", QJsonDocument(items).toJson(QJsonDocument::Compact).constData());
      });
    });
  }
}

void Tray::setUnread(uint64_t count) {
  tray_->setIcon(badgedIcon(plain_, count));
  tray_->setToolTip(QString::fromStdString(unreadTooltip(count)));
  if constexpr (kTestHooks) testLog("[tray] tooltip \"%s\"", tray_->toolTip().toUtf8().constData());
}

void Tray::setCall(bool inCall, bool muted, bool deaf) {
  muted_ = muted;
  deafened_ = deaf;
  mute_->setChecked(muted);
  deaf_->setChecked(deaf);
  for (QAction* a : {callTop_, mute_, deaf_, leave_, callEnd_}) a->setVisible(inCall);
}

}  // namespace tagarel
