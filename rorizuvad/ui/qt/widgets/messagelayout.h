#pragma once

#include <QFont>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <list>
#include <memory>
#include <vector>

#include "rorizuvad/common/export.h"
#include "rorizuvad/ui/qt/widgets/terminaltext.h"

class QPainter;

// The layout engine of MessageLabel, with no widget in it: plain text laid out and drawn
// by the rules QPainter follows for word-wrapped text (QLabel's plain text), lazily and a
// block at a time, so that a text of any length costs about what shows of it.
//
// The map:
// - Blocks. The text is cut once, whatever the width, into blocks: whole paragraphs (a
//   paragraph ends after a line feed or U+2028) of at least Limits::block_characters
//   together (or Limits::block_paragraphs of them), or one piece of a paragraph longer than
//   Limits::long_paragraph. A block is laid out alone, behind
//   a few characters of context: the characters before it that decide the script of its
//   first characters and their bidirectional types, and the first one after it that
//   decides the direction of its trailing neutrals. Text shaping, line breaking and the
//   bidirectional algorithm then treat each of its lines as they treat it in the text laid
//   out whole, so that the lines are the same, character for character and pixel for
//   pixel, whatever the first character of a line is. One thing reaches further than any
//   context: in a text with right-to-left characters, the bidirectional algorithm pairs
//   brackets across the whole text (and gives up on pairs once too many are open), so
//   a bracket's direction may follow its block, not the whole text.
// - Long paragraphs. A paragraph longer than Limits::long_paragraph characters is cut into
//   pieces of about a kParagraphPieces-th of that many characters (kRunPiece inside a run
//   without blanks), each starting at a word (or, in a run without blanks, at a
//   character), and each piece starts a line of its own. Its lines are those of the piece
//   laid out alone: the text laid out whole might break the lines of such a paragraph
//   elsewhere, but only a layout of everything before them can tell where. A paragraph up
//   to the limit is laid out whole, as QLabel lays it out; the pieces of a longer one are
//   shorter, so that showing its end costs a layout of a short piece, not of the limit.
// - Sizes for size hints: measure() lays the text out from its top down to a height the
//   caller stops caring about, keeping no lines, each block's size at a few widths kept
//   (so that a text that grows is measured again at the cost of what it gained);
//   estimate() guesses the same from the blocks' lengths without laying anything out.
// - Flows: flow(width) is the text at one width, block by block, for the label's height
//   and its painting. Each block is in one of three states:
//     estimated:  not laid out; its height is guessed from the height per character of the
//                 blocks laid out so far at this width (from its length and paragraphs
//                 before any is);
//     laid out:   its lines are known, but positions still use the height it had before;
//     committed:  positions use its laid-out height.
//   The commit rule: heights change only in commit(), which the label calls as it answers
//   its height, so that what is painted always stands where the label's size says. Blocks
//   are laid out from the end back (layOutEnd, layOutNext), as they are painted
//   (layOutBetween), and only as far up as can ever show: a flow shows at most
//   kTallest pixels, its end at the bottom.
// - Painting: draw() draws the lines that meet an area, from each block's QTextLayout;
//   the layouts of the blocks drawn or laid out last are kept, Limits::kept_characters of
//   text in all, and made again when needed.
//
// A text this engine cannot lay out exactly as QLabel does is not supported(): one with
// a U+009C (it separates length variants) or explicit bidirectional embeddings,
// overrides or isolates (their state crosses lines), or one whose first strong character
// is right to left (QLabel then reads it right to left and aligns it to the right). It is
// laid out all the same, should the owner ask, as nearly as the rest: a text whose first
// strong character is right to left is read right to left and aligned to the right. Like
// any Qt painting code it is used from one thread at a time.
class MessageLayout {
 public:
  // A height no screen reaches: a flow's end is laid out this far up before it answers.
  static constexpr double kScreenful = 1 << 14;
  // The tallest a flow shows: a widget painted further down than 2^23 pixels from its
  // window's top shows nothing. A taller text shows its last kTallest pixels.
  static constexpr int kTallest = 8000000;
  // A run without blanks inside a long paragraph is cut in pieces this long.
  static constexpr int kRunPiece = 2048;
  // A long paragraph's pieces are about this many to Limits::long_paragraph.
  static constexpr int kParagraphPieces = 4;

