/*
 * Shows a modal dialog with a live thumbnail of the primary screen and passes the user's answer to
 * a callback. The constructor builds the layout and takes the first picture; after that a timer,
 * running only while the dialog is shown, calls refresh(). Both buttons end in QDialog's finished
 * signal, the one place where the callback is called.
 */
#include "app/screen_picker.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace tagarel {

namespace {
constexpr int kThumbWidth = 360, kThumbHeight = 225;
constexpr int kRefreshMs = 500;  // the thumbnail follows what the screen shows

// The page's own colours, so the picker looks like part of the app.
constexpr char kStyle[] = R"(
  QDialog { background: #2b2d31; }
  QLabel { color: #e6e7ea; font-size: 14px; }
  QLabel#note { color: #959aa3; font-size: 12.5px; }
  QLabel#thumb { background: #1e1f22; border: 2px solid #1db872; border-radius: 6px; padding: 2px; }
  QPushButton { background: #383a40; color: #e6e7ea; border: none; border-radius: 8px; padding: 8px 18px;
                font-size: 14px; font-weight: 600; }
  QPushButton:hover { background: #43464d; }
  QPushButton:focus { border: 2px solid #1db872; padding: 6px 16px; }
  QPushButton#go { background: #1db872; color: #ffffff; }
  QPushButton#go:hover { background: #169a5e; }
)";
}  // namespace

// May be null when no screen is connected, so callers check it.
QScreen* ScreenPicker::capturedScreen() {
  // This engine hands the capturer its first screen, which is the system's primary one (Qt lists it first too).
  return QGuiApplication::primaryScreen();
}

ScreenPicker::ScreenPicker(QWidget* parent, std::function<void(bool)> done) : QDialog(parent), done_(std::move(done)) {
  setWindowTitle(QStringLiteral("Compartilhar tela"));
  setWindowModality(Qt::WindowModal);
  setAttribute(Qt::WA_DeleteOnClose);
  setStyleSheet(QString::fromLatin1(kStyle));

  auto* lead = new QLabel(QStringLiteral("Quem assistir vai ver tudo o que aparece nesta tela:"), this);
  thumb_ = new QLabel(this);
  thumb_->setObjectName(QStringLiteral("thumb"));
  thumb_->setAlignment(Qt::AlignCenter);
  // The extra 8 pixels hold the style's 2 of border and 2 of padding on both sides, leaving the
  // full thumbnail area inside.
  thumb_->setFixedSize(kThumbWidth + 8, kThumbHeight + 8);
  auto* caption = new QLabel(this);
  caption->setObjectName(QStringLiteral("note"));
  if (QScreen* s = capturedScreen()) {
    // Qt gives the size in logical pixels; the ratio turns it into real ones: 1280 × 720 at 1.5
    // reads 1920 × 1080.
    const QSize px = s->size() * s->devicePixelRatio();
    caption->setText(QStringLiteral("Tela inteira · %1 × %2").arg(px.width()).arg(px.height()));
  }

  auto* cancel = new QPushButton(QStringLiteral("Cancelar"), this);
  auto* go = new QPushButton(QStringLiteral("Compartilhar"), this);
  go->setObjectName(QStringLiteral("go"));
  go->setDefault(true);
  // An auto-default button becomes the default while it has the focus; with this off, Enter stays
  // with the share button.
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(go, &QPushButton::clicked, this, &QDialog::accept);
  connect(this, &QDialog::finished, this, [this](int result) {
    // The callback is taken out of done_ before it runs, so a second finished signal, even one
    // raised from inside the callback, finds nothing to call.
    if (auto done = std::exchange(done_, nullptr)) done(result == QDialog::Accepted);
  });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(go);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 20, 22, 20);
  layout->setSpacing(12);
  layout->addWidget(lead);
  layout->addWidget(thumb_, 0, Qt::AlignHCenter);
  layout->addWidget(caption, 0, Qt::AlignHCenter);
  if (QGuiApplication::screens().size() > 1) {
    // Say what cannot be chosen, rather than offer a choice the engine would not honour.
    auto* more = new QLabel(QStringLiteral("Com mais de uma tela, só a principal pode ser compartilhada."), this);
    more->setObjectName(QStringLiteral("note"));
    layout->addWidget(more, 0, Qt::AlignHCenter);
  }
  layout->addSpacing(4);
  layout->addLayout(buttons);
  // Comes after every widget is in the layout, so that the hint includes the optional note about
  // several screens.
  setFixedSize(sizeHint());

  timer_ = new QTimer(this);
  timer_->setInterval(kRefreshMs);
  connect(timer_, &QTimer::timeout, this, &ScreenPicker::refresh);
  // Fills the thumbnail before the dialog appears, instead of leaving it empty until the first
  // tick.
  refresh();
  go->setFocus();
}

void ScreenPicker::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  timer_->start();
}

void ScreenPicker::hideEvent(QHideEvent* e) {
  timer_->stop();
  QDialog::hideEvent(e);
}

// Without a screen or a picture it returns early, and the last thumbnail stays.
void ScreenPicker::refresh() {
  QScreen* s = capturedScreen();
  if (!s) return;
  const QPixmap shot = s->grabWindow(0);
  if (shot.isNull()) return;
  // Fits the picture inside the box without distortion: 1920 × 1080 becomes 360 wide and about 202
  // high.
  thumb_->setPixmap(shot.scaled(kThumbWidth, kThumbHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

}  // namespace tagarel
