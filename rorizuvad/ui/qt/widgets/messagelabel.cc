#include "rorizuvad/ui/qt/widgets/messagelabel.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "rorizuvad/ui/qt/widgets/richtext.h"
#include "rorizuvad/ui/qt/widgets/unitsearch.h"

namespace {

// A height that no screen reaches: size hints taller than this are all alike to a layout.
constexpr double kTallEnough = MessageLayout::kScreenful;

// Paints closer together than this are a burst (a flick, a source that writes fast): one
// that would draw most of the rows it shows anew draws them without keeping them.
constexpr qint64 kBurstMilliseconds = 100;

// Wider and taller than any label: rows of text from one on, whatever the label's width.
constexpr int kEverything = 1 << 28;

// The image row that holds the text's row `row` in an image `rows` tall.
int imageRow(int row, int rows) {
  const int r = row % rows;
  return r < 0 ? r + rows : r;
}

// The rows that `region` touches, across `width` pixels, and how many they are.
QRegion rowsOf(const QRegion &region, int width, int *count) {
  QRegion rows;
  for (const QRect &r : region) rows |= QRect(0, r.top(), width, r.height());
  *count = 0;
  for (const QRect &r : rows) *count += r.height();
  return rows;
}

// Whether an image of the kind of `format`, filled with an opaque colour and drawn on as
// the paint device is, and then copied onto it, gives the device's own pixels: its own
// kind, of an opaque pixel per 16 or 32 bits, which a copy keeps bit for bit.
bool keepsPixels(QImage::Format format) {
  switch (format) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGB16:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888_Premultiplied:
      return true;
    default:
      return false;
  }
}

// How far up from the end the text is laid out before the label answers its height: two
// screens (the view is no taller than the screen), so that the end shows exact however the
// view stands.
double endToLayOut() {
  const QScreen *screen = QGuiApplication::primaryScreen();
  return 2.0 * std::max(1080, screen ? screen->size().height() : 0);
}

// How far up from its end a flow of a text of `size` characters is laid out when its
// height is asked for: the whole of a text QLabel would lay out in a moment, so that its
// answer is QLabel's at once.
double endToLayOut(int size, int exact_up_to) { return size <= exact_up_to ? HUGE_VAL : endToLayOut(); }

// QLabel repaints all of itself whenever it is given a text. Where the label knows what an
// edit changed, it repaints that itself: while QLabel takes the text, its repaint is held
// back. QWidget::update does nothing while the widget's updates are disabled, which is all
// that the attribute does (Qt 5.12 to 5.15); setUpdatesEnabled(true), Qt's own way back,
// would repaint everything. The attribute is left as it was found.
class RepaintHeldBack {
 public:
  explicit RepaintHeldBack(QWidget *widget) : widget_(widget), was_(widget->testAttribute(Qt::WA_UpdatesDisabled)) {
    widget_->setAttribute(Qt::WA_UpdatesDisabled);
  }
  ~RepaintHeldBack() { widget_->setAttribute(Qt::WA_UpdatesDisabled, was_); }
  RepaintHeldBack(const RepaintHeldBack &) = delete;
  RepaintHeldBack &operator=(const RepaintHeldBack &) = delete;

 private:
  QWidget *widget_;
  bool was_;
};

}  // namespace

MessageLabel::MessageLabel(const QString &text, QWidget *parent) : QLabel(parent) {
  // QLabel is told the format the label's own test found (see textFormat): it would read a
  // long first line a character at a time for every text. The text is read at the first
  // query, in the ways set by then.
  QLabel::setTextFormat(Qt::PlainText);
  QLabel::setText(text);
  // A label that grows below its text repaints only what comes into view; resizeEvent
  // repaints the rest where the text moves.
  setAttribute(Qt::WA_StaticContents);
}

void MessageLabel::setText(const QString &text) {
  if (text == QLabel::text()) return;
  if (!source_.isNull()) changed_.start();
  refine_.stop();
  takeText(text);
}

void MessageLabel::setTextFormat(Qt::TextFormat format) {
  if (format == format_) return;
  format_ = format;
  forgetDrawn();
  showText(QLabel::text(), 0);
}

