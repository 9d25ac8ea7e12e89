// Linked into a copy of a program for the start-up benchmark: the process ends as soon as
// its first frame has been painted and handed to the screen. Nothing else changes.
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

namespace {

class FirstFrameExit : public QObject {
 public:
  bool eventFilter(QObject *, QEvent *event) override {
    if (event->type() == QEvent::Paint && !painted_) {
      painted_ = true;
      // After the paint the frame is handed to the screen within the same update; the
      // zero timer runs once that is done. Nothing more is handled: an event the frame
      // caused (a program whose layout settles once more repaints) would wait for the
      // display server to finish with the frame before painting again, a wait that a
      // program whose frame causes nothing (the bare one) never has, though both frames
      // reach the screen alike.
      QTimer::singleShot(0, [] { _exit(0); });
    }
    return false;
  }

 private:
  bool painted_ = false;
};

void installFirstFrameExit() { qApp->installEventFilter(new FirstFrameExit); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(installFirstFrameExit)
