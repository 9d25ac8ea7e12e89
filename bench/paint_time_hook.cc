// Linked into a copy of a program for the following benchmark: each time the program has
// painted and handed its frame to the screen, it writes the monotonic clock's time (in
// nanoseconds, 8 bytes) to the descriptor RZ_PAINT_FD names. Nothing else changes.
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <cstdlib>

namespace {

class PaintTimes : public QObject {
 public:
  explicit PaintTimes(int fd) : fd_(fd) {}
  bool eventFilter(QObject *, QEvent *event) override {
    if (event->type() == QEvent::Paint && !pending_) {
      pending_ = true;
      // The frame is flushed within the same update: the zero timer runs once it is.
      QTimer::singleShot(0, this, [this] {
        pending_ = false;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t ns = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
        if (write(fd_, &ns, sizeof(ns)) != ssize_t(sizeof(ns))) {
          // The benchmark stopped listening.
        }
      });
    }
    return false;
  }

 private:
  int fd_;
  bool pending_ = false;
};

void installPaintTimes() {
  const char *fd = std::getenv("RZ_PAINT_FD");
  if (fd) qApp->installEventFilter(new PaintTimes(std::atoi(fd)));
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(installPaintTimes)
