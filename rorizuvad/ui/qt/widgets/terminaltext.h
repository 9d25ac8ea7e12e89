#pragma once

#include <QColor>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "rorizuvad/common/export.h"
#include "rorizuvad/common/util.h"

// Terminal output as a terminal leaves it: its lines as a terminal's rows, edited as the
// output edits them, without its escape sequences, in the colours its SGR sequences
// (ESC [ ... m) give them.
//
// What is recognised, as a terminal recognises it:
// - CSI: ESC [, parameters and intermediates, a final byte. Without a private marker or
//   intermediates, "m" sets the style (TerminalStyle), and the moves and erasing below act
//   on the rows; any other is taken out and does nothing.
// - Strings: ESC ] (OSC: titles, hyperlinks, whose link text stays), ESC P, ESC X, ESC ^,
//   ESC _, each up to BEL or ESC \.
// - Two-character and intermediate escapes: ESC 7 and ESC 8 (save and restore the cursor),
//   ESC D, ESC E, ESC M (index, next line, reverse index); the rest (ESC =, ESC ( B, ...)
//   are taken out.
// - A lone ESC (one followed by anything else) is taken out; what follows it shows.
// A sequence ends where a terminal ends it. So that no sequence hides the rest of a
// message, one also ends, and shows what ended it, at a line feed or at any other character
// that cannot be part of it (a CSI's parameters are ASCII); a string ends after
// kLongestString characters. A sequence unfinished at the end shows nothing.
//
// The rows. Each line of the output is a row of a terminal as wide as its longest line (no
// line is cut or joined), with unlimited scrollback:
// - A line feed goes to the next row's start (as a terminal's output with its usual line
//   discipline does); vertical tab and form feed go down a row in the same column.
// - Carriage return, backspace, cursor forward and back (CSI C, D, a), to a column (CSI G,
//   `), up and down (CSI A, B, e, d), to the next or previous line's start (CSI E, F), to a
//   position (CSI H, f), save and restore (ESC 7 and 8, CSI s and u) move the cursor;
//   printing writes over what is there, in the style in force, and a row grows with spaces
//   up to where the cursor writes (kBlanksPerCharacter a character read at most: a terminal
//   bounds them by its width, and no output may grow far past its own size). Erase in line (CSI K), erase in display (CSI J), erase,
//   delete and insert characters (CSI X, P, @) act as a terminal's; erased cells are
//   blank, in the default style. A horizontal tab is a character of its own, placed as the
//   label places tabs.
// - What a terminal never draws (the other C0 and C1 controls, DEL) is not drawn.
// - Moves addressed to the screen reach its kScreenRows rows: the last kScreenRows rows of
//   the output (or all of them, while there are fewer), as on a terminal that many rows
//   tall, the height a terminal gives a program that does not ask. Nothing moves above
//   them, so every row above is final; so is what lies more than kLiveCharacters before
//   the output's end. Scroll regions are taken out and do nothing.
// So the same output in any pieces shows the same rows, and each byte costs a bounded time
// whatever it does: what a piece changes is told as the characters at the end of what
// showed before that it replaces, and what replaces them.
// How a terminal draws a character: what SGR sequences set.
struct TerminalStyle {
  // A colour: kDefault, a palette index (kIndexed | 0..255) or a true colour
  // (kRgb | 0xRRGGBB).
  static constexpr uint32_t kDefault = 0;
  static constexpr uint32_t kIndexed = 1u << 24;
  static constexpr uint32_t kRgb = 2u << 24;
  enum class Intensity : uint8_t { Normal, Bold, Faint };
  // The fields an SGR sequence sets (TerminalRun::assigned).
  enum Field : uint8_t { kForeground = 1, kBackground = 2, kIntensity = 4, kUnderline = 8, kAllFields = 15 };

  TerminalStyle() : background(kDefault), intensity(Intensity::Normal), underline(false) {}

  // Eight bytes, so that a run of a log of many sequences is small.
  uint32_t foreground = kDefault;
  uint32_t background : 26;
  Intensity intensity : 2;
  bool underline : 1;

