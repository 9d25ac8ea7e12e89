#include "rorizuvad/ui/qt/widgets/messagelabel.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPaintEvent>
#include <QPainter>
#include <QTimerEvent>
#include <QTextDocument>
#include <QTextOption>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Paragraphs are laid out in groups of at least this many characters, so that memory stays
// small whatever the text's length.
constexpr int kGroup = 1 << 16;
// Paragraphs kept laid out for painting, by their characters: a few screens of short
// paragraphs, or one long one.
constexpr int kPaintedCharacters = 1 << 21;
// A height that no screen reaches: size hints taller than this are all alike to a layout.
constexpr qreal kTallEnough = 1 << 14;
// The tallest the label makes itself: a widget painted further down than 2^23 pixels from
// its window's top shows nothing. A taller text shows its end.
constexpr int kTallest = 8000000;
// Texts up to this many characters have the width of their widest unbreakable piece
// measured exactly.
constexpr int kExactWidest = 1 << 16;

// Word wrap; tabs stop every eight widths of an x.
QTextOption wrapOption(const QFont &font) {
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  option.setAlignment(Qt::AlignLeft);
  option.setTextDirection(Qt::LeftToRight);
  option.setTabStopDistance(qRound(QFontMetricsF(font).horizontalAdvance(QLatin1Char('x')) * 8));
  return option;
}

// The code point at `i` (a surrogate pair read whole).
uint codePoint(const QString &text, int i) {
  const QChar c = text[i];
  if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
    return QChar::surrogateToUcs4(c, text[i + 1]);
  }
  return c.unicode();
}

bool rightToLeft(uint c) {
  switch (QChar::direction(c)) {
    case QChar::DirR:
    case QChar::DirAL:
    case QChar::DirAN:
    case QChar::DirRLE:
    case QChar::DirRLO:
    case QChar::DirRLI:
      return true;
    default:
      return false;
  }
}

// A character whose script does not depend on what came before it.
bool ownScript(uint c) {
  const QChar::Script script = QChar::script(c);
  return script != QChar::Script_Common && script != QChar::Script_Inherited && script != QChar::Script_Unknown;
}

// Draws `line` of a layout placed at `at`. A line far wider than the area to paint (a long
// run of text without a blank) is drawn only where it meets the area, give or take a few
// characters: drawing it whole places every one of its glyphs.
void drawLine(QPainter *painter, const QTextLine &line, const QPointF &at, const QRect &area) {
  if (line.naturalTextWidth() <= 4 * area.width()) {
    line.draw(painter, at);
    return;
  }
  const int first = std::max(line.textStart(), line.xToCursor(area.left() - at.x()) - 8);
  const int last = std::min(line.textStart() + line.textLength(), line.xToCursor(area.right() + 1 - at.x()) + 8);
  if (last <= first) return;
  for (const QGlyphRun &run : line.glyphRuns(first, last - first)) painter->drawGlyphRun(at, run);
}

}  // namespace

MessageLabel::MessageLabel(const QString &text, QWidget *parent) : QLabel(text, parent) {}

bool MessageLabel::handled() const {
  checkCache();
  const Qt::TextFormat format = textFormat();
  if (format != Qt::PlainText && (format != Qt::AutoText || rich_)) return false;
  if (!wordWrap() || buddy() != nullptr) return false;
  if (textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::TextEditable)) {
    return false;
  }
  if (!(indent() == 0 || (indent() < 0 && frameWidth() == 0))) return false;
  const int horizontal = alignment() & Qt::AlignHorizontal_Mask & ~Qt::AlignAbsolute;
  return (horizontal == 0 || horizontal == Qt::AlignLeft) && plain_;
}

