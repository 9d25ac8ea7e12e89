// The text program's view while it scrolls: the time of one repaint after the view moved
// by a third of its height, for messages from 10 KB to 10 MB, beside a read-only
// QPlainTextEdit with the same text moved the same way. Start-up is in startup_bench.
#include <QApplication>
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
  return rz_bench::runWithRatios(argc, argv, ratios);
}
