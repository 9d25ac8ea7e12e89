#include "rorizuvad/ui/qt/widgets/messagelayout.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QRawFont>
#include <QSet>
#include <QStringView>
#include <QTextBoundaryFinder>
#include <QTextOption>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "rorizuvad/ui/qt/widgets/unitsearch.h"

namespace {

constexpr ushort kLineSeparator = 0x2028;

// Word wrap, as QPainter wraps (with WideWords::Break, a word wider than the line breaks
// at the line's end, as QPainter's Qt::TextWrapAnywhere breaks it); tabs stop every eight
// widths of an x. A text read right to left is aligned to the right, as QLabel aligns it.
QTextOption wrapOption(const QFont &font, MessageLayout::WideWords wide_words, Qt::LayoutDirection direction) {
  QTextOption option;
  option.setWrapMode(wide_words == MessageLayout::WideWords::Break ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                                                   : QTextOption::WordWrap);
  // Aligned to the left: a line of a text read right to left is placed to the right as
  // QPainter places it (lineOffset), not as the layout would align it.
  option.setAlignment(Qt::AlignLeft);
  option.setTextDirection(direction);
  option.setTabStopDistance(qRound(QFontMetricsF(font).horizontalAdvance(QLatin1Char('x')) * 8));
  return option;
}

bool endsParagraph(ushort c) { return c == '\n' || c == kLineSeparator; }

// Where a line of a text read right to left stands in a line of `line_width`: aligned to the
// right, as QLabel has it (QStyle's visual alignment of its left), the way QPainter's text
// drawing aligns it, its spaces at the end (on its left) left out of the advance. Qt 5.15's
// qt_format_text: width - horizontalAdvance - QTextEngine::leadingSpaceWidth, the latter
// the width of the line's trailing spaces in a right-to-left text.
double lineOffset(const QTextLine &line, const QString &laid, const QFont &font, int line_width) {
  int spaces = 0;
  for (int i = line.textStart() + line.textLength() - 1; i >= line.textStart() && laid[i] == QLatin1Char(' '); --i) {
    ++spaces;
  }
  const double trailing = spaces > 0 ? QFontMetricsF(font).horizontalAdvance(QString(spaces, QLatin1Char(' '))) : 0;
  return line_width - line.horizontalAdvance() - trailing;
}
// The word search in a long paragraph's windows seeks these three units.
bool blank(ushort c) { return c == ' ' || c == '\t' || c == '\r'; }

// The code point that starts at `i` (a surrogate pair read whole).
uint codePointAt(const QChar *d, int n, int i) {
  if (d[i].isHighSurrogate() && i + 1 < n && d[i + 1].isLowSurrogate()) return QChar::surrogateToUcs4(d[i], d[i + 1]);
  return d[i].unicode();
}

// The start of the code point that ends at `i` (a surrogate pair read whole).
int codePointStart(const QChar *d, int i) {
  return (i > 0 && d[i].isLowSurrogate() && d[i - 1].isHighSurrogate()) ? i - 1 : i;
}

bool ownScript(uint c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return QChar::script(c) > QChar::Script_Common;
}

// A character that starts a run of its own script: one with a script of its own that is not
// a combining mark (marks take their base character's script).
bool setsScript(uint c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  if (!ownScript(c)) return false;
  const QChar::Category category = QChar::category(c);
  return category != QChar::Mark_NonSpacing && category != QChar::Mark_SpacingCombining &&
         category != QChar::Mark_Enclosing;
}

QChar::Direction direction(uint c) {
  if (c < 0x80) {
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return QChar::DirL;
    if (c >= '0' && c <= '9') return QChar::DirEN;
    return QChar::DirON;  // weak or neutral: what matters here is that it is neither
  }
  return QChar::direction(c);
}

bool strong(QChar::Direction d) { return d == QChar::DirL || d == QChar::DirR || d == QChar::DirAL; }
bool number(QChar::Direction d) { return d == QChar::DirEN || d == QChar::DirAN; }

bool rightToLeft(QChar::Direction d) { return d == QChar::DirR || d == QChar::DirAL || d == QChar::DirAN; }

// A line whose characters do not stand in their order (right to left runs): each stretch
// drawn from its own glyphs, its background under them.
template <typename Stretch>
void drawStretchesApart(QPainter *painter, const QTextLine &line, const QPointF &at, const std::vector<Stretch> &stretches) {
  std::vector<QList<QGlyphRun>> glyphs;
  glyphs.reserve(stretches.size());
  for (const Stretch &stretch : stretches) glyphs.push_back(line.glyphRuns(stretch.from, stretch.to - stretch.from));
  for (size_t i = 0; i < stretches.size(); ++i) {
    const QColor background = stretches[i].style ? stretches[i].style->backgroundColor() : QColor();
    if (!background.isValid()) continue;
    for (const QGlyphRun &run : glyphs[i]) {
      const QRectF box = run.boundingRect();
      painter->fillRect(QRectF(at.x() + box.left(), at.y() + line.y(), box.width(), line.height()), background);
    }
  }
  const QPen pen = painter->pen();
  for (size_t i = 0; i < stretches.size(); ++i) {
    const TerminalStyle *style = stretches[i].style;
    const QColor colour = style ? style->foregroundColor(pen.color()) : pen.color();
    painter->setPen(style ? QPen(colour, pen.widthF()) : pen);
    for (const QGlyphRun &run : glyphs[i]) {
      painter->drawGlyphRun(at, run);
      if (style && style->underline) {
        const QRectF box = run.boundingRect();
        const double thickness = std::max(1.0, run.rawFont().lineThickness());
        const double y = at.y() + line.y() + line.ascent() + run.rawFont().underlinePosition();
        painter->fillRect(QRectF(at.x() + box.left(), y, box.width(), thickness), colour);
      }
    }
  }
  painter->setPen(pen);
}

// Draws `line` of a layout placed at `at`, each character in its style (`styles`, at
// positions in the text: a layout's position plus `offset`). A line far wider than the area
// to paint (a long run of text without a blank) is drawn only where it meets the area, give
// or take a few characters: drawing it whole places every one of its glyphs. Left to right
// only: a right-to-left run's characters do not lie in the order of their places.
void drawLine(QPainter *painter, const QTextLine &line, const QPointF &at, const QRectF &area, bool in_order,
              const TerminalRuns &styles, int offset) {
  const bool whole = !in_order || line.naturalTextWidth() <= 4 * area.width();
  int first = line.textStart(), last = line.textStart() + line.textLength();
  if (!whole) {
    first = std::max(first, line.xToCursor(area.left() - at.x()) - 8);
    last = std::min(last, line.xToCursor(area.right() + 1 - at.x()) + 8);
    if (last <= first) return;
  }
  // The line's stretches of one style each; a stretch drawn plain has none.
  struct Stretch {
    int from, to;
    const TerminalStyle *style;
  };
  std::vector<Stretch> stretches;
  bool styled = false;
  if (!styles.empty()) {
    const std::vector<TerminalRun> &runs = styles.runs();
    for (int r = styles.at(first + offset), from = first; from < last; ++r) {
      const int to = r + 1 < int(runs.size()) ? std::min(last, runs[size_t(r) + 1].start - offset) : last;
      const TerminalStyle *style = r >= 0 && !runs[size_t(r)].style.plain() ? &runs[size_t(r)].style : nullptr;
      if (to > from) {
        stretches.push_back({from, to, style});
        styled = styled || style;
        from = to;
      }
    }
  }
  if (!styled) {
    if (whole) {
      line.draw(painter, at);
    } else {
      for (const QGlyphRun &run : line.glyphRuns(first, last - first)) painter->drawGlyphRun(at, run);
    }
    return;
  }
  if (!in_order) {
    drawStretchesApart(painter, line, at, stretches);
    return;
  }
  // The line's glyphs where it placed them, taken once: a stretch's glyphs taken alone may
  // be shaped apart from their neighbours (after a soft hyphen, before a mark) and stand
  // elsewhere. Each stretch draws them clipped to its cells, in its colours; the cells'
  // edges are whole pixels, so that the stretches tile the line.
  const QList<QGlyphRun> runs = whole ? line.glyphRuns() : line.glyphRuns(first, last - first);
  struct Cells {
    int left, right;
  };
  std::vector<Cells> cells;
  cells.reserve(stretches.size());
  for (size_t i = 0; i < stretches.size(); ++i) {
    const int left = i == 0 ? INT_MIN / 2 : int(std::floor(at.x() + line.cursorToX(stretches[i].from) + 0.5));
    const int right = i + 1 == stretches.size() ? INT_MAX / 2 : int(std::floor(at.x() + line.cursorToX(stretches[i].to) + 0.5));
    cells.push_back({left, right});
  }
  // Backgrounds first, the line's height tall, so that no glyph reaching past its own cell
  // is covered by the next one's: under every cell of the stretch, as a terminal colours
  // every cell, blanks (which have no glyph) included.
  for (size_t i = 0; i < stretches.size(); ++i) {
    const QColor background = stretches[i].style ? stretches[i].style->backgroundColor() : QColor();
    if (!background.isValid()) continue;
    const double left = line.cursorToX(stretches[i].from), right = line.cursorToX(stretches[i].to);
    painter->fillRect(QRectF(at.x() + left, at.y() + line.y(), right - left, line.height()), background);
  }
  // Each stretch draws the glyphs whose ink reaches its cells: a glyph's box as its font
  // gives it, and a margin for what drawing adds to it (its place rounded to a pixel, a
  // pixel of antialiasing). In order, run by run, as the line has them; a line in a colour
  // per character then draws each glyph about once, not once for every cell near it.
  constexpr double margin = 4;
  struct Ink {
    int stretch, run, glyph;
  };
  std::vector<Ink> inks;
  for (int r = 0; r < runs.size(); ++r) {
    const QRawFont font = runs[r].rawFont();
    const QVector<QPointF> positions = runs[r].positions();
    const QVector<quint32> indexes = runs[r].glyphIndexes();
    for (int g = 0; g < positions.size(); ++g) {
      const QRectF box = font.boundingRect(indexes[g]);
      const double left = at.x() + positions[g].x() + std::min(0.0, box.left()) - margin;
      const double right = at.x() + positions[g].x() + std::max(0.0, box.right()) + margin;
      // The first cell that ends past the ink's left, then every one that begins before
      // its right.
      auto cell = std::upper_bound(cells.begin(), cells.end(), left,
                                   [](double x, const Cells &c) { return x < double(c.right); });
      for (; cell != cells.end() && double(cell->left) <= right; ++cell) {
        if (cell->right > cell->left) inks.push_back({int(cell - cells.begin()), r, g});
      }
    }
  }
  std::stable_sort(inks.begin(), inks.end(), [](const Ink &a, const Ink &b) { return a.stretch < b.stretch; });
  const QPen pen = painter->pen();
  auto ink = inks.begin();
  for (size_t i = 0; i < stretches.size(); ++i) {
    const TerminalStyle *style = stretches[i].style;
    const QColor colour = style ? style->foregroundColor(pen.color()) : pen.color();
    if (ink != inks.end() && ink->stretch == int(i)) {
      painter->save();
      painter->setClipRect(QRect(QPoint(cells[i].left, int(std::floor(area.top())) - 1),
                                 QPoint(cells[i].right - 1, int(std::ceil(area.bottom())) + 1)),
                           Qt::IntersectClip);
      painter->setPen(style ? QPen(colour, pen.widthF()) : pen);
      while (ink != inks.end() && ink->stretch == int(i)) {
        const QGlyphRun &run = runs[ink->run];
        const QVector<QPointF> positions = run.positions();
        const QVector<quint32> indexes = run.glyphIndexes();
        QVector<QPointF> near_positions;
        QVector<quint32> near_indexes;
        for (const int r = ink->run; ink != inks.end() && ink->stretch == int(i) && ink->run == r; ++ink) {
          near_positions.push_back(positions[ink->glyph]);
          near_indexes.push_back(indexes[ink->glyph]);
        }
        QGlyphRun near = run;
        near.setGlyphIndexes(near_indexes);
        near.setPositions(near_positions);
        painter->drawGlyphRun(at, near);
      }
      painter->restore();
    }
    if (style && style->underline) {
      // Under the baseline as the font has it, the stretch's cells long.
      const double left = line.cursorToX(stretches[i].from), right = line.cursorToX(stretches[i].to);
      const QRawFont font = runs.isEmpty() ? QRawFont::fromFont(painter->font()) : runs.first().rawFont();
      const double thickness = std::max(1.0, font.lineThickness());
      const double y = at.y() + line.y() + line.ascent() + font.underlinePosition();
      painter->fillRect(QRectF(at.x() + left, y, right - left, thickness), colour);
    }
  }
  painter->setPen(pen);
}

}  // namespace

