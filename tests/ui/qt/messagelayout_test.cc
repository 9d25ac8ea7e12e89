// The layout engine alone, with no widget: laid out a block at a time, a text draws the
// same pixels as QPainter draws the text laid out whole, whatever its lines start with,
// and a flow follows its commit rule. Blocks are made tiny here, so that nearly every
// paragraph starts one.
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QWidget>

#include <cmath>

#include <gtest/gtest.h>

#include "rorizuvad/ui/qt/widgets/messagelayout.h"
#include "tests/support/qt_print.h"

namespace {

QFont bigFont() {
  QFont font;
  font.setPixelSize(60);
  return font;
}

MessageLayout::Limits tinyBlocks() {
  MessageLayout::Limits limits;
  limits.block_characters = 40;
  limits.block_paragraphs = 3;
  limits.long_paragraph = 300;
  limits.kept_characters = 2000;
  return limits;
}

// As QLabel draws plain text: it expands tabs.
constexpr int kTextFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextExpandTabs;

// As QLabel draws `text`: one whose first strong character is right to left is read right
// to left and aligned to the right (QLabel's text direction and QStyle's visual alignment).
int labelFlags(const QString &text) {
  if (!text.isRightToLeft()) return kTextFlags;
  return (kTextFlags & ~Qt::AlignLeft) | Qt::AlignRight | Qt::AlignAbsolute | Qt::TextForceRightToLeft;
}
constexpr int kSlice = 700;

// A slice of the text from `top` down, as QPainter draws the text laid out whole.
QImage drawnWhole(const QString &text, int width, int top) {
  QImage image(width, kSlice, QImage::Format_RGB32);
  image.fill(Qt::black);
  QPainter painter(&image);
  painter.setFont(bigFont());
  painter.setPen(Qt::white);
  painter.setLayoutDirection(Qt::LeftToRight);  // a widget's, as a label's painter has it
  painter.drawText(QRect(0, -top, width, top + kSlice), labelFlags(text), text);
  return image;
}

QImage drawnByFlow(MessageLayout::Flow &flow, int width, int top) {
  QImage image(width, kSlice, QImage::Format_RGB32);
  image.fill(Qt::black);
  QPainter painter(&image);
  painter.setPen(Qt::white);
  flow.draw(&painter, QPointF(0, -top), QRectF(0, 0, width, kSlice));
  return image;
}

struct Sample {
  const char *name;
  QString text;
};

void PrintTo(const Sample &s, std::ostream *os) { *os << s.name; }

QString lines(const QString &pattern, int count) {
  QString out;
  for (int i = 0; i < count; ++i) out += pattern.arg(i);
  return out;
}

class WholeTextTest : public ::testing::TestWithParam<Sample> {};

TEST_P(WholeTextTest, BlocksDrawWhatTheTextLaidOutWholeDraws) {
  const QString &text = GetParam().text;
  for (const int width : {420, 1300}) {
    MessageLayout layout(tinyBlocks());
    layout.setFont(bigFont());
    layout.setText(text);
    MessageLayout::Flow &flow = layout.flow(width);
    ASSERT_GT(flow.blockCount(), 3u) << "too few blocks to show anything";
    flow.layOutEnd(HUGE_VAL);
    flow.commit();
    const QRect whole = QFontMetrics(bigFont()).boundingRect(0, 0, width, 2000, labelFlags(text), text);
    EXPECT_EQ(int(std::ceil(flow.height())), whole.height()) << "width " << width;
    for (int top = 0; top < whole.height(); top += kSlice) {
      ASSERT_TRUE(drawnByFlow(flow, width, top) == drawnWhole(text, width, top))
          << "the pixels differ at width " << width << " from " << top;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    LinesLedByAnything, WholeTextTest,
    ::testing::Values(
        Sample{"KernelLogTimestamps", lines("[%1.345678] usb 1-1: new high-speed USB device number 7\n", 12)},
        Sample{"DatesAndNumbers", lines("2026-12-15 10:00:%1 started\n42 %1 17\n", 8)},
        Sample{"BlanksTabsAndEmptyLines", lines("   indented %1\n\n\ttabbed\tcolumns %1\n\n\n", 6)},
        Sample{"CarriageReturnsAndSeparators",
               lines("progress %1%\r", 20) + "\r\nline\r\n" + lines(QString("a\u2028%1\u2028"), 8)},
        Sample{"PunctuationLed", lines("-- (%1) [x] {y} ; z !! ...\n=====\n", 8)},
        Sample{"HanThenDigits", lines(QString::fromUtf8("日本語のテキスト\n%1 23 456\n(注) 7\n"), 6)},
        Sample{"HebrewThenDigitsAndNeutrals",
               lines(QString::fromUtf8("שלום עולם %1\n123 abc\n!!! (x) שלום\n456 שלום abc\n"), 5)},
        Sample{"ArabicWithItsDigits", lines(QString::fromUtf8("مرحبا بالعالم ١٢٣\n٤٥٦ abc %1\n, ...\n"), 6)},
        Sample{"ParagraphSeparatorInRightToLeft",
               lines(QString::fromUtf8("שלום\u2029%1 abc\n123 xyz\n"), 6)},
        Sample{"CombiningMarksAndEmoji",
               lines(QString::fromUtf8("e\u0301 a\u0308 %1\n\u0301x \U0001F600 smile\n\U0001F44D\n"), 6)},
        Sample{"WordsWiderThanTheLine", lines("short " + QString(40, 'w') + " %1\n", 6)}),
    [](const auto &info) { return std::string(info.param.name); });

// The text laid out whole as QPainter lays out word-wrapped text (a line feed ends a line,
// tabs stop every eight widths of an x, each line on a whole pixel below the one before
// and the leading), but with words wider than the line broken at its end; its height, and
// a slice of it drawn from `top` down.
struct WholeBreakingWords {
  int height = 0;
  QImage slice;
};

WholeBreakingWords layOutWholeBreakingWords(QString text, int width, int top) {
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setTabStopDistance(qRound(QFontMetricsF(bigFont()).horizontalAdvance(QLatin1Char('x')) * 8));
  QTextLayout layout(text, bigFont());
  layout.setTextOption(option);
  const double leading = QFontMetricsF(bigFont()).leading();
  double height = -leading;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    height = std::ceil(height + leading);
    line.setPosition(QPointF(0, height));
    height += line.height();
  }
  layout.endLayout();
  WholeBreakingWords whole{int(std::ceil(height)), QImage(width, kSlice, QImage::Format_RGB32)};
  whole.slice.fill(Qt::black);
  QPainter painter(&whole.slice);
  painter.setPen(Qt::white);
  layout.draw(&painter, QPointF(0, -top));
  return whole;
}

// What makes a text one the layout cannot place as QLabel does is found after ASCII of any
// length, wherever the run that is skipped at once ends.
TEST(ScanTest, FindsWhatFollowsAnyRunOfAscii) {
  for (const QChar marker : {QChar(0x202e), QChar(0x9c), QChar(0x2067)}) {
    for (int run = 0; run <= 40; ++run) {
      MessageLayout layout;
      layout.setText(QString(run, 'a') + marker + " b");
      EXPECT_FALSE(layout.supported()) << "U+" << std::hex << marker.unicode() << std::dec << " after " << run;
      layout.setText(QString(run, 'a') + " b");
      EXPECT_TRUE(layout.supported()) << run;
    }
  }
}

// With wide words broken, nothing wider than a character is unbreakable: its widest is the
// widest line the text has laid out at width 0, found without laying it out.
TEST(WideWordsBreakTest, TheWidestUnbreakableIsTheWidestCharacter) {
  const QString texts[] = {QStringLiteral("[ 12.345] usb 1-1: new high-speed USB device\nQUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo="),
                           QStringLiteral("a tab\tleads the next character to a tab stop"),
                           QString::fromUtf8("W and M, e\xcc\x81 and \xe4\xb8\xad\xe6\x96\x87, \xc2\xa0\xc2\xa0x, "
                                             "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9 \xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"),
                           QStringLiteral("     \n\n   ")};
  for (const QString &text : texts) {
    MessageLayout layout(tinyBlocks());
    layout.setFont(bigFont());
    layout.setWideWords(MessageLayout::WideWords::Break);
    layout.setText(text);
    const double widest = layout.widestUnbreakable(text.size());
    EXPECT_DOUBLE_EQ(widest, layout.measure(0, HUGE_VAL).width) << text.toStdString();
  }
}

// "Certainly taller" holds wherever it is said: never of a text that laid out is no taller,
// and of the long texts whose hints it spares a layout.
TEST(TallerThanTest, IsSaidOnlyOfTextsThatAreTaller) {
  struct Case {
    const char *name;
    QString text;
    int width;
    bool said;  // at two screens
  };
  const QString run = QString("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=").repeated(1700);
  const Case cases[] = {
      {"a run without blanks", run, 2048, true},
      {"a long paragraph", QString("the update could not finish, please contact support. ").repeated(1200), 2048, true},
      {"many lines", QString("Line: unpacking\n").repeated(300), 2048, true},
      {"blanks that hang at a line's end", "x" + QString(60000, ' ') + "y", 2048, false},
      {"tabs", "x" + QString(60000, '\t') + "y", 2048, false},
      {"characters wider than the line", QString(5000, 'W'), 5, true},
      {"fewer characters wider than the line", QString(20, 'W'), 5, false},
      {"a short text", "The update failed.", 2048, false},
      {"other scripts only", QString::fromUtf8("\xe4\xb8\xad\xe6\x96\x87").repeated(4000), 2048, false},
  };
  for (const Case &c : cases) {
    MessageLayout layout;
    layout.setFont(bigFont());
    layout.setWideWords(MessageLayout::WideWords::Break);
    layout.setText(c.text);
    const double height = layout.measure(c.width, HUGE_VAL).height;
    for (const double asked : {2160.0, height - 1, height, height + 1, 2 * height}) {
      if (layout.tallerThan(c.width, asked)) {
        EXPECT_GT(height, asked) << c.name << ": said taller than " << asked << ", is " << height;
      }
    }
    EXPECT_EQ(layout.tallerThan(c.width, 2160), c.said) << c.name << " (" << height << " tall)";
    // Where wide words stand past the line's end, nothing is said.
    layout.setWideWords(MessageLayout::WideWords::Overflow);
    EXPECT_FALSE(layout.tallerThan(c.width, 2160)) << c.name;
  }
}

// A text measured at one width after it was laid out at another (for painting, or for
// another size hint) has the size a layout made at that width alone gives: at a width its
// lines all fit, as at one where some break.
TEST(MeasureTest, SizesAfterOtherWidthsAreThoseOfTheWidthAlone) {
  const QString cases[] = {
      lines("[%1.000000] a line written to a quiet source\n", 12),
      lines("step %1\tdone\t\tok\n", 8),
      "the update could not finish, please contact support. " + lines("word%1 ", 40),
      QString::fromUtf8("\xe4\xb8\xad\xe6\x96\x87 mixed with latin\n").repeated(5),
      lines("line %1\n", 5) + "an unfinished last line",
      lines("%1\n\n", 6),
  };
  for (const MessageLayout::Limits &limits : {MessageLayout::Limits(), tinyBlocks()}) {
    for (const QString &text : cases) {
      MessageLayout probe;
      probe.setFont(bigFont());
      probe.setText(text);
      const int widest = int(std::ceil(probe.measure(QWIDGETSIZE_MAX, HUGE_VAL).width));
      for (const int first : {1800, QWIDGETSIZE_MAX, widest}) {
        for (const int then : {widest - 1, widest, widest + 1, 2 * widest, 300, QWIDGETSIZE_MAX}) {
          MessageLayout layout(limits);
          layout.setFont(bigFont());
          layout.setText(text);
          layout.flow(first).layOutEnd(HUGE_VAL);
          layout.measure(first, HUGE_VAL);
          const MessageLayout::Box box = layout.measure(then, HUGE_VAL);
          MessageLayout alone(limits);
          alone.setFont(bigFont());
          alone.setText(text);
          const MessageLayout::Box expected = alone.measure(then, HUGE_VAL);
          EXPECT_DOUBLE_EQ(box.height, expected.height) << text.left(40).toStdString() << " at " << first << ", then " << then;
          EXPECT_DOUBLE_EQ(box.width, expected.width) << text.left(40).toStdString() << " at " << first << ", then " << then;
          EXPECT_DOUBLE_EQ(box.overflow, expected.overflow) << text.left(40).toStdString() << " at " << first << ", then " << then;
        }
      }
    }
  }
}

// With wide words broken, a word wider than the line breaks at the line's end, and every
// other line stays where word wrap puts it: no line is wider than the width.
class WideWordsTest : public ::testing::TestWithParam<Sample> {};

TEST_P(WideWordsTest, BreakAtTheLinesEnd) {
  const QString &text = GetParam().text;
  for (const int width : {420, 1300}) {
    MessageLayout layout(tinyBlocks());
    layout.setFont(bigFont());
    layout.setWideWords(MessageLayout::WideWords::Break);
    layout.setText(text);
    MessageLayout::Flow &flow = layout.flow(width);
    flow.layOutEnd(HUGE_VAL);
    flow.commit();
    const int height = layOutWholeBreakingWords(text, width, 0).height;
    EXPECT_EQ(int(std::ceil(flow.height())), height) << "width " << width;
    EXPECT_LE(flow.widest(), width) << "a line is wider than the width " << width;
    EXPECT_EQ(flow.overflow(), 0) << "width " << width;
    for (int top = 0; top < height; top += kSlice) {
      ASSERT_TRUE(drawnByFlow(flow, width, top) == layOutWholeBreakingWords(text, width, top).slice)
          << "the pixels differ at width " << width << " from " << top;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    WideRuns, WideWordsTest,
    ::testing::Values(
        Sample{"Base64Block", lines("[%1.5] key: " + QString("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=").repeated(3) + "\n", 8)},
        Sample{"LongAddress", lines("fetch https://example.invalid/" + QString("path/segment-%1/").repeated(12) + " done\n", 6)},
        Sample{"WordsWiderThanTheLine", lines("short " + QString(40, 'w') + " %1\n", 6)},
        Sample{"OrdinaryLinesStayAsTheyAre", lines("[%1.345678] usb 1-1: new high-speed USB device number 7\n", 12)}),
    [](const auto &info) { return std::string(info.param.name); });

// A paragraph longer than the limit is laid out in pieces, each starting a line at a
// word, the same pieces at any width: each draws what it draws laid out alone.
TEST(LongParagraphTest, PiecesStartLinesAtWords) {
  const QString text = lines("word%1 ", 200);  // 1,290 characters, past the limit of 300
  MessageLayout::Limits limits = tinyBlocks();
  MessageLayout layout(limits);
  layout.setFont(bigFont());
  layout.setText(text);
  // Where the pieces start: the first word at or after each multiple of a piece's length.
  const int length = limits.long_paragraph / MessageLayout::kParagraphPieces;
  QStringList pieces;
  int start = 0;
  for (int target = length; target < text.size(); target += length) {
    int cut = target;
    while (text[cut - 1] != ' ') ++cut;
    pieces << text.mid(start, cut - start);
    start = cut;
  }
  pieces << text.mid(start);
  for (const int width : {500, 1500}) {
    MessageLayout::Flow &flow = layout.flow(width);
    EXPECT_EQ(flow.blockCount(), size_t(pieces.size()));
    flow.layOutEnd(HUGE_VAL);
    flow.commit();
    const QFontMetrics fm(bigFont());
    int height = -fm.leading();
    for (const QString &piece : pieces) height += fm.leading() + fm.boundingRect(0, 0, width, 2000, kTextFlags, piece).height();
    EXPECT_EQ(int(std::ceil(flow.height())), height) << "width " << width;
    const int last_height = fm.boundingRect(0, 0, width, 2000, kTextFlags, pieces.last()).height();
    EXPECT_TRUE(drawnByFlow(flow, width, height - last_height) == drawnWhole(pieces.last(), width, 0))
        << "the last piece draws otherwise at width " << width;
  }
  // A paragraph up to the limit is one block, laid out whole.
  layout.setText(text.left(limits.long_paragraph - 1) + QLatin1Char('\n'));
  EXPECT_EQ(layout.flow(500).blockCount(), size_t(1));
}

// Each window of a piece's length from the paragraph's start begins a piece at its first
// word start (a character that is not blank after one that is), whatever the blanks and
// wherever they fall against the window's edges: a word whose blank ends the window before
// begins its window.
TEST(LongParagraphTest, PiecesBeginAtEachWindowsFirstWord) {
  const MessageLayout::Limits limits = tinyBlocks();
  const int length = limits.long_paragraph / MessageLayout::kParagraphPieces;
  const auto blank = [](QChar c) { return c == ' ' || c == '\t' || c == '\r'; };
  const QString texts[] = {
      lines("word%1 ", 200),
      lines("w%1  \t  ", 150),                  // runs of blanks of every kind
      lines("%1\r\r", 300),                     // a progress tool's states
      (QString(length - 1, 'a') + ' ').repeated(5),  // a blank ends each window
      QString("abcdefgh ").repeated(length / 9 * 5),  // blanks at every phase of the windows
      QString(length - 1, 'x') + " " + QString(length, 'y') + "  \t" + QString(length - 10, 'z') + lines(" more%1", 40),
  };
  for (const QString &text : texts) {
    std::vector<int> expected = {0};
    for (int window = length; window < text.size(); window += length) {
      int i = window;
      while (i < text.size() && !(blank(text[i - 1]) && !blank(text[i]))) ++i;
      ASSERT_LT(i, window + length) << "a window without a word: " << window;
      if (i < text.size()) expected.push_back(i);
    }
    MessageLayout layout(limits);
    layout.setFont(bigFont());
    layout.setText(text);
    EXPECT_EQ(layout.blockStarts(), expected) << text.left(40).toStdString();
  }
}

// Runs without blanks are cut every few thousand characters; a piece never begins inside
// a grapheme cluster, whatever the cluster.
TEST(LongParagraphTest, PiecesBeginAtClusters) {
  const struct {
    const char *name;
    QString cluster;
  } runs[] = {
      {"JoinedEmoji", QString::fromUtf8("a\U0001F469\u200D\U0001F4BB")},  // a, woman ZWJ laptop
      {"SkinTone", QString::fromUtf8("b\U0001F44D\U0001F3FD")},
      {"Flags", QString::fromUtf8("c\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7")},
      {"HangulJamo", QString::fromUtf8("\u1100\u1161\u11A8")},
      {"CombiningMarks", QString::fromUtf8("e\u0301\u0323")},
  };
  for (const auto &run : runs) {
    const QString text = run.cluster.repeated(5 * MessageLayout::kRunPiece / run.cluster.size());
    MessageLayout layout(tinyBlocks());
    layout.setFont(bigFont());
    layout.setText(text);
    const std::vector<int> starts = layout.blockStarts();
    EXPECT_GT(starts.size(), 3u) << run.name;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (const int start : starts) {
      finder.setPosition(start);
      EXPECT_TRUE(finder.isAtBoundary()) << run.name << ": a piece begins inside a cluster at " << start;
    }
  }
}

// Heights change only when the flow commits, and the blocks laid out since then are the
// flow's pending work.
TEST(FlowTest, HeightsChangeOnlyWhenCommitted) {
  MessageLayout layout(tinyBlocks());
  layout.setFont(bigFont());
  layout.setText(lines("ill. ill. ill. ill. ill. ill. ill. ill. ill. %1\n", 40));  // estimated too tall
  MessageLayout::Flow &flow = layout.flow(800);
  const size_t last = flow.blockCount() - 1;
  flow.layOutEnd(1);
  EXPECT_EQ(flow.state(last), MessageLayout::BlockState::LaidOut);
  EXPECT_TRUE(flow.pending());
  flow.commit();
  EXPECT_EQ(flow.state(last), MessageLayout::BlockState::Committed);
  EXPECT_EQ(flow.state(0), MessageLayout::BlockState::Estimated);
  const double before = flow.height();
  while (flow.layOutNext()) {
  }
  EXPECT_EQ(flow.height(), before) << "laid out, not committed, yet the height changed";
  EXPECT_TRUE(flow.settled());
  flow.commit();
  EXPECT_FALSE(flow.pending());
  const QRect whole = QFontMetrics(bigFont()).boundingRect(0, 0, 800, 2000, kTextFlags, layout.text());
  EXPECT_EQ(int(std::ceil(flow.height())), whole.height());
}

// A flow lays out only what can show: the last kTallest pixels.
TEST(FlowTest, LaysOutNoFurtherUpThanItShows) {
  MessageLayout layout;
  layout.setFont(bigFont());
  layout.setText(QString(200000, QLatin1Char('\n')));  // 200,000 empty lines: 14 million pixels
  MessageLayout::Flow &flow = layout.flow(1000);
  while (flow.layOutNext()) {
  }
  flow.commit();
  EXPECT_TRUE(flow.settled());
  EXPECT_EQ(flow.state(0), MessageLayout::BlockState::Estimated);
  EXPECT_GT(flow.height(), MessageLayout::kTallest);
}

// A text that grew at its end keeps what is laid out before its last paragraph, and ends
// as the same text given at once.
TEST(FlowTest, GrowingTextKeepsWhatIsLaidOut) {
  const QString first = lines("[%1.5] first part of the log\n", 20), more = lines("[%1.7] more of it\n", 20);
  MessageLayout layout(tinyBlocks());
  layout.setFont(bigFont());
  layout.setText(first + "partial line ");
  MessageLayout::Flow &flow = layout.flow(900);
  flow.layOutEnd(HUGE_VAL);
  flow.commit();
  const size_t kept = flow.blockCount() - 1;
  layout.setText(first + "partial line " + more);
  MessageLayout::Flow &grown = layout.flow(900);
  EXPECT_EQ(grown.state(0), MessageLayout::BlockState::Committed);
  EXPECT_EQ(grown.state(kept - 1), MessageLayout::BlockState::Committed);
  EXPECT_EQ(grown.state(grown.blockCount() - 1), MessageLayout::BlockState::Estimated);
  grown.layOutEnd(HUGE_VAL);
  grown.commit();
  const QString text = layout.text();
  const QRect whole = QFontMetrics(bigFont()).boundingRect(0, 0, 900, 2000, kTextFlags, text);
  EXPECT_EQ(int(std::ceil(grown.height())), whole.height());
  EXPECT_TRUE(drawnByFlow(grown, 900, whole.height() - kSlice) == drawnWhole(text, 900, whole.height() - kSlice));
}

// A text that grew after the end of a paragraph keeps every full block laid out: following
// a source lays out what it gives, not the last block again each time.
TEST(FlowTest, GrowthAfterAParagraphEndLaysOutOnlyWhatCame) {
  MessageLayout layout(tinyBlocks());
  layout.setFont(bigFont());
  QString text = lines("[%1.5] line of the log\n", 7);
  layout.setText(text);
  MessageLayout::Flow &flow = layout.flow(900);
  flow.layOutEnd(HUGE_VAL);
  flow.commit();
  // Three full blocks of two lines, and the last line alone, longer than each line to come.
  const std::vector<int> starts = layout.blockStarts();
  ASSERT_EQ(starts.size(), 4u);
  for (int i = 0; i < 5; ++i) {
    text += QString("[9.%1] one more line\n").arg(i);
    layout.setText(text);
    MessageLayout::Flow &grown = layout.flow(900);
    // The full blocks stay laid out (the small one at the end is cut again with what
    // follows once they fill a block, as the first line does).
    for (size_t b = 0; b < 3u; ++b) {
      EXPECT_NE(grown.state(b), MessageLayout::BlockState::Estimated) << "block " << b << " after " << i + 1 << " lines";
    }
    grown.layOutEnd(HUGE_VAL);
    grown.commit();
  }
  const QRect whole = QFontMetrics(bigFont()).boundingRect(0, 0, 900, 100000, kTextFlags, text);
  MessageLayout::Flow &flow_end = layout.flow(900);
  EXPECT_EQ(int(std::ceil(flow_end.height())), whole.height());
  EXPECT_TRUE(drawnByFlow(flow_end, 900, whole.height() - kSlice) == drawnWhole(text, 900, whole.height() - kSlice));
}

// A source that delivers a line a read: each step ends where the last read ended, and the
// grown text lays out as the same text given at once (no empty line where a read ended).
struct GrowthCase {
  const char *name;
  std::vector<QString> steps;
  friend void PrintTo(const GrowthCase &c, std::ostream *os) { *os << c.name; }
};

class GrowthTest : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(GrowthTest, GrownTextLaysOutAsTheTextGivenAtOnce) {
  const GrowthCase &c = GetParam();
  for (const int width : {300, 900}) {
    MessageLayout grown(tinyBlocks());
    grown.setFont(bigFont());
    QString text;
    for (const QString &step : c.steps) {
      text += step;
      grown.setText(text);
      MessageLayout::Flow &flow = grown.flow(width);
      flow.layOutEnd(HUGE_VAL);
      flow.commit();
    }
    const QRect whole = QFontMetrics(bigFont()).boundingRect(0, 0, width, 100000, kTextFlags, text);
    MessageLayout::Flow &flow = grown.flow(width);
    flow.layOutEnd(HUGE_VAL);
    flow.commit();
    EXPECT_EQ(int(std::ceil(flow.height())), whole.height()) << "at " << width << " px";
    EXPECT_TRUE(drawnByFlow(flow, width, whole.height() - kSlice) == drawnWhole(text, width, whole.height() - kSlice))
        << "at " << width << " px";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Appends, GrowthTest,
    ::testing::Values(GrowthCase{"line_feed", {"a\n", "b"}},
                      GrowthCase{"line_feed_then_line_feed", {"a\n", "b\n", "c\n"}},
                      GrowthCase{"log_lines", {"[1.5] first line\n", "[1.6] second line\n", "[1.7] third\n"}},
                      GrowthCase{"line_separator", {QString("a") + QChar(0x2028), "b"}},
                      GrowthCase{"carriage_return", {"10%\r", "20%\r", "done\n"}},
                      GrowthCase{"mid_line", {"half a li", "ne\n", "next"}},
                      GrowthCase{"empty_lines", {"a\n\n", "\n", "b"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Edits at both ends of the text (a live log: lines appended, its start cut away under a
// new first line): what was laid out stays where the change leaves it, and the text draws
// what the same text laid out afresh draws, from its top to its end.
struct Edit {
  int removed;
  QString head;
  QString appended;
};

struct EditCase {
  const char *name;
  QString first;
  std::vector<Edit> edits;
  friend void PrintTo(const EditCase &c, std::ostream *os) { *os << c.name; }
};

class EditTest : public ::testing::TestWithParam<EditCase> {};

void layOutAndDraw(MessageLayout &layout, int width) {
  MessageLayout::Flow &flow = layout.flow(width);
  flow.layOutEnd(HUGE_VAL);
  flow.commit();
  // Painting keeps layouts of the blocks drawn, which the next edit must follow too.
  for (int top = 0; top < flow.height(); top += kSlice) drawnByFlow(flow, width, top);
}

TEST_P(EditTest, EditedTextDrawsAsTheTextLaidOutAfresh) {
  const EditCase &c = GetParam();
  for (const int width : {300, 900}) {
    MessageLayout edited(tinyBlocks());
    edited.setFont(bigFont());
    edited.setText(c.first);
    QString text = c.first;
    layOutAndDraw(edited, width);
    for (const Edit &e : c.edits) {
      text = e.head + text.mid(e.removed) + e.appended;
      edited.edit(e.removed, e.head, e.appended);
      ASSERT_EQ(edited.text(), text);
      layOutAndDraw(edited, width);
    }
    MessageLayout fresh(tinyBlocks());
    fresh.setFont(bigFont());
    fresh.setText(text);
    MessageLayout::Flow &want = fresh.flow(width);
    want.layOutEnd(HUGE_VAL);
    want.commit();
    MessageLayout::Flow &got = edited.flow(width);
    got.layOutEnd(HUGE_VAL);
    got.commit();
    ASSERT_EQ(got.height(), want.height()) << "at " << width << " px";
    EXPECT_EQ(edited.supported(), fresh.supported());
    // Blocks stay few, however many edits made the text: a text that grows keeps its blocks
    // and merges the small ones at its end once as much follows them, so that each is at
    // least as large as what follows it (a few more than the blocks of the text cut at
    // once, which may hold a paragraph more each).
    const double small_blocks = std::log2(double(tinyBlocks().block_characters)) + 1;
    EXPECT_LE(got.blockCount(), 2 * want.blockCount() + small_blocks) << "at " << width << " px";
    for (const double top : {0.0, want.height() / 2, want.height() - kSlice}) {
      EXPECT_TRUE(drawnByFlow(got, width, int(top)) == drawnByFlow(want, width, int(top)))
          << "the slice at " << int(top) << ", " << width << " px";
    }
  }
}

std::vector<Edit> lineByLine(const QString &pattern, int count) {
  std::vector<Edit> edits;
  for (int i = 0; i < count; ++i) edits.push_back({0, {}, pattern.arg(i)});
  return edits;
}

// Chunks of `text` of `size` characters, appended one after another.
std::vector<Edit> inChunks(const QString &text, int size) {
  std::vector<Edit> edits;
  for (int i = 0; i < text.size(); i += size) edits.push_back({0, {}, text.mid(i, size)});
  return edits;
}

const QString kLog = lines("[%1.5123] usb 1-1: new high-speed USB device number 3 using xhci_hcd\n", 30);
const QString kHebrew = lines(QString::fromUtf8("[%1] שגיאה בעדכון (קוד 7): נסו שוב\nupdate %1 failed: retry\n"), 12);

INSTANTIATE_TEST_SUITE_P(
    Edits, EditTest,
    ::testing::Values(
        EditCase{"lines_appended_one_by_one", "", lineByLine("[%1.5] line number %1 of the log\n", 80)},
        EditCase{"half_lines_appended", "start ", inChunks(kLog, 23)},
        EditCase{"start_cut_at_a_line_under_a_first_line",
                 kLog,
                 {{int(kLog.indexOf('\n', 200)) + 1, "[210 bytes left out]\n", "[9.1] more\n"},
                  {21 + 300, "[530 bytes left out]\n", ""},
                  {21, "[1530 bytes left out]\n", "[9.2] last"}}},
        EditCase{"start_cut_inside_a_line", kLog, {{205, "[205 bytes left out]\n", ""}, {22 + 17, "[222 bytes left out]\n", "x\n"}}},
        EditCase{"head_that_joins_the_first_line", kLog, {{0, "prefix ", ""}, {9, "", ""}, {0, "a\n", ""}}},
        EditCase{"long_paragraph_grows_in_pieces", "", inChunks(QString("word ").repeated(400), 37)},
        EditCase{"run_without_blanks_grows", "abc ", inChunks(QString("0123456789").repeated(400) + "\nend", 61)},
        EditCase{"long_paragraph_cut_at_its_start",
                 QString("word ").repeated(300) + "\nafter\n",
                 {{1, "", " tail"}, {101, "[head]\n", ""}, {7 + 700, "", "x"}}},
        EditCase{"right_to_left_lines", "", inChunks(kHebrew, 41)},
        EditCase{"right_to_left_start_cut", kHebrew, {{kHebrew.indexOf('\n', 300) + 1, "[cut]\n", "עוד\n"}, {6, "", "sof"}}},
        EditCase{"right_to_left_appears_later", kLog, {{0, {}, QString::fromUtf8("שלום\n")}, {0, {}, "1 2 3\n"}}},
        // The only strong character before the neutral lines is cut away: they read as left
        // to right now.
        EditCase{"right_to_left_context_cut_away",
                 QString::fromUtf8("שלום\n") + lines("(%1) - [%1]\n", 20),
                 {{5, "", ""}}},
        // Lines of neutral characters at the end read the first strong character after them
        // once it comes.
        EditCase{"right_to_left_suffix_arrives",
                 QString::fromUtf8("שלום\n") + QString("-- [..] (!) --\n").repeated(20),
                 {{0, "", QString::fromUtf8("עוד\n")}}},
        EditCase{"first_script_cut_away",
                 QString::fromUtf8("漢字\n") + lines("%1 %1 %1\n", 20),
                 {{3, "", "4 5\n"}, {0, "", QString::fromUtf8("かな\n")}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Scrolled back up a long text, the blocks drawn have lost their kept layouts and are laid
// out again for painting: they draw the same lines as before, not lines of their context
// (a flick up a log of a few hundred kilobytes showed nothing).
TEST(FlowTest, BlocksLaidOutAgainForPaintingDrawTheirOwnLines) {
  MessageLayout::Limits limits = tinyBlocks();
  limits.kept_characters = 1;  // only the layout made last is kept
  MessageLayout layout(limits);
  layout.setFont(bigFont());
  const QString text = lines("[%1.512345] usb 1-1: new high-speed device number 3 using xhci_hcd\n", 60);
  layout.setText(text);
  MessageLayout::Flow &flow = layout.flow(900);
  flow.layOutEnd(HUGE_VAL);
  flow.commit();
  const QRect whole = QFontMetrics(bigFont()).boundingRect(0, 0, 900, 100000, kTextFlags, text);
  ASSERT_EQ(int(std::ceil(flow.height())), whole.height());
  for (int top = whole.height() - kSlice; top > 0; top -= 3 * kSlice / 2) {
    EXPECT_TRUE(drawnByFlow(flow, 900, top) == drawnWhole(text, 900, top)) << "the slice at " << top;
  }
}

// An estimate stops at the height asked for, within one long paragraph too.
TEST(EstimateTest, StopsWhereAskedInOneLongParagraph) {
  MessageLayout layout;
  layout.setFont(bigFont());
  layout.setText(QString("word ").repeated(2000000));
  const MessageLayout::Box box = layout.estimate(1800, 16384);
  EXPECT_LE(box.height, 16384);
  EXPECT_GT(box.height, 1000);
}

}  // namespace
