#pragma once

#include <QBasicTimer>
#include <QColor>
#include <QFont>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPointF>
#include <QRegion>
#include <QString>

#include "rorizuvad/common/export.h"

#include "rorizuvad/ui/qt/widgets/messagelayout.h"
#include "rorizuvad/ui/qt/widgets/richtext.h"

// A word-wrapped QLabel that stays fast for plain text of any length and shape. QLabel
// lays plain text out whole for every size query and every repaint; this label keeps
// QLabel's contract (its size hints, its height for a width, its pixels) and leaves the
// layout to a MessageLayout, which lays the text out a block at a time and paints only the
// lines in view.
//
// Which query goes where:
// - sizeHint() and minimumSizeHint(): QLabel's rules over MessageLayout::measure(), a few
//   widths cached. When the size policy has the owner ask heightForWidth, a text over
//   kExactCharacters characters has its hints estimated (MessageLayout::estimate): a hint's
//   height is followed only to a screen's height anyway, and laying the text out for it
//   would cost as much as the one layout that counts. The width of the widest unbreakable
//   piece of such a text is known only where a layout has met it.
// - heightForWidth(): while hidden, an estimate (the owner asks again when the label
//   shows); once shown, the flow at that width: the blocks that fill the last two screens
//   (all of them, for a text of at most kExactCharacters) are laid out, everything laid out so
//   far is committed, and the height is the flow's, at
//   most MessageLayout::kTallest. Then the rest is laid out one block per turn of the event
//   loop, from the end back, and the label asks its owner again (updateGeometry) as the
//   estimates give way. A view that follows the end keeps showing it meanwhile: the end is
//   exact from the first frame. While the text keeps changing (a live source), only its
//   end is laid out, as each change asks: the rest settles once the text has been still
//   for kStillMilliseconds, so that following a source costs what shows, not all it brings.
// - paintEvent(): the flow at the label's width draws the lines that meet the area; blocks
//   painted before they are laid out are laid out then, and the owner asks again.
//
// What is repainted: an edit repaints its text from the line it begins in down (QLabel
// repaints all of itself for any new text), lines that a commit moved, and everything when
// the text's start or its place in the label changed. A resize that leaves the text where
// it stands repaints only what comes into view (Qt::WA_StaticContents). So a text that
// grows below the part of it in view repaints nothing in view.
//
// A label given a backdrop (setBackdrop) keeps the rows of its text it drew last: a label
// moved in a view, a text that moves in the label (grows at its end past kTallest) and a
// text that changes below what shows copy them, and only rows that changed or came into
// view are drawn again.
//
// A text taller than MessageLayout::kTallest shows its last kTallest pixels, its end at
// the label's bottom, under a top line such as "[123456 lines left out]" that counts the
// text's lines above the first whole line it shows.
//
// It takes over for plain text (Qt::PlainText, or Qt::AutoText that does not look like rich
// text) in a left-aligned, word-wrapped label with the default indent, no frame, no buddy
// and no text selection, when MessageLayout supports the text, the text is longer than
// kExactCharacters (QLabel would lay it out whole for every paint) or wide words break
// (QLabel never breaks them); anything else, rich text included, is left to QLabel
// unchanged. Like any widget, it is used from the GUI thread.
class RZ_EXPORT MessageLabel : public QLabel {
  Q_OBJECT

 public:
  // Texts up to this many characters have exact size hints whatever the size policy.
  static constexpr int kExactCharacters = 1 << 16;
  // How long the text stays unchanged before what is above its end settles.
  static constexpr int kStillMilliseconds = 500;

  explicit MessageLabel(const QString &text, QWidget *parent = nullptr);

  // QLabel's text and text format, as QLabel has them (Qt::AutoText unless set): a text
  // that looks like rich text is shown as rich text. Whether it does is found by the
  // label's own test, at the cost of what changed, and QLabel itself is told the answer
  // (Qt::PlainText or Qt::RichText, which QLabel::textFormat() then gives): QLabel's test
  // reads a long first line a character at a time for every text. Set them through this
  // class; a text set through QLabel's own setText() is taken at the next query.
  void setTextFormat(Qt::TextFormat format);
  Qt::TextFormat textFormat() const { return format_; }

 public Q_SLOTS:
  void setText(const QString &text);