void MessageLabel::checkCache() const {
  const QString current = text();
  if (current.constData() == source_.constData() && current.size() == source_.size() && font() == font_) return;
  source_ = current;
  font_ = font();
  layouts_.clear();
  flows_.clear();
  paragraphs_.clear();
  refine_.stop();
  widest_ = -1;
  // Plain text as QPainter draws it: a line feed ends a line, a carriage return is a blank.
  text_ = current;
  // An empty label is no text label to QLabel; a U+009C separates length variants of a
  // text; right-to-left text is aligned the other way and orders across lines.
  plain_ = !current.isEmpty();
  // Looked at once: a long first line makes it read the whole line.
  rich_ = Qt::mightBeRichText(current);
  QChar *chars = text_.data();
  for (int i = 0; i < text_.size(); ++i) {
    const ushort c = chars[i].unicode();
    if (c == '\n') {
      chars[i] = QChar::LineSeparator;
    } else if (c == '\r') {
      chars[i] = QLatin1Char(' ');
    } else if (c == 0x9c || (c >= 0x0590 && rightToLeft(codePoint(text_, i)))) {
      plain_ = false;
    }
  }
}

void MessageLabel::showEvent(QShowEvent *event) {
  QLabel::showEvent(event);
  // While hidden, the label answered estimates (see heightForWidth): the owner asks again
  // now, before anything is painted at the size those gave. A parent without a layout (a
  // scroll area's viewport) has the request posted to it, and takes it at once here; a
  // parent's layout is left to activate in its own time.
  if (handled()) {
    updateGeometry();
    QWidget *parent = parentWidget();
    if (parent && !parent->layout()) QCoreApplication::sendPostedEvents(parent, QEvent::LayoutRequest);
  }
}

int MessageLabel::groupStart(int from) const {
  // A group begins a paragraph, with a character whose script is its own: text shaping
  // then splits it exactly as it splits the text laid out whole.
  const int n = text_.size();
  for (int i = std::max(from, 1); i < n; ++i) {
    if (text_[i - 1] == QChar::LineSeparator && ownScript(codePoint(text_, i))) return i;
  }
  return n;
}

// The rules of QPainter's text drawing for word-wrapped text: lines one under the other,
// each on a whole pixel, the font's leading between them. A group's first line stands on
// the whole pixel after the previous group's last line and the leading, so that groups
// laid out apart stand where the text laid out whole puts them.
bool MessageLabel::layOutLines(Group &group, int line_width, qreal stop_height, bool keep_lines) const {
  const qreal leading = QFontMetricsF(font_).leading();
  const int n = text_.size();
  auto kept = std::make_unique<QTextLayout>(text_.mid(group.start, group.end - group.start), font_);
  QTextLayout &layout = *kept;
  layout.setTextOption(wrapOption(font_));
  layout.beginLayout();
  group.lines.clear();
  group.width = group.overflow = 0;
  qreal height = -leading;
  int paragraph = group.start, index = 0;
  bool complete = true;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(line_width);
    // After the group's closing line separator the next group goes on.
    if (line.textStart() == group.end - group.start && group.end < n) break;
    height += leading;
    height = std::ceil(height);
    const int start = group.start + line.textStart();
    const float line_height = float(line.ascent() + line.descent());
    if (keep_lines) group.lines.push_back({start, line.textLength(), paragraph, index++, int(height), line_height});
    height += line_height;
    group.width = std::max(group.width, line.naturalTextWidth());
    if (line.naturalTextWidth() > line_width) group.overflow = std::max(group.overflow, line.naturalTextWidth());
    const int line_end = start + line.textLength();
    if (line_end > 0 && text_[line_end - 1] == QChar::LineSeparator) {
      paragraph = line_end;
      index = 0;
    }
    if (height >= stop_height) {
      complete = false;
      break;
    }
  }
  layout.endLayout();
  group.laid_bottom = height;
  group.laid_span = int(std::ceil(height + leading));
  // A group that is one paragraph is kept for painting it: a long paragraph is then laid
  // out once for both.
  const int separator = text_.indexOf(QChar::LineSeparator, group.start);
  if (keep_lines && complete && (separator < 0 || separator >= group.end - 1)) {
    keepParagraph(group.start, line_width, std::move(kept));
  }
  return complete;
}