namespace {

// How far around a cut a grapheme boundary is looked for: far more than any cluster of
// real text (a family emoji is 11 code units); a cluster longer than this (only made-up
// text has one, a run of marks or joiners) is cut where it must be.
constexpr int kClusterReach = 256;

// The first grapheme boundary at or after `at`, in [start, end): a piece never begins
// inside a cluster (after a joiner, before a modifier, inside a flag or a Hangul
// syllable's jamo). Where none is within kClusterReach, at least no surrogate pair or mark
// is split.
int clusterBoundary(const QChar *d, int start, int end, int at) {
  // Between two printable ASCII characters a cluster always ends: neither joins another.
  auto printable = [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; };
  if (at > start && at < end && printable(d[at - 1]) && printable(d[at])) return at;
  const int from = std::max(start, at - 32), to = std::min(end, at + kClusterReach);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, d + from, to - from);
  finder.setPosition(at - from);
  if (finder.isAtBoundary()) return at;
  const int next = finder.toNextBoundary();
  if (next >= 0 && (from + next < to || to == end)) return from + next;
  while (at < end && (d[at].isLowSurrogate() || QChar::isMark(codePointAt(d, end, at)))) ++at;
  return at;
}

}  // namespace

MessageLayout::MessageLayout() : MessageLayout(Limits()) {}
MessageLayout::MessageLayout(const Limits &limits) : limits_(limits) {}
MessageLayout::~MessageLayout() = default;

void MessageLayout::reset() {
  blocks_.clear();
  relayOut();
  rescan();
  cutBlocks(0, text_.size());
}

void MessageLayout::relayOut() {
  for (Block &block : blocks_) {
    block.laid = false;
    block.measured.clear();
  }
  boxes_.clear();
  flows_.clear();
  kept_.clear();
  widest_ = -1;
  const QFontMetricsF fm(font_);
  leading_ = fm.leading();
  spacing_ = fm.lineSpacing();
  advance_ = std::max<double>(1, fm.averageCharWidth());
  font_height_ = fm.height();
  ascii_advances_.clear();
}

void MessageLayout::rescan() {
  supported_ = !text_.isEmpty();
  line_separators_ = false;
  right_to_left_ = false;
  right_to_left_base_ = false;
  found_strong_ = false;
  first_strong_ = -1;
  first_script_ = -1;
  scan(0);
}

// The blocks and what the text says of itself stay: only their layouts go.
void MessageLayout::setFont(const QFont &font) {
  if (font == font_) return;
  font_ = font;
  relayOut();
}

void MessageLayout::setWideWords(WideWords wide_words) {
  if (wide_words == wide_words_) return;
  wide_words_ = wide_words;
  relayOut();
}

