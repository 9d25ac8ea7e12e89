#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QScroller>
#include <QTimer>
#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/qt_print.h"

#include "rorizuvad/ui/qt/qt_window.h"
#include "rorizuvad/ui/qt/text.h"
#include "rorizuvad/ui/qt/widgets/messagelabel.h"
#include "rorizuvad/ui/qt/widgets/scrollview.h"
#include "tests/support/process.h"

namespace {

QString lines(int n) {
  QStringList out;
  for (int i = 1; i <= n; ++i) out << QString("Line %1 of the message").arg(i);
  return out.join('\n');
}

class TextWindowTest : public ::testing::Test {
 protected:
  void build(const QString &message) {
    window = std::make_unique<QWidget>();
    setMainWindow(window.get());
    buildTextWindow(window.get(), message);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QCoreApplication::processEvents();
    scroll = window->findChild<ScrollView *>();
    label = window->findChild<QLabel *>();
    button = window->findChild<QPushButton *>();
    ASSERT_TRUE(scroll && label && button);
  }
  bool atEnd() const {
    QScrollBar *bar = scroll->verticalScrollBar();
    return bar->maximum() > 0 && bar->value() == bar->maximum();
  }
  // The view as the screen shows it, and once the whole window is painted afresh: the
  // label keeps what it drew (its backdrop), and for the second draws over the window's
  // black as a label with no backdrop does.
  void expectScreenIsWhatIsDrawn(const std::string &where) {
    for (int i = 0; i < 3; ++i) {
      QTest::qWait(30);
      for (int k = 0; k < 20; ++k) QCoreApplication::processEvents();
    }
    const QRect view(scroll->viewport()->mapTo(window.get(), QPoint(0, 0)), scroll->viewport()->size());
    auto shown = [&] { return QGuiApplication::primaryScreen()->grabWindow(window->winId()).toImage().copy(view); };
    const QImage screen = shown();
    auto *message = window->findChild<MessageLabel *>();
    ASSERT_TRUE(message && message->backdrop().isValid());
    const QColor backdrop = message->backdrop();
    message->setBackdrop(QColor());
    window->repaint();
    const QImage drawn = shown();
    message->setBackdrop(backdrop);
    // Kept again, drawn once more a while after the last paint (paints in a burst draw
    // what most of the view shows without keeping it), so that the next change and the
    // next move copy rows kept from now.
    QTest::qWait(150);
    message->repaint();
    QTest::qWait(150);
    if (screen == drawn) return;
    int first_row = 0;
    while (first_row < screen.height() &&
           std::equal(screen.constScanLine(first_row), screen.constScanLine(first_row) + screen.bytesPerLine(),
                      drawn.constScanLine(first_row))) {
      ++first_row;
    }
    ADD_FAILURE() << where << ": the screen shows what is no longer drawn, from row " << first_row << " of the view";
  }

  std::unique_ptr<QWidget> window;
  ScrollView *scroll = nullptr;
  QLabel *label = nullptr;
  QPushButton *button = nullptr;
};

TEST_F(TextWindowTest, MessageThatFitsShowsNoBarAtTheTopOfItsCell) {
  build("The update failed.");
  EXPECT_EQ(label->text(), "The update failed.");
  EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
  EXPECT_EQ(scroll->y(), 50);
  EXPECT_EQ(scroll->x(), 50);
  EXPECT_EQ(button->text(), "Reboot");
  EXPECT_TRUE(button->isVisible());
}

TEST_F(TextWindowTest, TallMessageShowsTheBarAndKeepsToTheEnd) {
  build(lines(60));
  EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return atEnd(); })) << "value " << scroll->verticalScrollBar()->value();

  // While the view shows the end, every change of height keeps it there (see
  // ReadingBackTest for a view a person moved away).
  label->setText(lines(90));
  EXPECT_TRUE(QTest::qWaitFor([&] { return atEnd(); })) << "after the label grew";
  window->setFixedSize(window->width(), window->height() / 2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return atEnd(); })) << "after the window shrank";
}

// A message that arrives after the window shows (from a pipe) opens on its end, as one that
// was there from the start does.
TEST_F(TextWindowTest, MessageArrivingLaterShowsItsEnd) {
  build("");
  const int empty_height = scroll->height();
  label->setText(lines(60));
  EXPECT_TRUE(QTest::qWaitFor([&] { return atEnd() && label->height() == label->heightForWidth(label->width()); }))
      << label->height() << " of " << label->heightForWidth(label->width());
  EXPECT_TRUE(QTest::qWaitFor([&] { return scroll->height() > 3 * empty_height; }))
      << "the view kept the height of the empty message: " << scroll->height();
  label->setText(lines(60) + "\n" + lines(30));
  EXPECT_TRUE(QTest::qWaitFor([&] { return atEnd() && label->height() == label->heightForWidth(label->width()); }))
      << "after it grew: " << label->height() << " of " << label->heightForWidth(label->width());
}

// The view follows the end, and the end, usually the line that says what failed, stands
// above the button, not under it.
TEST_F(TextWindowTest, LastLineStandsAboveTheButton) {
  build(lines(60));
  ASSERT_TRUE(QTest::qWaitFor([&] { return atEnd(); }));
  const QRect text = label->contentsRect();
  const int text_bottom = label->mapTo(window.get(), QPoint(0, text.bottom())).y();
  EXPECT_LT(text_bottom, button->geometry().top()) << "the text's end runs under the button";
  EXPECT_GE(text_bottom, button->geometry().top() - 10) << "space is left between the text and the button";
}

TEST_F(TextWindowTest, LongLinesWrapToTheViewsWidth) {
  QString longLine;
  for (int i = 0; i < 300; ++i) longLine += QString("word%1 ").arg(i);
  build(longLine);
  EXPECT_LE(label->width(), scroll->viewport()->width());
  EXPECT_GT(label->height(), 5 * label->fontMetrics().height()) << "the line did not wrap";
  EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
  EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
}

// What the label and its view stand like when the label is first painted.
class FirstPaint : public QObject {
 public:
  explicit FirstPaint(QScrollBar *bar) : bar_(bar) {}
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Paint && !seen) {
      seen = true;
      auto *label = static_cast<QLabel *>(watched);
      height = label->height();
      wanted = label->heightForWidth(label->width());
      at_end = bar_->value() == bar_->maximum();
    }
    return false;
  }
  bool seen = false, at_end = false;
  int height = 0, wanted = 0;

 private:
  QScrollBar *bar_;
};

// A run wider than the view (a base64 line, a long address) breaks at the view's edge: the
// label is never wider than the view, whether the run is in view or far above it, and the
// settled frame is the first one.
TEST_F(TextWindowTest, RunWiderThanTheViewBreaksAtItsEdge) {
  QString message;
  for (int i = 1; i <= 300; ++i) {
    message += QString("Line %1: the update could not finish, please contact support.\n").arg(i);
    if (i == 20) message += QString("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=").repeated(120) + "\n";
  }
  message += QString("https://example.invalid/").repeated(20) + "\nThe end";
  build(message);
  ASSERT_TRUE(QTest::qWaitFor([&] { return atEnd(); }));
  const QImage first = scroll->viewport()->grab().toImage();
  // Settled: the label has laid out the text above, the wide run among it.
  for (int i = 0; i < 200; ++i) QCoreApplication::processEvents();
  QTest::qWait(500);
  EXPECT_LE(label->width(), scroll->viewport()->width()) << "the label is wider than the view";
  EXPECT_TRUE(atEnd());
  EXPECT_TRUE(scroll->viewport()->grab().toImage() == first) << "the settled frame differs from the first";
}

// Text read right to left (its first strong character is) breaks a run wider than the view
// too: every line stands in the view, the end of the last one included.
TEST_F(TextWindowTest, RightToLeftTextBreaksARunWiderThanTheView) {
  const QString hebrew = QString::fromUtf8("\xd7\xa2\xd7\x93\xd7\x9b\xd7\x95\xd7\x9f \xd7\xa0\xd7\x9b\xd7\xa9\xd7\x9c");
  build(hebrew + "\n" + QString(80, 'x') + "\nerror: update failed, see above");
  ASSERT_TRUE(QTest::qWaitFor([&] { return label->width() <= scroll->viewport()->width(); }))
      << "the label is " << label->width() << " wide in a view " << scroll->viewport()->width() << " wide";
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
  EXPECT_LE(label->width(), scroll->viewport()->width());
  // The last line's end (its last word) stands in the view: the label's rightmost white
  // pixel column is inside the view, on the rows of the last line.
  const QImage shown = scroll->viewport()->grab().toImage();
  int rightmost = -1;
  for (int y = 0; y < shown.height(); ++y) {
    for (int x = shown.width() - 1; x > rightmost; --x) {
      if (qRed(shown.pixel(x, y)) > 128 && qGreen(shown.pixel(x, y)) > 128) {
        rightmost = x;
        break;
      }
    }
  }
  EXPECT_GE(rightmost, 0) << "nothing shows";
  EXPECT_LT(rightmost, shown.width() - 1) << "text reaches the view's edge";
}

