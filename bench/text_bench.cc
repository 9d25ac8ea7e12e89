// The text program: time to the first painted frame for messages of 1 KB, 100 KB and
// 1 MB, against a bare window of the same size.
#include <QApplication>
#include <QWidget>

#include <string>

#include "bench/first_paint.h"
#include "bench/ratio_report.h"
#include "rorizuvad/ui/qt/text.h"

namespace {

// Lines of words, like a log or an error report.
QString message(int bytes) {
  QString m;
  m.reserve(bytes);
  for (int i = 0; m.size() < bytes; ++i) {
    m += QString("Line %1: the update could not finish, please contact support.\n").arg(i);
  }
  m.truncate(bytes);
  return m;
}

void BM_BareWindowFirstPaint(benchmark::State &state) { rz_bench::timeToFirstPaint<QWidget>(state); }
BENCHMARK(BM_BareWindowFirstPaint)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TextFirstPaint(benchmark::State &state) {
  const QString m = message(int(state.range(0)));
  rz_bench::timeToFirstPaint<QWidget>(state, [&](QWidget *w) { buildTextWindow(w, m); });
}
BENCHMARK(BM_TextFirstPaint)->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return rz_bench::runWithRatios(
      argc, argv,
      {{"text 1 KB to first paint vs bare window", "BM_TextFirstPaint/1024/", "BM_BareWindowFirstPaint/"},
       {"text 100 KB to first paint vs bare window", "BM_TextFirstPaint/102400/", "BM_BareWindowFirstPaint/"},
       {"text 1 MB to first paint vs bare window", "BM_TextFirstPaint/1048576/", "BM_BareWindowFirstPaint/"}});
}