void MessageLayout::setText(const QString &text) {
  if (text.constData() == text_.constData() && text.size() == text_.size()) return;
  const int old_size = text_.size();
  const bool grew = old_size > 0 && text.size() > old_size && !blocks_.empty() &&
                    std::equal(text_.constData(), text_.constData() + old_size, text.constData());
  text_ = text;
  if (grew) {
    grow(old_size);
  } else {
    reset();
  }
}

void MessageLayout::edit(int removed, const QString &head, const QString &appended) {
  removed = std::max(0, std::min(removed, int(text_.size())));
  if (removed == 0 && head.isEmpty() && appended.isEmpty()) return;
  if (blocks_.empty() || removed == text_.size()) {
    text_.replace(0, removed, head);
    text_ += appended;
    reset();
    return;
  }
  if (removed > 0 || !head.isEmpty()) editStart(removed, head);
  if (!appended.isEmpty()) {
    const int old_size = text_.size();
    text_ += appended;
    grow(old_size);
  }
}

namespace {

// The first block that ends after `position`.
template <typename Blocks>
size_t blockEndingAfter(const Blocks &blocks, int position) {
  return size_t(std::upper_bound(blocks.begin(), blocks.end(), position,
                                 [](int p, const auto &block) { return p < block.end; }) -
                blocks.begin());
}

}  // namespace

void MessageLayout::editEnd(int replaced, const QString &appended) {
  const int n = text_.size();
  replaced = std::max(0, std::min(replaced, n));
  if (replaced == 0) {
    edit(0, QString(), appended);
    return;
  }
  const int keep = n - replaced;
  if (blocks_.empty() || keep == 0 || (right_to_left_base_ && first_strong_ >= keep)) {
    // Nothing stays, or what decided the text's direction goes: read afresh.
    text_.truncate(keep);
    text_ += appended;
    reset();
    return;
  }
  // What the text said of itself from `keep` on goes with it. What it says anywhere (a
  // right-to-left character, a line separator, a character laid out another way) is kept
  // as said: it only makes the layout read more around each block.
  if (first_script_ >= keep) first_script_ = -1;
  if (first_strong_ >= keep) {
    found_strong_ = false;
    first_strong_ = -1;
  }
  // The block that holds `keep` ends there (its layouts go), and those after it go.
  size_t b = blockEndingAfter(blocks_, keep);
  const size_t changed = b;
  if (blocks_[b].start < keep) {
    forget(b);
    Block &block = blocks_[b];
    block.end = keep;
    block.suffix = kSuffixUnknown;
    block.printable = -1;
    if (block.piece_of_long_paragraph) {
      block.longest = keep - block.start;
    } else {
      block.paragraphs = block.longest = 0;
      for (int pos = block.start; pos < keep;) {
        const int end = paragraphEnd(pos, keep);
        const int next = end < keep ? end + 1 : keep;
        ++block.paragraphs;
        block.longest = std::max(block.longest, next - pos);
        pos = next;
      }
    }
    ++b;
  }
  blocks_.resize(b);
  kept_.remove_if([b](const Kept &k) { return k.block >= b; });
  // What the blocks before found after them may be gone.
  for (size_t k = 0; k < b; ++k) {
    if (blocks_[k].suffix >= keep) blocks_[k].suffix = kSuffixOpen;
  }
  boxes_.clear();
  widest_ = -1;
  text_.truncate(keep);
  for (auto &flow : flows_) flow->extend(changed);
  if (!appended.isEmpty()) {
    text_ += appended;
    grow(keep);
    return;
  }
  // The last block ends the text now.
  for (size_t k = b; k-- > 0;) {
    const bool open = blocks_[k].suffix == kSuffixOpen || blocks_[k].suffix == kSuffixUnknown;
    if (k + 1 != b && !open) break;
    if (open) blocks_[k].suffix = kSuffixUnknown;
    recheck(k);
  }
}

void MessageLayout::editStart(int removed, const QString &head) {
  const QChar *d = text_.constData();
  const int n = text_.size();
  // The blocks from the first one that the change leaves whole stay, moved; the text before
  // it is cut afresh. Whole: it begins a paragraph that begins after the change as before,
  // and nothing joins it (a head that does not end a paragraph joins what follows it; a cut
  // inside a paragraph makes its rest a paragraph of its own, whose pieces, if it is long,
  // begin elsewhere).
  const bool whole = (removed == 0 || endsParagraph(d[removed - 1].unicode())) &&
                     (head.isEmpty() || endsParagraph(head.back().unicode()));
  size_t keep_from = blockEndingAfter(blocks_, removed);
  if (whole) {
    if (blocks_[keep_from].start != removed) ++keep_from;
  } else {
    const int end = paragraphEnd(removed, n);
    keep_from = blockEndingAfter(blocks_, std::min(end, n - 1)) + 1;
  }
  const int region_end = keep_from == 0 ? removed : blocks_[keep_from - 1].end;
  const int delta = head.size() - removed;
  text_.replace(0, removed, head);

  std::vector<Block> kept(blocks_.begin() + long(std::min(keep_from, blocks_.size())), blocks_.end());
  for (Block &block : kept) {
    block.start += delta;
    block.end += delta;
    // Read again: what they read may be cut away.
    block.context = Context();
    block.suffix = kSuffixUnknown;
  }
  blocks_.clear();
  rescan();
  cutBlocks(0, std::max(region_end + delta, 0));
  const size_t added = blocks_.size();
  blocks_.insert(blocks_.end(), kept.begin(), kept.end());

  boxes_.clear();
  widest_ = -1;
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->block < keep_from) {
      it = kept_.erase(it);
    } else {
      it->block = it->block - keep_from + added;
      ++it;
    }
  }
  for (auto &flow : flows_) flow->replaceFront(keep_from, added);
  // What decides the text's direction and script may be cut away, and every block's
  // context is read again: a block laid out with other surroundings is laid out again.
  for (size_t b = added; b < blocks_.size(); ++b) recheck(b);
}