void MessageLabel::takeText(const QString &text) const {
  forgetDrawn();
  QString shown = text;
  layout_.styles().clear();
  if (sequences_ == EscapeSequences::Interpreted) {
    QString read;
    terminal_.set(text, &read, &layout_.styles());
    // The label holds the text as it shows.
    if (read.size() != text.size()) shown = read;
  }
  showText(shown, 0);
}

void MessageLabel::showText(const QString &text, int kept) const {
  rich_ = format_ == Qt::RichText || (format_ == Qt::AutoText && guess_.mightBeRichText(text, kept));
  const Qt::TextFormat format = format_ != Qt::AutoText ? format_ : rich_ ? Qt::RichText : Qt::PlainText;
  auto *self = const_cast<MessageLabel *>(this);
  if (QLabel::textFormat() != format) {
    self->QLabel::setText(QString());
    self->QLabel::setTextFormat(format);
  }
  self->QLabel::setText(text);
  source_ = QLabel::text();
}

void MessageLabel::setWideWords(MessageLayout::WideWords wide_words) {
  if (wide_words == layout_.wideWords()) return;
  layout_.setWideWords(wide_words);
  forgetDrawn();
  updateGeometry();
  update();
}

void MessageLabel::setEscapeSequences(EscapeSequences sequences) {
  if (sequences == sequences_) return;
  sequences_ = sequences;
  // Read again at the next query, as a new text.
  source_ = QString();
  forgetDrawn();
  updateGeometry();
  update();
}

void MessageLabel::editText(int removed, const QString &head, const QString &appended_output) {
  if (removed <= 0 && head.isEmpty() && appended_output.isEmpty()) return;
  checkCache();
  QString appended = appended_output;
  // Characters at the text's end that the output wrote over (a carriage return, a cursor
  // moved up): they give way to what `appended` holds.
  int rewritten = 0;
  if (sequences_ == EscapeSequences::Interpreted) {
    const int old_size = text().size();
    if (removed > 0 || !head.isEmpty()) {
      removed = std::min(terminal_.cut(removed, head.size(), &layout_.styles()), old_size);
    }
    appended = QString();
    const int kept = old_size - std::max(0, removed) + head.size();
    rewritten = std::min(terminal_.append(appended_output, &appended, &layout_.styles(), kept), kept);
    if (removed <= 0 && head.isEmpty() && appended.isEmpty() && rewritten == 0) return;
  }
  if (removed > 0 || !head.isEmpty()) emit startChanged(std::max(0, removed), head.size());
  if (!handled()) {
    QString edited = head + text().mid(std::max(0, removed));
    edited.chop(rewritten);
    edited += appended;
    changed_.start();
    // Taken as it is: with sequences interpreted, it was read already.
    if (sequences_ == EscapeSequences::Interpreted) {
      showText(edited, 0);
    } else {
      takeText(edited);
    }
    return;
  }
  // The label, this cache and the layout share the text: the first two let go of it, so
  // that the layout changes it in place, and then share it again. A change that makes the
  // text look like rich text hands it to QLabel at the next query.
  const int kept = removed > 0 || !head.isEmpty() ? 0 : text().size() - rewritten;
  // Text appended after a closing line feed begins a line where only the empty line after
  // that line feed stood.
  const bool line_start = kept > 0 && kept == text().size() && text().at(kept - 1) == QLatin1Char('\n');
  {
    RepaintHeldBack held(this);
    QLabel::setText(QString());
    source_ = QString();
    if (rewritten > 0) {
      if (removed > 0 || !head.isEmpty()) layout_.edit(removed, head, QString());
      layout_.editEnd(rewritten, appended);
    } else {
      layout_.edit(removed, head, appended);
    }
    refine_.stop();
    changed_.start();
    showText(layout_.text(), kept);
  }
  repaintFrom(kept, line_start);
  if (isVisible() && painted_width_ >= 0) {
    // The end laid out now at the width it shows at, as the next height asked for lays it
    // out, not moved before that height is given (MessageLayout's commit rule): the size
    // hints, asked first, then take the sizes of the lines that fit their widths too.
    layout_.flow(painted_width_).layOutEnd(endToLayOut(layout_.text().size(), exactUpTo()));
  }
}