MessageLabel::Layout MessageLabel::layOut(int line_width, qreal stop_height) const {
  Layout result;
  result.line_width = line_width;
  if (text_.isEmpty()) {
    result.height = QFontMetricsF(font_).height();
    result.complete = true;
    return result;
  }
  const int n = text_.size();
  double top = 0;
  for (int pos = 0; pos < n;) {
    Group group;
    group.start = pos;
    group.end = groupStart(pos + std::min(kGroup, n - pos));
    const bool complete = layOutLines(group, line_width, stop_height - top, false);
    result.width = std::max(result.width, group.width);
    result.overflow = std::max(result.overflow, group.overflow);
    result.height = top + group.laid_bottom;
    if (!complete) return result;
    top += group.laid_span;
    pos = group.end;
  }
  result.complete = true;
  return result;
}

const MessageLabel::Layout &MessageLabel::layoutAt(int line_width, qreal stop_height) const {
  checkCache();
  line_width = std::max(0, line_width);
  for (auto it = layouts_.begin(); it != layouts_.end(); ++it) {
    if (it->line_width == line_width && (it->complete || it->height >= stop_height)) {
      layouts_.splice(layouts_.begin(), layouts_, it);
      return layouts_.front();
    }
  }
  layouts_.push_front(layOut(line_width, stop_height));
  if (layouts_.size() > 8) layouts_.pop_back();
  return layouts_.front();
}

qreal MessageLabel::estimatedLines(int start, int end, int width, qreal enough, qreal *widest) const {
  // Paragraph by paragraph, at the font's average width of a character; the text's last
  // paragraph may be empty (after a closing line separator), a group's next one is not its.
  const qreal advance = std::max<qreal>(1, QFontMetricsF(font_).averageCharWidth());
  const qreal line_width = std::max(width, 1);
  qreal lines = 0;
  for (int p = start; (p < end || (p == end && end == text_.size())) && lines < enough;) {
    int e = text_.indexOf(QChar::LineSeparator, p);
    if (e < 0 || e >= end) e = end;
    const qreal natural = (e - p) * advance;
    if (widest) *widest = std::max(*widest, std::min(natural, line_width));
    lines += std::max<qreal>(1, std::ceil(natural / line_width));
    p = e + 1;
  }
  return lines;
}

MessageLabel::Flow &MessageLabel::flowAt(int line_width) const {
  checkCache();
  line_width = std::max(0, line_width);
  for (auto it = flows_.begin(); it != flows_.end(); ++it) {
    if (it->line_width == line_width) {
      flows_.splice(flows_.begin(), flows_, it);
      return flows_.front();
    }
  }
  Flow flow;
  flow.line_width = line_width;
  const QFontMetricsF fm(font_);
  const qreal leading = fm.leading(), spacing = fm.lineSpacing();
  const int n = text_.size();
  for (int pos = 0; pos < n;) {
    Group group;
    group.start = pos;
    group.end = groupStart(pos + std::min(kGroup, n - pos));
    group.span = int(std::min<qreal>(estimatedLines(group.start, group.end, line_width, HUGE_VAL, nullptr) * spacing,
                                     INT_MAX / 2));
    group.bottom = group.span - leading;
    flow.groups.push_back(std::move(group));
    pos = flow.groups.back().end;
  }
  flow.estimated = flow.groups.size();
  flows_.push_front(std::move(flow));
  if (flows_.size() > 4) flows_.pop_back();
  return flows_.front();
}

void MessageLabel::layOutGroup(Flow &flow, size_t g) const {
  Group &group = flow.groups[g];
  if (group.exact) return;
  layOutLines(group, flow.line_width, HUGE_VAL, true);
  group.exact = true;
  --flow.estimated;
  flow.uncommitted = true;
}

void MessageLabel::commit(Flow &flow) const {
  if (!flow.uncommitted) return;
  for (Group &group : flow.groups) {
    if (group.exact && (group.span != group.laid_span || group.bottom != group.laid_bottom)) {
      group.span = group.laid_span;
      group.bottom = group.laid_bottom;
      flow.tops_valid = false;
    }
  }
  flow.uncommitted = false;
}