void MessageLayout::grow(int old_size) {
  const bool had_right_to_left = right_to_left_, had_script = first_script_ >= 0;
  scan(old_size);
  const QChar *d = text_.constData();
  // Where the old text's last paragraph begins: in its last block, or, for a long one, at
  // the first of its pieces.
  int last_paragraph = old_size;
  const int last_start = blocks_.back().start;
  while (last_paragraph > last_start && !endsParagraph(d[last_paragraph - 1].unicode())) --last_paragraph;
  if (last_paragraph == last_start && blocks_.back().piece_of_long_paragraph) {
    size_t first = blocks_.size() - 1;
    while (first > 0 && blocks_[first].start > 0 && !endsParagraph(d[blocks_[first].start - 1].unicode())) --first;
    last_paragraph = blocks_[first].start;
  }
  size_t keep = blocks_.size();
  int from = old_size;
  Resume resume;
  if (!blocks_.back().piece_of_long_paragraph && last_paragraph == old_size) {
    // The old text ended a paragraph: its blocks stay as they are laid out, and what
    // follows is cut from there, so that following a source costs what it gives, not its
    // last block again and again. The small blocks at the end are cut again with what
    // follows, into full blocks, once they and it would fill one: each character is laid
    // out once as it comes and once more on its way into a full block, and the blocks stay
    // few.
    const int following = text_.size() - old_size;
    size_t small = keep;
    int characters = following, paragraphs = 0;
    while (small > 0) {
      const Block &block = blocks_[small - 1];
      const int size = block.end - block.start;
      if (block.piece_of_long_paragraph || size >= limits_.block_characters ||
          block.paragraphs >= limits_.block_paragraphs) {
        break;
      }
      characters += size;
      paragraphs += block.paragraphs;
      --small;
    }
    if (characters >= limits_.block_characters || paragraphs >= limits_.block_paragraphs) keep = small;
    from = keep == blocks_.size() ? old_size : blocks_[keep].start;
  } else if (!blocks_.back().piece_of_long_paragraph) {
    // The blocks of whole paragraphs before the old last paragraph stay, but the last one:
    // it is cut again with what follows.
    keep = blocks_.size() - 1;
    while (keep > 0 && blocks_[keep - 1].end > last_paragraph) --keep;
    from = keep == 0 ? 0 : blocks_[keep - 1].end;
  } else if (last_paragraph < old_size) {
    // A long paragraph goes on. A piece begins at a cut that reads at most a window of the
    // paragraph and kClusterReach characters after it: the pieces that end before the
    // last window and that reach stay, and the cutting goes on from the window that made
    // the last of them.
    const long length = windowLength(limits_);
    const int stable = old_size - int(length) - kClusterReach;
    while (keep > 0 && blocks_[keep - 1].end > stable && blocks_[keep - 1].start >= last_paragraph) --keep;
    resume.paragraph = last_paragraph;
    resume.piece = keep > 0 && blocks_[keep - 1].end > last_paragraph ? blocks_[keep - 1].end : last_paragraph;
    const long reach = std::max<long>(0, resume.piece - kClusterReach - 1 - last_paragraph);
    resume.window = last_paragraph + reach / length * length;
    from = resume.piece;
  }
  // Else the text ended a long paragraph: its pieces stay (its last one is no longer last).
  blocks_.resize(keep);
  boxes_.clear();
  // The widest character of the text so far stays: only the last paragraph on is read.
  const bool by_characters = widest_ >= 0 && widest_by_characters_ && wide_words_ == WideWords::Break &&
                             text_.size() - last_paragraph <= limits_.long_paragraph &&
                             unit_search::firstOf<'\t'>(text_.constData(), old_size, text_.size()) == text_.size();
  widest_ = by_characters ? std::max(widest_, widestCharacter(last_paragraph)) : -1;
  kept_.remove_if([keep](const Kept &k) { return k.block >= keep; });
  cutBlocks(from, text_.size(), resume);
  for (auto &flow : flows_) flow->extend(keep);
  if ((right_to_left_ && !had_right_to_left) || (first_script_ >= 0 && !had_script)) {
    // What every block reads around it may have changed.
    for (size_t b = 0; b < keep; ++b) {
      blocks_[b].context = Context();
      blocks_[b].suffix = kSuffixUnknown;
    }
    for (size_t b = 0; b < keep; ++b) recheck(b);
    return;
  }
  // The blocks before the change read nothing after it, but the last one (which ended the
  // text) and those that found no suffix before the text's end.
  for (size_t b = keep; b-- > 0;) {
    const bool open = blocks_[b].suffix == kSuffixOpen || blocks_[b].suffix == kSuffixUnknown;
    if (b + 1 != keep && !open) break;
    if (open) blocks_[b].suffix = kSuffixUnknown;
    recheck(b);
  }
}

void MessageLayout::recheck(size_t b) {
  if (!blocks_[b].laid) return;
  const Surroundings now = surroundingsOf(b);
  if (now == blocks_[b].laid_with) return;
  Surroundings was = blocks_[b].laid_with;
  was.last = false;
  if (!now.last && now == was) {
    // Text came after it, and nothing it reads changed: its lines stay, but the last.
    dropTrailingLine(b);
  } else {
    for (auto &flow : flows_) flow->redraw(b);
    forget(b);
  }
}

void MessageLayout::dropTrailingLine(size_t b) {
  Block &block = blocks_[b];
  block.laid_with.last = false;
  for (Measured &size : block.measured) {
    if (!size.trailing) continue;
    size.bottom = size.inner_bottom;
    size.span = int(std::ceil(size.bottom + leading_));
    size.trailing = false;
  }
  for (auto &flow : flows_) flow->dropTrailingLine(b);
}

void MessageLayout::forget(size_t b) {
  blocks_[b].laid = false;
  blocks_[b].measured.clear();
  kept_.remove_if([b](const Kept &k) { return k.block == b; });
  for (auto &flow : flows_) flow->forget(b);
}

std::vector<int> MessageLayout::blockStarts() const {
  std::vector<int> starts;
  starts.reserve(blocks_.size());
  for (const Block &block : blocks_) starts.push_back(block.start);
  return starts;
}

void MessageLayout::scan(int from) {
  const QChar *d = text_.constData();
  const int n = text_.size();
  for (int i = from; i < n; ++i) {
    if (found_strong_ && first_script_ >= 0) {
      // Nothing more to learn from ASCII: skipped eight characters at a time.
      uint64_t eight[2];
      while (i + 8 <= n && (std::memcpy(eight, d + i, sizeof(eight)),
                            ((eight[0] | eight[1]) & 0xff80ff80ff80ff80ULL) == 0)) {
        i += 8;
      }
      if (i >= n) break;
    }
    const ushort c = d[i].unicode();
    if (c < 0x80) {
      if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
        if (first_script_ < 0) first_script_ = i;
        if (!found_strong_) first_strong_ = i;
        found_strong_ = true;
      }
      continue;
    }
    if (d[i].isLowSurrogate() && i > from && d[i - 1].isHighSurrogate()) continue;
    const uint cp = codePointAt(d, n, i);
    if (c == 0x9c || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)) supported_ = false;
    if (c == kLineSeparator) line_separators_ = true;
    if (first_script_ < 0 && ownScript(cp)) first_script_ = i;
    const QChar::Direction dir = c >= 0x0590 || !found_strong_ ? QChar::direction(cp) : QChar::DirL;
    if (rightToLeft(dir)) right_to_left_ = true;
    if (!found_strong_ && strong(dir)) {
      found_strong_ = true;
      first_strong_ = i;
      // QLabel reads such a text right to left, aligned to the right: so is it laid out,
      // if not exactly as QLabel lays it out.
      if (dir != QChar::DirL) {
        supported_ = false;
        right_to_left_base_ = true;
      }
    }
  }
}

int MessageLayout::paragraphEnd(int from, int to) const {
  if (!line_separators_) {
    const int end = text_.indexOf(QLatin1Char('\n'), from);
    return end < 0 || end > to ? to : end;
  }
  const QChar *d = text_.constData();
  while (from < to && !endsParagraph(d[from].unicode())) ++from;
  return from;
}

void MessageLayout::cutBlocks(int from, int to) { cutBlocks(from, to, Resume()); }

void MessageLayout::cutBlocks(int from, int to, const Resume &resume) {
  int block_start = from, paragraphs = 0, longest = 0;
  auto add = [&](int start, int end) {
    Block block;
    block.start = start;
    block.end = end;
    block.paragraphs = paragraphs;
    block.longest = longest;
    blocks_.push_back(block);
  };
  int pos = from;
  if (resume.paragraph >= 0) {
    // The rest of a long paragraph (it can only have grown).
    const int end = paragraphEnd(from, to);
    const int next = end < to ? end + 1 : to;
    cutLongParagraph(resume.paragraph, next, resume.window, resume.piece);
    pos = block_start = next;
  }
  while (pos < to) {
    const int end = paragraphEnd(pos, to);
    const int next = end < to ? end + 1 : to;
    if (next - pos > limits_.long_paragraph) {
      if (paragraphs > 0) add(block_start, pos);
      cutLongParagraph(pos, next, pos, pos);
      block_start = next;
      paragraphs = longest = 0;
    } else {
      ++paragraphs;
      longest = std::max(longest, next - pos);
      if (next - block_start >= limits_.block_characters || paragraphs >= limits_.block_paragraphs) {
        add(block_start, next);
        block_start = next;
        paragraphs = longest = 0;
      }
    }
    pos = next;
  }
  if (paragraphs > 0) add(block_start, to);
}