// A long message is first painted at its own height with the view at its end: never a
// frame at a size answered before the label showed.
TEST_F(TextWindowTest, LongMessageIsFirstPaintedAtItsEnd) {
  QString message;
  for (int i = 1; message.size() < (1 << 20); ++i) {
    message += QString("Line %1: the update could not finish, please contact support.\n").arg(i);
  }
  window = std::make_unique<QWidget>();
  setMainWindow(window.get());
  buildTextWindow(window.get(), message);
  label = window->findChild<QLabel *>();
  scroll = window->findChild<ScrollView *>();
  ASSERT_TRUE(label && scroll);
  FirstPaint first(scroll->verticalScrollBar());
  label->installEventFilter(&first);
  ASSERT_TRUE(QTest::qWaitFor([&] { return first.seen; }, 60000));
  label->removeEventFilter(&first);
  EXPECT_EQ(first.height, first.wanted);
  EXPECT_GT(first.height, 1000000);
  EXPECT_TRUE(first.at_end);
}

// A person who scrolls away from the end reads in peace: what they read stays where it
// stands while text arrives below, while the message's start is cut, and while the text
// above is laid out; back at the end, or at a touch on the sign, the view follows again.
class ReadingBackTest : public TextWindowTest {
 protected:
  void SetUp() override {
    build(numbered(1, 300));
    message = window->findChild<MessageLabel *>();
    bar = scroll->verticalScrollBar();
    sign = window->findChild<QPushButton *>("follow");
    ASSERT_TRUE(message && sign);
    ASSERT_TRUE(QTest::qWaitFor([&] { return atEnd(); }));
  }
  static QString numbered(int from, int to) {
    QString out;
    for (int i = from; i <= to; ++i) out += QString("Line %1: unpacking package %1 of the update\n").arg(i);
    return out;
  }
  // The view's text as it shows, the scroll bar's column and the buttons' row left out.
  QImage reading() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    const QImage shown = scroll->viewport()->grab().toImage();
    return shown.copy(0, 0, shown.width() - 40, shown.height() - button->height() - 20);
  }
  // A person's scroll: the view away from the end.
  void readAbove() {
    bar->setValue(bar->maximum() / 2);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }

  MessageLabel *message = nullptr;
  QScrollBar *bar = nullptr;
  QPushButton *sign = nullptr;
};

TEST_F(ReadingBackTest, WhatIsReadStaysWhileTextArrivesAndTheStartIsCut) {
  readAbove();
  const QImage read = reading();
  EXPECT_FALSE(sign->isVisible()) << "the sign shows before the message grew";
  message->editText(0, QString(), numbered(301, 400));
  EXPECT_TRUE(reading() == read) << "the lines read moved as text arrived below";
  EXPECT_FALSE(atEnd());
  EXPECT_TRUE(sign->isVisible()) << "no sign says the message grew below";
  // The start cut as the reader cuts it past its bound: a first line says what went.
  const int removed = numbered(1, 50).size();
  message->editText(removed, "[2000 bytes left out]\n", QString());
  EXPECT_TRUE(reading() == read) << "the lines read moved as the start was cut";
  // Back at the end: following again.
  bar->setValue(bar->maximum());
  message->editText(0, QString(), numbered(401, 450));
  EXPECT_TRUE(QTest::qWaitFor([&] { return atEnd(); })) << "not following after coming back to the end";
  EXPECT_FALSE(sign->isVisible());
}

TEST_F(ReadingBackTest, OneTouchOnTheSignFollowsAgain) {
  readAbove();
  message->editText(0, QString(), numbered(301, 320));
  ASSERT_TRUE(QTest::qWaitFor([&] { return sign->isVisible(); }));
  QTest::mouseClick(sign, Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return atEnd(); })) << "the touch did not bring the view to the end";
  EXPECT_FALSE(sign->isVisible());
  message->editText(0, QString(), numbered(321, 340));
  EXPECT_TRUE(QTest::qWaitFor([&] { return atEnd(); })) << "not following after the touch";
}

// A flick back to the end ends there though lines came during it (the scroller stops at the
// end it was given when it began): the view follows again, as it would have reached the end.
TEST_F(ReadingBackTest, AFlickToTheEndFollowsThoughLinesCameDuringIt) {
  bar->setValue(bar->maximum() - 3 * scroll->viewport()->height());
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  ASSERT_FALSE(atEnd());
  QScroller *scroller = QScroller::scroller(scroll->viewport());
  qint64 t = 1000;
  QPointF at(500, 900);
  scroller->handleInput(QScroller::InputPress, at, t);
  for (int i = 0; i < 8; ++i) {
    at.ry() -= 100;
    t += 10;
    scroller->handleInput(QScroller::InputMove, at, t);
  }
  scroller->handleInput(QScroller::InputRelease, at, t + 1);
  ASSERT_NE(scroller->state(), QScroller::Inactive) << "the flick did not coast";
  message->editText(0, QString(), numbered(301, 303));
  ASSERT_TRUE(QTest::qWaitFor([&] { return scroller->state() == QScroller::Inactive; }, 20000));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(atEnd()) << "value " << bar->value() << " of " << bar->maximum();
  EXPECT_FALSE(sign->isVisible());
  message->editText(0, QString(), numbered(304, 306));
  EXPECT_TRUE(QTest::qWaitFor([&] { return atEnd(); })) << "not following after the flick";
}

// A view brought back to within the empty line after the message's closing line feed shows
// all there is to read: it follows again. A line higher, it does not.
TEST_F(ReadingBackTest, AViewShowingAllButTheLastEmptyLineFollows) {
  const int line = message->fontMetrics().lineSpacing();
  readAbove();
  bar->setValue(bar->maximum() - line);
  message->editText(0, QString(), numbered(301, 303));
  EXPECT_TRUE(QTest::qWaitFor([&] { return atEnd(); })) << "value " << bar->value() << " of " << bar->maximum();
  EXPECT_FALSE(sign->isVisible());
  bar->setValue(bar->maximum() - 2 * line);
  message->editText(0, QString(), numbered(304, 306));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_LT(bar->value(), bar->maximum() - 2 * line) << "a view two lines above the end followed it";
  EXPECT_TRUE(sign->isVisible());
}

// A long message's upper part is laid out after it first shows; a reader who scrolled up
// before it settled keeps their place as it does.
TEST_F(ReadingBackTest, WhatIsReadStaysWhileTheTextAboveSettles) {
  QString longer;
  for (int i = 1; longer.size() < 400000; ++i) {
    longer += QString("Line %1: %2\n").arg(i).arg(QString("unpacking the package ").repeated(1 + i % 5));
  }
  message->setText(longer);
  ASSERT_TRUE(QTest::qWaitFor([&] { return atEnd(); }));
  readAbove();
  const QImage read = reading();
  // Settled: everything that can show is laid out, in turns of the event loop.
  QTest::qWait(MessageLabel::kStillMilliseconds + 200);
  for (int i = 0; i < 2000; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(reading() == read) << "the lines read moved as the text above was laid out";
}

// Text arriving below a reader repaints nothing of what they read: the label repaints
// what a change touched, not all of itself.
TEST_F(ReadingBackTest, TextArrivingBelowRepaintsNothingRead) {
  readAbove();
  QTest::qWait(50);
  class Painted : public QObject {
   public:
    bool eventFilter(QObject *, QEvent *event) override {
      if (event->type() == QEvent::Paint) region += static_cast<QPaintEvent *>(event)->region();
      return false;
    }
    QRegion region;
  } painted;
  message->installEventFilter(&painted);
  for (int i = 301; i <= 320; ++i) {
    message->editText(0, QString(), numbered(i, i));
    for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return sign->isVisible(); }));
  message->removeEventFilter(&painted);
  // The rows above the buttons (the sign that shows now repaints what is under it).
  const QRect read(message->mapFrom(scroll->viewport(), QPoint(0, 0)),
                   scroll->viewport()->size() - QSize(0, button->height() + 20));
  EXPECT_FALSE(painted.region.intersects(read))
      << "repainted " << painted.region.boundingRect().y() << "+" << painted.region.boundingRect().height()
      << " of what shows, " << read.y() << "+" << read.height();
}

// Whatever a change does and wherever the view stands, what the screen shows afterwards is
// what the window draws afresh: a label that repaints only what a change touched leaves
// nothing stale behind.
struct Change {
  const char *name;
  const char *output;  // as a tool writes it, sequences and all
};

void PrintTo(const Change &c, std::ostream *os) { *os << c.name; }

class RepaintTest : public TextWindowTest, public ::testing::WithParamInterface<Change> {
 protected:
  void changeAndCompare(MessageLabel *message, const std::string &where) {
    const QString output = QString::fromUtf8(GetParam().output);
    // Twice: what the first change left is the ground of the second.
    for (int i = 0; i < 2; ++i) {
      message->editText(0, QString(), output);
      expectScreenIsWhatIsDrawn(where + ", change " + std::to_string(i + 1));
    }
  }
};