  // How the text is cut and how much is kept laid out for painting.
  struct Limits {
    int block_characters = 1 << 12;  // a block's paragraphs, together, at least
    int block_paragraphs = 1 << 8;   // or this many paragraphs
    int long_paragraph = 1 << 16;    // a paragraph longer than this is cut in pieces
    int kept_characters = 1 << 18;   // the blocks' layouts kept for painting, in characters
  };

  // A long paragraph is read in windows this long from its start, and the pieces that
  // begin in a window depend only on the text from that window's start on. So a text that
  // begins at a window's start inside a long paragraph, and is still longer than
  // Limits::long_paragraph from there to the paragraph's end, cuts the pieces of the later
  // windows where the whole paragraph has them; they lay out alike where what their
  // context reads (the nearest characters before them that set a script or a direction)
  // is in that text too.
  static int windowLength(const Limits &limits) {
    return std::max(1, limits.long_paragraph / kParagraphPieces);
  }

  // The text's box at one width, as QPainter's boundingRect gives it.
  struct Box {
    int line_width = 0;
    double height = 0;
    double width = 0;     // the widest line's natural width
    double overflow = 0;  // the widest line wider than line_width, or 0
    bool complete = false;  // false: laid out only down to the height asked for
  };

  enum class BlockState { Estimated, LaidOut, Committed };

  class Flow;

  RZ_EXPORT MessageLayout();
  RZ_EXPORT explicit MessageLayout(const Limits &limits);
  RZ_EXPORT ~MessageLayout();
  MessageLayout(const MessageLayout &) = delete;
  MessageLayout &operator=(const MessageLayout &) = delete;

  // The text as the label holds it ('\n' ends a line, '\r' is a blank) and its font. A
  // text that only grew at its end is taken as edit() takes an append; any other change
  // starts afresh.
  RZ_EXPORT void setText(const QString &text);
  // Changes the text at its ends: its first `removed` characters are replaced by `head`,
  // and `appended` follows its end. What the change leaves as it was stays laid out: an
  // append lays out again only the text's last paragraphs (or the last pieces of a long
  // one), a cut at the start only what stands before the first block it leaves whole, and
  // a block whose surroundings changed (the characters its layout reads around it, or
  // whether it ends the text). Its cost is that of what changed, but for a change at the
  // start, which also reads the text once for what decides its direction and script.
  RZ_EXPORT void edit(int removed, const QString &head, const QString &appended);
  // Changes the text at its end: its last `replaced` characters give way to `appended`.
  // What stands before them stays laid out, but the block they begin in.
  void editEnd(int replaced, const QString &appended);
  RZ_EXPORT void setFont(const QFont &font);
  // What becomes of a word wider than the line: it stands past the line's end (Overflow,
  // as QLabel and QPainter's word wrap have it), or breaks at the line's end (Break, as a
  // terminal breaks it, and QPainter with Qt::TextWrapAnywhere): then no line is wider
  // than its width, and every line without such a word is the same. Overflow unless set.
  enum class WideWords { Overflow, Break };
  RZ_EXPORT void setWideWords(WideWords wide_words);
  WideWords wideWords() const { return wide_words_; }
  const QString &text() const { return text_; }
  // The colours the text is drawn in (runs at positions in the text), kept in step with it
  // by the owner. They change no line: a character stands where it stands without them.
  // With none, every character is drawn in the painter's pen, as QPainter draws it.
  TerminalRuns &styles() { return styles_; }
  const QFont &font() const { return font_; }
  bool supported() const { return supported_; }
  // Some character is right to left: a line's characters may then take their order from
  // anywhere in their paragraph.
  bool hasRightToLeft() const { return right_to_left_; }