void MessageLayout::cutLongParagraph(int start, int end, long first_window, int piece) {
  // The paragraph is read in windows of a piece's length from its start. A window that
  // holds a word start begins a piece at its first one (the first window at the paragraph's
  // own start); one that holds none, inside a run without blanks, is cut every kRunPiece
  // characters: each such piece is already far wider than any view, and a line of it costs
  // what it shows. A piece begins at a grapheme cluster's start. Where the pieces begin
  // depends only on the paragraph (a cut reads its window and kClusterReach characters
  // after it), not on where the reading of the text began nor on what follows the
  // paragraph; a paragraph that grows is cut on from the window that made its last piece
  // (`first_window`, `piece`).
  const QChar *d = text_.constData();
  auto push = [&](int from, int to) {
    Block block;
    block.start = from;
    block.end = to;
    block.paragraphs = 1;
    block.longest = to - from;
    block.piece_of_long_paragraph = true;
    blocks_.push_back(block);
  };
  auto cutAt = [&](long at) {
    const int cut = clusterBoundary(d, start, end, int(at));
    if (cut <= piece || cut >= end) return;
    push(piece, cut);
    piece = cut;
  };
  const long length = windowLength(limits_);
  for (long window = first_window; window < end; window += length) {
    const long limit = std::min<long>(end, window + length);
    // The window's first word start: the first blank from the unit before the window's
    // first candidate on, then the first unit after it that is not blank.
    long word = -1;
    const int first = int(std::max<long>(window, start + 1));
    const int blank_at = unit_search::firstOf<' ', '\t', '\r'>(d, first - 1, int(limit) - 1);
    if (blank_at < limit - 1) {
      int i = blank_at + 1;
      while (i < limit && blank(d[i].unicode())) ++i;
      if (i < limit) word = i;
    }
    if (word < 0) {
      for (long at = window; at < limit; at += kRunPiece) cutAt(at);
    } else if (window > start) {
      cutAt(word);
    }
  }
  push(piece, end);
}

const MessageLayout::Context &MessageLayout::contextOf(size_t b) {
  if (blocks_[b].context.known) return blocks_[b].context;
  // From the nearest block before with a known context, each block's from the text of the
  // one before it, read backwards until what is wanted is found.
  size_t k = b;
  while (k > 0 && !blocks_[k].context.known) --k;
  if (!blocks_[k].context.known) blocks_[k].context = Context{true};  // the first block: nothing before it
  const QChar *d = text_.constData();
  const int n = text_.size();
  for (++k; k <= b; ++k) {
    const Context &before = blocks_[k - 1].context;
    Context found;
    found.known = true;
    const bool bidi = right_to_left_;
    for (int i = blocks_[k].start - 1; i >= blocks_[k - 1].start; --i) {
      i = codePointStart(d, i);
      const uint c = codePointAt(d, n, i);
      if (found.script < 0 && setsScript(c)) found.script = i;
      if (bidi && found.strong < 0 && !found.reset) {
        // A paragraph separator (which breaks no line) starts the bidirectional algorithm
        // afresh: nothing before it counts.
        const QChar::Direction dir = direction(c);
        if (c == 0x2029) found.reset = true;
        else if (strong(dir)) found.strong = i;
        else if (number(dir) && found.number < 0) found.number = i;
      }
      if (found.script >= 0 && (!bidi || found.strong >= 0 || found.reset)) break;
    }
    if (found.script < 0) found.script = before.script;
    if (bidi && found.strong < 0 && !found.reset) {
      found.reset = before.reset;
      found.strong = before.strong;
      if (found.number < 0) found.number = before.number;
    }
    blocks_[k].context = found;
  }
  return blocks_[b].context;
}

int MessageLayout::suffixOf(size_t b) {
  // The first strong character or number after the block: it decides the direction of the
  // neutral characters that end the block. Found in the blocks after it, up to a paragraph
  // separator of the bidirectional algorithm; every block on the way has the same.
  const QChar *d = text_.constData();
  const int n = text_.size();
  size_t k = b;
  int found = kSuffixOpen;
  for (; k < blocks_.size(); ++k) {
    if (blocks_[k].suffix != kSuffixUnknown) {
      found = blocks_[k].suffix;
      break;
    }
    if (k + 1 == blocks_.size()) break;
    bool reset = false;
    found = kSuffixOpen;
    for (int i = blocks_[k + 1].start; i < blocks_[k + 1].end && found < 0 && !reset; ++i) {
      if (d[i].isLowSurrogate() && i > 0 && d[i - 1].isHighSurrogate()) continue;
      const uint c = codePointAt(d, n, i);
      const QChar::Direction dir = direction(c);
      if (c == 0x2029) reset = true;  // the end of the text counts there
      else if (strong(dir) || number(dir)) found = i;
    }
    if (reset) found = kSuffixNone;
    if (found != kSuffixOpen) break;
  }
  for (size_t i = b; i <= k && i < blocks_.size(); ++i) {
    if (blocks_[i].suffix == kSuffixUnknown) blocks_[i].suffix = found;
  }
  return blocks_[b].suffix;
}

MessageLayout::Surroundings MessageLayout::surroundingsOf(size_t b) {
  const Block &block = blocks_[b];
  const QChar *d = text_.constData();
  const int n = text_.size();
  auto character = [&](int i) { return text_.mid(i, d[i].isHighSurrogate() && i + 1 < n ? 2 : 1); };
  Surroundings surroundings;
  surroundings.last = b + 1 == blocks_.size();
  surroundings.right_to_left = right_to_left_base_;
  // The context: the characters before the block that decide the script of its first
  // characters and their bidirectional types, in the order of the text, on a line of their
  // own.
  QString &laid = surroundings.before;
  const Context &context = contextOf(b);
  if (context.script < 0 && first_script_ >= 0 && b > 0) laid += character(first_script_);
  if (right_to_left_) {
    // No strong character before: the start of the text counts as in its direction.
    if (context.strong < 0 && b > 0) laid += QChar(right_to_left_base_ ? 0x200f : 0x200e);
    int positions[] = {context.script, context.strong, context.number};
    std::sort(std::begin(positions), std::end(positions));
    int previous = -1;
    for (const int p : positions) {
      if (p >= 0 && p != previous) laid += character(p);
      previous = p;
    }
  } else if (context.script >= 0) {
    laid += character(context.script);
  }
  if (!laid.isEmpty()) laid += QChar(kLineSeparator);
  if (right_to_left_ && !surroundings.last) {
    const int after = suffixOf(b);
    if (after >= 0) {
      if (block.piece_of_long_paragraph) surroundings.after += QChar(kLineSeparator);
      surroundings.after += character(after);
    }
  }
  return surroundings;
}

