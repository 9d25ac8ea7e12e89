#pragma once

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
// Some answers are not worth laying a long text out whole, as no screen tells them apart
// or the owner asks again: a size hint, when the size policy has the layout ask
// heightForWidth (followed to 16384 pixels; for a text over 65536 characters, estimated
// from its average character width), and heightForWidth while the label is hidden (the
// same; the owner asks again when the label shows). The width of the widest unbreakable
// piece of a text over 65536 characters is known only where it is wider than a width the
// text was laid out at.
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

 private:
  // One laid-out line: its characters, its paragraph's first character, the top of its box
  // and its height.
  struct Line {
    int start;
    int length;
    int paragraph;
    int y;
    float height;  // exact: font heights are multiples of 1/64 pixel
  };
  // The lines of the text at one width, down to a height where the caller stopped caring.
  struct Layout {
    int line_width = 0;
    std::vector<Line> lines;
    qreal height = 0;
    qreal width = 0;     // the widest line's natural width
    qreal overflow = 0;  // the widest line wider than line_width, or 0
    bool complete = false;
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
  // The layout at `line_width`, complete or at least `stop_height` tall.
  const Layout &layoutAt(int line_width, qreal stop_height) const;
  Layout layOut(int line_width, qreal stop_height, bool keep_lines) const;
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
  mutable bool plain_ = false;  // no rich text, nothing right to left, no length variants
  mutable std::list<Layout> layouts_;  // most recent first, a few widths
  mutable qreal widest_ = -1;          // widestUnbreakable(), once known
  mutable std::list<Paragraph> paragraphs_;  // most recent first
};
