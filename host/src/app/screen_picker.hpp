#pragma once
// The host's own screen picker: this engine grants a screen capture without asking anyone, so the host asks first.
// It can only capture the system's first (primary) screen, never a chosen screen or window; the picker therefore
// offers exactly that screen, with a live thumbnail, and says so when there are more.
#include <QDialog>
#include <functional>

class QLabel;
class QScreen;
class QTimer;

namespace tagarel {

class ScreenPicker final : public QDialog {
 public:
  // done(true) once "Compartilhar" is pressed, done(false) for "Cancelar", Escape or the window closed; exactly once.
  // The picker deletes itself when it closes.
  ScreenPicker(QWidget* parent, std::function<void(bool)> done);
  // The screen the engine captures.
  static QScreen* capturedScreen();

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  void refresh();
  QLabel* thumb_ = nullptr;
  QTimer* timer_ = nullptr;
  std::function<void(bool)> done_;
};

}  // namespace tagarel