std::unique_ptr<QTextLayout> MessageLayout::layOutBlock(size_t b, int line_width, double stop_height, Lines lines,
                                                        LaidOut *out, int *first_line) {
  Block &block = blocks_[b];
  Surroundings surroundings = surroundingsOf(b);
  QString laid = surroundings.before;
  const int prefix = laid.size();

  // The block as QPainter lays text out: a line feed ends a line, a carriage return is a
  // blank.
  laid.append(text_.constData() + block.start, block.end - block.start);
  QChar *chars = laid.data() + prefix;
  for (int i = 0, length = block.end - block.start; i < length; ++i) {
    if (chars[i].unicode() == '\n') chars[i] = QChar(kLineSeparator);
    else if (chars[i].unicode() == '\r') chars[i] = QLatin1Char(' ');
  }
  laid += surroundings.after;
  const bool last = surroundings.last;
  block.laid = true;
  block.laid_with = std::move(surroundings);

  auto layout = std::make_unique<QTextLayout>(laid, font_);
  layout->setTextOption(wrapOption(font_, wide_words_, right_to_left_base_ ? Qt::RightToLeft : Qt::LeftToRight));
  // As QPainter lays text out: with its glyphs kept, a tab drawn is as wide as the layout
  // made it, not measured again from where its line's first item begins.
  layout->setCacheEnabled(true);
  const double leading = leading_;
  const int end = prefix + block.end - block.start;
  LaidOut &result = *out;
  result = LaidOut();
  double height = -leading;
  *first_line = 0;
  layout->beginLayout();
  for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
    line.setLineWidth(line_width);
    if (line.textStart() < prefix) {
      ++*first_line;
      continue;
    }
    // After a closing line separator the next block goes on; the text's last block ends
    // in the empty line that follows it.
    if (line.textStart() >= end) {
      if (!last) break;
      result.trailing = true;
      result.inner_bottom = height;
    }
    // The rules of QPainter's text drawing: lines one under the other, each on a whole
    // pixel, the font's leading between them.
    height += leading;
    height = std::ceil(height);
    const float line_height = float(line.ascent() + line.descent());
    if (lines == Lines::Keep) {
      result.tops.push_back(int(height));
      result.heights.push_back(line_height);
    }
    height += line_height;
    const int line_end = line.textStart() + line.textLength();
    if (line_end < end && laid.at(line_end - 1) != QChar(kLineSeparator)) result.wrapped = true;
    result.width = std::max(result.width, line.naturalTextWidth());
    if (line.naturalTextWidth() > line_width) result.overflow = std::max(result.overflow, line.naturalTextWidth());
    if (height >= stop_height) {
      result.complete = false;
      break;
    }
  }
  layout->endLayout();
  result.bottom = height;
  result.span = int(std::ceil(height + leading));
  if (result.complete) {
    // Its size at this width, for measure(), whoever laid it out.
    const Measured size{line_width,   result.bottom,   result.span,        result.width, result.overflow,
                        result.trailing, result.inner_bottom, result.wrapped};
    std::vector<Measured> &measured = block.measured;
    measured.erase(std::remove_if(measured.begin(), measured.end(),
                                  [line_width](const Measured &m) { return m.line_width == line_width; }),
                   measured.end());
    if (measured.size() >= 4) measured.erase(measured.begin());
    measured.push_back(size);
  }
  return layout;
}

const QTextLayout &MessageLayout::keptLayout(size_t b, int line_width, int *first_line) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->block == b && it->line_width == line_width) {
      kept_.splice(kept_.begin(), kept_, it);
      *first_line = kept_.front().first_line;
      return *kept_.front().layout;
    }
  }
  LaidOut size;
  // Two statements: the layout sets *first_line, which keep() takes (in one call, the
  // arguments' order of evaluation is unspecified, and the line was read before it was set).
  auto layout = layOutBlock(b, line_width, HUGE_VAL, Lines::Drop, &size, first_line);
  keep(b, line_width, std::move(layout), *first_line);
  return *kept_.front().layout;
}

void MessageLayout::keep(size_t b, int line_width, std::unique_ptr<QTextLayout> layout, int first_line) {
  kept_.remove_if([&](const Kept &k) { return k.block == b && k.line_width == line_width; });
  kept_.push_front({b, line_width, std::move(layout), first_line});
  int characters = 0;
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    characters += it->layout->text().size();
    if (characters > limits_.kept_characters && it != kept_.begin()) {
      kept_.erase(it, kept_.end());
      break;
    }
  }
}

const MessageLayout::Box &MessageLayout::measure(int line_width, double stop_height) {
  line_width = std::max(0, line_width);
  for (auto it = boxes_.begin(); it != boxes_.end(); ++it) {
    if (it->line_width == line_width && (it->complete || it->height >= stop_height)) {
      boxes_.splice(boxes_.begin(), boxes_, it);
      return boxes_.front();
    }
  }
  Box box;
  box.line_width = line_width;
  box.complete = true;
  if (blocks_.empty()) {
    box.height = font_height_;
  } else {
    double top = 0;
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const std::vector<Measured> &measured = blocks_[b].measured;
      auto it = std::find_if(measured.begin(), measured.end(),
                             [line_width](const Measured &m) { return m.line_width == line_width; });
      if (it == measured.end()) {
        // Laid out at another width with each paragraph on a line that fits this one too:
        // the same lines.
        it = std::find_if(measured.begin(), measured.end(), [line_width](const Measured &m) {
          return !m.wrapped && m.overflow == 0 && m.width <= line_width;
        });
      }
      Measured size;
      if (it != measured.end()) {
        size = *it;
      } else {
        // Only down to the height asked for; a block laid out whole is kept, so that a text
        // that grows is measured again at the cost of what it gained.
        int first_line;
        LaidOut laid;
        layOutBlock(b, line_width, stop_height - top, Lines::Drop, &laid, &first_line);
        if (!laid.complete) {
          box.width = std::max(box.width, laid.width);
          box.overflow = std::max(box.overflow, laid.overflow);
          box.height = top + laid.bottom;
          box.complete = false;
          break;
        }
        size = blocks_[b].measured.back();
      }
      box.width = std::max(box.width, size.width);
      box.overflow = std::max(box.overflow, size.overflow);
      box.height = top + size.bottom;
      if (top + size.bottom >= stop_height) {
        box.complete = b + 1 == blocks_.size();
        break;
      }
      top += size.span;
    }
  }
  boxes_.push_front(box);
  if (boxes_.size() > 8) boxes_.pop_back();
  return boxes_.front();
}

double MessageLayout::estimatedLines(size_t b, int line_width) const {
  const Block &block = blocks_[b];
  const double lines = std::ceil((block.end - block.start) * advance_ / std::max(line_width, 1));
  return std::max<double>(block.paragraphs, lines);
}

bool MessageLayout::tallerThan(int line_width, double height) {
  if (wide_words_ != WideWords::Break) return false;
  // A line of the font's characters is at least the font's height; a line of others only
  // (another script's font) is taken as at least half of it. An empty text is one line.
  const double least_line = font_height_ / 2;
  // Each paragraph is a line at least. Where that is not enough, a short text is not worth
  // the look at the font's advances: laying it out costs little more.
  double paragraphs = 0;
  for (const Block &block : blocks_) {
    paragraphs += block.paragraphs;
    if (paragraphs * least_line > height) return true;
  }
  if (text_.size() < limits_.block_characters) return false;
  if (ascii_advances_.empty()) {
    // All at once from the font's own advances: one character at a time costs a text
    // layout each.
    QString ascii;
    for (char c = '!'; c <= '~'; ++c) ascii += QLatin1Char(c);
    const QRawFont raw = QRawFont::fromFont(font_);
    const QVector<QPointF> advances = raw.advancesForGlyphIndexes(raw.glyphIndexesForString(ascii));
    for (int i = 0; i < ascii.size(); ++i) ascii_advances_.push_back(i < advances.size() ? advances[i].x() : 0);
  }
  // A line holds at most its width of glyphs, or one character wider than that.
  const double per_line = std::max<double>(line_width, *std::max_element(ascii_advances_.begin(), ascii_advances_.end()));
  double lines = 0;
  for (Block &block : blocks_) {
    if (block.printable < 0) {
      block.printable = 0;
      block.printable_advance = 0;
      const QChar *d = text_.constData();
      for (int i = block.start; i < block.end; ++i) {
        const ushort c = d[i].unicode();
        if (c > ' ' && c < 0x7f) {
          ++block.printable;
          block.printable_advance += ascii_advances_[c - '!'];
        }
      }
    }
    // Kerning and ligatures take at most a fifth.
    const double by_width =
        line_width > 0 ? std::floor(0.8 * block.printable_advance / per_line) : double(block.printable);
    lines += std::max<double>(block.paragraphs, by_width);
    if (lines * least_line > height) return true;
  }
  return false;
}