  // The box of the text at `line_width`, complete or at least `stop_height` tall.
  RZ_EXPORT const Box &measure(int line_width, double stop_height);
  // A guess of the box at `line_width`, no taller than `stop_height`, from the blocks'
  // lengths: nothing is laid out.
  RZ_EXPORT Box estimate(int line_width, double stop_height);
  // Whether the text at `line_width` is certainly taller than `height`, found without
  // laying anything out: where wide words break, no line holds more than its width of
  // glyphs (but for the blanks at its end), or one character wider than that, so the
  // advances of the text's printable ASCII characters, less what kerning and ligatures may
  // take, make at least so many lines, and each paragraph at least one. False where it
  // cannot tell (wide words overflow, or the bound is not that tall); any width at or
  // below 0 puts each character on a line.
  RZ_EXPORT bool tallerThan(int line_width, double height);
  // The width of the widest piece of text that cannot be broken: exact for a text of at
  // most `exact_up_to` characters, else the widest such piece a layout has met so far.
  // Where wide words break, the widest character's (grapheme cluster's) width, as it is
  // drawn alone (a text with a tab is laid out for it).
  RZ_EXPORT double widestUnbreakable(int exact_up_to);

  // The text at `line_width`, its blocks estimated, laid out or committed.
  RZ_EXPORT Flow &flow(int line_width);
  // Where each block begins in the text, in order.
  RZ_EXPORT std::vector<int> blockStarts() const;

 private:
  friend class Flow;
  // Where the context characters of a block are, -1 where there is none.
  struct Context {
    bool known = false;
    int script = -1;  // the last character before the block that sets the script
    int strong = -1;  // the last strong (left-to-right or right-to-left) character before it
    int number = -1;  // the last number after that one
    bool reset = false;  // a paragraph separator of the bidirectional algorithm after them
  };
  // What a block's layout reads besides its text: the characters laid out before it and
  // after it, and whether it ends the text (its layout then counts the empty line after a
  // closing line feed).
  struct Surroundings {
    QString before;
    QString after;
    bool last = false;
    bool right_to_left = false;  // the text is read right to left
    bool operator==(const Surroundings &o) const {
      return last == o.last && right_to_left == o.right_to_left && before == o.before && after == o.after;
    }
  };
  // The first strong character or number after a block, where it is found; else:
  static constexpr int kSuffixUnknown = -2;  // not looked for yet
  static constexpr int kSuffixNone = -1;     // a paragraph separator of the bidirectional algorithm comes first
  static constexpr int kSuffixOpen = -3;     // none before the text's end: an append may bring one
  // Everything known of a block, in one place that every change of the text goes through:
  // its part of the text, its context and suffix, and what its layouts (at any width,
  // kept or in a flow) were made with. A block whose surroundings are no longer those its
  // layouts were made with loses them (forget), so that no layout disagrees with its text.
  // A block's size laid out whole at one width, for measure().
  struct Measured {
    int line_width = 0;
    double bottom = 0;
    int span = 0;
    double width = 0;
    double overflow = 0;
    // Laid out as the text's last block, it ended with an empty line after its last
    // paragraph end: its bottom without that line.
    bool trailing = false;
    double inner_bottom = 0;
    // Some line ended before its paragraph: at a width where the widest line fits, the
    // lines are not those.
    bool wrapped = true;
  };
  struct Block {
    int start = 0;
    int end = 0;
    int paragraphs = 0;
    int longest = 0;  // its longest paragraph's characters
    bool piece_of_long_paragraph = false;
    Context context;
    int suffix = kSuffixUnknown;
    bool laid = false;  // some layout of it was made, with `laid_with`
    Surroundings laid_with;
    std::vector<Measured> measured;  // a few widths, the latest last
    // Its printable ASCII characters and the sum of their advances, for tallerThan(); a
    // count of -1: not read yet.
    int printable = -1;
    double printable_advance = 0;
  };
  // A long paragraph whose cutting into pieces goes on from a piece start and a window
  // of the cut (see cutLongParagraph).
  struct Resume {
    int paragraph = -1;  // the paragraph's start; -1: none
    int piece = 0;
    long window = 0;
  };
  struct Kept {
    size_t block;
    int line_width;
    std::unique_ptr<QTextLayout> layout;
    int first_line;  // the block's first line in it: the context's lines come before
  };
  // Whether a layout keeps where each line stands, or only the block's size.
  enum class Lines { Keep, Drop };
  struct LaidOut {
    std::vector<int> tops;  // each line's top from the block's top, on whole pixels
    std::vector<float> heights;  // exact: font heights are multiples of 1/64 pixel
    double bottom = 0;  // from the block's top to its last line's bottom
    int span = 0;       // from the block's top to the next block's top
    double width = 0;
    double overflow = 0;
    bool complete = true;
    bool trailing = false;    // as Measured
    double inner_bottom = 0;  // as Measured
    bool wrapped = false;     // as Measured
  };