void MessageLabel::repaintFrom(int position, bool line_start) {
  // Decided once the owner has placed the label for the change (its LayoutRequest was
  // posted before): the label may grow, and the text stand elsewhere in it.
  if (changed_from_ < 0) {
    QMetaObject::invokeMethod(this, [this] { repaintChanged(); }, Qt::QueuedConnection);
    changed_from_ = position;
    changed_at_line_start_ = line_start;
    return;
  }
  // Nothing from the first change on has been painted since: later changes do not change
  // what the kept rows hold of it.
  if (position < changed_from_) {
    changed_from_ = position;
    changed_at_line_start_ = line_start;
  } else if (position == changed_from_) {
    changed_at_line_start_ = changed_at_line_start_ && line_start;
  }
}

void MessageLabel::repaintChanged() {
  const int from = changed_from_;
  const bool line_start = changed_at_line_start_;
  changed_from_ = -1;
  changed_at_line_start_ = false;
  if (from < 0 || !isVisible()) return;
  if (!handled()) {
    forgetDrawn();
    update();
    return;
  }
  const QRect box = textBox();
  MessageLayout::Flow &flow = layout_.flow(box.width());
  // Where a line's characters take their order from the whole paragraph (right to left
  // text), everything.
  if (from == 0 || layout_.hasRightToLeft()) {
    forgetDrawn();
    update();
    return;
  }
  // From the line the change begins in, and the line above it, which a glyph of the
  // changed line may reach into: drawn anew, or, where the change began a line where none
  // was drawn, the changed lines' glyphs drawn over it. Where the text moved in the label,
  // all that shows.
  const double line_top = flow.topOf(std::min(from, int(layout_.text().size())));
  const double top = line_top - QFontMetricsF(font()).lineSpacing();
  if (line_start) {
    forgetDrawnFrom(line_top);
    drawOverRowsAbove(line_top, from);
  } else {
    forgetDrawnFrom(top);
  }
  if (textMoved(flow, box)) {
    update();
    return;
  }
  const int y = int(std::floor(painted_origin_.y() + top));
  update(QRect(0, y, width(), height() - y));
}

void MessageLabel::repaintMoved(MessageLayout::Flow &flow, const QRect &box) const {
  const double moved = flow.takeMoved();
  if (moved == HUGE_VAL || box.width() != flow.lineWidth()) return;
  const double top = moved - QFontMetricsF(font()).lineSpacing();
  forgetDrawnFrom(top);
  // Where the text stood when it was last painted: a label whose text moved is repainted
  // whole anyway.
  const int y = int(std::floor(painted_origin_.y() + top));
  const_cast<MessageLabel *>(this)->update(QRect(0, y, width(), height() - y));
}

bool MessageLabel::textMoved(MessageLayout::Flow &flow, const QRect &box) const {
  if (painted_width_ < 0 || box.width() != painted_width_) return true;
  // A label shorter than its text places it by its lines (textTop): laying those out here
  // is not worth it, as such a label is being resized anyway.
  if (flow.height() > box.height() && flow.height() <= MessageLayout::kTallest) return true;
  double height;
  return QPointF(box.x(), textTop(flow, box, &height)) != painted_origin_;
}

void MessageLabel::resizeEvent(QResizeEvent *event) {
  QLabel::resizeEvent(event);
  // Qt repaints what came into view: the rest, where the text moved in the label (a new
  // width lays it out anew; a new height moves a text placed by its alignment).
  if (!handled()) {
    update();
    return;
  }
  const QRect box = textBox();
  if (painted_width_ >= 0 && textMoved(layout_.flow(box.width()), box)) update();
}