MessageLayout::Box MessageLayout::estimate(int line_width, double stop_height) {
  Box box;
  box.line_width = line_width;
  double lines = 0;
  for (size_t b = 0; b < blocks_.size() && lines * spacing_ < stop_height; ++b) {
    lines += estimatedLines(b, line_width);
    box.width = std::max(box.width, std::min<double>(blocks_[b].longest * advance_, std::max(line_width, 0)));
  }
  box.height = blocks_.empty() ? font_height_ : std::min(lines * spacing_, std::max(stop_height, spacing_));
  box.complete = true;
  return box;
}

double MessageLayout::widestUnbreakable(int exact_up_to) {
  if (text_.size() <= exact_up_to) {
    // At width 0 every piece that cannot be broken is a line of its own; where wide words
    // break, that is a character, measured alone rather than laid out a line each (but for
    // a tab, which reaches to a tab stop from the line's start).
    if (widest_ < 0) {
      const bool characters = wide_words_ == WideWords::Break && !text_.contains(QLatin1Char('\t'));
      widest_ = characters ? widestCharacter(0) : measure(0, HUGE_VAL).width;
      widest_by_characters_ = characters;
    }
    return widest_;
  }
  // A long text is not laid out once more for this: what matters is a piece wider than the
  // label, and any layout shows those as lines wider than their width.
  double widest = 0;
  for (const Box &box : boxes_) {
    if (box.complete) widest = std::max(widest, box.overflow);
  }
  for (const auto &flow : flows_) widest = std::max(widest, flow->overflow());
  return widest;
}

double MessageLayout::widestCharacter(int from) const {
  // Each grapheme cluster once: a text has few of them, however long it is.
  const QFontMetricsF metrics(font_);
  QSet<QStringView> seen;
  double widest = 0;
  const QChar *d = text_.constData() + from;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, d, text_.size() - from);
  int start = 0;
  for (int end = finder.toNextBoundary(); end > 0; end = finder.toNextBoundary()) {
    const QStringView cluster(d + start, end - start);
    start = end;
    // Blanks and line ends widen no line.
    if (cluster.size() == 1 && (blank(cluster[0].unicode()) || endsParagraph(cluster[0].unicode()))) continue;
    if (seen.contains(cluster)) continue;
    seen.insert(cluster);
    widest = std::max(widest, metrics.horizontalAdvance(cluster.toString()));
  }
  return widest;
}

MessageLayout::Flow &MessageLayout::flow(int line_width) {
  line_width = std::max(0, line_width);
  for (auto it = flows_.begin(); it != flows_.end(); ++it) {
    if ((*it)->line_width_ == line_width) {
      flows_.splice(flows_.begin(), flows_, it);
      return *flows_.front();
    }
  }
  flows_.push_front(std::make_unique<Flow>(this, line_width));
  if (flows_.size() > 4) flows_.pop_back();
  return *flows_.front();
}

// --- Flow ---------------------------------------------------------------------------------

MessageLayout::Flow::Flow(MessageLayout *layout, int line_width) : layout_(layout), line_width_(line_width) {
  extend(0);
}

void MessageLayout::Flow::countLaid() {
  laid_height_ = laid_characters_ = 0;
  for (size_t b = 0; b < blocks_.size(); ++b) {
    if (blocks_[b].laid) {
      laid_height_ += blocks_[b].laid->span;
      laid_characters_ += layout_->blocks_[b].end - layout_->blocks_[b].start;
    }
  }
}

void MessageLayout::Flow::extend(size_t keep) {
  blocks_.resize(std::min(keep, blocks_.size()));
  countLaid();
  const size_t kept = blocks_.size();
  blocks_.resize(layout_->blocks_.size());
  for (size_t b = kept; b < blocks_.size(); ++b) {
    blocks_[b].span = estimatedSpan(b);
    blocks_[b].bottom = blocks_[b].span - layout_->leading_;
  }
  tops_valid_ = false;
}

