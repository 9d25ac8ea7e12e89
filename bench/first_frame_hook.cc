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
      // After the paint the frame is flushed to the screen within the same update; the
      // zero timer runs once that is done and the events it caused are handled.
      QTimer::singleShot(0, [] {
        QCoreApplication::processEvents();
        _exit(0);
      });
    }
    return false;
  }

 private:
  bool painted_ = false;
};

void installFirstFrameExit() { qApp->installEventFilter(new FirstFrameExit); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(installFirstFrameExit)
