#pragma once

#include <QBasicTimer>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QTextLayout>

#include <list>
#include <memory>
#include <vector>

// A word-wrapped QLabel that stays fast for plain text of any length. QLabel lays plain
// text out whole for every size query and every repaint; this label lays it out once per
// width, a group of paragraphs at a time, keeping only where each line starts and where it
// stands, and paints only the lines in view. The sizes it asks for and what it paints are
// QLabel's own, computed by the same rules: the same line breaks at the same positions.
//
// A long text is laid out where it is seen first: the groups that fill the last screens of
// the text are laid out before the label answers its height, the groups painted before
// they are painted, and the rest one group per turn of the event loop, from the end back,
// while the label shows; until a group is laid out its height is estimated from the
// font's average character width, and the label's height is corrected (updateGeometry)
// as the estimates give way. The end of the text is exact from the first frame; a view
// that follows the end keeps showing it while the height above it settles.
// A widget painted further down than 2^23 pixels from its window's top shows nothing, so
// the label is never taller than 8,000,000 pixels (some 110,000 lines of a 60 pixel font);
// a taller text shows its last 8,000,000 pixels, its end at the label's bottom.
//
// Some answers are not worth laying a text out for, as no screen tells them apart or the
// owner asks again: a size hint, when the size policy has the layout ask heightForWidth,
// for a text over 65536 characters (estimated as above; a hint's height is followed only
// to 16384 pixels anyway), and heightForWidth while the label is hidden (the same; the
// owner asks again when the label shows). The width of the widest unbreakable piece of a
// text over 65536 characters is known only where it is wider than a width a group of it
// was laid out at.
//
// It takes over for plain text (Qt::PlainText, or Qt::AutoText that does not look like rich
// text) with no right-to-left characters, in a left-aligned, word-wrapped label with the
// default indent, no frame, no buddy and no text selection; anything else, rich text
// included, is left to QLabel unchanged. Like any widget, it is used from the GUI thread.
class MessageLabel : public QLabel {
  Q_OBJECT

 public:
  explicit MessageLabel(const QString &text, QWidget *parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  int heightForWidth(int w) const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void timerEvent(QTimerEvent *event) override;

 private:
  // One laid-out line: its characters, its paragraph's first character and its number in
  // the paragraph, the top of its box (from the top of its group) and its height.
  struct Line {
    int start;
    int length;
    int paragraph;
    int index;
    int y;
    float height;  // exact: font heights are multiples of 1/64 pixel
  };
  // The size of the text at one width, down to a height where the caller stopped caring.
  struct Layout {
    int line_width = 0;
    qreal height = 0;
    qreal width = 0;     // the widest line's natural width
    qreal overflow = 0;  // the widest line wider than line_width, or 0
    bool complete = false;
  };
  // Whole paragraphs laid out at once: where shaping starts afresh, so that its lines are
  // those of the text laid out whole.
  struct Group {
    int start;
    int end;
    bool exact = false;  // laid out
    // Where the label stands: from this group's top to the next one's, in whole pixels,
    // and to its last line's bottom; estimated until the group is laid out and the label
    // has answered its height since.
    int span = 0;
    qreal bottom = 0;
    // The same, as laid out.
    int laid_span = 0;
    qreal laid_bottom = 0;
    std::vector<Line> lines;
    qreal width = 0;     // the widest line's natural width
    qreal overflow = 0;  // the widest line wider than the line width, or 0
  };
  // The text at one width, group by group.
  struct Flow {
    int line_width = 0;
    std::vector<Group> groups;
    std::vector<double> tops;  // each group's top, valid while tops_valid
    bool tops_valid = false;
    size_t estimated = 0;  // groups not laid out yet
    bool uncommitted = false;  // groups laid out since the label last answered its height
  };
  // A paragraph laid out whole, for painting its lines.
  struct Paragraph {
    int start;
    int line_width;
    std::unique_ptr<QTextLayout> layout;
  };

  bool handled() const;
  // Starts again when the text or the font changed since the cache was made.
  void checkCache() const;
  // The size at `line_width`, complete or at least `stop_height` tall.
  const Layout &layoutAt(int line_width, qreal stop_height) const;
  Layout layOut(int line_width, qreal stop_height) const;
  // Lays the characters of `group` out at `line_width`, lines placed from the group's top,
  // down to the line whose bottom reaches `stop_height`; false when it stopped there.
  bool layOutLines(Group &group, int line_width, qreal stop_height, bool keep_lines) const;
  // The text at `line_width`, its groups laid out or estimated.
  Flow &flowAt(int line_width) const;
  void layOutGroup(Flow &flow, size_t g) const;
  // Takes the groups laid out since into the label's height: done only as the label
  // answers it, so that what is painted stands where the label's size says.
  void commit(Flow &flow) const;
  // Lays out the groups that fill `height` pixels up from the end of the text.
  void layOutTail(Flow &flow, qreal height) const;
  double groupTop(Flow &flow, size_t g) const;
  // From the top of the text to its last line's bottom, estimates included.
  double flowHeight(Flow &flow) const;
  // The group at `y` from the top of the text.
  size_t groupAt(Flow &flow, double y) const;
  // A guess of the lines the characters [start, end) take at `width`, counted until there
  // are `enough`; `widest` (unless null) is raised to the widest guessed line.
  qreal estimatedLines(int start, int end, int width, qreal enough, qreal *widest) const;
  // Lays out the groups not laid out yet while the label shows, one per turn of the loop.
  void refineLater() const;
  // Where the next group of paragraphs to lay out at once may begin, from `from` on.
  int groupStart(int from) const;
  // QLabel's size for width `w` (-1: its preferred width), the way QLabel computes it.
  QSize sizeForWidth(int w) const;
  // A cheap guess of the text's box at `width`, for answers that are asked again later.
  QSize estimatedBounds(int width) const;
  // The width of the widest piece of text that cannot be broken.
  qreal widestUnbreakable() const;
  const QTextLayout &paragraphLayout(int start, int line_width) const;
  void keepParagraph(int start, int line_width, std::unique_ptr<QTextLayout> layout) const;

  mutable QString source_;  // the text the cache is for
  mutable QString text_;    // it, with line feeds as line separators, as laid out
  mutable QFont font_;
  mutable bool plain_ = false;  // nothing right to left, no length variants
  mutable bool rich_ = false;   // looks like rich text
  mutable std::list<Layout> layouts_;  // most recent first, a few widths
  mutable std::list<Flow> flows_;      // most recent first, a few widths
  mutable QBasicTimer refine_;
  mutable qreal widest_ = -1;          // widestUnbreakable(), once known
  mutable std::list<Paragraph> paragraphs_;  // most recent first
};
