// The message label against QLabel itself: the same size hints and the same pixels, for
// the texts that show how text is laid out.
#include <QCoreApplication>
#include <QFile>
#include <QFontMetricsF>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>

#include <iostream>

#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "rorizuvad/ui/qt/widgets/messagelabel.h"
#include "rorizuvad/ui/qt/widgets/richtext.h"
#include "tests/support/qt_print.h"

namespace {

const char *kStyle = "* { color: white; background-color: black; font-size: 60px; }";

struct Sample {
  const char *name;
  QString text;
  // Set on both labels before they are measured: what makes QLabel lay text out otherwise.
  std::function<void(QLabel *)> setup = {};
};

void PrintTo(const Sample &s, std::ostream *os) { *os << s.name; }

QString repeated(const QString &piece, int times) {
  QString out;
  for (int i = 0; i < times; ++i) out += piece.arg(i);
  return out;
}

// Both labels set up as the text program sets up its label.
template <typename Label>
std::unique_ptr<QWidget> makeLabel(const QString &text, Label **label,
                                   const std::function<void(QLabel *)> &setup = {}) {
  auto window = std::make_unique<QWidget>();
  window->setStyleSheet(kStyle);
  *label = new Label(text, window.get());
  (*label)->setWordWrap(true);
  (*label)->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
  if (setup) setup(*label);
  window->show();
  (*label)->ensurePolished();
  return window;
}

QImage render(QLabel *label, QSize size) {
  label->resize(size);
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::black);
  QPainter painter(&image);
  label->render(&painter);
  return image;
}