TEST_P(RepaintTest, ScreenIsWhatIsDrawn) {
  QString start;
  for (int i = 1; i <= 60; ++i) start += QString("Line %1: unpacking package %1 of the update\n").arg(i);
  build(start + "progress 0%");
  auto *message = window->findChild<MessageLabel *>();
  ASSERT_TRUE(message);
  ASSERT_TRUE(QTest::qWaitFor([&] { return atEnd(); }));
  changeAndCompare(message, "following the end");
  QScrollBar *bar = scroll->verticalScrollBar();
  // Two lines above the end: what comes shows, but the view does not follow it.
  bar->setValue(bar->maximum() - 2 * message->fontMetrics().lineSpacing());
  changeAndCompare(message, "reading just above the end");
  bar->setValue(bar->maximum() / 2);
  changeAndCompare(message, "reading back");
  // A message shorter than the view, which grows into it.
  build("progress 0%");
  message = window->findChild<MessageLabel *>();
  changeAndCompare(message, "a short message");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RepaintTest,
    ::testing::Values(Change{"LinesArrive", "\nLine 61: unpacking\nLine 62: unpacking\n"},
                      Change{"TheLastLineGrows", ", and more on the same line"},
                      Change{"TheLastLineWrapsOver", " and so many more words on the same line that it wraps over the view's "
                                                     "edge, once and then once more, as a long line does on a screen"},
                      Change{"TheLastLineIsRewrittenLonger", "\rprogress 50% [=========>          ]"},
                      Change{"TheLastLineIsRewrittenShorter", "\r\x1b[Kdone"},
                      Change{"TheCursorGoesUp", "\x1b[3A\x1b[2Kline rewritten three rows up\x1b[3B\r"},
                      Change{"ColoursArrive", "\n\x1b[41;1m failed \x1b[0m see above\n"},
                      // Stacked marks reach up into the line above, which the label keeps.
                      Change{"MarksReachTheLineAbove",
                             "A\xcc\x82\xcc\x82\xcc\x82\xcc\x82\xcc\x82\xcc\x82\xcc\x82 marks stacked high\n"},
                      Change{"RightToLeftArrives", "\n\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d (abc) 123\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The rows the label keeps and copies as the view moves show what a drawing afresh shows,
// whatever the view moves by and whatever stands at the text's left edge (a bold glyph
// reaching past it, a background), as the text grows below, is rewritten, and loses its
// start.
TEST_F(TextWindowTest, ScrolledScreenIsWhatIsDrawn) {
  QString start;
  for (int i = 1; i <= 80; ++i) {
    start += QString("\x1b[1mbroken.cc:%1:11:\x1b[m \x1b[01;31merror:\x1b[m invalid conversion %1 \x1b[42m ok \x1b[0m "
                     "\xe5\x85\xa8\xe8\xa7\x92 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\n")
                 .arg(i);
  }
  build(start);
  auto *message = window->findChild<MessageLabel *>();
  ASSERT_TRUE(message);
  ASSERT_TRUE(QTest::qWaitFor([&] { return atEnd(); }));
  QScrollBar *bar = scroll->verticalScrollBar();
  const int line = message->fontMetrics().lineSpacing();
  for (const int by : {-1, -17, -line, -3 * line - 5, -bar->pageStep() / 2, -bar->pageStep(), 7, 2 * line + 1}) {
    bar->setValue(bar->value() + by);
    expectScreenIsWhatIsDrawn("moved by " + std::to_string(by));
  }
  bar->setValue(bar->maximum());
  for (int i = 0; i < 6; ++i) {
    message->editText(0, QString(), QString("\x1b[1mWarning\x1b[0m: line %1 arrives\n").arg(81 + i));
    expectScreenIsWhatIsDrawn("line " + std::to_string(81 + i) + " arrived");
  }
  message->editText(0, QString(), "progress 10%\rprogress 90%");
  expectScreenIsWhatIsDrawn("the last line rewritten");
  const int cut = int(message->text().indexOf('\n', 500)) + 1;
  message->editText(cut, QString("[cut]\n"), "\n\x1b[41mfailed\x1b[0m");
  expectScreenIsWhatIsDrawn("the start cut");
  bar->setValue(bar->maximum() / 3);
  expectScreenIsWhatIsDrawn("read back");
  message->editText(0, QString(), "\nmore below the reader");
  bar->setValue(bar->value() + line / 2);
  expectScreenIsWhatIsDrawn("read back, moved half a line as text came below");
}

// A message taller than a view can scroll (8,000,000 pixels) shows its last part under a
// top line that counts the lines left out above the first whole line it shows.
TEST_F(TextWindowTest, TopOfATallerMessageSaysWhatItLeavesOut) {
  QString message;
  const int count = 150000;
  for (int i = 1; i <= count; ++i) message += QString("Line %1 of the long log\n").arg(i);
  message += "The end";
  build(message);
  ASSERT_TRUE(QTest::qWaitFor([&] { return atEnd(); }));
  scroll->verticalScrollBar()->setValue(0);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  const int rows = 3 * QFontMetrics(label->font()).lineSpacing();
  const QPoint at = scroll->viewport()->mapTo(window.get(), QPoint(0, 0));
  const QImage top = window->grab(QRect(at, QSize(1500, rows))).toImage();
  // The same top as a message of its own would show it: the note, then whole lines, for
  // one count of lines left out near what the height allows.
  const int shown = MessageLayout::kTallest / QFontMetrics(label->font()).lineSpacing();
  int matched = -1;
  for (int left_out = count - shown - 400; left_out <= count - shown + 400 && matched < 0; ++left_out) {
    MessageLabel reference(QString("[%1 lines left out]\nLine %2 of the long log\nLine %3 of the long log\n")
                               .arg(left_out)
                               .arg(left_out + 1)
                               .arg(left_out + 2));
    reference.setFont(label->font());
    reference.setStyleSheet("color: white; background-color: black;");
    reference.setWordWrap(true);
    reference.resize(label->width(), rows);
    const QImage drawn = reference.grab(QRect(0, 0, 1500, rows)).toImage();
    if (drawn == top) matched = left_out;
  }
  EXPECT_GE(matched, 0) << "the top shows no count of the lines left out above whole lines";
}

class RebootButtonTest : public TextWindowTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rz_test::fakeRebootFirstOnPath()) << "refusing to run: the real reboot is first on PATH";
    setenv("FAKE_REBOOT_LOG", (calls_dir / "calls").c_str(), 1);
  }
  void TearDown() override { unsetenv("FAKE_REBOOT_LOG"); }
  rz_test::TempDir calls_dir;
};

TEST_F(RebootButtonTest, EachClickRunsRebootOnceAndTheProgramCarriesOn) {
  build("");
  EXPECT_EQ(label->text(), "") << "no argument gives an empty label";
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(rz_test::readFile(calls_dir / "calls"), "0 \n");
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(rz_test::readFile(calls_dir / "calls"), "0 \n0 \n");
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(button->isEnabled());
}

// The window's buttons keep a drawing of each of their looks: it is what Qt draws for a
// button with their text, style and size, held down or not, and once their text changes.
TEST_F(TextWindowTest, ButtonsShowWhatQtDrawsForThem) {
  build(lines(40));
  for (QPushButton *drawn : window->findChildren<QPushButton *>()) {
    // The sign of new lines below as it shows.
    drawn->show();
    QPushButton plain(window.get());
    plain.setObjectName(drawn->objectName());
    for (const QString &text : {drawn->text(), drawn->text() + " at once"}) {
      drawn->setText(text);
      plain.setText(text);
      QCoreApplication::sendPostedEvents();
      ASSERT_EQ(drawn->size(), drawn->sizeHint()) << "the layout did not place it";
      plain.resize(drawn->size());
      for (const bool down : {false, true, false}) {
        drawn->setDown(down);
        plain.setDown(down);
        EXPECT_TRUE(drawn->grab().toImage() == plain.grab().toImage())
            << text.toStdString() << (down ? ", down" : "");
      }
    }
  }
}

TEST(TextMessageTest, FirstArgumentDecodedAsUtf8) {
  char prog[] = "text", first[] = "Grüße \xff!", second[] = "ignored";
  char *with_args[] = {prog, first, second, nullptr};
  EXPECT_EQ(textMessage(3, with_args), QString::fromUtf8("Grüße \xef\xbf\xbd!"));
  char *without[] = {prog, nullptr};
  EXPECT_EQ(textMessage(1, without), QString());
}

// What the reader keeps of a file: everything up to the bound; past it, the last part from
// a line's start (or, with no line feed, a character's), led by a line that counts what
// was left out.
struct Kept {
  const char *name;
  std::string content;
  QString expected;
};