void MessageLabel::layOutTail(Flow &flow, qreal height) const {
  qreal covered = 0;
  for (size_t g = flow.groups.size(); g-- > 0 && covered < height;) {
    layOutGroup(flow, g);
    covered += flow.groups[g].laid_span;
  }
}

double MessageLabel::groupTop(Flow &flow, size_t g) const {
  if (!flow.tops_valid) {
    flow.tops.resize(flow.groups.size());
    double top = 0;
    for (size_t i = 0; i < flow.groups.size(); ++i) {
      flow.tops[i] = top;
      top += flow.groups[i].span;
    }
    flow.tops_valid = true;
  }
  return flow.tops[g];
}

double MessageLabel::flowHeight(Flow &flow) const {
  if (flow.groups.empty()) return QFontMetricsF(font_).height();
  return groupTop(flow, flow.groups.size() - 1) + flow.groups.back().bottom;
}

size_t MessageLabel::groupAt(Flow &flow, double y) const {
  if (flow.groups.empty()) return 0;
  groupTop(flow, 0);
  const auto after = std::upper_bound(flow.tops.begin(), flow.tops.end(), y);
  return after == flow.tops.begin() ? 0 : size_t(after - flow.tops.begin() - 1);
}

void MessageLabel::refineLater() const {
  if (!refine_.isActive()) refine_.start(0, const_cast<MessageLabel *>(this));
}

void MessageLabel::timerEvent(QTimerEvent *event) {
  if (event->timerId() != refine_.timerId()) {
    QLabel::timerEvent(event);
    return;
  }
  if (!isVisible() || !handled()) {
    refine_.stop();
    return;
  }
  // The group nearest the end that is not laid out yet: the text above the view settles
  // while the view keeps its end.
  QRect r = contentsRect();
  r.adjust(margin(), margin(), -margin(), -margin());
  Flow &flow = flowAt(r.width());
  size_t g = flow.groups.size();
  while (g > 0 && flow.groups[g - 1].exact) --g;
  if (g == 0) {
    refine_.stop();
    return;
  }
  layOutGroup(flow, g - 1);
  if (flow.estimated == 0) refine_.stop();
  // A new height, or a piece of text wider than the label: the owner asks again.
  const Group &group = flow.groups[g - 1];
  if (group.laid_span != group.span || group.overflow > 0) updateGeometry();
}

qreal MessageLabel::widestUnbreakable() const {
  checkCache();
  if (text_.size() <= kExactWidest) {
    // At width 0 every piece that cannot be broken is a line of its own; only the widest
    // counts, so the lines are not kept.
    if (widest_ < 0) widest_ = layOut(0, HUGE_VAL).width;
    return widest_;
  }
  // A long text is not laid out once more for this: what matters is a piece wider than
  // the label, and any complete layout shows those as lines wider than their width.
  qreal widest = 0;
  for (const Layout &layout : layouts_) {
    if (layout.complete) widest = std::max(widest, layout.overflow);
  }
  for (const Flow &flow : flows_) {
    for (const Group &group : flow.groups) widest = std::max(widest, group.overflow);
  }
  return widest;
}