 public:
  // A word wider than the label: past its edge as QLabel has it (MessageLayout::WideWords::
  // Overflow, the default), or broken at its edge (Break), so that the label is never wider
  // than its width asks and every line can be read; lines without such a word are QLabel's.
  // The minimum width is then the widest character's. Rich text, left to QLabel (see
  // above), keeps QLabel's way.
  void setWideWords(MessageLayout::WideWords wide_words);

  // Escape sequences in the text (terminal output): characters as QLabel has them (Shown,
  // the default), or read as a terminal reads them (Interpreted, see TerminalParser): each
  // sequence is taken out, and the colours of SGR sequences are drawn. The characters then
  // stand exactly where the text without its sequences has them. text() is then the text
  // as it shows: the sequences are taken out as a text is set. Set it before the text.
  enum class EscapeSequences { Shown, Interpreted };
  void setEscapeSequences(EscapeSequences sequences);

  // What the label lays out before it answers its size. Exact (the default): QLabel's
  // answers, exact at every width for a text of up to kExactCharacters (see above). EndFirst,
  // for a label in a view that opens on the text's end: what that view needs, at the cost
  // of what it shows first. heightForWidth() lays out the last two screens of any text and
  // estimates the rest, which is laid out once the label has painted (as a text over
  // kExactCharacters is); sizeHint() and minimumSizeHint() measure the text from its top
  // down to two screens at the hint's width: exact for a text no taller than that there, and
  // for a taller one at least that tall and as wide as the lines measured, the widest
  // unbreakable piece being the widest a layout has met. Every layout treats hints taller
  // than a screen alike, and a hint at a width the view never has changes no pixel in it.
  enum class Sizing { Exact, EndFirst };
  void setSizing(Sizing sizing);

  // The opaque colour the label stands on. Set, the label fills its own area with it (its
  // owner then paints nothing under it: Qt::WA_OpaquePaintEvent) and keeps what it drew of
  // the rows of its text in view, copying them as the label or its text moves, where it
  // paints into an image of its window's own kind (a raster window at a device pixel ratio
  // of 1): the pixels are exactly those it would draw afresh. An invalid colour (the
  // default), or one that lets light through: the label draws over what its owner painted,
  // as QLabel does, and keeps nothing.
  void setBackdrop(const QColor &color);
  QColor backdrop() const { return backdrop_; }

  // Changes the text at its ends, as setText() with the text whose first `removed`
  // characters are replaced by `head` and which `appended` follows, at the cost of what
  // changed: the text is changed in place, not copied, and what is laid out stays where
  // the change leaves it (MessageLayout::edit). A text left to QLabel is set whole.
  // With escape sequences interpreted, `removed` counts characters of the output as it was
  // given (sequences included), `head` is plain, and a sequence split between two appends
  // is read once complete. What is kept after a cut shows as it would read from its start:
  // a colour set before the cut no longer reaches past it.
  void editText(int removed, const QString &head, const QString &appended);

  // Where the lines stand in the label, as they are painted, for a view that keeps a
  // reader's place while the text changes: the position in text() where the line at `y`
  // begins, and the top of the line that holds `position`. Lines above what is laid out
  // yet answer for their block (a few thousand characters). 0 for a text left to QLabel.
  int positionAt(int y) const;
  int topOf(int position) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  int heightForWidth(int w) const override;

 Q_SIGNALS:
  // editText() changed the text's start: its first `removed` characters (as the text
  // shows) gave way to `added` ones. Emitted before the change is laid out, so that a view
  // can keep its place in what follows.
  void startChanged(int removed, int added);