void PrintTo(const Kept &k, std::ostream *os) { *os << k.name; }

class MessageReaderFileTest : public ::testing::TestWithParam<Kept> {};

std::string numberedLines(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += "line " + std::to_string(i) + " of the log\n";
  return out;
}

TEST_P(MessageReaderFileTest, KeepsTheLastPartOfAFile) {
  rz_test::TempDir dir;
  rz_test::writeFile(dir / "message", GetParam().content);
  MessageReader reader;
  std::string error;
  ASSERT_TRUE(reader.open((dir / "message").c_str(), false, &error)) << error;
  EXPECT_FALSE(reader.ended()) << "a regular file is followed";
  const QString message = reader.message();
  EXPECT_EQ(message.size(), GetParam().expected.size());
  EXPECT_TRUE(message == GetParam().expected) << "starts " << message.left(60).toStdString();
}


// Past the bound, the message starts at the first line at or after the first whole
// multiple of the cut size in the last kKeptBytes.
constexpr size_t kCut = MessageReader::kCutBytes;

Kept pastTheBound(const char *name, size_t past) {
  const std::string content = numberedLines(MessageReader::kKeptBytes + past);
  const size_t bound = (content.size() - MessageReader::kKeptBytes + kCut - 1) / kCut * kCut;
  const size_t from = content.find('\n', bound - 1) + 1;
  return {name, content, QString("[%1 bytes left out]\n").arg(from) + QString::fromStdString(content.substr(from))};
}

Kept withoutLineFeeds() {
  std::string content = "x";
  while (content.size() < MessageReader::kKeptBytes + 7) content += "\xc3\xa9";  // é, two bytes
  // The bound falls inside a character: the message starts at the next one.
  const size_t from = kCut + 1;
  return {"PastTheBoundWithoutLineFeedsAtACharacter", content,
          QString("[%1 bytes left out]\n").arg(from) + QString::fromUtf8(content.data() + from, int(content.size() - from))};
}

// One line longer than the bound whose only line feed ends it: its last part shows, cut at
// a character, not nothing but the count.
Kept lineFeedOnlyAtTheEnd() {
  const std::string content = std::string(MessageReader::kKeptBytes + 5, 'x') + "tail line\n";
  return {"LineFeedOnlyAtTheEnd", content,
          QString("[%1 bytes left out]\n").arg(kCut) + QString::fromStdString(content.substr(kCut))};
}

// A whole line starts exactly at the bound: it is kept whole.
Kept lineStartingAtTheCut() {
  std::string content = std::string(kCut - 1, 'a') + "\n";
  content += numberedLines(MessageReader::kKeptBytes);
  content.resize(kCut + MessageReader::kKeptBytes - 10);
  content.back() = '\n';
  return {"LineStartingExactlyAtTheBound", content,
          QString("[%1 bytes left out]\n").arg(kCut) + QString::fromStdString(content.substr(kCut))};
}

// Any bytes decode as QString::fromUtf8 decodes them whole: ASCII in runs of any length,
// characters of two to four bytes, and what is not UTF-8 (a sequence cut short or broken by
// ASCII, lone continuation bytes, bytes no sequence starts with, overlong forms, surrogates,
// code points past U+10FFFF), byte order marks inside, and long runs with no ASCII in them:
// of characters, and of continuation bytes alone.
Kept anyBytes() {
  std::mt19937 random(29);
  const char *const pieces[] = {"ascii text ", "a run of ASCII longer than the widest step ", "\n",
                                "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x82", "\xf0\x9f\x98", "\xc3", "\x80", "\xbf\xbf", "\xc0\xaf", "\xc1",
                                "\xf5\x80\x80\x80", "\xff", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                "\xef\xbb\xbf", "\xef\xbf\xbe", "\xe2\x82" "A", "\xf0\x9f\x98\x80\x80"};
  std::string content = "a";
  auto mix = [&](size_t bytes) {
    for (const size_t until = content.size() + bytes; content.size() < until;) {
      content += pieces[random() % (sizeof(pieces) / sizeof(*pieces))];
    }
  };
  mix(600000);
  for (int i = 0; i < 300000; ++i) content += "\xf0\x9f\x98\x80";  // 1.2 MB, no ASCII
  content += std::string(1500001, '\x80');
  mix(600000);
  // Ended, so that no character at the end waits for the rest of it.
  content += "\n";
  return {"AnyBytes", content, QString::fromUtf8(content.data(), int(content.size()))};
}

INSTANTIATE_TEST_SUITE_P(
    Files, MessageReaderFileTest,
    ::testing::Values(Kept{"Small", "first\nsecond", "first\nsecond"},
                      Kept{"NotUtf8", "a\xff\xfe b", QString::fromUtf8("a\xef\xbf\xbd\xef\xbf\xbd b")},
                      Kept{"Empty", "", ""},
                      // The source's own mark is dropped; one inside is a character.
                      Kept{"ByteOrderMarks", "\xef\xbb\xbfstart\n\xef\xbb\xbfinside",
                           QString::fromUtf8("start\n\xef\xbb\xbfinside")}, pastTheBound("PastTheBoundFromALineStart", 5000),
                      // Far enough past for the reader to cut what it keeps on the way.
                      pastTheBound("FarPastTheBound", 6 * kCut + 5000), withoutLineFeeds(),
                      lineFeedOnlyAtTheEnd(), lineStartingAtTheCut(), anyBytes()),
    [](const auto &info) { return std::string(info.param.name); });

// The same bytes through a pipe, in writes of any size, keep the same message; the changes
// taken on the way, applied in order, make it.
TEST_P(MessageReaderFileTest, KeepsTheSameThroughAPipe) {
  const std::string &content = GetParam().content;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (size_t done = 0; done < content.size();) {
      const ssize_t n = write(fds[1], content.data() + done, std::min<size_t>(content.size() - done, 100000));
      if (n <= 0) break;
      done += size_t(n);
    }
    close(fds[1]);
  });
  MessageReader reader;
  std::string error;
  ASSERT_TRUE(reader.open(("/dev/fd/" + std::to_string(fds[0])).c_str(), false, &error)) << error;
  close(fds[0]);
  QString applied;
  auto apply = [&] {
    const MessageReader::Change change = reader.takeChange();
    applied = change.head + applied.mid(change.removed) + change.appended;
  };
  apply();
  QObject::connect(&reader, &MessageReader::changed, apply);
  reader.start();
  EXPECT_TRUE(QTest::qWaitFor([&] { return reader.ended(); }, 60000));
  writer.join();
  const QString message = reader.message();
  EXPECT_EQ(message.size(), GetParam().expected.size());
  EXPECT_TRUE(message == GetParam().expected) << "starts " << message.left(60).toStdString();
  EXPECT_TRUE(applied == message) << "the changes make " << applied.left(60).toStdString();
}

// A regular file still being written is followed as `tail -F` follows it.
struct FollowStep {
  std::function<void(const std::string &path)> change;
  const char *message;  // the message once the change is read
};

// How the file is named: by its own path, through a symbolic link in another directory to
// it (the steps change the file the link names), or through a link to its directory
// ("latest/update.log"; the steps are given that name).
enum class Named { Directly, ByALinkToIt, ByALinkToItsDirectory };

struct FollowCase {
  const char *name;
  std::vector<FollowStep> steps;
  Named named = Named::Directly;
  friend void PrintTo(const FollowCase &c, std::ostream *os) { *os << c.name; }
};

// Points the directory link on the way to `name` ("latest" of ".../latest/update.log") at a
// new directory beside the old one, holding an update.log of `content`, as a deployment
// does: the new link is made under another name and renamed over the old one.
void pointLinkAtANewDirectory(const std::string &name, const std::string &content) {
  const std::string link = name.substr(0, name.rfind('/'));
  const std::string run = link.substr(0, link.rfind('/')) + "/run-2";
  ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
  rz_test::writeFile(run + "/update.log", content);
  ASSERT_EQ(symlink(run.c_str(), (link + ".new").c_str()), 0);
  ASSERT_EQ(rename((link + ".new").c_str(), link.c_str()), 0);
}

void appendTo(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::app) << bytes;
}

class MessageReaderFollowTest : public ::testing::TestWithParam<FollowCase> {};