  // Drawn as text without sequences is drawn.
  bool plain() const { return *this == TerminalStyle(); }
  // The colour of the glyphs, `normal` for the default foreground. Bold draws the eight
  // basic colours as their bright ones; faint draws any colour dimmer.
  RZ_EXPORT QColor foregroundColor(const QColor &normal) const;
  // The colour under the glyphs; invalid for the default background (nothing is drawn).
  RZ_EXPORT QColor backgroundColor() const;
  // The fields not in `fields` back to their defaults.
  RZ_EXPORT void keepOnly(uint8_t fields);

  bool operator==(const TerminalStyle &o) const {
    return foreground == o.foreground && background == o.background && intensity == o.intensity &&
           underline == o.underline;
  }
  bool operator!=(const TerminalStyle &o) const { return !(*this == o); }
};

// From `start` on (a position in the shown text), characters are drawn in `style`, up to
// the next run's start; before the first run, in the default style. `assigned`: the fields
// the sequences at `start` set (whether or not they changed them).
struct TerminalRun {
  int start;
  TerminalStyle style;
  uint8_t assigned;
};

// The style runs of a text, kept in step with its changes at both ends.
class TerminalRuns {
 public:
  bool empty() const { return runs_.empty(); }
  const std::vector<TerminalRun> &runs() const { return runs_; }
  void clear() { runs_.clear(); }
  // Room for the runs of `characters` more characters of output (a run takes a sequence
  // of at least three characters and a character), in huge pages: a large output's runs
  // are then never copied, and cost a few page faults. Grown as a vector grows.
  void reserve(int characters) {
    const size_t wanted = runs_.size() + size_t(characters) / 4;
    if (wanted <= runs_.capacity()) return;
    runs_.reserve(std::max(wanted, 2 * runs_.capacity()));
    util::advise_huge_pages(runs_.data(), runs_.capacity() * sizeof(TerminalRun));
  }
  // The text becomes `head` (plain) + text[removed:]. The kept text is styled as if it had
  // been read from its start, as a reader that starts there sees it: a field no sequence
  // in it set is at its default. Returns the fields its sequences set (kAllFields when the
  // runs no longer depend on what came before the cut).
  RZ_EXPORT uint8_t cut(int removed, int head_size);
  // A run at `position`, at or after the last one's start: sequences with no text between
  // them make one run, however they arrived.
  RZ_EXPORT void add(int position, const TerminalStyle &style, uint8_t assigned);
  // The runs from `position` on go.
  void truncate(int position) {
    while (!runs_.empty() && runs_.back().start >= position) runs_.pop_back();
  }
  // The index of the run in effect at `position` (-1: before the first run).
  RZ_EXPORT int at(int position) const;

 private:
  std::vector<TerminalRun> runs_;
};

// Reads terminal output a piece at a time.
class TerminalParser {
 public:
  // The longest string sequence (OSC and the like) taken out; what follows shows.
  static constexpr int kLongestString = 8192;
  // The rows the screen's moves reach, and how far back from the end what shows can change.
  static constexpr int kScreenRows = 24;
  static constexpr int kLiveCharacters = 1 << 16;

  // How many characters of the input, before a line's start (`at`, an input position),
  // did not show where they were read: taken out, or written over. Marked at the start of
  // each line where that count changed since the last mark.
  struct LineMark {
    int64_t at;
    int64_t taken_out;
  };
  // Where what the input shows goes.
  struct Output {
    QString *text = nullptr;        // what shows, appended
    TerminalRuns *runs = nullptr;   // its styles, at positions in `text` plus `run_offset`
    int run_offset = 0;
    std::vector<LineMark> *lines = nullptr;  // line marks, at input positions plus
    int64_t input_offset = 0;                // `input_offset`
    // Set to how many characters at the end of what showed before this piece it replaces
    // (0: it only appends): `text` follows what showed, less them. Their runs, those from
    // where `text` begins on, are removed from `runs`.
    int *rewritten = nullptr;
  };