 protected:
  void changeEvent(QEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void timerEvent(QTimerEvent *event) override;

 private:
  RZ_LOCAL bool handled() const;
  // Follows the text and the font; starts the layout afresh when they changed.
  RZ_LOCAL void checkCache() const;
  // QLabel's size for width `w` (-1: its preferred width), the way QLabel computes it.
  RZ_LOCAL QSize sizeForWidth(int w) const;
  // The width the text is laid out at inside the label's box of width `w`.
  RZ_LOCAL int lineWidth(int w) const;
  // The box the text stands in, and where in the label its top is (the text `*height` tall
  // as placed, by its lines).
  RZ_LOCAL QRect textBox() const;
  RZ_LOCAL double textTop(MessageLayout::Flow &flow, const QRect &box, double *height) const;
  // Up to how many characters a text is laid out whole for the exact answers.
  RZ_LOCAL int exactUpTo() const;
  // The line that says what a text taller than kTallest leaves out above `position`.
  RZ_LOCAL QString leftOutNote(int position) const;
  // Lays out the blocks not laid out yet while the label shows, one per turn of the loop.
  RZ_LOCAL void refineLater() const;
  // Takes `text` as the label's new text: its sequences read as they are to be, then shown.
  RZ_LOCAL void takeText(const QString &text) const;
  // Hands `text`, as it shows, to QLabel in the format it calls for; its first `kept`
  // characters are those of the text before.
  RZ_LOCAL void showText(const QString &text, int kept) const;
  // Whether the text stands elsewhere in `box` than where it was last painted.
  RZ_LOCAL bool textMoved(MessageLayout::Flow &flow, const QRect &box) const;
  // The text from `position` on changed (0: all of it): repainted, once the owner has
  // placed the label for the change (repaintChanged). `line_start`: the change began a
  // line where the text painted last had none (an append after a closing line feed).
  RZ_LOCAL void repaintFrom(int position, bool line_start = false);
  RZ_LOCAL void repaintChanged();
  // Repaints what a commit of the flow moved.
  RZ_LOCAL void repaintMoved(MessageLayout::Flow &flow, const QRect &box) const;
  // Keeps Qt::WA_OpaquePaintEvent while a backdrop is set.
  RZ_LOCAL void keepOpaque();
  // The rows of the text kept (see setBackdrop) from `y` of the flow down, or all of them,
  // are drawn anew when they next show.
  RZ_LOCAL void forgetDrawnFrom(double y) const;
  RZ_LOCAL void forgetDrawn() const;
  // The rows kept above the line that begins at `position` (a line begun where none was
  // drawn), which glyphs of that line and those after it may reach, get those glyphs
  // drawn over them, once, before they are next copied.
  RZ_LOCAL void drawOverRowsAbove(double line_top, int position) const;
  // Paints `wanted` (in the label, inside the text's box) from the rows kept, drawing
  // those not kept first; false where they cannot be kept (another kind of paint device, a
  // transformation) or where most of them would be drawn anew in a burst of paints, which
  // is left to the painting of everything else.
  RZ_LOCAL bool paintDrawn(QPainter &painter, MessageLayout::Flow &flow, const QPointF &origin, const QRect &box,
                           const QRegion &wanted);

  EscapeSequences sequences_ = EscapeSequences::Shown;
  Sizing sizing_ = Sizing::Exact;
  mutable TerminalText terminal_;  // the output read so far, with sequences interpreted
  mutable MessageLayout layout_;
  mutable QString source_;      // the text the layout is for
  Qt::TextFormat format_ = Qt::AutoText;
  mutable bool rich_ = false;   // it is to be shown as rich text
  mutable rich_text::Guess guess_;
  mutable QBasicTimer refine_;
  mutable QElapsedTimer changed_;  // since the text last changed
  // The lines counted for the last note, before `note_position_` of the text at `note_text_`.
  mutable const QChar *note_text_ = nullptr;
  mutable int note_position_ = -1;
  mutable int note_lines_ = 0;
  // The first position edited since the last repaint of what changed, -1 for none; the
  // text's origin and line width at the last paint (a line width of -1: nothing painted).
  int changed_from_ = -1;
  bool changed_at_line_start_ = false;
  QPointF painted_origin_;
  int painted_width_ = -1;
  QElapsedTimer painted_;  // since the last paint
  QColor backdrop_;
  // The rows of the text kept: the text's row t (counted from the pixel row its top stands
  // in) in the image's row t mod its height, for rows drawn_top_ to drawn_top_ + its height;
  // drawn_rows_ are those drawn for what drawn_for_ says they were drawn for.
  mutable QImage drawn_;
  mutable int drawn_top_ = 0;
  mutable QRegion drawn_rows_;
  // Kept rows that the lines from text position draw_over_from_ on are still to be drawn
  // over (drawOverRowsAbove).
  mutable QRegion draw_over_rows_;
  mutable int draw_over_from_ = -1;
  struct RZ_LOCAL DrawnFor {
    QImage::Format format = QImage::Format_Invalid;
    int width = 0;
    int left = 0;  // where the label's left edge is on the device
    int box_left = 0;
    int box_width = 0;
    double x = 0;
    double row_offset = 0;  // the part of a pixel the text's top stands below its row's top
    qint64 palette = 0;
    int group = 0;
    int role = 0;
    QFont font;
    QRgb backdrop = 0;
    bool operator!=(const DrawnFor &o) const;
  };
  mutable DrawnFor drawn_for_;
};