TEST_P(MessageReaderFollowTest, FollowsARegularFile) {
  rz_test::TempDir dir, elsewhere;
  const std::string path = dir / "update.log";
  rz_test::writeFile(path, "first line\n");
  std::string opened = path;
  if (GetParam().named == Named::ByALinkToIt) {
    opened = elsewhere / "current.log";
    ASSERT_EQ(symlink(path.c_str(), opened.c_str()), 0);
  }
  if (GetParam().named == Named::ByALinkToItsDirectory) {
    ASSERT_EQ(symlink(dir.path().c_str(), (elsewhere / "latest").c_str()), 0);
    opened = elsewhere / "latest/update.log";
  }
  MessageReader reader;
  std::string error;
  ASSERT_TRUE(reader.open(opened.c_str(), false, &error)) << error;
  reader.start();
  for (const FollowStep &step : GetParam().steps) {
    step.change(GetParam().named == Named::ByALinkToItsDirectory ? opened : path);
    EXPECT_TRUE(QTest::qWaitFor([&] { return reader.message() == step.message; }, 10000))
        << "expected \"" << step.message << "\", shows \"" << reader.message().toStdString() << "\"";
    EXPECT_FALSE(reader.ended());
    // The reader takes what the change told it (a name that leads nowhere for now) before
    // the next change: a step that shows nothing new is otherwise met before it is read.
    QTest::qWait(100);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, MessageReaderFollowTest,
    ::testing::Values(
        FollowCase{"Growth",
                   {{[](const std::string &p) { appendTo(p, "second line\n"); }, "first line\nsecond line\n"},
                    {[](const std::string &p) { appendTo(p, "third"); }, "first line\nsecond line\nthird"}}},
        FollowCase{"TruncatedStartsOverFromItsStart",
                   {{[](const std::string &p) { truncate(p.c_str(), 0); appendTo(p, "new\n"); },
                     "first line\nnew\n"}}},
        FollowCase{"RenamedAwayAndMadeAgain",
                   {{[](const std::string &p) {
                       rename(p.c_str(), (p + ".1").c_str());
                       appendTo(p + ".1", "last of the old\n");
                       rz_test::writeFile(p, "fresh\n");
                     },
                     "first line\nlast of the old\nfresh\n"},
                    {[](const std::string &p) { appendTo(p, "more\n"); }, "first line\nlast of the old\nfresh\nmore\n"}}},
        FollowCase{"RemovedKeepsWhatShowsAndMadeAgainShows",
                   {{[](const std::string &p) { unlink(p.c_str()); }, "first line\n"},
                    {[](const std::string &p) { rz_test::writeFile(p, "back\n"); }, "first line\nback\n"}}},
        FollowCase{"LinkedFromAnotherDirectoryRenamedAwayAndMadeAgain",
                   {{[](const std::string &p) { rename(p.c_str(), (p + ".1").c_str()); }, "first line\n"},
                    {[](const std::string &p) { rz_test::writeFile(p, "fresh\n"); }, "first line\nfresh\n"},
                    {[](const std::string &p) { appendTo(p, "more\n"); }, "first line\nfresh\nmore\n"}},
                   Named::ByALinkToIt},
        FollowCase{"LinkedFromAnotherDirectoryRemovedAndMadeAgain",
                   {{[](const std::string &p) { unlink(p.c_str()); }, "first line\n"},
                    {[](const std::string &p) { rz_test::writeFile(p, "back\n"); }, "first line\nback\n"}},
                   Named::ByALinkToIt},
        FollowCase{"ThroughADirectoryLinkPointedAtANewDirectory",
                   {{[](const std::string &p) { appendTo(p, "second line\n"); }, "first line\nsecond line\n"},
                    {[](const std::string &p) { pointLinkAtANewDirectory(p, "fresh\n"); }, "first line\nsecond line\nfresh\n"},
                    {[](const std::string &p) { appendTo(p, "more\n"); }, "first line\nsecond line\nfresh\nmore\n"}},
                   Named::ByALinkToItsDirectory}),
    [](const auto &info) { return std::string(info.param.name); });

// Following a file that does not change costs next to nothing: no busy loop on a file that
// is always readable.
TEST(MessageReaderTest, FollowingAQuietFileTakesNoProcessor) {
  rz_test::TempDir dir;
  rz_test::writeFile(dir / "quiet.log", "nothing more\n");
  MessageReader reader;
  std::string error;
  ASSERT_TRUE(reader.open((dir / "quiet.log").c_str(), false, &error)) << error;
  reader.start();
  const std::clock_t before = std::clock();
  QTest::qWait(1000);
  const double used = double(std::clock() - before) / CLOCKS_PER_SEC;
  EXPECT_LT(used, 0.2) << "following a quiet file used " << used << " s of processor in 1 s";
  EXPECT_EQ(reader.message(), "nothing more\n");
}

// A pipe that is still written: what is there shows, a character split across writes shows
// once whole, and the end of the pipe ends the reading.
TEST(MessageReaderTest, FollowsAPipeAsItIsWritten) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string path = "/dev/fd/" + std::to_string(fds[0]);
  MessageReader reader;
  std::string error;
  ASSERT_EQ(write(fds[1], "caf\xc3", 4), 4);
  ASSERT_TRUE(reader.open(path.c_str(), false, &error)) << error;
  close(fds[0]);
  EXPECT_EQ(reader.message(), "caf") << "half a character showed";
  EXPECT_FALSE(reader.ended());
  QString applied;
  auto apply = [&] {
    const MessageReader::Change change = reader.takeChange();
    applied = change.head + applied.mid(change.removed) + change.appended;
  };
  apply();
  QSignalSpy changed(&reader, &MessageReader::changed);
  QObject::connect(&reader, &MessageReader::changed, apply);
  reader.start();
  ASSERT_EQ(write(fds[1], "\xa9 open\n", 7), 7);
  ASSERT_TRUE(changed.wait(10000));
  EXPECT_EQ(reader.message(), QString::fromUtf8("café open\n"));
  EXPECT_EQ(applied, QString::fromUtf8("café open\n"));
  // A byte order mark that leads a write is a character of the message like any other.
  ASSERT_EQ(write(fds[1], "\xef\xbb\xbfmarked\n", 10), 10);
  ASSERT_TRUE(changed.wait(10000));
  EXPECT_EQ(applied, QString::fromUtf8("café open\n\xef\xbb\xbfmarked\n"));
  // Half a character at the end shows once the source has ended, as a replacement.
  ASSERT_EQ(write(fds[1], "end \xc3", 5), 5);
  ASSERT_TRUE(changed.wait(10000));
  EXPECT_EQ(applied, QString::fromUtf8("café open\n\xef\xbb\xbfmarked\nend "));
  close(fds[1]);
  EXPECT_TRUE(QTest::qWaitFor([&] { return reader.ended(); }, 10000));
  EXPECT_EQ(reader.message(), QString::fromUtf8("café open\n\xef\xbb\xbfmarked\nend \xef\xbf\xbd"));
  EXPECT_EQ(applied, reader.message());
}

// A FIFO nobody writes yet opens at once; what its writer writes shows.
TEST(MessageReaderTest, OpensAFifoWithoutWaitingForAWriter) {
  rz_test::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  MessageReader reader;
  std::string error;
  ASSERT_TRUE(reader.open(fifo.c_str(), false, &error)) << error;
  EXPECT_EQ(reader.message(), "");
  EXPECT_FALSE(reader.ended()) << "no writer yet is no end";
  reader.start();
  QTest::qWait(200);
  EXPECT_FALSE(reader.ended());
  const int writer = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "from the fifo", 13), 13);
  close(writer);
  EXPECT_TRUE(QTest::qWaitFor([&] { return reader.ended(); }, 10000));
  EXPECT_EQ(reader.message(), "from the fifo");
}

TEST(MessageReaderTest, FailuresNameTheFileAndTheReason) {
  rz_test::TempDir dir;
  struct Case {
    std::string path;
    bool closed;
    std::string reason;
  } cases[] = {{dir / "missing", false, dir / "missing: No such file or directory"},
               {dir.path(), false, dir.path() + ": Is a directory"},
               {"-", true, "standard input: standard input is closed"}};
  for (const Case &c : cases) {
    MessageReader reader;
    std::string error;
    EXPECT_FALSE(reader.open(c.path.c_str(), c.closed, &error));
    EXPECT_EQ(error, "cannot read the message from " + c.reason);
  }
}

}  // namespace