void MessageLabel::checkCache() const {
  const QString current = text();
  if (current.constData() != source_.constData() || current.size() != source_.size()) {
    // Set by QLabel's own setText, or read again after a change of the way sequences read.
    // The first text is not a change.
    if (!source_.isNull()) changed_.start();
    refine_.stop();
    takeText(current);
  }
  layout_.setFont(font());
  layout_.setText(source_);
}

bool MessageLabel::handled() const {
  checkCache();
  if (format_ != Qt::PlainText && (format_ != Qt::AutoText || rich_)) return false;
  if (!wordWrap() || buddy() != nullptr) return false;
  if (textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::TextEditable)) {
    return false;
  }
  if (!(indent() == 0 || (indent() < 0 && frameWidth() == 0))) return false;
  const int horizontal = alignment() & Qt::AlignHorizontal_Mask & ~Qt::AlignAbsolute;
  if (horizontal != 0 && horizontal != Qt::AlignLeft) return false;
  // A long text is never left to QLabel, which would lay it out whole for every paint, nor
  // one whose wide words break, which QLabel never breaks: one whose characters the layout
  // cannot place exactly as QLabel does is placed as nearly.
  return layout_.supported() || layout_.text().size() > kExactCharacters ||
         layout_.wideWords() == MessageLayout::WideWords::Break;
}