void MessageLayout::Flow::replaceFront(size_t dropped, size_t added) {
  dropped = std::min(dropped, blocks_.size());
  blocks_.erase(blocks_.begin(), blocks_.begin() + long(dropped));
  std::vector<FlowBlock> front(added);
  blocks_.insert(blocks_.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
  countLaid();
  for (size_t b = 0; b < added; ++b) {
    blocks_[b].span = estimatedSpan(b);
    blocks_[b].bottom = blocks_[b].span - layout_->leading_;
  }
  tops_valid_ = false;
  // The height changed: the owner asks again. Everything drawn may stand elsewhere.
  pending_ = true;
  moved_ = 0;
}

void MessageLayout::Flow::forget(size_t b) {
  FlowBlock &block = blocks_[b];
  if (!block.laid) return;
  laid_height_ -= block.laid->span;
  laid_characters_ -= layout_->blocks_[b].end - layout_->blocks_[b].start;
  block.laid.reset();
  block.state = BlockState::Estimated;
  pending_ = true;
}

void MessageLayout::Flow::redraw(size_t b) {
  if (b < blocks_.size() && blocks_[b].drawn) moved_ = std::min(moved_, top(b));
}

void MessageLayout::Flow::dropTrailingLine(size_t b) {
  FlowBlock &block = blocks_[b];
  if (!block.laid || !block.laid->trailing) return;
  LaidOut &laid = *block.laid;
  laid_height_ -= laid.span;
  laid.tops.pop_back();
  laid.heights.pop_back();
  laid.bottom = laid.inner_bottom;
  laid.span = int(std::ceil(laid.bottom + layout_->leading_));
  laid.trailing = false;
  laid_height_ += laid.span;
  block.state = BlockState::LaidOut;
  pending_ = true;
}

int MessageLayout::Flow::estimatedSpan(size_t b) const {
  const Block &block = layout_->blocks_[b];
  const double spacing = layout_->spacing_;
  double height = layout_->estimatedLines(b, line_width_) * spacing;
  if (laid_characters_ > 0) {
    // As tall per character as the text laid out so far at this width, and at least a line
    // per paragraph.
    height = std::max(block.paragraphs * spacing, (block.end - block.start) * laid_height_ / laid_characters_);
  }
  return int(std::min<double>(std::ceil(height), INT_MAX / 2));
}

void MessageLayout::Flow::layOut(size_t b) {
  FlowBlock &block = blocks_[b];
  if (block.laid) return;
  block.laid = std::make_unique<LaidOut>();
  int first_line;
  auto laid = layout_->layOutBlock(b, line_width_, HUGE_VAL, Lines::Keep, block.laid.get(), &first_line);
  layout_->keep(b, line_width_, std::move(laid), first_line);
  block.state = BlockState::LaidOut;
  laid_height_ += block.laid->span;
  laid_characters_ += layout_->blocks_[b].end - layout_->blocks_[b].start;
  pending_ = true;
}

void MessageLayout::Flow::commit() {
  if (!pending_) return;
  const double leading = layout_->leading_;
  // The blocks below the first one whose height changes move: if any of them was drawn,
  // what stands from that block's end on is to be drawn again (takeMoved).
  double top = 0, moved_from = -1;
  for (size_t b = 0; b < blocks_.size(); ++b) {
    FlowBlock &block = blocks_[b];
    if (moved_from >= 0 && block.drawn) {
      moved_ = std::min(moved_, moved_from);
      moved_from = HUGE_VAL;
    }
    const int span = block.span;
    if (block.laid) {
      block.state = BlockState::Committed;
      block.span = block.laid->span;
      block.bottom = block.laid->bottom;
    } else {
      block.span = estimatedSpan(b);
      block.bottom = block.span - leading;
    }
    if (moved_from < 0 && block.span != span) moved_from = top + std::min(span, block.span);
    top += block.span;
  }
  tops_valid_ = false;
  pending_ = false;
}

double MessageLayout::Flow::takeMoved() {
  const double moved = moved_;
  moved_ = HUGE_VAL;
  return moved;
}

double MessageLayout::Flow::top(size_t b) {
  if (!tops_valid_) {
    tops_.resize(blocks_.size());
    double top = 0;
    for (size_t i = 0; i < blocks_.size(); ++i) {
      tops_[i] = top;
      top += blocks_[i].span;
    }
    tops_valid_ = true;
  }
  return tops_[b];
}

int MessageLayout::Flow::lineOf(size_t b, int position) {
  if (!blocks_[b].laid) return -1;
  int first_line;
  const QTextLayout &layout = layout_->keptLayout(b, line_width_, &first_line);
  const Block &block = layout_->blocks_[b];
  const int in_layout = position - block.start + block.laid_with.before.size();
  const int lines = int(blocks_[b].laid->tops.size());
  int line = 0;
  while (line + 1 < lines && layout.lineAt(first_line + line + 1).isValid() &&
         layout.lineAt(first_line + line + 1).textStart() <= in_layout) {
    ++line;
  }
  return line;
}

int MessageLayout::Flow::positionAt(double y) {
  if (blocks_.empty()) return 0;
  const size_t b = blockAt(y);
  const Block &block = layout_->blocks_[b];
  if (!blocks_[b].laid) return block.start;
  const LaidOut &laid = *blocks_[b].laid;
  const auto after = std::upper_bound(laid.tops.begin(), laid.tops.end(), int(std::floor(y - top(b))));
  const int line = after == laid.tops.begin() ? 0 : int(after - laid.tops.begin()) - 1;
  int first_line;
  const QTextLayout &layout = layout_->keptLayout(b, line_width_, &first_line);
  const QTextLine text_line = layout.lineAt(first_line + line);
  if (!text_line.isValid()) return block.start;
  return std::clamp(block.start + text_line.textStart() - block.laid_with.before.size(), block.start, block.end);
}

int MessageLayout::Flow::firstLineFrom(double y, double *top_out) {
  for (size_t b = blockAt(y); b < blocks_.size(); ++b) {
    const double block_top = top(b);
    const Block &block = layout_->blocks_[b];
    // Laid out as a paint lays it out: its lines stand where they are drawn.
    layOut(b);
    if (blocks_[b].laid) {
      const LaidOut &laid = *blocks_[b].laid;
      const auto at = std::lower_bound(laid.tops.begin(), laid.tops.end(), int(std::ceil(y - block_top)));
      if (at == laid.tops.end()) continue;
      int first_line;
      const QTextLayout &layout = layout_->keptLayout(b, line_width_, &first_line);
      const QTextLine line = layout.lineAt(first_line + int(at - laid.tops.begin()));
      if (!line.isValid()) continue;
      *top_out = block_top + *at;
      return std::clamp(block.start + line.textStart() - block.laid_with.before.size(), block.start, block.end);
    }
    if (block_top >= y) {
      *top_out = block_top;
      return block.start;
    }
  }
  *top_out = height();
  return layout_->text_.size();
}

double MessageLayout::Flow::topOf(int position) {
  if (blocks_.empty()) return 0;
  const std::vector<Block> &text_blocks = layout_->blocks_;
  const auto after = std::upper_bound(text_blocks.begin(), text_blocks.end(), position,
                                      [](int p, const Block &block) { return p < block.start; });
  const size_t b = after == text_blocks.begin() ? 0 : size_t(after - text_blocks.begin()) - 1;
  const int line = lineOf(b, position);
  return top(b) + (line > 0 ? blocks_[b].laid->tops[size_t(line)] : 0);
}

double MessageLayout::Flow::height() {
  if (blocks_.empty()) return layout_->font_height_;
  return top(blocks_.size() - 1) + blocks_.back().bottom;
}

size_t MessageLayout::Flow::blockAt(double y) {
  if (blocks_.empty()) return 0;
  top(0);
  const auto after = std::upper_bound(tops_.begin(), tops_.end(), y);
  return after == tops_.begin() ? 0 : size_t(after - tops_.begin() - 1);
}

void MessageLayout::Flow::layOutEnd(double height) {
  double covered = 0;
  for (size_t b = blocks_.size(); b-- > 0 && covered < height;) {
    layOut(b);
    covered += blocks_[b].laid->span;
  }
}

bool MessageLayout::Flow::layOutNext() {
  // From the end up, as far as a flow ever shows.
  double covered = 0;
  for (size_t b = blocks_.size(); b-- > 0 && covered < kTallest;) {
    if (!blocks_[b].laid) {
      layOut(b);
      return true;
    }
    covered += blocks_[b].laid->span;
  }
  return false;
}

bool MessageLayout::Flow::settled() {
  double covered = 0;
  for (size_t b = blocks_.size(); b-- > 0 && covered < kTallest;) {
    if (!blocks_[b].laid) return false;
    covered += blocks_[b].laid->span;
  }
  return true;
}

double MessageLayout::Flow::widest() const {
  double widest = 0;
  for (const FlowBlock &block : blocks_) {
    if (block.laid) widest = std::max(widest, block.laid->width);
  }
  return widest;
}

double MessageLayout::Flow::overflow() const {
  double overflow = 0;
  for (const FlowBlock &block : blocks_) {
    if (block.laid) overflow = std::max(overflow, block.laid->overflow);
  }
  return overflow;
}

void MessageLayout::Flow::layOutBetween(double from, double to) {
  if (blocks_.empty()) return;
  for (size_t b = blockAt(from); b < blocks_.size() && top(b) <= to; ++b) layOut(b);
}

double MessageLayout::Flow::heightReaching(double box) {
  const double total = height();
  if (total <= box) return total;
  for (size_t b = blockAt(box); b < blocks_.size(); ++b) {
    layOut(b);
    const double block_top = top(b);
    const LaidOut &laid = *blocks_[b].laid;
    for (size_t i = 0; i < laid.tops.size(); ++i) {
      const double bottom = block_top + laid.tops[i] + double(laid.heights[i]);
      if (bottom >= box) return bottom;
    }
  }
  return total;
}

void MessageLayout::Flow::draw(QPainter *painter, const QPointF &origin, const QRectF &area) {
  draw(painter, origin, area, 0);
}

void MessageLayout::Flow::draw(QPainter *painter, const QPointF &origin, const QRectF &area, int from_position) {
  if (blocks_.empty()) return;
  // Glyphs may reach past their line's box (descenders, marks): the lines a line spacing
  // beyond the area are drawn too.
  const double reach = layout_->spacing_;
  const double from = area.top() - origin.y() - reach, to = area.bottom() - origin.y() + reach;
  layOutBetween(from, to);
  for (size_t b = blockAt(from); b < blocks_.size() && top(b) <= to; ++b) {
    const double block_top = top(b);
    const LaidOut &laid = *blocks_[b].laid;
    // The first line whose bottom reaches the area.
    size_t i = size_t(std::upper_bound(laid.tops.begin(), laid.tops.end(), from - block_top) - laid.tops.begin());
    if (i > 0) --i;
    if (i >= laid.tops.size() || block_top + laid.tops[i] > to) continue;
    int first_line;
    const QTextLayout &layout = layout_->keptLayout(b, line_width_, &first_line);
    // A position in the layout is one in the text past what it was laid out behind.
    const Block &block = layout_->blocks_[b];
    const int offset = block.start - block.laid_with.before.size();
    blocks_[b].drawn = true;
    for (; i < laid.tops.size() && block_top + laid.tops[i] <= to; ++i) {
      const QTextLine line = layout.lineAt(first_line + int(i));
      if (!line.isValid()) break;
      if (offset + line.textStart() < from_position) continue;
      const double x = layout_->right_to_left_base_ ? lineOffset(line, layout.text(), layout_->font_, line_width_) : 0;
      drawLine(painter, line, QPointF(origin.x() + x, origin.y() + block_top + laid.tops[i] - line.y()), area,
               !layout_->right_to_left_, layout_->styles_, offset);
    }
  }
}