namespace {

// The same bytes, however they arrive, show the same screen: a seeded mix of what logs
// hold, read once from a file and once from a pipe written in random chunks (a byte a
// write at times) with pauses, shows the same pixels at its end, in its middle and at its
// top. The seed is printed; RZ_TEST_SEED repeats a run.
std::string mixedLog(std::mt19937 &rng, size_t bytes, bool colours = true) {
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  const char *rtl[] = {"\xd7\xa9\xd7\x92\xd7\x99\xd7\x90\xd7\x94 \xd7\x91\xd7\xa2\xd7\x93\xd7\x9b\xd7\x95\xd7\x9f (7)",
                       "\xd8\xae\xd8\xb7\xd8\xa3 \xd9\xa1\xd9\xa2\xd9\xa3 [ok]"};
  std::string out;
  char line[200];
  for (int i = 0; out.size() < bytes; ++i) {
    switch (pick(10)) {
      case 0:  // a line ended by a carriage return and a line feed
        std::snprintf(line, sizeof(line), "GET /api/v1/items/%d HTTP/1.1 200 %d\r\n", i, pick(5000));
        out += line;
        break;
      case 1:  // a progress tool's output: carriage returns, then a line feed
        for (int p = 0; p <= 100; p += 1 + pick(30)) {
          std::snprintf(line, sizeof(line), "\r%3d%% [%-20s] %d.%d MB/s", p, std::string(size_t(p / 5), '=').c_str(), pick(9), pick(9));
          out += line;
        }
        out += "\n";
        break;
      case 2:  // right to left
        out += std::string(rtl[pick(2)]) + " " + std::to_string(i) + "\n";
        break;
      case 3:  // a run wider than the view: base64
        for (int n = 300 + pick(3000); n > 0; --n) out += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[pick(64)];
        out += "==\n";
        break;
      case 4:  // tabs, marks, emoji, a byte that is not UTF-8
        out += "\tkey\t= e\xcc\x81t\xc3\xa9 \xf0\x9f\x98\x80 \xff done\n";
        break;
      case 5:  // a terminal's colours, a colour across lines, a title, an erased line
        if (!colours) {
          out += "\xef\xbb\xbf" "a byte order mark led this line\n";
          break;
        }
        std::snprintf(line, sizeof(line),
                      "\x1b[01;31m\x1b[Kerror:\x1b[m\x1b[K %d \x1b[38;5;%dm\x1b]0;step %d\x07%s\x1b[2K\r \x1b[4;48;2;0;0;%dmok",
                      i, pick(256), i, pick(2) ? "\x1b[0m" : "", pick(256));
        out += line;
        out += pick(2) ? "\x1b[0m\n" : "\n";
        break;
      default:  // a timestamp-led log line
        std::snprintf(line, sizeof(line), "[%5d.%06d] usb 1-%d: new high-speed USB device number %d using xhci_hcd\n",
                      i / 100, pick(1000000), pick(4), pick(128));
        out += line;
    }
  }
  return out;
}

class SameBytesTest : public ::testing::Test {
 protected:
  struct Screen {
    std::unique_ptr<QWidget> window;
    MessageLabel *label = nullptr;
    ScrollView *scroll = nullptr;
  };
  // The window for what `reader` has read, following it unless `follow` is false.
  static Screen screen(MessageReader *reader, bool follow = true) {
    Screen s;
    s.window = std::make_unique<QWidget>();
    setMainWindow(s.window.get());
    const MessageReader::Change first = reader->takeChange(MessageReader::Part::EndFirst);
    s.label = buildTextWindow(s.window.get(), first.head + first.appended);
    if (follow) followMessage(reader, s.label);
    s.scroll = s.window->findChild<ScrollView *>();
    return s;
  }
  // The view once it stopped changing, at the end.
  static QImage settled(const Screen &s) {
    QImage before, now;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 120000) {
      QTest::qWait(150);
      before = now;
      now = s.scroll->viewport()->grab().toImage();
      QScrollBar *bar = s.scroll->verticalScrollBar();
      // A text shorter than the view fills it.
      const int wanted = s.label->heightForWidth(s.label->width());
      if (now == before && bar->value() == bar->maximum() &&
          (s.label->height() == wanted || (bar->maximum() == 0 && s.label->height() >= wanted))) {
        return now;
      }
    }
    ADD_FAILURE() << "the view never settled";
    return now;
  }
  // `content` in a file and a pipe, each followed by a reader into a window of its own; the
  // pipe's end to write to is `write_end`.
  void openBoth(const std::string &content) {
    rz_test::writeFile(dir / "log", content);
    std::string error;
    ASSERT_TRUE(from_file.open((dir / "log").c_str(), false, &error)) << error;
    file_screen = screen(&from_file);
    from_file.start();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_TRUE(from_pipe.open(("/dev/fd/" + std::to_string(fds[0])).c_str(), false, &error)) << error;
    close(fds[0]);
    write_end = fds[1];
    pipe_screen = screen(&from_pipe);
    from_pipe.start();
  }

  rz_test::TempDir dir;
  MessageReader from_file;
  MessageReader from_pipe;
  int write_end = -1;
  Screen file_screen;
  Screen pipe_screen;

  // `content` written to the pipe in writes of 1 to `largest` bytes (seeded), then closed;
  // whether the pipe's reader saw its end.
  bool writeInChunks(const std::string &content, unsigned seed, size_t largest) {
    std::thread writer([&] {
      std::mt19937 random(seed);
      for (size_t done = 0; done < content.size();) {
        const ssize_t n = write(write_end, content.data() + done, std::min<size_t>(content.size() - done, 1 + random() % largest));
        if (n <= 0) break;
        done += size_t(n);
      }
      close(write_end);
    });
    const bool ended = QTest::qWaitFor([&] { return from_pipe.ended(); }, 120000);
    writer.join();
    return ended;
  }