void MessageLabel::showEvent(QShowEvent *event) {
  keepOpaque();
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

int MessageLabel::lineWidth(int w) const {
  const QMargins cm = contentsMargins();
  return w - 2 * margin() - cm.left() - cm.right();
}

void MessageLabel::refineLater() const {
  // Not before the first frame: what it shows comes first.
  if (painted_width_ < 0) return;
  if (!refine_.isActive()) refine_.start(0, const_cast<MessageLabel *>(this));
}

void MessageLabel::setSizing(Sizing sizing) {
  if (sizing == sizing_) return;
  sizing_ = sizing;
  updateGeometry();
}

int MessageLabel::exactUpTo() const { return sizing_ == Sizing::EndFirst ? 0 : kExactCharacters; }

void MessageLabel::timerEvent(QTimerEvent *event) {
  if (event->timerId() != refine_.timerId()) {
    QLabel::timerEvent(event);
    return;
  }
  if (!isVisible() || !handled()) {
    refine_.stop();
    return;
  }
  // A text that keeps changing settles once it is still.
  if (changed_.isValid() && changed_.elapsed() < kStillMilliseconds) {
    refine_.start(int(kStillMilliseconds - changed_.elapsed()), this);
    return;
  }
  refine_.start(0, this);
  // The block nearest the end that can show and is not laid out yet: the text above the
  // view settles while the view keeps its end.
  MessageLayout::Flow &flow = layout_.flow(lineWidth(width()));
  const double overflow = flow.overflow();
  if (!flow.layOutNext() || flow.settled()) refine_.stop();
  // A new height, or a piece of text wider than the label: the owner asks again.
  if (flow.pending() || flow.overflow() > overflow) updateGeometry();
}

QSize MessageLabel::sizeForWidth(int w) const {
  if (minimumWidth() > 0) w = std::max(w, minimumWidth());
  const QMargins cm = contentsMargins();
  const QSize contents_margin(cm.left() + cm.right(), cm.top() + cm.bottom());
  const int hextra = 2 * margin(), vextra = hextra;
  const QFontMetrics fm = fontMetrics();
  // A layout asks the height for its width when the size policy says so, and then takes a
  // hint's height only up to a screen's: a long text is not laid out whole for it, only
  // estimated.
  const bool estimate = sizePolicy().hasHeightForWidth() && layout_.text().size() > kExactCharacters;
  // Measured down to two screens, where that is all a view of the end needs.
  const double stop = sizing_ == Sizing::EndFirst ? endToLayOut() : HUGE_VAL;
  // As QFontMetrics::boundingRect: the text's box at `width`, rounded out to whole pixels.
  auto bounds = [this, stop, estimate](int width) {
    if (sizing_ == Sizing::EndFirst && layout_.tallerThan(width, stop)) {
      // Taller than a view of the end needs to know: as wide as the width, that tall.
      return QSize(std::max(width, 0), int(std::ceil(stop)));
    }
    if (estimate) {
      const MessageLayout::Box box = layout_.estimate(width, kTallEnough);
      return QSize(int(std::ceil(box.width)), int(std::ceil(box.height)));
    }
    if (width <= 0) {
      return QSize(int(std::ceil(layout_.widestUnbreakable(exactUpTo()))),
                   int(std::ceil(layout_.measure(0, stop).height)));
    }
    const MessageLayout::Box &box = layout_.measure(width, stop);
    return QSize(int(std::ceil(box.width)), int(std::ceil(box.height)));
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

QSize MessageLabel::sizeHint() const {
  // Polished first: the style may give the label its font, which the layout then takes.
  ensurePolished();
  if (!handled()) return QLabel::sizeHint();
  return sizeForWidth(-1);
}

QSize MessageLabel::minimumSizeHint() const {
  ensurePolished();
  if (!handled()) return QLabel::minimumSizeHint();
  const QSize sh = sizeForWidth(-1);
  // One line's height, unless the text breaks its lines itself; the widest unbreakable
  // piece's width (QLabel's width at width 0, with no need to lay out the height there).
  QSize msh(0, 0);
  if (sizing_ == Sizing::EndFirst && layout_.tallerThan(lineWidth(sh.width()), endToLayOut())) {
    // A text taller than a view of its end needs to know at the preferred width: one line
    // (QLabel's, the text at an unbounded width, is at most the label's height at any
    // width, and no layout takes it for more).
    msh.setHeight(fontMetrics().height());
  } else {
    msh.setHeight(sizeForWidth(QWIDGETSIZE_MAX).height());
  }
  const QMargins cm = contentsMargins();
  const int width =
      int(std::ceil(layout_.widestUnbreakable(exactUpTo()))) + 2 * margin() + cm.left() + cm.right();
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
  double height;
  if (!isVisible()) {
    height = layout_.estimate(lineWidth(w), kTallEnough).height;
  } else {
    MessageLayout::Flow &flow = layout_.flow(lineWidth(w));
    flow.layOutEnd(endToLayOut(layout_.text().size(), exactUpTo()));
    flow.commit();
    repaintMoved(flow, textBox());
    height = flow.height();
    if (!flow.settled()) refineLater();
  }
  const int capped = int(std::min<double>(std::ceil(height), MessageLayout::kTallest));
  return std::max(capped + extra + cm.top() + cm.bottom(), minimumHeight());
}

double MessageLabel::textTop(MessageLayout::Flow &flow, const QRect &r, double *height) const {
  const double total = flow.height();
  // Placed in the label's box as its alignment says. Text taller than the box is placed
  // by its lines down to the first that reaches the box's bottom, as QPainter places it.
  // A text taller than the label ever is stands as in a box as tall as the text, the part
  // above the label cut off.
  const double cut = total > MessageLayout::kTallest ? std::ceil(total) - r.height() : 0;
  const double box = r.height() + cut;
  *height = flow.heightReaching(box);
  const Qt::Alignment align = alignment();
  double yoff = -cut;
  if (align & Qt::AlignBottom) yoff += box - *height;
  else if (align & Qt::AlignVCenter) yoff += (box - *height) / 2;
  return r.y() + yoff;
}

QRect MessageLabel::textBox() const {
  QRect r = contentsRect();
  r.adjust(margin(), margin(), -margin(), -margin());
  return r;
}

int MessageLabel::positionAt(int y) const {
  if (!handled()) return 0;
  const QRect r = textBox();
  MessageLayout::Flow &flow = layout_.flow(r.width());
  double height;
  const double top = textTop(flow, r, &height);
  return flow.positionAt(y - top);
}

int MessageLabel::topOf(int position) const {
  if (!handled()) return 0;
  const QRect r = textBox();
  MessageLayout::Flow &flow = layout_.flow(r.width());
  double height;
  const double top = textTop(flow, r, &height);
  return int(std::floor(top + flow.topOf(position)));
}

QString MessageLabel::leftOutNote(int position) const {
  const QString &text = layout_.text();
  if (note_text_ != text.constData() || note_position_ != position) {
    // The lines before `position`, counted once for each place and text.
    int lines = 0;
    const QChar *d = text.constData();
    for (int i = unit_search::firstOf<'\n'>(d, 0, position); i < position; i = unit_search::firstOf<'\n'>(d, i + 1, position)) {
      ++lines;
    }
    note_text_ = text.constData();
    note_position_ = position;
    note_lines_ = lines;
  }
  const bool in_line = position > 0 && position <= text.size() && text[position - 1] != QLatin1Char('\n');
  return in_line ? QString("[%1 lines and the start of the next left out]").arg(note_lines_)
                 : QString("[%1 lines left out]").arg(note_lines_);
}

void MessageLabel::setBackdrop(const QColor &color) {
  const QColor backdrop = color.isValid() && color.alpha() == 255 ? color : QColor();
  if (backdrop == backdrop_) return;
  backdrop_ = backdrop;
  setAttribute(Qt::WA_OpaquePaintEvent, backdrop_.isValid());
  forgetDrawn();
  drawn_ = QImage();
  update();
}

void MessageLabel::keepOpaque() {
  // The label paints every pixel of its own: Qt paints nothing under it. A style sheet
  // that gives the label a transparent background takes the attribute away as it polishes
  // the label (before it shows, and after each change of style), as it would from a label
  // that paints only its text.
  if (backdrop_.isValid() && !testAttribute(Qt::WA_OpaquePaintEvent)) setAttribute(Qt::WA_OpaquePaintEvent);
}

void MessageLabel::changeEvent(QEvent *event) {
  switch (event->type()) {
    case QEvent::StyleChange:
      keepOpaque();
      forgetDrawn();
      break;
    case QEvent::FontChange:
    case QEvent::PaletteChange:
    case QEvent::EnabledChange:
    case QEvent::ActivationChange:
    case QEvent::LayoutDirectionChange:
    case QEvent::ContentsRectChange:
    case QEvent::LocaleChange:
      forgetDrawn();
      break;
    default:
      break;
  }
  QLabel::changeEvent(event);
}

void MessageLabel::hideEvent(QHideEvent *event) {
  // What is kept is for the rows in view: nothing while none is.
  drawn_ = QImage();
  forgetDrawn();
  QLabel::hideEvent(event);
}

bool MessageLabel::DrawnFor::operator!=(const DrawnFor &o) const {
  return std::tie(format, width, left, box_left, box_width, x, row_offset, palette, group, role, font, backdrop) !=
         std::tie(o.format, o.width, o.left, o.box_left, o.box_width, o.x, o.row_offset, o.palette, o.group, o.role,
                  o.font, o.backdrop);
}

void MessageLabel::forgetDrawn() const {
  drawn_rows_ = QRegion();
  draw_over_rows_ = QRegion();
  draw_over_from_ = -1;
}

void MessageLabel::forgetDrawnFrom(double y) const {
  if (drawn_rows_.isEmpty()) return;
  drawn_rows_ -= QRect(0, int(std::floor(y)), kEverything, kEverything);
}

void MessageLabel::drawOverRowsAbove(double line_top, int position) const {
  // The rows from the one the line above begins in, to the one the line begins in (which
  // is forgotten: it may hold both).
  const int first = int(std::floor(line_top - QFontMetricsF(font()).lineSpacing()));
  const QRegion rows = drawn_rows_ & QRect(0, first, kEverything, int(std::floor(line_top)) - first);
  if (rows.isEmpty()) return;
  if (draw_over_from_ < 0 || draw_over_from_ == position) {
    draw_over_rows_ |= rows;
    draw_over_from_ = position;
  } else {
    // Rows still to get the glyphs of lines from another position: drawn anew.
    drawn_rows_ -= rows;
  }
}

bool MessageLabel::paintDrawn(QPainter &painter, MessageLayout::Flow &flow, const QPointF &origin, const QRect &box,
                              const QRegion &wanted) {
  // Kept only where a copy gives the pixels a drawing would: into an image of a kind that
  // keeps them, moved by whole pixels.
  QPaintEngine *engine = painter.paintEngine();
  QPaintDevice *device = engine ? engine->paintDevice() : nullptr;
  if (!device || device->devType() != QInternal::Image || device->devicePixelRatioF() != 1.0) return false;
  const QImage::Format format = static_cast<QImage *>(device)->format();
  if (!keepsPixels(format)) return false;
  const QTransform to_device = painter.deviceTransform();
  if (to_device.type() > QTransform::TxTranslate || to_device.dx() != std::round(to_device.dx()) ||
      to_device.dy() != std::round(to_device.dy()) || to_device.dx() < 0) {
    return false;
  }
  // The image's columns are the device's, from its left edge: a glyph that reaches past
  // that edge is drawn otherwise than one inside it, and it is drawn in the image as on the
  // device. (Rows, and the other edges, make no such difference.)
  const int left = int(to_device.dx());
  const QRect band = wanted.boundingRect();
  // No more than the window shows at once (a label drawn whole elsewhere is drawn as is).
  const int most = std::max(window()->height(), visibleRegion().boundingRect().height());
  if (band.height() > most) return false;

  // The text's rows, counted from the pixel row its top stands in: a text that moves in the
  // label by whole rows keeps them.
  const int shift = int(std::floor(origin.y()));
  const DrawnFor drawn_for{format,
                           width(),
                           left,
                           box.x(),
                           box.width(),
                           origin.x(),
                           origin.y() - shift,
                           palette().cacheKey(),
                           int(palette().currentColorGroup()),
                           int(foregroundRole()),
                           font(),
                           backdrop_.rgba()};
  if (drawn_for_ != drawn_for) {
    drawn_rows_ = QRegion();
    drawn_for_ = drawn_for;
  }
  if (drawn_.format() != format || drawn_.width() != left + width() || drawn_.height() < band.height()) {
    // As tall as the window: a label that grows in its view keeps what it drew.
    drawn_ = QImage(left + width(), most, format);
    drawn_rows_ = QRegion();
    if (drawn_.isNull()) return false;
  }
  const int rows = drawn_.height();
  // The image follows the rows wanted.
  const int from = band.top() - shift, to = band.bottom() + 1 - shift;
  if (from < drawn_top_) {
    drawn_top_ = from;
  } else if (to > drawn_top_ + rows) {
    drawn_top_ = to - rows;
  }
  drawn_rows_ &= QRect(0, drawn_top_, width(), rows);
  int wanted_count = 0, missing_count = 0;
  const QRegion wanted_rows = rowsOf(wanted.translated(0, -shift), width(), &wanted_count);
  const QRegion missing = rowsOf(wanted_rows - drawn_rows_, width(), &missing_count);
  const qint64 since = painted_.isValid() ? painted_.elapsed() : kBurstMilliseconds;
  if (since < kBurstMilliseconds && 2 * missing_count > wanted_count) return false;

  // Kept rows that lines begun since are drawn over, then the rows not kept.
  draw_over_rows_ &= drawn_rows_;
  if (!missing.isEmpty() || !draw_over_rows_.isEmpty()) {
    QPainter p(&drawn_);
    p.setRenderHints(painter.renderHints());
    p.setFont(painter.font());
    p.setPen(painter.pen());
    p.setLayoutDirection(painter.layoutDirection());
    auto draw = [&](const QRegion &region, bool anew, int from) {
      for (const QRect &m : region) {
        for (int row = m.top(); row <= m.bottom();) {
          const int image_row = imageRow(row, rows);
          const int end = std::min(m.bottom() + 1, row + rows - image_row);
          p.resetTransform();
          p.setClipping(false);
          if (anew) p.fillRect(QRect(left, image_row, width(), end - row), backdrop_);
          // The label's columns where the device has them, the text's rows in the image's.
          p.translate(left, image_row - (row + shift));
          const QRect in_label(box.x(), row + shift, box.width(), end - row);
          p.setClipRect(in_label);
          flow.draw(&p, origin, in_label, from);
          row = end;
        }
      }
    };
    draw(draw_over_rows_, false, draw_over_from_);
    draw(missing, true, 0);
    p.end();
    drawn_rows_ |= missing;
  }
  draw_over_rows_ = QRegion();
  draw_over_from_ = -1;
  for (const QRect &w : wanted) {
    for (int y = w.top(); y <= w.bottom();) {
      const int image_row = imageRow(y - shift, rows);
      const int n = std::min(w.bottom() + 1 - y, rows - image_row);
      painter.drawImage(QPoint(w.x(), y), drawn_, QRect(left + w.x(), image_row, w.width(), n));
      y += n;
    }
  }
  return true;
}

void MessageLabel::paintEvent(QPaintEvent *event) {
  if (!handled()) {
    painted_width_ = -1;
    forgetDrawn();
    if (backdrop_.isValid()) QPainter(this).fillRect(rect(), backdrop_);
    QLabel::paintEvent(event);
    return;
  }
  // An edit whose repaint is still to come: what it changed is not copied.
  if (changed_from_ >= 0) repaintChanged();
  const bool painted_before = painted_width_ >= 0;
  QPainter painter(this);
  const QRect r = textBox();
  MessageLayout::Flow &flow = layout_.flow(r.width());
  if (flow.blockCount() > 0 && flow.state(flow.blockCount() - 1) == MessageLayout::BlockState::Estimated) {
    // Painted at a width it never answered its height for (say, made no taller than its
    // owner wants): it stands as the text's end says.
    flow.layOutEnd(endToLayOut());
    flow.commit();
    repaintMoved(flow, r);
  }
  double height;
  const QPointF origin(r.x(), textTop(flow, r, &height));
  // The text moved since the last paint without a resize or an edit saying so (its height
  // changed in a label taller than it): all of it is painted again. A text taller than the
  // label can be moves with every height its blocks take as they are laid out; that is left
  // to the paints that lay them out.
  if (painted_width_ >= 0 && (r.width() != painted_width_ || origin != painted_origin_) &&
      flow.height() <= MessageLayout::kTallest) {
    update();
  }
  painted_origin_ = origin;
  painted_width_ = r.width();

  painter.setPen(QPen(palette().brush(foregroundRole()), painter.pen().widthF()));
  QRect area = r;
  int note_height = 0;
  int first = 0;
  if (flow.height() > MessageLayout::kTallest) {
    // A text taller than a label can be shows its last kTallest pixels: its top line says
    // what it leaves out, above the first whole line it shows.
    note_height = QFontMetrics(font()).lineSpacing();
    double first_top;
    first = flow.firstLineFrom(r.y() + note_height - origin.y(), &first_top);
    area.setTop(int(std::floor(origin.y() + first_top)));
  }
  QRegion rest = event->region();
  if (backdrop_.isValid() && painted_before) {
    // The text's rows that are kept are copied; the note, and the line under it (which
    // the note's glyphs may reach), are drawn.
    QRect kept = area;
    if (note_height > 0) kept.setTop(area.top() + note_height);
    const QRegion wanted = rest & kept;
    if (!wanted.isEmpty() && paintDrawn(painter, flow, origin, r, wanted)) rest -= wanted;
  }
  painted_.start();
  if (!rest.isEmpty()) {
    if (rest != event->region()) painter.setClipRegion(rest);
    if (backdrop_.isValid()) painter.fillRect(rest.boundingRect(), backdrop_);
    drawFrame(&painter);
    if (note_height > 0) {
      painter.drawText(QRect(r.x(), r.y(), r.width(), note_height), Qt::AlignLeft | Qt::AlignTop, leftOutNote(first));
    }
    if (area != r || !flow.settled() || !QRectF(r).contains(QRectF(origin, QSizeF(flow.widest(), height)))) {
      painter.setClipRect(area, Qt::IntersectClip);
    }
    flow.draw(&painter, origin, rest.boundingRect());
  }
  // Blocks laid out for this paint change the text's height: the owner asks again.
  if (flow.pending()) updateGeometry();
  if (!flow.settled()) refineLater();
}