  void scan(int from);
  // The first paragraph end ('\n' or U+2028) in [from, to), or `to`.
  int paragraphEnd(int from, int to) const;
  // Cuts [from, to) into blocks, appended to the blocks: `from` starts a paragraph, or
  // `resume` says where a long paragraph goes on.
  void cutBlocks(int from, int to);
  void cutBlocks(int from, int to, const Resume &resume);
  void cutLongParagraph(int start, int end, long first_window, int piece);
  // The widest grapheme cluster, drawn alone, from `from` (a paragraph's start) on.
  double widestCharacter(int from) const;
  void reset();
  // Drops every layout and size (the font or the wrapping changed); the blocks stay.
  void relayOut();
  // The facts of the whole text (direction, first script, support) read afresh.
  void rescan();
  // The text replaced at its start / grown from `old_size` (text_ holds it already).
  void editStart(int removed, const QString &head);
  void grow(int old_size);
  const Context &contextOf(size_t b);
  int suffixOf(size_t b);
  Surroundings surroundingsOf(size_t b);
  // Drops every layout of block `b` whose surroundings changed since they were made.
  void recheck(size_t b);
  void forget(size_t b);
  // The block is no longer the text's last: its layouts lose the empty line after its last
  // paragraph end, as if laid out again.
  void dropTrailingLine(size_t b);
  // Block `b` as QTextLayout lays it out at `line_width`: its text behind its context.
  // Down to the line whose bottom reaches `stop_height`; `first_line` is the block's first
  // line in the layout.
  std::unique_ptr<QTextLayout> layOutBlock(size_t b, int line_width, double stop_height, Lines lines, LaidOut *out,
                                           int *first_line);
  const QTextLayout &keptLayout(size_t b, int line_width, int *first_line);
  void keep(size_t b, int line_width, std::unique_ptr<QTextLayout> layout, int first_line);
  double estimatedLines(size_t b, int line_width) const;

  const Limits limits_;
  QString text_;
  TerminalRuns styles_;
  QFont font_;
  WideWords wide_words_ = WideWords::Overflow;
  // The font's metrics that estimates and line placing use.
  double leading_ = 0;
  double spacing_ = 1;
  double advance_ = 1;
  double font_height_ = 0;
  // The advances of the printable ASCII characters (' ' + 1 on) in the font; empty until
  // tallerThan() needs them.
  std::vector<double> ascii_advances_;
  bool supported_ = false;
  bool line_separators_ = false;  // the text holds a U+2028
  bool right_to_left_ = false;  // some character is right to left: contexts carry bidi types
  bool right_to_left_base_ = false;  // the first strong character is: the text reads right to left
  bool found_strong_ = false;   // the first strong character has been seen
  int first_strong_ = -1;       // where
  int first_script_ = -1;  // the first character with a script of its own
  std::vector<Block> blocks_;
  std::list<Box> boxes_;       // most recent first
  std::list<std::unique_ptr<Flow>> flows_;  // most recent first
  std::list<Kept> kept_;       // most recent first
  double widest_ = -1;
  bool widest_by_characters_ = false;  // widest_ is the widest character
};

// The text at one width.
class MessageLayout::Flow {
 public:
  RZ_EXPORT Flow(MessageLayout *layout, int line_width);

