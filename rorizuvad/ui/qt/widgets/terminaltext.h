#pragma once

#include <QColor>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "rorizuvad/common/export.h"
#include "rorizuvad/common/util.h"

// Terminal output as a terminal shows it: the text without its escape sequences, and the
// colours its SGR sequences (ESC [ ... m) give it.
//
// What is recognised, as a terminal recognises it:
// - CSI: ESC [, parameters and intermediates, a final byte. "m" without a private marker
//   or intermediates sets the style (TerminalStyle); any other final byte (cursor moves,
//   erasing) is taken out and does nothing.
// - Strings: ESC ] (OSC: titles, hyperlinks, whose link text stays), ESC P, ESC X, ESC ^,
//   ESC _, each up to BEL or ESC \.
// - Two-character and intermediate escapes: ESC 7, ESC =, ESC ( B (character sets), ...
// - A lone ESC (one followed by anything else) is taken out; what follows it shows.
// A sequence ends where a terminal ends it. So that no sequence hides the rest of a
// message, one also ends, and shows what ended it, at a line feed or at any other character
// that cannot be part of it (a CSI's parameters are ASCII); a string ends after
// kLongestString characters. Everything taken out of a sequence is taken out as it
// arrives, so the text of a stream fed a piece at a time is the text of the whole, and a
// sequence unfinished at the end shows nothing.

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

  // How many characters of the input were taken out before a line's start (`at`, an input
  // position): marked at the start of each line that follows characters taken out. A line
  // feed is never taken out, so a line of the input is a line of what shows.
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
  };

  // Reads `n` characters; what they show goes to `out`.
  RZ_EXPORT void feed(const QChar *d, int n, const Output &out);
  // Reads `raw` as feed() does, when no sequence is open and it holds no escape character:
  // what shows is `raw` itself, shared, not copied. False, having read nothing, otherwise.
  RZ_EXPORT bool feedShared(const QString &raw, const Output &out);
  // As after a reset, but with the style's fields in `fields` kept.
  void keepOnly(uint8_t fields) { style_.keepOnly(fields); }
  void reset() { *this = TerminalParser(); }
  // As after a reset, counting on from the characters taken out so far.
  void restart() {
    const int64_t taken_out = taken_out_;
    reset();
    taken_out_ = taken_out;
  }
  // The characters of the input taken out, ever.
  int64_t takenOut() const { return taken_out_; }

  // The text `raw` shows, read from the default state.
  RZ_EXPORT static QString shown(const QString &raw);

 private:
  enum class State : uint8_t { Ground, Escape, EscapeIntermediate, Csi, String, StringEscape };
  static constexpr int kMostParameters = 32;

  void startCsi();
  void csiCharacter(ushort u);
  void applySgr(const Output &out, int at);
  // Marks the start of the first line in [from, to) of the input if characters were taken
  // out since the last mark.
  void markLine(const QChar *d, int from, int to, const Output &out);

  State state_ = State::Ground;
  // The CSI being read: its parameters (each capped), whether each followed a colon.
  uint32_t parameters_[kMostParameters];
  bool subparameter_[kMostParameters];
  int count_ = 0;
  bool csi_ignored_ = false;   // a private marker or an intermediate: not SGR
  int string_length_ = 0;
  TerminalStyle style_;
  int64_t taken_out_ = 0;  // characters of the input taken out, ever
  bool unmarked_ = false;  // characters were taken out since the last line mark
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
  // positions in `shown` plus `run_offset`.
  RZ_EXPORT void append(const QString &raw, QString *shown, TerminalRuns *runs, int run_offset);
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
