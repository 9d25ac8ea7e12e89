// The text program's view while it scrolls: the time of one repaint after the view moved
// by a third of its height, for messages from 10 KB to 10 MB, beside a read-only
// QPlainTextEdit with the same text moved the same way; and twenty resizes of the window
// while a 10 MB log is laid out, beside the same for only the lines that show; and the
// cost of a thousand appends after nine thousand beside the first thousand. Start-up is in
// startup_bench, following a live source in follow_bench.
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QWidget>

#include <memory>
#include <string>

#include "bench/ratio_report.h"
#include "rorizuvad/ui/qt/qt_window.h"
#include "rorizuvad/ui/qt/text.h"
#include "rorizuvad/ui/qt/widgets/scrollview.h"

namespace {

QString message(int bytes) {
  QString m;
  m.reserve(bytes);
  for (int i = 0; m.size() < bytes; ++i) {
    m += QString("Line %1: the update could not finish, please contact support.\n").arg(i);
  }
  m.truncate(bytes);
  return m;
}

QString paragraph(int bytes) {
  QString m;
  m.reserve(bytes);
  for (int i = 0; m.size() < bytes; ++i) m += QString("the update could not finish, please contact support %1. ").arg(i);
  m.truncate(bytes);
  return m;
}

// Moves `bar` up by `step` each time (back to the end at the top) and repaints `view`.
void scrollAndRepaint(benchmark::State &state, QWidget *view, QScrollBar *bar, int step) {
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  for (auto _ : state) {
    const int next = bar->value() - step;
    bar->setValue(next < bar->minimum() ? bar->maximum() : next);
    view->repaint();
  }
}

void BM_TextScrollRepaint(benchmark::State &state, const QString &text) {
  QWidget window;
  setMainWindow(&window);
  buildTextWindow(&window, text);
  ScrollView *scroll = window.findChild<ScrollView *>();
  scrollAndRepaint(state, scroll->viewport(), scroll->verticalScrollBar(), scroll->viewport()->height() / 3);
}

void BM_PlainTextEditScrollRepaint(benchmark::State &state, const QString &text) {
  QWidget window;
  setMainWindow(&window);
  window.setStyleSheet("* { color: white; background-color: black; font-size: 60px; }");
  QPlainTextEdit *view = new QPlainTextEdit(text, &window);
  view->setReadOnly(true);
  view->setFrameShape(QFrame::NoFrame);
  view->setWordWrapMode(QTextOption::WordWrap);
  view->setGeometry(50, 50, window.width() - 100, window.height() - 100);
  view->show();
  // Its bar counts lines: a third of the view is about four of them.
  scrollAndRepaint(state, view->viewport(), view->verticalScrollBar(), 4);
}

QString kernelLog(int bytes) {
  QString m;
  m.reserve(bytes);
  for (int i = 1; m.size() < bytes; ++i) {
    m += QString("[%1.%2] usb 1-1: new high-speed USB device number %3 using xhci_hcd\n")
             .arg(i / 1000, 5)
             .arg((i * 7919) % 1000000, 6, 10, QChar('0'))
             .arg(i % 128);
  }
  m.truncate(bytes);
  return m;
}

// The window made and shown, then resized twenty times while the text above the view is
// still being laid out: each resize lays the end out again at the new width.
void BM_ResizesDuringLayout(benchmark::State &state, const QString &text) {
  for (auto _ : state) {
    QWidget window;
    setMainWindow(&window);
    buildTextWindow(&window, text);
    QCoreApplication::processEvents();
    const QSize size = window.size();
    for (int i = 0; i < 20; ++i) {
      window.setFixedSize(size.width() - (i % 2 ? 0 : 240), size.height());
      QCoreApplication::processEvents();
    }
  }
}

// 10,000 log lines appended one at a time, as a live source brings them, each followed by
// the turn of the event loop that lays it out and paints it: the time of appends
// [first, first + 1000), which stays flat however many came before.
void BM_Appends(benchmark::State &state, int first) {
  for (auto _ : state) {
    QWidget window;
    setMainWindow(&window);
    MessageLabel *label = buildTextWindow(&window, QString());
    QCoreApplication::processEvents();
    QElapsedTimer clock;
    for (int i = 0; i < first + 1000; ++i) {
      if (i == first) clock.start();
      label->editText(0, {}, QString("[%1.%2] usb 1-1: new high-speed USB device number %3 using xhci_hcd\n")
                                 .arg(i / 1000, 5)
                                 .arg((i * 7919) % 1000000, 6, 10, QChar('0'))
                                 .arg(i % 128));
      QCoreApplication::processEvents();
    }
    state.SetIterationTime(double(clock.nsecsElapsed()) * 1e-9);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  std::vector<rz_bench::Ratio> ratios;
  const std::vector<std::pair<std::string, QString>> texts = {{"10KB", message(10 << 10)},
                                                              {"100KB", message(100 << 10)},
                                                              {"1MB", message(1 << 20)},
                                                              {"10MB", message(10 << 20)},
                                                              {"1MB_paragraph", paragraph(1 << 20)},
                                                              {"1MB_no_spaces", QString(1 << 20, 'x')}};
  for (const auto &[name, text] : texts) {
    const std::string ours = "TextScrollRepaint/" + name, theirs = "PlainTextEditScrollRepaint/" + name;
    benchmark::RegisterBenchmark(ours.c_str(), BM_TextScrollRepaint, text)->Unit(benchmark::kMicrosecond)->MinTime(0.3);
    benchmark::RegisterBenchmark(theirs.c_str(), BM_PlainTextEditScrollRepaint, text)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.3);
    ratios.push_back({"scroll repaint, " + name + ", vs QPlainTextEdit", ours, theirs});
  }
  // What shows: the last screenful of the log, about forty lines.
  const QString log = kernelLog(10 << 20);
  benchmark::RegisterBenchmark("ResizesDuringLayout/10MB_kernel_log", BM_ResizesDuringLayout, log)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(0.3);
  benchmark::RegisterBenchmark("ResizesDuringLayout/what_shows", BM_ResizesDuringLayout, log.right(4000))
      ->Unit(benchmark::kMillisecond)
      ->MinTime(0.3);
  ratios.push_back({"20 resizes during layout, 10 MB log, vs the same for what shows",
                    "ResizesDuringLayout/10MB_kernel_log", "ResizesDuringLayout/what_shows"});
  for (const int first : {0, 9000}) {
    benchmark::RegisterBenchmark(("Appends/1000_from_" + std::to_string(first)).c_str(), BM_Appends, first)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
  }
  ratios.push_back({"1,000 appends after 9,000 vs the first 1,000", "Appends/1000_from_9000", "Appends/1000_from_0"});
  return rz_bench::runWithRatios(argc, argv, ratios);
}