QSize MessageLabel::sizeForWidth(int w) const {
  if (minimumWidth() > 0) w = std::max(w, minimumWidth());
  const QMargins cm = contentsMargins();
  const QSize contents_margin(cm.left() + cm.right(), cm.top() + cm.bottom());
  const int hextra = 2 * margin(), vextra = hextra;
  const QFontMetrics fm = fontMetrics();
  // A layout asks the height for its width when the size policy says so, and then takes a
  // hint's height only up to a screen's: a tall text is not laid out whole for it.
  const qreal stop = sizePolicy().hasHeightForWidth() ? kTallEnough : HUGE_VAL;
  // As QFontMetrics::boundingRect: the text's box at `width`, rounded out to whole pixels.
  // A long text's box is only estimated then: laying it out would cost as much as the one
  // layout that counts, at the label's own width.
  const bool estimate = stop != HUGE_VAL && text_.size() > kExactWidest;
  auto bounds = [this, stop, estimate](int width) {
    if (estimate) return estimatedBounds(width);
    if (width <= 0) return QSize(int(std::ceil(widestUnbreakable())), int(std::ceil(layoutAt(0, stop).height)));
    const Layout &layout = layoutAt(width, stop);
    return QSize(int(std::ceil(layout.width)), int(std::ceil(layout.height)));
  };
  const bool try_width = w < 0;
  if (try_width) w = std::min(fm.averageCharWidth() * 80, maximumSize().width());
  w -= hextra + contents_margin.width();
  QSize br = bounds(w);
  if (try_width && br.height() < 4 * fm.lineSpacing() && br.width() > w / 2) br = bounds(w / 2);
  if (try_width && br.height() < 2 * fm.lineSpacing() && br.width() > w / 4) br = bounds(w / 4);
  const QSize contents_size(br.width() + hextra, br.height() + vextra);
  return (contents_size + contents_margin).expandedTo(minimumSize());
}

QSize MessageLabel::estimatedBounds(int width) const {
  // No taller than a screen needs to know.
  const qreal spacing = QFontMetricsF(font_).lineSpacing();
  qreal widest = 0;
  const qreal lines = estimatedLines(0, text_.size(), width, kTallEnough / spacing, &widest);
  return QSize(int(std::ceil(widest)), int(std::ceil(lines * spacing)));
}

QSize MessageLabel::sizeHint() const {
  if (!handled()) return QLabel::sizeHint();
  ensurePolished();
  return sizeForWidth(-1);
}

QSize MessageLabel::minimumSizeHint() const {
  if (!handled()) return QLabel::minimumSizeHint();
  ensurePolished();
  const QSize sh = sizeForWidth(-1);
  // One line's height, unless the text breaks its lines itself; the widest unbreakable
  // piece's width (QLabel's width at width 0, with no need to lay out the height there).
  QSize msh(0, sizeForWidth(QWIDGETSIZE_MAX).height());
  const QMargins cm = contentsMargins();
  const int width = int(std::ceil(widestUnbreakable())) + 2 * margin() + cm.left() + cm.right();
  msh.setWidth(std::max(width, minimumSize().width()));
  if (sh.height() < msh.height()) msh.setHeight(sh.height());
  return msh;
}

int MessageLabel::heightForWidth(int w) const {
  if (!handled()) return QLabel::heightForWidth(w);
  if (minimumWidth() > 0) w = std::max(w, minimumWidth());
  const QMargins cm = contentsMargins();
  const int extra = 2 * margin();
  // Before the label shows, while its owner is still being put together at passing sizes
  // and fonts, the height is only estimated; once it shows, the end of the text is laid
  // out and the rest follows.
  const int width = w - extra - cm.left() - cm.right();
  int height;
  if (!isVisible()) {
    height = estimatedBounds(width).height();
  } else {
    Flow &flow = flowAt(width);
    layOutTail(flow, kTallEnough);
    commit(flow);
    height = int(std::min<double>(std::ceil(flowHeight(flow)), kTallest));
    if (flow.estimated > 0) refineLater();
  }
  return std::max(height + extra + cm.top() + cm.bottom(), minimumHeight());
}

const QTextLayout &MessageLabel::paragraphLayout(int start, int line_width) const {
  for (auto it = paragraphs_.begin(); it != paragraphs_.end(); ++it) {
    if (it->start == start && it->line_width == line_width) {
      paragraphs_.splice(paragraphs_.begin(), paragraphs_, it);
      return *paragraphs_.front().layout;
    }
  }
  int end = text_.indexOf(QChar::LineSeparator, start);
  end = end < 0 ? text_.size() : end + 1;
  auto layout = std::make_unique<QTextLayout>(text_.mid(start, end - start), font_);
  layout->setTextOption(wrapOption(font_));
  layout->beginLayout();
  for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
    line.setLineWidth(line_width);
  }
  layout->endLayout();
  keepParagraph(start, line_width, std::move(layout));
  return *paragraphs_.front().layout;
}

