// Terminal output read as a terminal reads it: what shows, the styles of SGR sequences,
// the same whatever pieces the output arrives in, and bounded for hostile output.
#include <QString>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rorizuvad/ui/qt/widgets/terminaltext.h"
#include "tests/support/qt_print.h"

namespace {

using Style = TerminalStyle;

// The style of each character that shows.
std::vector<Style> perCharacter(int size, const std::vector<TerminalRun> &runs) {
  std::vector<Style> styles(static_cast<size_t>(size));
  size_t r = 0;
  Style current;
  for (int i = 0; i < size; ++i) {
    while (r < runs.size() && runs[r].start <= i) current = runs[r++].style;
    styles[size_t(i)] = current;
  }
  return styles;
}

struct Read {
  QString text;
  std::vector<Style> styles;
};

// `raw` read in the pieces that `cuts` (positions in it, ascending) make, as a label reads a
// live source: each piece appended.
Read readInPieces(const QString &raw, const std::vector<int> &cuts) {
  TerminalText terminal;
  TerminalRuns runs;
  Read read;
  terminal.set(QString(), &read.text, &runs);
  int from = 0;
  std::vector<int> ends = cuts;
  ends.push_back(raw.size());
  for (const int to : ends) {
    // Each piece shows in a text of its own, as a label's appends do, and may write over
    // the end of what showed.
    QString shown;
    const int rewritten = terminal.append(raw.mid(from, to - from), &shown, &runs, read.text.size());
    read.text.chop(rewritten);
    read.text += shown;
    from = to;
  }
  read.styles = perCharacter(read.text.size(), runs.runs());
  return read;
}

Read readWhole(const QString &raw) { return readInPieces(raw, {}); }

QString esc(const char *s) { return QString::fromUtf8(s).replace(QLatin1Char('~'), QChar(0x1b)); }

struct Shown {
  const char *name;
  const char *raw;  // '~' stands for ESC
  const char *shown;
};

void PrintTo(const Shown &s, std::ostream *os) { *os << s.name; }

class ShownTest : public ::testing::TestWithParam<Shown> {};

TEST_P(ShownTest, SequencesAreTakenOutAndTheRestShows) {
  EXPECT_EQ(readWhole(esc(GetParam().raw)).text, QString::fromUtf8(GetParam().shown));
  EXPECT_EQ(TerminalParser::shown(esc(GetParam().raw)), QString::fromUtf8(GetParam().shown));
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ShownTest,
    ::testing::Values(Shown{"plain_text_unchanged", "plain [0;31m text\n", "plain [0;31m text\n"},
                      Shown{"sgr", "~[01;31merror:~[0m x", "error: x"},
                      Shown{"sgr_reset_without_parameters", "a~[mb", "ab"},
                      Shown{"erase_line_and_return", "~[2K\r 20%", " 20%"},
                      Shown{"private_modes_taken_out", "a~[?25lb~[?1049hc", "abc"},
                      Shown{"title_ended_by_bell", "~]0;my title\ahello", "hello"},
                      Shown{"title_ended_by_string_terminator", "~]2;t~\\hello", "hello"},
                      Shown{"hyperlink_keeps_its_text", "see ~]8;;http://x.invalid/~\\the link~]8;;~\\ now",
                            "see the link now"},
                      Shown{"character_set_select", "~(Bplain~)0", "plain"},
                      Shown{"two_character_escapes", "~7a~8b~=c~>d~Me", "bcde"},
                      Shown{"lone_escape_before_a_letter_outside_ascii", "a~\xc3\xa9", "a\xc3\xa9"},
                      Shown{"lone_escape_before_a_line_feed", "a~\nb", "a\nb"},
                      Shown{"escape_doubled", "~~[31mred", "red"},
                      Shown{"escape_at_the_end_shows_nothing", "done~", "done"},
                      Shown{"unfinished_csi_at_the_end", "done~[01;3", "done"},
                      Shown{"unfinished_title_at_the_end", "done~]0;ti", "done"},
                      Shown{"csi_cut_by_a_line_feed", "a~[31\nb", "a\nb"},
                      Shown{"csi_cut_by_a_letter_outside_ascii", "a~[31\xc3\xa9", "a\xc3\xa9"},
                      Shown{"title_cut_by_a_line_feed", "a~]0;title\nb", "a\nb"},
                      Shown{"string_cut_by_another_escape", "~]0;t~[31mred", "red"},
                      Shown{"device_control_string", "~Pq#0;2;0;0;0~\\x", "x"},
                      Shown{"csi_with_intermediates", "~[0 qx~[!py", "xy"},
                      // The rows, as a terminal edits them.
                      Shown{"carriage_return_writes_over", "abc\rX", "Xbc"},
                      Shown{"progress_states_leave_the_last", "Progress: [  0%]\rProgress: [ 20%]\r~[KDone\n",
                            "Done\n"},
                      Shown{"carriage_return_before_line_feed", "text\r\n", "text\n"},
                      Shown{"backspace", "abc\bd", "abd"},
                      Shown{"overstrike", "_\bX_\bY", "XY"},
                      Shown{"backspace_stops_at_the_start", "\b\bab\b\b\b\bc", "cb"},
                      Shown{"backspace_spinner", "working |\b/\b-\b\\\bdone", "working done"},
                      Shown{"erase_to_the_end", "abcdef~[3D~[K", "abc"},
                      Shown{"erase_to_the_start", "abcdef~[3D~[1K", "    ef"},
                      Shown{"erase_the_line_keeps_the_column", "abcdef~[2Kxy", "      xy"},
                      Shown{"erase_characters", "abcdef\r~[2X", "  cdef"},
                      Shown{"delete_characters", "abcdef\r~[2P", "cdef"},
                      Shown{"insert_characters", "abcdef\r~[2@", "  abcdef"},
                      Shown{"cursor_forward_pads", "abc~[2Cd", "abc  d"},
                      Shown{"cursor_back", "abcdef~[4Dx", "abxdef"},
                      Shown{"cursor_to_a_column", "abcdef~[2Gx~[Gy", "yxcdef"},
                      Shown{"save_and_restore", "ab~7cd~8X~[s~[5C~[uY", "abXY"},
                      Shown{"cursor_up_and_down", "one\ntwo\nthree\n~[2Aaaa~[2Bbbb", "one\naaa\nthree\n   bbb"},
                      Shown{"previous_and_next_line", "a\nb\nc~[2Fx~[Ey", "x\ny\nc"},
                      Shown{"cursor_position", "top\nmid\n~[1;1HX~[2;2HY", "Xop\nmYd\n"},
                      Shown{"erase_below", "a\nb\nc~[2;1H~[J", "a\n\n"},
                      Shown{"vertical_tab_and_form_feed", "ab\vcd\fef", "ab\n  cd\n    ef"},
                      Shown{"controls_not_drawn", "a\x07" "b\x0e" "c\x0f" "d\x7f" "e\xc2\x85" "f\xc2\x9b" "g", "abcdefg"},
                      Shown{"cancel_inside_a_sequence", "a~[3\x18mX", "amX"},
                      Shown{"control_inside_a_sequence_acts", "abc~[\r1mX", "Xbc"},
                      Shown{"tab_is_a_character", "a\tb\rc", "c\tb"},
                      Shown{"outside_the_basic_plane_is_one_cell", "a\xf0\x9f\x98\x80\bb\rc", "cb"}),
    [](const auto &info) { return std::string(info.param.name); });

Style foreground(uint32_t colour, Style::Intensity intensity = Style::Intensity::Normal) {
  Style s;
  s.foreground = colour;
  s.intensity = intensity;
  return s;
}

Style background(uint32_t colour) {
  Style s;
  s.background = colour;
  return s;
}

Style underlined() {
  Style s;
  s.underline = true;
  return s;
}

constexpr uint32_t kIndexed = Style::kIndexed;
constexpr uint32_t kRgb = Style::kRgb;

struct Styled {
  const char *name;
  const char *raw;  // its last character that shows is looked at
  Style style;
};

void PrintTo(const Styled &s, std::ostream *os) { *os << s.name; }

class StyleTest : public ::testing::TestWithParam<Styled> {};

TEST_P(StyleTest, TheLastCharacterHasTheStyleTheSequencesSet) {
  const Read read = readWhole(esc(GetParam().raw));
  ASSERT_FALSE(read.styles.empty());
  const Style &got = read.styles.back();
  const Style &want = GetParam().style;
  EXPECT_TRUE(got == want) << std::hex << "foreground " << got.foreground << " background " << uint32_t(got.background)
                           << " intensity " << int(got.intensity) << " underline " << bool(got.underline);
}

INSTANTIATE_TEST_SUITE_P(
    Sgr, StyleTest,
    ::testing::Values(
        Styled{"plain", "x", Style()}, Styled{"red", "~[31mx", foreground(kIndexed | 1)},
        Styled{"bright_red", "~[91mx", foreground(kIndexed | 9)},
        Styled{"bold_red", "~[01;31mx", foreground(kIndexed | 1, Style::Intensity::Bold)},
        Styled{"faint", "~[2mx", foreground(Style::kDefault, Style::Intensity::Faint)},
        Styled{"normal_after_bold", "~[1m~[22mx", Style()},
        Styled{"default_foreground", "~[31m~[39mx", Style()},
        Styled{"reset", "~[1;4;31;42m~[0mx", Style()}, Styled{"reset_without_parameters", "~[31mab~[mx", Style()},
        Styled{"empty_parameters_are_zero", "~[31m~[;mx", Style()},
        Styled{"underline", "~[4mx", underlined()}, Styled{"underline_off", "~[4m~[24mx", Style()},
        Styled{"underline_kind_zero_is_off", "~[4m~[4:0mx", Style()},
        Styled{"curly_underline", "~[4:3mx", underlined()},
        Styled{"background", "~[42mx", background(kIndexed | 2)},
        Styled{"bright_background", "~[104mx", background(kIndexed | 12)},
        Styled{"default_background", "~[42m~[49mx", Style()},
        Styled{"256_colours", "~[38;5;208mx", foreground(kIndexed | 208)},
        Styled{"256_colours_with_colons", "~[38:5:208mx", foreground(kIndexed | 208)},
        Styled{"true_colour", "~[38;2;10;20;30mx", foreground(kRgb | 0x0a141e)},
        Styled{"true_colour_with_colons", "~[38:2::10:20:30mx", foreground(kRgb | 0x0a141e)},
        Styled{"true_colour_background", "~[48;2;1;2;3mx", background(kRgb | 0x010203)},
        Styled{"256_background", "~[48;5;24mx", background(kIndexed | 24)},
        Styled{"parameters_after_an_extended_colour", "~[38;5;1;4mx", [] {
                 Style s = underlined();
                 s.foreground = kIndexed | 1;
                 return s;
               }()},
        Styled{"colour_out_of_range_ignored", "~[31m~[38;5;300mx", foreground(kIndexed | 1)},
        Styled{"extended_colour_cut_short", "~[31m~[38;5mx", foreground(kIndexed | 1)},
        Styled{"unknown_attributes_ignored", "~[3;5;7;9;53mx", Style()},
        Styled{"private_marker_is_no_style", "~[>4;1mx", Style()},
        Styled{"other_final_byte_is_no_style", "~[31Kx", Style()},
        Styled{"colour_runs_across_lines", "~[32mok\nnext line\nx", foreground(kIndexed | 2)},
        Styled{"huge_parameter_saturates", "~[99999999999999999999;31mx", foreground(kIndexed | 1)},
        Styled{"many_parameters_keep_the_first", "~[31;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;32;"
                                                  "0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;34mx",
               foreground(kIndexed | 2)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TerminalStyleTest, BoldBrightensTheBasicColoursAndFaintDims) {
  const QColor white(Qt::white);
  EXPECT_EQ(foreground(kIndexed | 1, Style::Intensity::Bold).foregroundColor(white),
            foreground(kIndexed | 9).foregroundColor(white));
  EXPECT_EQ(foreground(kIndexed | 200, Style::Intensity::Bold).foregroundColor(white),
            foreground(kIndexed | 200).foregroundColor(white));
  EXPECT_EQ(Style().foregroundColor(white), white);
  const QColor faint = foreground(Style::kDefault, Style::Intensity::Faint).foregroundColor(white);
  EXPECT_LT(faint.red(), 255);
  EXPECT_GT(faint.red(), 64) << "faint text still reads";
  EXPECT_FALSE(Style().backgroundColor().isValid()) << "no background is drawn by default";
  // Every basic colour reads on black.
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_GT(foreground(kIndexed | i).foregroundColor(white).lightness(), 90) << "colour " << i;
  }
}

// Real coloured output, and output made to hurt.
const char *const kSamples[] = {
    "~[01m~[Kbroken.cc:2:11:~[m~[K ~[01;31m~[Kerror: ~[m~[Kinvalid conversion from "
    "\xe2\x80\x98~[01m~[Kconst char*~[m~[K\xe2\x80\x99\n    2 |   int x = ~[01;31m~[K\"text\"~[m~[K;\n",
    "drwxr-xr-x 2 root root 0 Dec 16 12:00 ~[01;34mother~[0m\nlrwxrwxrwx 1 root root 0 ~[01;36mlink~[0m -> x\n",
    "~[32m~[K1~[m~[K~[36m~[K:~[m~[K~[01;31m~[Kint~[m~[K main() {\n",
    "~]0;title\a~]8;;http://x~\\link~]8;;~\\ ~(B~[38;2;1;2;3;48;5;9;4mtrue~[0m ~[2K\r 30%\n",
    "~[31mred across\nlines~[38:2::9:8:7m and\r\n~[mplain ~ lone ~~[1m\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d~[22m\n",
};

TEST(TerminalTextTest, AnOutputSplitAnywhereReadsAsTheWhole) {
  for (const char *sample : kSamples) {
    const QString raw = esc(sample);
    const Read whole = readWhole(raw);
    // Two pieces, at every boundary.
    for (int cut = 1; cut < raw.size(); ++cut) {
      const Read split = readInPieces(raw, {cut});
      ASSERT_EQ(split.text, whole.text) << "split at " << cut << " of " << sample;
      ASSERT_TRUE(split.styles == whole.styles) << "split at " << cut << " of " << sample;
    }
    // A character a piece.
    std::vector<int> every;
    for (int i = 1; i < raw.size(); ++i) every.push_back(i);
    const Read single = readInPieces(raw, every);
    EXPECT_EQ(single.text, whole.text) << sample;
    EXPECT_TRUE(single.styles == whole.styles) << sample;
  }
}

// A label following a source is cut at a line start, as the reader of a long message cuts
// it: what stays reads as it reads when read from there, as a reader that starts at the
// cut sees it; so do the appends after it. The label may have read less than the cut
// takes (a burst cut before the label took it): the cut then takes all it read, in
// whatever state its last piece left a sequence or a style, and what follows the cut
// reads as from a start.
TEST(TerminalTextTest, WhatACutKeepsReadsAsFromTheCut) {
  std::mt19937 random(7);
  const char *const pieces[] = {"~[31m", "~[1m", "~[0m", "~[m", "~[4m", "~[42m", "~[39m", "~[22m", "~[38;5;99m",
                                "word ", "x", "\n", "\n", "~]0;t\a", "~[2K\r", "~[3", "~]0;ti"};
  for (int round = 0; round < 400; ++round) {
    QString raw;
    for (int i = 0; i < 40; ++i) raw += esc(pieces[random() % (sizeof(pieces) / sizeof(*pieces))]);
    raw += QLatin1Char('\n');
    // A line start to cut at, and how much the label read before the cut: up to a point
    // after it, or before it.
    std::vector<int> line_starts;
    for (int i = 0; i < raw.size(); ++i) {
      if (raw[i] == QLatin1Char('\n')) line_starts.push_back(i + 1);
    }
    const int cut = line_starts[random() % line_starts.size()];
    const int read = round % 2 ? cut + int(random() % (raw.size() - cut + 1)) : int(random() % (cut + 1));

    TerminalText terminal;
    TerminalRuns runs;
    QString text;
    terminal.set(raw.left(read), &text, &runs);
    const QString head = QStringLiteral("[cut]\n");
    const int removed = terminal.cut(std::min(cut, read), head.size(), &runs);
    text = head + text.mid(removed);
    QString rest;
    text.chop(terminal.append(raw.mid(std::max(cut, read)), &rest, &runs, text.size()));
    text += rest;

    const Read fresh = readWhole(head + raw.mid(cut));
    ASSERT_EQ(text, fresh.text) << "round " << round << ": read " << read << ", cut at " << cut;
    ASSERT_TRUE(perCharacter(text.size(), runs.runs()) == fresh.styles) << "round " << round << ": read " << read << ", cut at " << cut;

    // A later cut, at a later line start, counts what goes as exactly.
    const auto later = std::upper_bound(line_starts.begin(), line_starts.end(), cut);
    if (later == line_starts.end()) continue;
    const QString second_head = QStringLiteral("[cut again]\n");
    const int second_removed = terminal.cut(head.size() + *later - cut, second_head.size(), &runs);
    text = second_head + text.mid(second_removed);
    const Read second = readWhole(second_head + raw.mid(*later));
    ASSERT_EQ(text, second.text) << "round " << round << ": read " << read << ", cut at " << cut << " and " << *later;
    ASSERT_TRUE(perCharacter(text.size(), runs.runs()) == second.styles) << "round " << round << ": cut again at " << *later;
  }
}

// Output that edits its rows without end stays as small as what it shows: a line rewritten
// a million times, a cursor driven up and down, a megabyte of backspaces, blanks asked for
// by the thousand.
TEST(TerminalTextTest, EndlessEditingShowsWhatItLeaves) {
  QString rewritten = QStringLiteral("first line\n");
  for (int i = 0; i < 1000000; ++i) rewritten += QStringLiteral("\r%1% done").arg(i % 100, 3);
  EXPECT_EQ(readInPieces(rewritten, {5, 777, 600000}).text, QStringLiteral("first line\n 99% done"));

  QString moves = QStringLiteral("a\nb\nc\n");
  for (int i = 0; i < 200000; ++i) moves += esc(i % 2 ? "~[30Bx\r" : "~[30Ay\r");
  const Read moved = readWhole(moves);
  EXPECT_EQ(moved.text, QStringLiteral("y\nb\nc") + QString(21, QLatin1Char('\n')) + QStringLiteral("x"))
      << "moves made rows down to the screen's last only";

  const QString backspaces = QString(1 << 20, QLatin1Char('x')) + QString(1 << 20, QLatin1Char('\b')) + QStringLiteral("y");
  const Read backed = readInPieces(backspaces, {1 << 19, 3 << 19});
  ASSERT_EQ(backed.text.size(), 1 << 20);
  EXPECT_EQ(backed.text.right(TerminalParser::kLiveCharacters + 1).left(2), QStringLiteral("xy"))
      << "the cursor goes back as far as the row can still change";

  QString blanks;
  for (int i = 0; i < 100000; ++i) blanks += esc("~[65535Cz~[65535@\r");
  EXPECT_LE(readWhole(blanks).text.size(), 4 * blanks.size() + (1 << 12)) << "blanks grew past the output's size";
}

TEST(TerminalTextTest, HostileOutputEndsAndTheRestShows) {
  // A megabyte of parameters, then text.
  QString parameters = esc("~[");
  for (int i = 0; i < 200000; ++i) parameters += QStringLiteral("1;31");
  const Read long_csi = readWhole(parameters + esc("mafter"));
  EXPECT_EQ(long_csi.text, QStringLiteral("after"));
  // A title that never ends ends after the longest string taken out ("0;" and the t's).
  const QString endless = esc("~]0;") + QString(TerminalParser::kLongestString + 10, QLatin1Char('t'));
  EXPECT_TRUE(readWhole(endless + QStringLiteral("rest")).text == QString(12, QLatin1Char('t')) + QStringLiteral("rest"));
  // A million sequences: the text between them all shows, in its styles.
  QString many;
  for (int i = 0; i < 1000000; ++i) many += esc(i % 2 ? "~[31mr" : "~[0mp");
  const Read read = readWhole(many);
  ASSERT_EQ(read.text.size(), 1000000);
  EXPECT_TRUE(read.styles[1] == foreground(kIndexed | 1));
  EXPECT_TRUE(read.styles[2] == Style());
}

}  // namespace