  // Reads `n` characters; what they show goes to `out`.
  RZ_EXPORT void feed(const QChar *d, int n, const Output &out);
  // Reads `raw` as feed() does, when it only appends text without a control character or
  // sequence: what shows is `raw` itself, shared, not copied. False, having read nothing,
  // otherwise.
  RZ_EXPORT bool feedShared(const QString &raw, const Output &out);
  // As after a reset, but with the style's fields in `fields` kept (and those of what shows
  // and may still change, as a cut before it leaves them).
  RZ_EXPORT void keepOnly(uint8_t fields);
  void reset() { *this = TerminalParser(); }
  // As after a reset, counting on from what was read and shown so far: what showed is
  // final.
  RZ_EXPORT void restart();
  // What shows before shown position `at` (counted from the first character ever shown)
  // went: the rows before it are no longer reached.
  RZ_EXPORT void dropBefore(int64_t at);
  // The characters of the input that did not show, ever (taken out, written over).
  int64_t takenOut() const { return read_ - shownEnd(); }
  // Where what shows ends, counted from the first character ever shown.
  int64_t shownEnd() const { return live_start_ + live_.size(); }
  // The style in force.
  const TerminalStyle &style() const { return style_; }

  // The text `raw` shows, read from the default state.
  RZ_EXPORT static QString shown(const QString &raw);

 private:
  enum class State : uint8_t { Ground, Escape, EscapeIntermediate, Csi, String, StringEscape };
  static constexpr int kMostParameters = 32;

  void startCsi();
  void csiCharacter(ushort u);
  void applySgr();
  uint32_t parameter(int i, uint32_t fallback) const;
  // Starts reading a piece of `n` characters whose output goes to `out`.
  void begin(const Output &out, int n);
  // What the rows do; `index`: where in the piece.
  void escapeFinal(ushort u, int index, const Output &out);
  void csiFinal(ushort u, int index, const Output &out);
  void control(ushort u, int index, const Output &out);
  // Text without controls or sequences, written at the cursor.
  void print(const QChar *d, int from, int to, const Output &out);
  void printCell(const QChar *cell, int units);
  // `n` characters, none a surrogate, written over as many of a row's at live position `at`.
  void overwrite(int at, const QChar *with, int n);
  // Text without controls or sequences, at the last row's end: appended. `shared`: it is
  // that string, whole.
  void append(const QChar *d, int from, int to, const QString *shared, const Output &out);
  void lineFeed(bool to_start, int index, const Output &out);
  void ensureRow(int row);
  void setRow(int row);
  void setColumn(int column);
  int rows() const { return int(row_starts_.size()); }
  int rowStart(int row) const { return row_starts_[size_t(row)]; }
  int rowEnd(int row) const { return row + 1 < rows() ? rowStart(row + 1) - 1 : live_.size(); }
  int firstColumn(int row) const { return row == 0 ? first_column_ : 0; }
  // Where in live_ the cursor writes (maybe past its row's end).
  int cursorAt() const { return rowStart(row_) + column_ - firstColumn(row_); }
  int screenTop() const { return std::max(0, rows() - kScreenRows); }
  // Live text: `count` units at `at` replaced by `units` of `with`, in `style`.
  void replace(int at, int count, const QChar *with, int units, const TerminalStyle &style, uint8_t assigned);
  void blank(int from, int to);
  void clearRow(int row, int from);
  // What showed changed from live position `at` on.
  void changed(int at);
  // Makes the output hold what the rows show.
  void flush(const Output &out);
  void addRun(int64_t at, const TerminalStyle &style, uint8_t assigned, const Output &out);
  // Lets rows go final once there are many live ones.
  void trim(const Output &out);
  void dropLive(int from, int keep_row, const Output *out);
  void markLine(int64_t input_at, int64_t read, const Output &out);