  // The two texts are as tall, once their heights have stopped moving: what is above the
  // end is laid out a block at a time after the end shows, and a height moves as its
  // estimates give way, however long a busy machine takes for it.
  void expectSameHeights() const {
    auto heights = [this] {
      return std::make_pair(file_screen.scroll->verticalScrollBar()->maximum(),
                            pipe_screen.scroll->verticalScrollBar()->maximum());
    };
    auto last = heights();
    int still = 0;
    QElapsedTimer clock;
    clock.start();
    while (!(last.first == last.second && still >= 4) && clock.elapsed() < 120000) {
      QTest::qWait(150);
      const auto now = heights();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    ASSERT_EQ(last.second, last.first) << "the texts' heights differ";
  }

  // The two labels' texts are equal; where they are not, says where they part.
  void expectSameText() const {
    const QString a = file_screen.label->text();
    const QString b = pipe_screen.label->text();
    if (a == b) return;
    int i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    ADD_FAILURE() << "the texts differ: " << a.size() << " and " << b.size() << " characters, parting at " << i
                  << "\nfile: " << a.mid(std::max(0, i - 40), 80).toStdString() << "\npipe: " << b.mid(std::max(0, i - 40), 80).toStdString();
  }

  static QImage at(const Screen &s, int value) {
    s.scroll->verticalScrollBar()->setValue(value);
    QCoreApplication::processEvents();
    return s.scroll->viewport()->grab().toImage();
  }
};

TEST_F(SameBytesTest, AFileAndAPipeInChunksShowTheSameScreen) {
  const char *fixed = std::getenv("RZ_TEST_SEED");
  const unsigned seed = fixed ? unsigned(std::strtoul(fixed, nullptr, 10)) : std::random_device()();
  std::cout << "seed " << seed << " (RZ_TEST_SEED=" << seed << " repeats it)" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string content = mixedLog(rng, 150000);
  ASSERT_NO_FATAL_FAILURE(openBoth(content));
  // Writes that end a line, end anywhere, write a byte, or end inside a character or
  // between a carriage return and its line feed; pauses after some, and long enough after
  // a split that the window takes the change with the split in it.
  std::vector<std::pair<size_t, int>> chunks;  // size, pause in milliseconds after it
  for (size_t done = 0; done < content.size();) {
    size_t end = done + 1;
    int pause = rng() % 3 == 0 ? int(rng() % 60) : 0;
    switch (rng() % 6) {
      case 0:
      case 1:
        end = content.find('\n', done) + 1;
        break;
      case 2:
        end = done + 1 + rng() % 6000;
        break;
      case 3: {  // after a character's first byte
        size_t lead = done;
        while (lead < content.size() && static_cast<unsigned char>(content[lead]) < 0xc0) ++lead;
        end = lead + 1;
        pause = 150;
        break;
      }
      case 4:
        end = content.find("\r\n", done) + 1;
        pause = 150;
        break;
      default:
        break;
    }
    if (end <= done || end > content.size()) end = content.size();
    chunks.emplace_back(end - done, pause);
    done = end;
  }
  std::thread writer([&] {
    size_t done = 0;
    for (const auto &[size, pause] : chunks) {
      if (write(write_end, content.data() + done, size) != ssize_t(size)) break;
      done += size;
      if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    close(write_end);
  });
  const bool ended = QTest::qWaitFor([&] { return from_pipe.ended(); }, 120000);
  writer.join();
  ASSERT_TRUE(ended);

  expectSameText();
  const QImage end = settled(file_screen);
  EXPECT_TRUE(end == settled(pipe_screen)) << "the ends differ";
  // Something besides the background, in whatever colours the log's end left set.
  const QRgb background = end.pixel(end.width() - 1, end.height() - 1);
  bool text = false;
  for (int y = 0; y < end.height() && !text; y += 2) {
    for (int x = 0; x < end.width() && !text; x += 2) text = end.pixel(x, y) != background;
  }
  EXPECT_TRUE(text) << "no text shows";
  ASSERT_NO_FATAL_FAILURE(expectSameHeights());
  const int maximum = file_screen.scroll->verticalScrollBar()->maximum();
  EXPECT_TRUE(at(file_screen, maximum / 2) == at(pipe_screen, maximum / 2)) << "the middles differ";
  EXPECT_TRUE(at(file_screen, 0) == at(pipe_screen, 0)) << "the tops differ";
}

// A long file shows its end first, alone, and the rest once that has shown: the first frame
// is the end the whole text settles on, and the screen is the one the same bytes make
// through a pipe.
// A message of one line, a progress tool's states, or a run without blanks is held back
// up to a window's start of its long last paragraph.
enum class EndFirstLog {
  OfLines,
  EndingInALongParagraph,
  OfColouredLines,
  OfLinesThatResetAtTheirStart,
  OfOneParagraph,
  OfProgressStates,
  OfOneRun,
  EndingInAParagraphThenLines,
  // Where the characters shown are not the bytes, a window cannot be found in the bytes:
  // held back up to the paragraph's start.
  EndingInAParagraphWithAccents,
  EndingInAColouredParagraph,
  // Lines of ten kilobytes of escape sequences each and a few words: the least bytes an
  // end holds are a few lines, too few to fill the view.
  OfLinesOfSequences,
};

std::string endFirstLogName(EndFirstLog log) {
  switch (log) {
    case EndFirstLog::OfLines:
      return "OfLines";
    case EndFirstLog::EndingInALongParagraph:
      return "EndingInALongParagraph";
    case EndFirstLog::OfColouredLines:
      return "OfColouredLines";
    case EndFirstLog::OfLinesThatResetAtTheirStart:
      return "OfLinesThatResetAtTheirStart";
    case EndFirstLog::OfOneParagraph:
      return "OfOneParagraph";
    case EndFirstLog::OfProgressStates:
      return "OfProgressStates";
    case EndFirstLog::OfOneRun:
      return "OfOneRun";
    case EndFirstLog::EndingInAParagraphThenLines:
      return "EndingInAParagraphThenLines";
    case EndFirstLog::EndingInAParagraphWithAccents:
      return "EndingInAParagraphWithAccents";
    case EndFirstLog::EndingInAColouredParagraph:
      return "EndingInAColouredParagraph";
    case EndFirstLog::OfLinesOfSequences:
      return "OfLinesOfSequences";
  }
  return "";
}

// `bytes` of a paragraph of words, with no line feed.
std::string longParagraph(size_t bytes) {
  std::string m;
  for (int i = 1; m.size() < bytes; ++i) m += "the update could not finish, please contact support " + std::to_string(i) + ". ";
  return m;
}

void PrintTo(EndFirstLog log, std::ostream *os) { *os << endFirstLogName(log); }

class EndFirstTest : public SameBytesTest, public ::testing::WithParamInterface<EndFirstLog> {};

TEST_P(EndFirstTest, ALongFileShowsItsEndFirstAndTheSameScreen) {
  std::mt19937 rng(17);
  std::string content = mixedLog(rng, 3 * MessageReader::kEndFirstBytes, false);
  if (GetParam() == EndFirstLog::OfColouredLines) {
    // A service manager's colours on every fifth line, each line leaving the default style
    // set, but for colours set and reset within a few lines: "failed" in red up to the
    // next "[  OK  ]".
    std::string coloured;
    int line = 0;
    for (size_t at = 0; at < content.size();) {
      const size_t end = content.find('\n', at) + 1;
      if (++line % 5 == 0) coloured += "\x1b[0;1;32m[  OK  ]\x1b[0m Started \x1b[0;1;39munit-" + std::to_string(line) + "\x1b[0m. ";
      if (line % 37 == 0) coloured += "\x1b[4;31mfailed, and what follows: ";
      if (line % 37 == 2) coloured += "\x1b[m";
      coloured.append(content, at, end - at);
      at = end;
    }
    content = coloured;
  }
  if (GetParam() == EndFirstLog::OfLinesThatResetAtTheirStart) {
    // Each line resets the style first and leaves a colour set at its end.
    std::string coloured;
    for (size_t at = 0; at < content.size();) {
      const size_t end = content.find('\n', at);
      coloured += "\x1b[0m" + content.substr(at, end - at) + " \x1b[45;1mtail\n";
      at = end + 1;
    }
    content = coloured;
  }
  if (GetParam() == EndFirstLog::EndingInALongParagraph) {
    // Ending in a paragraph longer than the end taken first: its pieces, and so its lines,
    // depend on where it starts.
    content += "last:";
    for (int i = 0; content.size() < 5 * MessageReader::kEndFirstBytes; ++i) content += " word" + std::to_string(i % 977);
  }
  // The shapes of one long paragraph: held back inside it, up to a window's start.
  size_t paragraph = 0;
  const size_t bytes = 5 * MessageReader::kEndFirstBytes;
  if (GetParam() == EndFirstLog::OfOneParagraph) {
    content = longParagraph(bytes);
    paragraph = content.size();
  }
  if (GetParam() == EndFirstLog::OfProgressStates) {
    content.clear();
    char state[160];
    for (int i = 0; content.size() < bytes; ++i) {
      std::snprintf(state, sizeof(state), "\r%3d%%|%-20s| %d/50000 [00:%02d<00:10, 4.%d MB/s]", i % 101,
                    std::string(size_t(i % 21), '#').c_str(), i, i % 60, i % 10);
      content += state;
    }
    paragraph = content.size();
  }
  if (GetParam() == EndFirstLog::OfOneRun) {
    // Letters and digits alone: no line may break inside it but at the view's edge, so
    // every line of a piece depends on where the piece begins.
    content.clear();
    for (unsigned i = 1; content.size() < bytes; i = i * 1103515245 + 12345) {
      content += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[(i >> 16) % 62];
    }
    paragraph = content.size();
  }
  if (GetParam() == EndFirstLog::EndingInAParagraphThenLines || GetParam() == EndFirstLog::EndingInAParagraphWithAccents ||
      GetParam() == EndFirstLog::EndingInAColouredParagraph) {
    content.clear();
    for (int i = 1; content.size() < 2 * MessageReader::kEndFirstBytes; ++i) {
      content += "Line " + std::to_string(i) + ": the update could not finish.\n";
    }
    std::string long_paragraph = longParagraph(3 * MessageReader::kEndFirstBytes);
    if (GetParam() == EndFirstLog::EndingInAParagraphThenLines) {
      paragraph = long_paragraph.size();
    } else {
      const std::string mark = GetParam() == EndFirstLog::EndingInAColouredParagraph ? "\x1b[31m!\x1b[m" : "\xc3\xa9t\xc3\xa9";
      for (size_t at = 0; (at = long_paragraph.find("could", at)) != std::string::npos; at += 200) {
        long_paragraph.replace(at, 5, mark);
      }
    }
    content += long_paragraph;
    // A few lines, so that the paragraph's last lines show above them.
    for (int i = 1; i <= 3; ++i) content += "\nafter " + std::to_string(i);
  }
  if (GetParam() == EndFirstLog::OfLinesOfSequences) {
    content.clear();
    std::string bold;
    for (int i = 0; i < 2400; ++i) bold += "\x1b[1m";
    for (int i = 1; content.size() < 6 * MessageReader::kEndFirstBytes; ++i) {
      content += bold + "line " + std::to_string(i) + ": the update could not finish.\x1b[0m\n";
    }
  }
  ASSERT_NO_FATAL_FAILURE(openBoth(content));
  ASSERT_TRUE(from_file.holdsBack()) << "the whole was taken at once";
  EXPECT_LT(file_screen.label->text().size(), QString::fromUtf8(content.data(), int(content.size())).size());
  if (paragraph > 0) {
    EXPECT_LT(size_t(file_screen.label->text().size()), paragraph) << "not held back inside the paragraph";
  }
  // The first frame, grabbed before anything after it is handled.
  class FirstFrame : public QObject {
   public:
    explicit FirstFrame(QWidget *view) : view_(view) {}
    bool eventFilter(QObject *, QEvent *event) override {
      if (event->type() == QEvent::Paint && !asked_) {
        asked_ = true;
        QTimer::singleShot(0, view_, [this] { image = view_->grab().toImage(); });
      }
      return false;
    }
    QImage image;

   private:
    QWidget *view_;
    bool asked_ = false;
  } first(file_screen.scroll->viewport());
  file_screen.label->installEventFilter(&first);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !first.image.isNull(); }, 60000));
  file_screen.label->removeEventFilter(&first);

  // Every frame shown from then on, up to the settled one (what the screen holds after each
  // paint): none differs from the settled one, when the start comes nor after.
  class EveryFrame : public QObject {
   public:
    explicit EveryFrame(QWidget *view) : view_(view) {}
    bool eventFilter(QObject *, QEvent *event) override {
      if (event->type() == QEvent::Paint && !asked_) {
        asked_ = true;
        QTimer::singleShot(0, this, [this] {
          asked_ = false;
          const QImage frame = shown();
          if (frames.empty() || frame != frames.back()) frames.push_back(frame);
        });
      }
      return false;
    }
    QImage shown() const {
      QWidget *window = view_->window();
      const QImage all = QGuiApplication::primaryScreen()->grabWindow(window->winId()).toImage();
      return all.copy(QRect(view_->mapTo(window, QPoint(0, 0)), view_->size()));
    }
    std::vector<QImage> frames;

   private:
    QWidget *view_;
    bool asked_ = false;
  } every(file_screen.scroll->viewport());
  file_screen.label->installEventFilter(&every);
  ASSERT_TRUE(writeInChunks(content, 5, 70000)) << "the pipe never ended";
  ASSERT_TRUE(QTest::qWaitFor([&] { return !from_file.holdsBack(); }, 10000)) << "the start never came";
  expectSameText();
  const QImage end = settled(file_screen);
  file_screen.label->removeEventFilter(&every);
  EXPECT_TRUE(end == first.image) << "the first frame is not the end the text settles on";
  const QImage shown_end = every.shown();
  const long differing =
      std::count_if(every.frames.begin(), every.frames.end(), [&](const QImage &f) { return f != shown_end; });
  EXPECT_EQ(differing, 0) << "frames shown between the first and the settled one differ";
  EXPECT_TRUE(end == settled(pipe_screen)) << "the ends differ";
  ASSERT_NO_FATAL_FAILURE(expectSameHeights());
  EXPECT_TRUE(at(file_screen, 0) == at(pipe_screen, 0)) << "the tops differ";
}

