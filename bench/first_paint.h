#pragma once

// Time from building a top-level window to its first painted frame, on the QApplication
// of the benchmark program.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>

#include <functional>

#include <benchmark/benchmark.h>

#include "rorizuvad/ui/qt/qt_window.h"

namespace rz_bench {

// Notes the first paint event of any widget.
class FirstPaint : public QObject {
 public:
  bool painted = false;
  bool eventFilter(QObject *, QEvent *e) override {
    if (e->type() == QEvent::Paint) painted = true;
    return false;
  }
};

// Each iteration: make the window (`make`), size and show it, fill it (`fill`, may be
// empty), and run the event loop until something paints. Tearing down is not timed.
template <typename Window>
void timeToFirstPaint(benchmark::State &state, const std::function<void(QWidget *)> &fill = {}) {
  for (auto _ : state) {
    FirstPaint watcher;
    qApp->installEventFilter(&watcher);
    {
      Window w;
      setMainWindow(&w);
      if (fill) fill(&w);
      while (!watcher.painted) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      state.PauseTiming();
    }
    qApp->removeEventFilter(&watcher);
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}

}  // namespace rz_bench