void MessageLabel::keepParagraph(int start, int line_width, std::unique_ptr<QTextLayout> layout) const {
  // Only where each line lies is kept: the glyphs are shaped again for the lines painted.
  paragraphs_.push_front({start, line_width, std::move(layout)});
  int kept = 0;
  for (auto it = paragraphs_.begin(); it != paragraphs_.end(); ++it) {
    kept += it->layout->text().size();
    if (kept > kPaintedCharacters && it != paragraphs_.begin()) {
      paragraphs_.erase(it, paragraphs_.end());
      break;
    }
  }
}

void MessageLabel::paintEvent(QPaintEvent *event) {
  if (!handled()) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  drawFrame(&painter);
  QRect r = contentsRect();
  r.adjust(margin(), margin(), -margin(), -margin());
  Flow &flow = flowAt(r.width());
  if (flow.estimated == flow.groups.size()) {
    // Painted at a width it never answered its height for (say, made no taller than its
    // owner wants): it stands as the text's end says.
    layOutTail(flow, kTallEnough);
    commit(flow);
  }
  const double total = flowHeight(flow);

  // Placed in the label's box as its alignment says. Text taller than the box is placed
  // by its lines down to the first that reaches the box's bottom, as QPainter places it.
  // A text taller than the label ever is stands as in a box as tall as the text, the part
  // above the label cut off.
  const double cut = total > kTallest ? std::ceil(total) - r.height() : 0;
  const double box = r.height() + cut;
  double height = total;
  if (total > box) {
    for (size_t g = groupAt(flow, box); g < flow.groups.size(); ++g) {
      layOutGroup(flow, g);
      const double top = groupTop(flow, g);
      const auto &lines = flow.groups[g].lines;
      const auto reaching = std::partition_point(lines.begin(), lines.end(), [&](const Line &line) {
        return top + line.y + qreal(line.height) < box;
      });
      if (reaching != lines.end()) {
        height = top + reaching->y + qreal(reaching->height);
        break;
      }
    }
  }
  const Qt::Alignment align = alignment();
  qreal yoff = -cut;
  if (align & Qt::AlignBottom) yoff += box - height;
  else if (align & Qt::AlignVCenter) yoff += (box - height) / 2;
  const QPointF origin(r.x(), r.y() + yoff);

  // Only the groups that meet the area to paint, laid out now if they are not yet.
  const QRect area = event->rect();
  const double from = area.top() - origin.y(), to = area.bottom() - origin.y();
  const size_t first = groupAt(flow, from);
  size_t last = first;
  for (; last < flow.groups.size() && groupTop(flow, last) <= to; ++last) layOutGroup(flow, last);

  qreal width = 0;
  for (const Group &group : flow.groups) width = std::max(width, group.width);
  painter.setPen(QPen(palette().brush(foregroundRole()), painter.pen().widthF()));
  if (flow.estimated > 0 || !QRectF(r).contains(QRectF(origin, QSizeF(width, height)))) {
    painter.setClipRect(r, Qt::IntersectClip);
  }
  for (size_t g = first; g < last; ++g) {
    const double top = groupTop(flow, g);
    const auto &lines = flow.groups[g].lines;
    auto it = std::upper_bound(lines.begin(), lines.end(), from - top, [](double y, const Line &line) { return y < line.y; });
    if (it != lines.begin()) --it;
    for (; it != lines.end() && top + it->y <= to; ++it) {
      const QTextLayout &paragraph = paragraphLayout(it->paragraph, flow.line_width);
      // The paragraph laid out alone breaks its lines where the group did.
      QTextLine line = paragraph.lineAt(it->index);
      if (!line.isValid() || line.textStart() != it->start - it->paragraph) {
        line = paragraph.lineForTextPosition(it->start - it->paragraph);
      }
      if (line.isValid()) drawLine(&painter, line, QPointF(origin.x(), origin.y() + top + it->y - line.y()), area);
    }
  }
  // Groups laid out for this paint change the text's height: the owner asks again.
  if (flow.uncommitted) updateGeometry();
}