INSTANTIATE_TEST_SUITE_P(Logs, EndFirstTest,
                         ::testing::Values(EndFirstLog::OfLines, EndFirstLog::EndingInALongParagraph,
                                           EndFirstLog::OfColouredLines, EndFirstLog::OfLinesThatResetAtTheirStart,
                                           EndFirstLog::OfOneParagraph, EndFirstLog::OfProgressStates,
                                           EndFirstLog::OfOneRun, EndFirstLog::EndingInAParagraphThenLines,
                                           EndFirstLog::EndingInAParagraphWithAccents,
                                           EndFirstLog::EndingInAColouredParagraph, EndFirstLog::OfLinesOfSequences),
                         [](const auto &info) { return endFirstLogName(info.param); });

// A long file's start is held back only where its end reads alone as it reads after it:
// where the start's escape sequences leave no style in force at the split.
TEST(EndFirstSplitTest, HoldsBackOnlyAStartThatLeavesNoStyleInForce) {
  const std::string line = "[ 1234.567890] usb 1-1: new high-speed USB device number 7 using xhci_hcd\n";
  auto log = [&](const std::string &first, const std::string &each, const std::string &last) {
    std::string content = first;
    while (content.size() < 3 * MessageReader::kEndFirstBytes) content += each + line;
    return content + last;
  };
  // Lines enough for an end of their own.
  std::string endLines;
  for (size_t i = 0; i < MessageReader::kEndFirstLines + 2 || endLines.size() < MessageReader::kEndFirstBytes; ++i) {
    endLines += std::string(600, 'x') + "\n";
  }
  const struct {
    const char *name;
    std::string content;
    bool held;
  } cases[] = {
      {"plain", log("", "", ""), true},
      {"each line reset", log("", "\x1b[0;1;32mOK\x1b[0m ", ""), true},
      {"each line set whole, to the default", log("\x1b[1;4;31;42m", "\x1b[0;1m\x1b[22m ", ""), true},
      {"a colour set at the start, never reset", log("\x1b[31m", "", ""), false},
      {"a colour set and reset, an underline never", log("\x1b[4m", "\x1b[32mok\x1b[39m ", ""), false},
      {"bold left set on the line before the end", log("", "\x1b[0m", "\x1b[1mbold\n" + endLines), false},
      {"each line reset at its start, a colour left set at its end", log("", "\x1b[0mok \x1b[31mred ", ""), true},
      {"each line shows a character before its reset", log("", "x\x1b[0mok \x1b[31mred ", ""), false},
  };
  for (const auto &c : cases) {
    rz_test::TempDir dir;
    rz_test::writeFile(dir / "log", c.content);
    MessageReader reader;
    std::string error;
    ASSERT_TRUE(reader.open((dir / "log").c_str(), false, &error)) << error;
    const MessageReader::Change first = reader.takeChange(MessageReader::Part::EndFirst);
    EXPECT_EQ(reader.holdsBack(), c.held) << c.name;
    const MessageReader::Change rest = reader.takeChange();
    EXPECT_TRUE(rest.head + first.head + first.appended == reader.message()) << c.name;
  }
}

// Coloured output far past the bound: a file, read from the bound, and a pipe, read whole in
// writes of any size and cut, end on the same screen. A colour and an underline set before
// the message's start and never reset do not reach into it; colours set after stay.
TEST_F(SameBytesTest, ColouredOutputPastTheBoundEndsTheSame) {
  std::string content = "\x1b[4;31mset before the start\n";
  for (int i = 0; content.size() < MessageReader::kKeptBytes + 3 * MessageReader::kCutBytes; ++i) {
    content += "line " + std::to_string(i) + " \x1b]0;t\x07of a log\x1b[K";
    // Near the end, foregrounds only: the underline stays as the start left it.
    if (content.size() > MessageReader::kKeptBytes + 2 * MessageReader::kCutBytes && i % 3 == 0) {
      content += i % 2 ? " \x1b[32mgreen" : " \x1b[38;5;208morange";
    }
    content += "\n";
  }
  ASSERT_NO_FATAL_FAILURE(openBoth(content));
  ASSERT_TRUE(writeInChunks(content, 3, 300000)) << "the pipe never ended";
  ASSERT_TRUE(file_screen.label->text().startsWith(QLatin1Char('['))) << "the message was not cut";
  expectSameText();
  EXPECT_TRUE(settled(file_screen) == settled(pipe_screen)) << "the ends differ";
}


// A message that ends in a long line of a progress tool's states shows its end first: the
// states before the last one as long as any are written over, and never taken. A cut that
// later passes them counts none of their characters: the file, followed past the bound,
// ends as the pipe that brought the same bytes does.
TEST_F(SameBytesTest, ProgressStatesWrittenOverAreNeverTakenNorCounted) {
  std::string content = "before the states\n";
  char state[120];
  for (int i = 0; content.size() < 3 * MessageReader::kEndFirstBytes; ++i) {
    std::snprintf(state, sizeof(state), "\r%3d%% [%-20s] file %d", i % 101, std::string(size_t(i % 21), '#').c_str(),
                  i % 1000);
    content += state;
  }
  ASSERT_NO_FATAL_FAILURE(openBoth(content));
  ASSERT_TRUE(from_file.holdsBack()) << "the states were taken whole";
  EXPECT_LT(file_screen.label->text().size(), 200) << "states written over were taken";
  std::string more = "\ndone\n";
  for (int i = 0; more.size() < MessageReader::kKeptBytes + MessageReader::kCutBytes; ++i) {
    more += "line " + std::to_string(i) + " after the states\n";
  }
  appendTo(dir / "log", more);
  ASSERT_TRUE(writeInChunks(content + more, 5, 1 << 20)) << "the pipe never ended";
  ASSERT_TRUE(QTest::qWaitFor([&] { return file_screen.label->text() == pipe_screen.label->text(); }, 60000));
  ASSERT_TRUE(file_screen.label->text().startsWith(QLatin1Char('['))) << "the message was not cut";
  expectSameText();
}

// A burst that the reader cut before the window took any of it: the window had read up to
// an underline set and a sequence not finished yet, both cut with all the window read. What
// follows the cut reads as from a start, as the file read from there shows it.
TEST_F(SameBytesTest, ABurstCutBeforeTheWindowTookItEndsTheSame) {
  const std::string start = "first\n\x1b[31mred, then an underline and half a sequence:\x1b[4m\x1b[3";
  std::string content = start + "2m\n";
  for (int i = 0; content.size() < MessageReader::kKeptBytes + 3 * MessageReader::kCutBytes; ++i) {
    content += "line " + std::to_string(i) + " of a log\n";
  }
  rz_test::writeFile(dir / "log", content);
  std::string error;
  ASSERT_TRUE(from_file.open((dir / "log").c_str(), false, &error)) << error;
  file_screen = screen(&from_file);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], start.data(), start.size()), ssize_t(start.size()));
  ASSERT_TRUE(from_pipe.open(("/dev/fd/" + std::to_string(fds[0])).c_str(), false, &error)) << error;
  close(fds[0]);
  write_end = fds[1];
  pipe_screen = screen(&from_pipe, false);
  from_pipe.start();
  ASSERT_TRUE(writeInChunks(content.substr(start.size()), 11, 1 << 20)) << "the pipe never ended";
  // All of it now, cut past what the window read.
  followMessage(&from_pipe, pipe_screen.label);
  ASSERT_TRUE(pipe_screen.label->text().startsWith(QLatin1Char('['))) << "the message was not cut";
  expectSameText();
  EXPECT_TRUE(settled(file_screen) == settled(pipe_screen)) << "the ends differ";
}

}  // namespace