  static constexpr int kLargestColumn = 1 << 24;
  // Blanks that moves may add (a row grown to a column past its end, characters inserted):
  // so many for each character read, so that no output makes more than a few times its
  // size, however it moves.
  static constexpr int kBlanksPerCharacter = 4;
  static constexpr int64_t kMostBlanks = 1 << 20;

  State state_ = State::Ground;
  // The CSI being read: its parameters (each capped), whether each followed a colon.
  uint32_t parameters_[kMostParameters];
  bool subparameter_[kMostParameters];
  int count_ = 0;
  bool csi_ignored_ = false;   // a private marker or an intermediate: not SGR
  int string_length_ = 0;
  TerminalStyle style_;
  uint8_t assigned_ = 0;  // the fields SGR sequences set since the style was last written
  uint8_t line_assigned_ = 0;  // and since the input's line began

  int64_t read_ = 0;        // characters of input read, ever
  int64_t blanks_ = 1 << 12;  // blanks moves may still add
  int64_t marked_ = 0;      // takenOut() at the last line mark
  // The rows that can still change: their text (rows end with '\n') and each character's
  // style, from shown position live_start_; where each row starts in it; the column of
  // live_'s first character in its row (a long row's start may be final).
  QString live_;
  std::vector<TerminalStyle> live_styles_;
  // The fields SGR sequences set in the input's line before each was written.
  std::vector<uint8_t> live_assigned_;
  std::vector<int> row_starts_ = std::vector<int>(1, 0);
  int64_t live_start_ = 0;
  int first_column_ = 0;
  // The cursor: a live row and a column in it; and as saved.
  int row_ = 0;
  int column_ = 0;
  int saved_row_ = 0;  // on the screen
  int saved_column_ = 0;
  TerminalStyle saved_style_;
  // The piece being read: the output holds what shows up to emitted_ (shown positions);
  // it holds the text before the piece up to base_, and then out.text from text_from_.
  int64_t emitted_ = 0;
  int64_t base_ = 0;
  int64_t old_end_ = 0;
  int text_from_ = 0;
};

// Terminal output that changes at both ends, as a text the label shows: it marks how much
// was taken out before each line, so that a cut in the output is a cut in what shows.
class TerminalText {
 public:
  // Starts again with `raw`: what it shows is appended to `shown`, its styles to `runs`.
  RZ_EXPORT void set(const QString &raw, QString *shown, TerminalRuns *runs);
  // The output loses its first `removed` characters and gains a plain `head`: returns how
  // many characters of what shows go, and cuts `runs` (those of what shows) to match, as
  // TerminalRuns::cut does. Exact for a cut at a line's start (as a reader cuts a long
  // message); inside a line, the characters taken out of that line before the cut are
  // counted as shown. A cut that takes all that was read (and maybe more, never read)
  // leaves nothing of it in force: what is appended next reads as from a start, whatever
  // sequence or style the last of it left open.
  RZ_EXPORT int cut(int removed, int head_size, TerminalRuns *runs);
  // As above, the runs left to the caller: TerminalRuns::cut with the characters that go,
  // and the parser's style kept as that says.
  RZ_EXPORT int cut(int removed, int head_size);
  // Output appended: what it shows is appended to `shown`, its styles to `runs` at
  // positions in `shown` plus `run_offset`. Returns how many characters at the end of what
  // showed before `shown` replaces (TerminalParser::Output::rewritten).
  RZ_EXPORT int append(const QString &raw, QString *shown, TerminalRuns *runs, int run_offset);
  TerminalParser &parser() { return parser_; }

 private:
  TerminalParser parser_;
  // Output positions are counted from the first character ever read: `start_` is that of
  // the first character kept, `end_` that after the last; `taken_out_at_start_`, the
  // characters taken out before `start_`.
  int64_t start_ = 0;
  int64_t end_ = 0;
  int64_t taken_out_at_start_ = 0;
  // The line marks after `start_`, from `first_line_` on (a cut moves it; the vector is
  // compacted once it has passed half of it).
  std::vector<TerminalParser::LineMark> lines_;
  size_t first_line_ = 0;
};