  int lineWidth() const { return line_width_; }
  size_t blockCount() const { return blocks_.size(); }
  BlockState state(size_t b) const { return blocks_[b].state; }
  // From the top of the text to its last line's bottom, as committed.
  RZ_EXPORT double height();
  // Whether laid-out blocks wait to be committed.
  bool pending() const { return pending_; }
  // Whether every block that can show is laid out.
  RZ_EXPORT bool settled();
  // The widest line's natural width among the blocks laid out, and the widest wider than
  // the line width.
  RZ_EXPORT double widest() const;
  RZ_EXPORT double overflow() const;

  // Lays out the blocks that fill `height` pixels up from the end.
  RZ_EXPORT void layOutEnd(double height);
  // Lays out the block nearest the end that can show and is not laid out; false when
  // there is none.
  RZ_EXPORT bool layOutNext();
  // Lays out the blocks that meet [from, to] (committed positions).
  RZ_EXPORT void layOutBetween(double from, double to);
  // Takes what is laid out into the positions: see the commit rule above.
  RZ_EXPORT void commit();
  // Where lines that draw() drew stand elsewhere now: the top, in the positions as they
  // are, of the first such line since the last call (a commit moved the blocks below one
  // whose height changed, a cut at the start moved everything), or HUGE_VAL when none
  // moved. Lines first drawn or changed by an edit since are not counted: the owner knows
  // what it edited.
  RZ_EXPORT double takeMoved();

  // Where the text's lines stand, as draw() places them (a block's committed top, its
  // lines as laid out), for a view that keeps a reader's place while the text changes: the
  // text position where the line at `y` begins, and the top of the line that holds text
  // position `position`. A block not laid out answers for its whole: its first position,
  // its top.
  RZ_EXPORT int positionAt(double y);
  RZ_EXPORT double topOf(int position);
  // The first line whose top is at or below `y`, its block laid out as a paint lays it
  // out: its text position, and its top in `*top`. The text's size, and its height, when
  // there is none.
  RZ_EXPORT int firstLineFrom(double y, double *top);

  // QPainter places a text taller than its box by its lines: down to the bottom of the
  // first line that reaches `box`, or the whole height.
  RZ_EXPORT double heightReaching(double box);
  // Draws the lines meeting `area`, the text's top left at `origin`; the second form only
  // those that begin at text position `from` or after it.
  RZ_EXPORT void draw(QPainter *painter, const QPointF &origin, const QRectF &area);
  RZ_EXPORT void draw(QPainter *painter, const QPointF &origin, const QRectF &area, int from);

 private:
  struct FlowBlock {
    BlockState state = BlockState::Estimated;
    int span = 0;       // as the positions use it
    double bottom = 0;  // as the positions use it
    bool drawn = false;  // draw() drew its lines where the positions put them
    std::unique_ptr<LaidOut> laid;
  };
  void layOut(size_t b);
  double top(size_t b);
  // The line of committed block `b` that starts at or before text position `position` (its
  // last line that does), or -1 where its layout cannot tell.
  int lineOf(size_t b, int position);
  size_t blockAt(double y);
  int estimatedSpan(size_t b) const;
  // Follows the text's blocks after they changed from block `keep` on.
  void extend(size_t keep);
  // Follows the text's blocks after its first `dropped` blocks were replaced by `added`.
  void replaceFront(size_t dropped, size_t added);
  // Block `b` is no longer laid out: it keeps its place until the next commit.
  void forget(size_t b);
  // Block `b` is laid out again though no edit changed it: its lines, if drawn, are to be
  // drawn again (takeMoved).
  void redraw(size_t b);
  void dropTrailingLine(size_t b);
  void countLaid();

  MessageLayout *layout_;
  int line_width_;
  std::vector<FlowBlock> blocks_;
  std::vector<double> tops_;
  bool tops_valid_ = false;
  bool pending_ = false;
  double moved_ = HUGE_VAL;  // see takeMoved()
  // The height per character of the blocks laid out, for the estimates.
  double laid_height_ = 0;
  double laid_characters_ = 0;
  friend class MessageLayout;
};