// Events handled until `done` holds, for a minute at most.
bool settle(const std::function<bool()> &done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 60000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

class MessageLabelTest : public ::testing::TestWithParam<Sample> {};

TEST_P(MessageLabelTest, SizesAndPixelsAreQLabels) {
  QLabel *plain;
  MessageLabel *ours;
  const auto plain_window = makeLabel(GetParam().text, &plain, GetParam().setup);
  const auto our_window = makeLabel(GetParam().text, &ours, GetParam().setup);
  EXPECT_EQ(ours->sizeHint(), plain->sizeHint());
  EXPECT_EQ(ours->minimumSizeHint(), plain->minimumSizeHint());
  for (const int width : {0, 1, 300, 1000, 1808, 2060, 4000}) {
    EXPECT_EQ(ours->heightForWidth(width), plain->heightForWidth(width)) << "width " << width;
  }
  for (const QSize size : {QSize(1808, 600), QSize(2060, 300), QSize(700, plain->heightForWidth(700))}) {
    const QImage expected = render(plain, size), got = render(ours, size);
    EXPECT_TRUE(got == expected) << "the pixels differ at " << size.width() << "x" << size.height();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MessageLabelTest,
    ::testing::Values(Sample{"Empty", ""}, Sample{"OneLine", "The update failed. Please contact support."},
                      Sample{"FortyLines", repeated("Line %1\n", 40) + "The end"},
                      Sample{"Paragraph", repeated("the update could not finish, please contact support %1. ", 300)},
                      Sample{"LongWord", "short words then " + QString(300, 'x') + " and more words after it"},
                      Sample{"WordOfManyScreens", "before " + QString(20000, 'x') + " after"},
                      Sample{"BlankLinesTabsAndReturns", "a\n\n\tb\r\nc  \n"},
                      Sample{"ManyScripts", "Grüße, 日本語のテキスト, Ελληνικά, emoji \U0001F600 and more text to wrap"},
                      Sample{"RightToLeftWords", "abc שלום עולם 123\n456 (שלום) !!\nمرحبا ١٢٣ xyz " + QString(300, 'x')},
                      // Each of these makes QLabel lay the text out otherwise, so the label
                      // leaves it to QLabel: read right to left, aligned to the right.
                      Sample{"RightToLeftText", "שלום עולם 123 abc\n456 (שלום) !!\nمرحبا ١٢٣ xyz"},
                      Sample{"ExplicitEmbedding", "abc \u202bשלום 123 def\u202c ghi\nnext 456 line"},
                      Sample{"LengthVariants", "A long variant of the text\u009cShort"},
                      Sample{"Buddy", "&Save the file and the &other one",
                             [](QLabel *label) { label->setBuddy(label->parentWidget()); }},
                      Sample{"Selectable", repeated("selectable line %1\n", 4),
                             [](QLabel *label) { label->setTextInteractionFlags(Qt::TextSelectableByMouse); }},
                      Sample{"Indent", "indented text that wraps " + QString(80, 'i'),
                             [](QLabel *label) { label->setIndent(30); }},
                      Sample{"Frame", "framed text",
                             [](QLabel *label) { label->setFrameStyle(QFrame::Box | QFrame::Plain); }},
                      Sample{"AlignRight", "right aligned\nlines",
                             [](QLabel *label) { label->setAlignment(Qt::AlignRight | Qt::AlignVCenter); }},
                      Sample{"AlignCenter", "centred\nlines of text",
                             [](QLabel *label) { label->setAlignment(Qt::AlignCenter); }}),
    [](const auto &info) { return std::string(info.param.name); });

// A label whose font comes from its window's style sheet answers its first size hints in
// that font, before anything has shown or polished it, as QLabel does.
TEST(MessageLabelStyleTest, FirstHintsAreInTheStyledFont) {
  const QString text = repeated("line %1 of a message that wraps once it has been said twice over\n", 40);
  for (const bool minimum_first : {false, true}) {
    QWidget plain_window, our_window;
    plain_window.setStyleSheet(kStyle);
    our_window.setStyleSheet(kStyle);
    QLabel *plain = new QLabel(text, &plain_window);
    MessageLabel *ours = new MessageLabel(text, &our_window);
    for (QLabel *label : {plain, static_cast<QLabel *>(ours)}) label->setWordWrap(true);
    SCOPED_TRACE(minimum_first ? "minimum size hint first" : "size hint first");
    if (minimum_first) {
      EXPECT_EQ(ours->minimumSizeHint(), plain->minimumSizeHint());
    }
    EXPECT_EQ(ours->sizeHint(), plain->sizeHint());
    EXPECT_EQ(ours->minimumSizeHint(), plain->minimumSizeHint());
  }
}

// Text laid out in more than one group of paragraphs: the groups join without a seam.
TEST(MessageLabelGroupsTest, LongTextIsLaidOutAsOne) {
  QLabel *plain;
  MessageLabel *ours;
  const QString text = repeated("line %1 of a long message, long enough to wrap once it has been said twice over\n", 1200);
  const auto plain_window = makeLabel(text, &plain);
  const auto our_window = makeLabel(text, &ours);
  const int height = plain->heightForWidth(1808);
  plain->resize(1808, height);
  ours->resize(1808, height);
  // The blocks above the end are estimated until the label has laid them out.
  EXPECT_TRUE(settle([&] { return ours->heightForWidth(1808) == height; }))
      << "ours " << ours->heightForWidth(1808) << ", QLabel's " << height;
  // The top, the middle (past the first group's end) and the bottom of the text.
  for (const int top : {0, height / 2, height - 600}) {
    const QRegion part(0, top, 1808, 600);
    QImage expected(1808, 600, QImage::Format_RGB32), got(1808, 600, QImage::Format_RGB32);
    expected.fill(Qt::black);
    got.fill(Qt::black);
    QPainter expected_painter(&expected), got_painter(&got);
    plain->render(&expected_painter, QPoint(), part);
    ours->render(&got_painter, QPoint(), part);
    EXPECT_TRUE(got == expected) << "the pixels differ from " << top;
  }
}

// In a scroll area as the text program has it, a long text with a word wider than the
// view makes the label as wide as QLabel makes it, and as tall, whether the size policy has
// the scroll area ask the height for the width or not.
class MessageLabelScrollTest : public ::testing::TestWithParam<bool> {};

// The label in a scroll area as the text program has it: widget resizable, the view
// following the end of the text.
std::unique_ptr<QScrollArea> placeInView(QLabel *label, bool height_for_width) {
  // The label set up before the scroll area measures it.
  label->setWordWrap(true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
  policy.setHeightForWidth(height_for_width);
  label->setSizePolicy(policy);
  auto area = std::make_unique<QScrollArea>();
  area->setStyleSheet(kStyle);
  area->setWidget(label);
  area->setWidgetResizable(true);
  area->setFixedSize(1820, 980);
  QScrollBar *bar = area->verticalScrollBar();
  QObject::connect(bar, &QScrollBar::rangeChanged, bar, [bar] { bar->setValue(bar->maximum()); });
  area->show();
  return area;
}

TEST_P(MessageLabelScrollTest, WordWiderThanTheViewWidensTheLabelAsQLabelDoes) {
  const QString text = repeated("line %1 of a long message\n", 3000) + QString(120, 'x') + " end";
  QLabel *plain = new QLabel(text);
  MessageLabel *ours = new MessageLabel(text);
  const auto plain_area = placeInView(plain, GetParam()), our_area = placeInView(ours, GetParam());
  EXPECT_TRUE(settle([&] { return ours->size() == plain->size() && plain->width() > 1808; }))
      << "ours " << ours->width() << "x" << ours->height() << ", QLabel's " << plain->width() << "x" << plain->height();
  for (const bool end : {true, false}) {
    for (QScrollArea *area : {plain_area.get(), our_area.get()}) {
      area->verticalScrollBar()->setValue(end ? area->verticalScrollBar()->maximum() : 0);
    }
    EXPECT_TRUE(our_area->viewport()->grab().toImage() == plain_area->viewport()->grab().toImage())
        << "the " << (end ? "end" : "top") << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, MessageLabelScrollTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "HeightForWidth" : "SizeHintOnly"; });

TEST(MessageLabelFallbackTest, RichTextIsLeftToQLabel) {
  QLabel *plain;
  MessageLabel *ours;
  const QString rich = "Step <b>two</b> of three";
  const auto plain_window = makeLabel(rich, &plain);
  const auto our_window = makeLabel(rich, &ours);
  EXPECT_EQ(ours->sizeHint(), plain->sizeHint());
  EXPECT_TRUE(render(ours, QSize(1000, 200)) == render(plain, QSize(1000, 200)));
}

// Whichever way a text reaches the label (its own setText, QLabel's through a QLabel
// pointer, an append that completes a tag, a change at the start that undoes one), it shows
// as QLabel shows the same text, rich or plain; the format stays Qt's default throughout.
TEST(MessageLabelFallbackTest, TextsTurningRichAndBackShowAsInQLabel) {
  QLabel *plain;
  MessageLabel *ours;
  const auto plain_window = makeLabel("plain at first", &plain);
  const auto our_window = makeLabel("plain at first", &ours);
  enum class Way { Set, SetAsQLabel, Append, ReplaceStart };
  const std::vector<std::pair<Way, QString>> steps = {
      {Way::Append, " <b"},                        // an unfinished tag: plain
      {Way::Append, ">bold</b>"},                  // still plain: the first line did not begin one
      {Way::Set, "<b>bold</b> from the start"},    // rich
      {Way::SetAsQLabel, "plain through QLabel"},  // plain again
      {Way::SetAsQLabel, "<i>rich through QLabel</i>"},
      {Way::ReplaceStart, "now plain "},           // replaces "<i>": plain
      {Way::Set, "abc\n<b>not rich</b>"},          // plain: its first line ends first
      {Way::ReplaceStart, "<b>rich</b>"},          // replaces "abc": rich
      {Way::Set, "x &lt"},
      {Way::Append, "; shown as a tag"},           // "&lt;" on the first line: rich
      {Way::Set, "a long first line " + QString(5000, QLatin1Char('w'))},
      {Way::Append, " then <b>a tag</b>\nand a line"}};
  for (const auto &[way, text] : steps) {
    switch (way) {
      case Way::Set:
        ours->setText(text);
        break;
      case Way::SetAsQLabel:
        static_cast<QLabel *>(ours)->setText(text);
        break;
      case Way::Append:
        ours->editText(0, QString(), text);
        break;
      case Way::ReplaceStart:
        ours->editText(3, text, QString());
        break;
    }
    plain->setText(ours->text());
    EXPECT_EQ(ours->textFormat(), Qt::AutoText);
    EXPECT_EQ(ours->sizeHint(), plain->sizeHint()) << ours->text().left(40).toStdString();
    EXPECT_TRUE(render(ours, QSize(1000, 400)) == render(plain, QSize(1000, 400)))
        << ours->text().left(40).toStdString();
  }
}

// The label's own test of whether a text is rich gives Qt's answer, without reading a long
// first line a character at a time.
TEST(MessageLabelFallbackTest, RichTextTestAgreesWithQt) {
  const char *cases[] = {"",
                         "plain",
                         "Step <b>two</b> of three",
                         "<b>bold</b>",
                         "  \n\n <p>after blank lines</p>",
                         "first line\n<b>second</b>",
                         "a &lt;b&gt; shown as a tag",
                         "&lt",
                         "&lt;",
                         "x &amp; y & z &lt",
                         "< b>",
                         "<b >",
                         "<br/>",
                         "<b/x>",
                         "<!-- comment -->",
                         "<! b>",
                         "<6>[    0.000000] kernel line",
                         "<unknown>tag</unknown>",
                         "<TABLE>",
                         "< >",
                         "<",
                         "a < b and c > d",
                         "<?xml version=\"1.0\"?>\n<html/>",
                         "<?xml no end",
                         "<!DOCTYPE html>",
                         "  <!doctype x",
                         "\t\t<i>tabs</i>",
                         "line\r<b>after a carriage return</b>",
                         "\u00e9<b>e acute first</b>",
                         "<h1>",
                         "<h7>",
                         "<b\nr>"};
  for (const char *c : cases) {
    const QString text = QString::fromUtf8(c);
    EXPECT_EQ(rich_text::mightBeRichText(text), Qt::mightBeRichText(text)) << c;
  }
  // Texts made of the characters that decide, seeded, and the same after a long first line.
  const QString alphabet = QStringLiteral("<>&lt;gb /!\n?xmldoc\u00a0p1");
  std::mt19937 random(20261217);
  for (int round = 0; round < 20000; ++round) {
    QString text;
    const int length = int(random() % 12);
    for (int i = 0; i < length; ++i) text += alphabet[int(random() % uint32_t(alphabet.size()))];
    if (round % 2) text.prepend(QString(int(random() % 3000), QLatin1Char('w')));
    ASSERT_EQ(rich_text::mightBeRichText(text), Qt::mightBeRichText(text)) << text.right(12).toStdString();
  }
}

// A text that changes at its end is answered from where the search stopped: each state
// of a text grown a few characters at a time, cut back now and then and changed at its
// start now and then, gets Qt's answer for it.
TEST(MessageLabelFallbackTest, RichTextGuessFollowsAChangingText) {
  // Changes that undo what decided the answer so far: each text with how much of the
  // text before it the change kept.
  const std::vector<std::vector<std::pair<const char *, int>>> scripts = {
      {{"<!DOX and more", 0}, {"<!DOCTYPE html>", 4}},
      {{"abcdef", 0}, {"<!DOCTYPE html>", 0}},
      {{"  abcdef", 0}, {"  <!doctype html>", 2}},
      {{"  <?xmX", 0}, {"  <?xml version?>\n<b>", 6}},
      {{"x &lt", 0}, {"x &lt;", 5}},
      {{"x &ltz", 0}, {"x &lt;", 5}},
      {{"x <b", 0}, {"x <b>", 4}, {"x <q>", 3}},
      {{"plain\nline", 0}, {"plain<b>", 5}},
      {{"   ", 0}, {"   <b>", 3}, {" <i>", 1}}};
  for (const auto &script : scripts) {
    rich_text::Guess guess;
    for (const auto &[state, kept] : script) {
      const QString text = QString::fromUtf8(state);
      EXPECT_EQ(guess.mightBeRichText(text, kept), Qt::mightBeRichText(text)) << state;
    }
  }
  // Characters that decide, and pieces of what decides split where an append may split it.
  const QStringList pieces = {"<", ">", "&", "l", "t", ";", "g", "b", " ", "/", "!", "\n", "?", "x", "m", "d",
                              "o", "c", "\u00a0", "p", "1", "\t", "&l", "t;", "&lt", "<?xm", "l ?>", "<!DO", "ctype"};
  std::mt19937 random(20261218);
  for (int round = 0; round < 3000; ++round) {
    rich_text::Guess guess;
    QString text;
    for (int step = 0; step < 30; ++step) {
      int kept = text.size();
      const uint32_t what = random() % 20;
      if (what == 0) {
        // A change at the start.
        kept = 0;
        text.remove(0, std::min(text.size(), 1 + int(random() % 4)));
      } else if (what == 1) {
        // Cut back: only what stays is kept.
        text.chop(std::min(text.size(), 1 + int(random() % 4)));
        kept = text.size();
      }
      const int grown = int(random() % 4);
      for (int i = 0; i < grown; ++i) text += pieces[int(random() % uint32_t(pieces.size()))];
      if (round % 3 == 0 && step == 0) text += QString(int(random() % 200), QLatin1Char('w'));
      ASSERT_EQ(guess.mightBeRichText(text, kept), Qt::mightBeRichText(text))
          << "round " << round << " step " << step << ": " << text.toStdString();
    }
  }
}

// A long text whose lines the font's average width foretells badly: words of narrow and of
// wide letters, paragraphs of every length, in several groups.
QString unevenText() {
  const char *words[] = {"ill", "WWWW", "a", "mmmmmm", "iiiiiiiiiiii", "Wombat"};
  QString text;
  for (int p = 0; text.size() < 150000; ++p) {
    const int count = (p * 13) % 40 + 1;
    for (int w = 0; w < count; ++w) text += QString(words[(p * 7 + w * 3) % 6]) + (w + 1 < count ? " " : "");
    text += QString(" %1\n").arg(p);
  }
  return text;
}

// `text` in a view that follows its end opens on its end exactly as QLabel shows it, before
// the text above has been laid out; once the label has laid the rest out, it is QLabel's
// height and its top is QLabel's top. `setup` sets the label up before it is placed.
void expectEndAtOnceThenQLabels(const QString &text, const std::function<void(MessageLabel *)> &setup = {}) {
  QLabel *plain = new QLabel(text);
  MessageLabel *ours = new MessageLabel(text);
  if (setup) setup(ours);
  const auto plain_area = placeInView(plain, true);
  ASSERT_TRUE(settle([&] { return plain->isVisible() && plain_area->verticalScrollBar()->maximum() > 0; }));
  const QImage plain_end = plain_area->viewport()->grab().toImage();

  const auto our_area = placeInView(ours, true);
  QCoreApplication::processEvents();
  ASSERT_TRUE(ours->isVisible());
  QScrollBar *bar = our_area->verticalScrollBar();
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_NE(ours->height(), plain->height()) << "laid out whole before it showed: the test shows nothing";
  EXPECT_TRUE(our_area->viewport()->grab().toImage() == plain_end) << "the end differs before the text settled";

  EXPECT_TRUE(settle([&] { return ours->height() == plain->height(); }))
      << "ours " << ours->height() << ", QLabel's " << plain->height();
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(ours->height(), plain->height());
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(our_area->viewport()->grab().toImage() == plain_end) << "the end differs once the text settled";
  bar->setValue(0);
  plain_area->verticalScrollBar()->setValue(0);
  EXPECT_TRUE(our_area->viewport()->grab().toImage() == plain_area->viewport()->grab().toImage())
      << "the top differs";
}

TEST(MessageLabelLongTextTest, EndShowsAtOnceAndTheRestSettlesToQLabels) { expectEndAtOnceThenQLabels(unevenText()); }

// Sized for a view of its end, a text shorter than kExactCharacters does the same; its size
// hints stay QLabel's while it is shorter than two screens.
TEST(MessageLabelEndFirstTest, EndShowsBeforeTheTopIsLaidOutAndTheRestSettlesToQLabels) {
  QString text = unevenText();
  text.truncate(text.lastIndexOf('\n', 60000) + 1);
  ASSERT_LT(text.size(), MessageLabel::kExactCharacters);
  expectEndAtOnceThenQLabels(text, [](MessageLabel *label) {
    label->setSizing(MessageLabel::Sizing::EndFirst);
    label->setWideWords(MessageLayout::WideWords::Break);
  });
}

TEST(MessageLabelEndFirstTest, HintsOfATextShorterThanTwoScreensAreQLabels) {
  for (const QString &text : {QString("The update failed. Please contact support."), repeated("Line %1\n", 12) + "The end",
                              repeated("the update could not finish, please contact support %1. ", 20)}) {
    QLabel *plain;
    MessageLabel *ours;
    const auto plain_window = makeLabel(text, &plain);
    const auto our_window = makeLabel(text, &ours, [](QLabel *label) {
      static_cast<MessageLabel *>(label)->setSizing(MessageLabel::Sizing::EndFirst);
      static_cast<MessageLabel *>(label)->setWideWords(MessageLayout::WideWords::Break);
    });
    EXPECT_EQ(ours->sizeHint(), plain->sizeHint()) << text.left(40).toStdString();
    EXPECT_EQ(ours->minimumSizeHint().height(), plain->minimumSizeHint().height()) << text.left(40).toStdString();
    for (const int width : {300, 1000, 2060}) {
      EXPECT_EQ(ours->heightForWidth(width), plain->heightForWidth(width)) << "width " << width;
    }
  }
}

// A text taller than any widget can be painted shows its end, as the same last lines alone
// show theirs.
TEST(MessageLabelLongTextTest, TextTallerThanAnyLabelShowsItsEnd) {
  QStringList lines;
  for (int i = 1; i <= 60000; ++i) lines << QString("Line %1: the update could not finish, please contact support.").arg(i);
  MessageLabel *ours = new MessageLabel(lines.join('\n'));
  MessageLabel *last = new MessageLabel(lines.mid(lines.size() - 40).join('\n'));
  const auto our_area = placeInView(ours, true), last_area = placeInView(last, true);
  ASSERT_TRUE(settle([&] { return ours->isVisible() && last->isVisible(); }));
  QCoreApplication::processEvents();
  EXPECT_LE(ours->height(), 8000000);
  EXPECT_EQ(our_area->verticalScrollBar()->value(), our_area->verticalScrollBar()->maximum());
  EXPECT_TRUE(our_area->viewport()->grab().toImage() == last_area->viewport()->grab().toImage())
      << "the end of the text differs from its last lines alone";
}

// Generated messages against QLabel: texts made from a small grammar of what messages are
// made of, at several widths. The seed is printed; RZ_TEST_SEED repeats a run, and
// RZ_TEST_DUMP keeps the failing text in a file.
struct Generated {
  QString text;
  std::string recipe;  // what it was made of, for the failure message
  bool wide = false;   // it has words that may be wider than the label
};

Generated generate(std::mt19937 &rng, bool large) {
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  const char *latin[] = {"the", "update", "could", "not", "finish", "please", "contact", "support", "ill", "WWW", "a"};
  // Right to left first, then the rest.
  const QString other[] = {QString::fromUtf8("שלום עולם"), QString::fromUtf8("مرحبا ١٢٣"), QString::fromUtf8("日本語のテキスト"),
                           QString::fromUtf8("\U0001F600"), QString::fromUtf8("e\u0301a\u0308"), "12345", "(x)"};
  const char *starts[] = {"", "", "[%1.345678] ", "2026-12-15 10:%1 ", "%1 ", "   ", "\t", "[", "-- ", "="};
  const char *ends[] = {"\n", "\n", "\n", "\r\n", "\r", "\n\n", "\xe2\x80\xa8"};
  Generated g;
  std::ostringstream recipe;
  const int lines = large ? 700 + pick(600) : 1 + pick(40);
  for (int l = 0; l < lines; ++l) {
    const int start = pick(10);
    const QString lead = starts[start];
    g.text += lead.contains("%1") ? lead.arg(l) : lead;
    recipe << start;
    const int kind = pick(20);
    if (kind == 0) {  // a long word
      g.text += QString(30 + pick(170), QLatin1Char('x'));
      recipe << "w";
      g.wide = true;
    } else if (kind == 1 && !large) {  // a long paragraph
      for (int w = 200 + pick(400); w > 0; --w) g.text += QString(latin[pick(11)]) + ' ';
      recipe << "p";
    } else {
      for (int w = 1 + pick(12); w > 0; --w) {
        const bool foreign = pick(6) == 0 && !g.text.isEmpty();
        // Right-to-left words only in texts of one block: the bidirectional algorithm pairs
        // brackets across a whole text, which a layout in blocks leaves to each block.
        const QString word = foreign ? (large ? other[2 + pick(5)] : other[pick(7)]) : QString(latin[pick(11)]);
        g.text += word + (pick(8) ? " " : "\t");
        recipe << (foreign ? "f" : "l");
      }
    }
    const int end = pick(7);
    g.text += ends[end];
    recipe << "e" << end << ' ';
  }
  g.recipe = recipe.str().substr(0, 200);
  return g;
}

std::string shown(const QString &text) {
  std::string out;
  for (const QChar c : text.left(240)) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += QString(c).toStdString();
  }
  return out + (text.size() > 240 ? "..." : "");
}

TEST(MessageLabelGeneratedTest, GeneratedMessagesAreQLabels) {
  const char *fixed = std::getenv("RZ_TEST_SEED");
  const unsigned seed = fixed ? unsigned(std::strtoul(fixed, nullptr, 10)) : std::random_device()();
  std::cout << "seed " << seed << " (RZ_TEST_SEED=" << seed << " repeats it)" << std::endl;
  std::mt19937 rng(seed);
  const int widths[] = {300, 700, 1300, 2060};
  for (int c = 0; c < 24; ++c) {
    const Generated g = generate(rng, c % 6 == 5);
    const int width = widths[rng() % 4];
    SCOPED_TRACE("seed " + std::to_string(seed) + ", case " + std::to_string(c) + ", width " + std::to_string(width) +
                 ", " + std::to_string(g.text.size()) + " characters, recipe " + g.recipe + "\ntext: " + shown(g.text));
    // RZ_TEST_DUMP names a file to keep the text of the case that fails.
    struct Dump {
      const QString &text;
      ~Dump() {
        const char *path = std::getenv("RZ_TEST_DUMP");
        if (path && ::testing::Test::HasFailure()) {
          QFile file(path);
          if (file.open(QIODevice::WriteOnly)) file.write(text.toUtf8());
        }
      }
    } dump{g.text};
    QLabel *plain;
    MessageLabel *ours;
    const auto plain_window = makeLabel(g.text, &plain);
    // Every other text grows to its end by appends, as a live source brings it: appends that
    // end in a line feed, a line separator, a carriage return, or inside a line; laid out
    // and drawn after each.
    const bool grown = c % 2 == 1 && !g.wide;
    std::vector<int> cuts;
    if (grown) {
      for (int i = 0; i < g.text.size(); ++i) {
        const ushort ch = g.text[i].unicode();
        if ((ch == '\n' || ch == 0x2028 || ch == '\r') && rng() % 3 == 0) cuts.push_back(i + 1);
        else if (rng() % 97 == 0 && !g.text[i].isLowSurrogate()) cuts.push_back(i);
      }
      cuts.push_back(g.text.size());
    }
    const auto our_window = makeLabel(grown ? g.text.left(cuts.front()) : g.text, &ours);
    for (size_t i = 1; i < cuts.size(); ++i) {
      ours->heightForWidth(width);
      render(ours, QSize(width, 600));
      ours->editText(0, {}, g.text.mid(cuts[i - 1], cuts[i] - cuts[i - 1]));
    }
    SCOPED_TRACE(grown ? "grown in " + std::to_string(cuts.size()) + " appends" : "set at once");
    ASSERT_TRUE(ours->text() == g.text);
    ASSERT_EQ(ours->sizeHint(), plain->sizeHint());
    ASSERT_EQ(ours->minimumSizeHint(), plain->minimumSizeHint());
    const int height = plain->heightForWidth(width);
    ASSERT_EQ(ours->heightForWidth(width), height);
    ASSERT_TRUE(render(ours, QSize(width, 600)) == render(plain, QSize(width, 600))) << "the top differs";
    // The end: the labels as tall as their text, their last 600 pixels.
    const QRegion end(0, std::max(0, height - 600), width, 600);
    QImage expected(width, 600, QImage::Format_RGB32), got(width, 600, QImage::Format_RGB32);
    expected.fill(Qt::black);
    got.fill(Qt::black);
    plain->resize(width, height);
    ours->resize(width, height);
    {
      QPainter expected_painter(&expected), got_painter(&got);
      plain->render(&expected_painter, QPoint(), end);
      ours->render(&got_painter, QPoint(), end);
    }
    ASSERT_TRUE(got == expected) << "the end differs";
  }
}

// Texts that once showed a difference from QLabel, at the width they showed it: every
// slice of the label, top to end, draws as QLabel draws it.
struct Fixture {
  const char *file;
  int width;
};

void PrintTo(const Fixture &f, std::ostream *os) { *os << f.file << " at " << f.width << " px"; }

class MessageLabelFixtureTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(MessageLabelFixtureTest, DrawsAsQLabelDraws) {
  QFile file(QString(RZ_FIXTURES) + "/" + GetParam().file);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << GetParam().file;
  const QString text = QString::fromUtf8(file.readAll());
  const int width = GetParam().width;
  QLabel *plain;
  MessageLabel *ours;
  const auto plain_window = makeLabel(text, &plain);
  const auto our_window = makeLabel(text, &ours);
  const int height = plain->heightForWidth(width);
  ASSERT_EQ(ours->heightForWidth(width), height);
  plain->resize(width, height);
  ours->resize(width, height);
  for (int top = 0; top < height; top += 600) {
    const QRegion slice(0, top, width, 600);
    QImage expected(width, 600, QImage::Format_RGB32), got(width, 600, QImage::Format_RGB32);
    expected.fill(Qt::black);
    got.fill(Qt::black);
    {
      QPainter expected_painter(&expected), got_painter(&got);
      plain->render(&expected_painter, QPoint(0, -top), slice);
      ours->render(&got_painter, QPoint(0, -top), slice);
    }
    EXPECT_TRUE(got == expected) << "the slice at " << top << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MessageLabelFixtureTest, ::testing::Values(Fixture{"wordorder-990px.txt", 990}, Fixture{"wordorder-990px.txt", 2060}),
                         [](const auto &info) { return "wordorder_" + std::to_string(info.param.width); });

}  // namespace

namespace {

// Terminal output, its sequences interpreted.
void interpreted(QLabel *label) {
  static_cast<MessageLabel *>(label)->setEscapeSequences(MessageLabel::EscapeSequences::Interpreted);
}

QString fixture(const char *name) {
  QFile file(QString(RZ_FIXTURES) + "/" + name);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
  return QString::fromUtf8(file.readAll());
}

// How much each pixel is covered by glyphs, whatever their colour: the label drawn on a
// transparent image, its background left out.
QImage coverage(QLabel *label, int width, int height) {
  const QString sheet = label->styleSheet();
  label->setStyleSheet(QStringLiteral("background-color: transparent;"));
  label->resize(width, height);
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    label->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
  }
  label->setStyleSheet(sheet);
  return image.convertToFormat(QImage::Format_Alpha8);
}

QImage drawn(QLabel *label, int width, int height) {
  label->resize(width, height);
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::black);
  QPainter painter(&image);
  label->render(&painter);
  return image;
}

QRgb paletteColour(uint32_t index) {
  TerminalStyle style;
  style.foreground = TerminalStyle::kIndexed | index;
  return style.foregroundColor(Qt::white).rgb();
}

struct Coloured {
  const char *name;
  const char *file;
  QRgb expected;  // a colour some glyph is drawn in
};

void PrintTo(const Coloured &c, std::ostream *os) { *os << c.name; }

class ColouredOutputTest : public ::testing::TestWithParam<Coloured> {};

// Real coloured output: its glyphs stand, pixel for pixel, where QLabel puts those of the
// text without the sequences, at every width, and they are drawn in colour.
TEST_P(ColouredOutputTest, GlyphsStandWhereThePlainTextHasThem) {
  const QString raw = fixture(GetParam().file);
  ASSERT_TRUE(raw.contains(QChar(0x1b)));
  const QString plain_text = TerminalParser::shown(raw);
  QLabel *plain;
  MessageLabel *ours;
  const auto plain_window = makeLabel(plain_text, &plain);
  const auto our_window = makeLabel(raw, &ours, interpreted);
  EXPECT_EQ(ours->text(), plain_text) << "the label holds the text as it shows";
  for (const int width : {700, 1300, 2060}) {
    const int height = plain->heightForWidth(width);
    ASSERT_EQ(ours->heightForWidth(width), height) << "width " << width;
    const QImage covered = coverage(plain, width, height);
    ASSERT_EQ(covered.pixelColor(width - 1, height - 1).alpha(), 0) << "the background was drawn";
    ASSERT_TRUE(coverage(ours, width, height) == covered) << "glyphs moved at width " << width;
    const QImage image = drawn(ours, width, height);
    bool found = false;
    for (int y = 0; y < image.height() && !found; ++y) {
      const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
      for (int x = 0; x < image.width() && !found; ++x) found = (line[x] & 0xffffff) == (GetParam().expected & 0xffffff);
    }
    EXPECT_TRUE(found) << "no glyph in " << std::hex << GetParam().expected << " at width " << std::dec << width;
  }
}

INSTANTIATE_TEST_SUITE_P(
    RealOutput, ColouredOutputTest,
    ::testing::Values(Coloured{"CompilerError", "terminal-gcc.txt", paletteColour(9)},
                      Coloured{"DirectoryListing", "terminal-ls.txt", paletteColour(12)},
                      Coloured{"SearchMatches", "terminal-grep.txt", paletteColour(2)}),
    [](const auto &info) { return std::string(info.param.name); });

// Output arriving in pieces, split at any character (inside a sequence too), shows what
// the whole shows.
TEST(ColouredOutputTest, ASequenceSplitAnywhereShowsTheSameScreen) {
  const QString raw = fixture("terminal-gcc.txt").left(400) +
                      QString::fromUtf8("\x1b[4;38;2;200;100;0;48;5;17mdone\x1b[0m \x1b]0;t\x07 \x1b[2K\r ok\n");
  MessageLabel *whole;
  const auto whole_window = makeLabel(raw, &whole, interpreted);
  constexpr int kWidth = 1300;
  const int height = whole->heightForWidth(kWidth);
  const QImage expected = drawn(whole, kWidth, height);
  auto grown = [&](const std::vector<int> &cuts) {
    MessageLabel *label;
    auto window = makeLabel(QString(), &label, interpreted);
    int from = 0;
    for (const int to : cuts) {
      label->editText(0, QString(), raw.mid(from, to - from));
      from = to;
    }
    label->editText(0, QString(), raw.mid(from));
    EXPECT_EQ(label->heightForWidth(kWidth), height);
    return drawn(label, kWidth, height);
  };
  for (int cut = 1; cut < raw.size(); ++cut) {
    ASSERT_TRUE(grown({cut}) == expected) << "split at " << cut;
  }
  std::vector<int> every;
  for (int i = 1; i < raw.size(); ++i) every.push_back(i);
  EXPECT_TRUE(grown(every) == expected) << "a character at a time";
}

// Tools that redraw their lines in place (carriage returns, erasing, the cursor moved up
// over one line per download), followed in pieces of any size, show what the whole shows.
TEST(ColouredOutputTest, LinesRedrawnInPlaceShowTheSameScreenInAnyPieces) {
  for (const char *name : {"terminal/multibar.typescript", "terminal/git-clone.typescript", "terminal/wget.typescript"}) {
    const QString raw = fixture(name).left(6000);
    MessageLabel *whole;
    const auto whole_window = makeLabel(raw, &whole, interpreted);
    constexpr int kWidth = 1300;
    const int height = whole->heightForWidth(kWidth);
    const QImage expected = drawn(whole, kWidth, height);
    std::mt19937 random(5);
    for (int round = 0; round < 8; ++round) {
      MessageLabel *label;
      auto window = makeLabel(QString(), &label, interpreted);
      for (int from = 0; from < raw.size();) {
        const int size = round % 2 ? 1 + int(random() % 8) : 1 + int(random() % 500);
        label->editText(0, QString(), raw.mid(from, size));
        // Laid out and painted between pieces, as a live source is.
        if (random() % 3 == 0) drawn(label, kWidth, label->heightForWidth(kWidth));
        from += size;
      }
      ASSERT_EQ(label->text(), whole->text()) << name << ", round " << round;
      ASSERT_EQ(label->heightForWidth(kWidth), height) << name << ", round " << round;
      ASSERT_TRUE(drawn(label, kWidth, height) == expected) << name << ", round " << round;
    }
  }
}

// A style moves no glyph, whatever stands before it: a soft hyphen before wide or combining
// characters, a run of marks, a bold stretch among them.
TEST(ColouredOutputTest, AStyleMovesNoGlyph) {
  const char *const raws[] = {
      "ab\xc2\xad\x1b[33m\xe6\x96\x87\xe5\xad\x97\x1b[0m end",
      "x\xc2\xad\x1b[1me\xcc\x81\xcc\x88\x1b[22my z",
      "182 \x1b[1m183 \xe3\x80\x8d\xe6\x96\x87\xe4\xb8\xad\xe8\xa7\x92\x1b[0m after",
      "\x1b[31mre\x1b[32md\x1b[34mgr\x1b[0men \xc2\xad\x1b[36mbl\x1b[39mue fi\x1b[35mnal",
  };
  for (const char *raw : raws) {
    const QString output = QString::fromUtf8(raw);
    QLabel *plain;
    MessageLabel *ours;
    const auto plain_window = makeLabel(TerminalParser::shown(output), &plain);
    const auto our_window = makeLabel(output, &ours, interpreted);
    for (const int width : {300, 1300}) {
      const int height = plain->heightForWidth(width);
      ASSERT_EQ(ours->heightForWidth(width), height) << raw;
      EXPECT_TRUE(coverage(ours, width, height) == coverage(plain, width, height)) << "glyphs moved: " << raw << " at " << width;
    }
  }
}

// A background colours every cell of its run, blanks included, as a terminal colours them.
TEST(ColouredOutputTest, ABackgroundLiesUnderEveryCellOfItsRun) {
  struct Case {
    const char *raw;
    int blanks;  // of the run
    uint32_t colour;
  };
  for (const Case &c : {Case{"\x1b[42m          \x1b[0m", 10, 2}, Case{"abc \x1b[43m   \x1b[0m", 3, 3},
                        Case{"x\x1b[41m    \x1b[0m y", 4, 1}}) {
    MessageLabel *label;
    const auto window = makeLabel(QString::fromUtf8(c.raw), &label, interpreted);
    constexpr int kWidth = 1300;
    const QImage image = drawn(label, kWidth, label->heightForWidth(kWidth));
    TerminalStyle style;
    style.background = TerminalStyle::kIndexed | c.colour;
    const QRgb colour = style.backgroundColor().rgb();
    const QRgb *row = reinterpret_cast<const QRgb *>(image.constScanLine(image.height() / 2));
    int coloured = 0;
    for (int x = 0; x < image.width(); ++x) coloured += (row[x] & 0xffffff) == (colour & 0xffffff);
    const double cells = QFontMetricsF(label->font()).horizontalAdvance(QString(c.blanks, QLatin1Char(' ')));
    EXPECT_NEAR(coloured, cells, 1.5) << c.raw;
  }
}

// Without an escape character, a text is drawn as QLabel draws it, exactly.
TEST(ColouredOutputTest, TextWithoutSequencesIsDrawnAsBefore) {
  const QString text = repeated(QStringLiteral("plain [0;31m log line\twith a tab \xd7\xa9 x\n"), 30);
  QLabel *plain;
  MessageLabel *ours;
  const auto plain_window = makeLabel(text, &plain);
  const auto our_window = makeLabel(text, &ours, interpreted);
  const int height = plain->heightForWidth(1300);
  ASSERT_EQ(ours->heightForWidth(1300), height);
  EXPECT_TRUE(drawn(ours, 1300, height) == drawn(plain, 1300, height));
}

}  // namespace
