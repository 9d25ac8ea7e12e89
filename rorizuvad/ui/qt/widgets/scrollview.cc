#include "rorizuvad/ui/qt/widgets/scrollview.h"

#include <QEvent>
#include <QScrollBar>
#include <QScroller>
#include <QScrollerProperties>

namespace {

// A scroll bar that works its size hint out once for each style, font and orientation, all
// it depends on: a scroll area asks for it whenever its content's size changes, and a style
// sheet's rules are looked up anew for every answer.
class HintedScrollBar : public QScrollBar {
 public:
  using QScrollBar::QScrollBar;

  QSize sizeHint() const override {
    if (!hint_.isValid() || hint_orientation_ != orientation()) {
      hint_ = QScrollBar::sizeHint();
      hint_orientation_ = orientation();
    }
    return hint_;
  }

 protected:
  bool event(QEvent *e) override {
    switch (e->type()) {
      case QEvent::StyleChange:
      case QEvent::FontChange:
      case QEvent::Polish:
      case QEvent::PolishRequest:
      case QEvent::LayoutDirectionChange:
        hint_ = QSize();
        break;
      default:
        break;
    }
    return QScrollBar::event(e);
  }

 private:
  mutable QSize hint_;
  mutable Qt::Orientation hint_orientation_ = Qt::Vertical;
};

}  // namespace

ScrollView::ScrollView(QWidget *w, QWidget *parent) : QScrollArea(parent) {
  setVerticalScrollBar(new HintedScrollBar(Qt::Vertical));
  setHorizontalScrollBar(new HintedScrollBar(Qt::Horizontal));
  setWidget(w);
  setWidgetResizable(true);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setStyleSheet("background-color: transparent;");

  const QString style = R"(
    QScrollBar:vertical {
      border: none;
      background: transparent;
      width: 10px;
      margin: 0;
    }
    QScrollBar::handle:vertical {
      min-height: 0px;
      border-radius: 5px;
      background-color: white;
    }
    QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
      height: 0px;
    }
    QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {
      background: none;
    }
  )";
  verticalScrollBar()->setStyleSheet(style);
  horizontalScrollBar()->setStyleSheet(style);

  QScroller *scroller = QScroller::scroller(this->viewport());
  QScrollerProperties sp = scroller->scrollerProperties();
  // The policy goes in as its registered enumeration type: QScroller ignores a plain int.
  sp.setScrollMetric(QScrollerProperties::VerticalOvershootPolicy,
                     QVariant::fromValue<QScrollerProperties::OvershootPolicy>(QScrollerProperties::OvershootAlwaysOff));
  sp.setScrollMetric(QScrollerProperties::HorizontalOvershootPolicy,
                     QVariant::fromValue<QScrollerProperties::OvershootPolicy>(QScrollerProperties::OvershootAlwaysOff));
  scroller->grabGesture(this->viewport(), QScroller::LeftMouseButtonGesture);
  scroller->setScrollerProperties(sp);
}

QSize ScrollView::sizeHint() const {
  // QScrollArea's rule, with the content's size hint of now: QScrollArea keeps the one its
  // content had when it was set, so a message that began as one line kept a view one line
  // tall at the top of its cell however long it grew.
  const int f = 2 * frameWidth();
  QSize size(f, f);
  const int h = fontMetrics().height();
  if (QWidget *content = widget()) {
    size += widgetResizable() ? content->sizeHint() : content->size();
  } else {
    size += QSize(12 * h, 8 * h);
  }
  if (verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn) size.rwidth() += verticalScrollBar()->sizeHint().width();
  if (horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOn) size.rheight() += horizontalScrollBar()->sizeHint().height();
  return size.boundedTo(QSize(36 * h, 24 * h));
}

bool ScrollView::event(QEvent *e) {
  // The content's size changed: the view's own size hint may have too, and its owner asks.
  if (e->type() == QEvent::LayoutRequest) updateGeometry();
  return QScrollArea::event(e);
}

void ScrollView::hideEvent(QHideEvent *) { verticalScrollBar()->setValue(0); }

void ScrollView::scrollContentsBy(int dx, int dy) {
  // Qt moves the pixels of an opaque widget that moves, where the window system can: the
  // content is not opaque while it moves, and is repainted where it goes.
  QWidget *content = widget();
  const bool opaque = content && content->testAttribute(Qt::WA_OpaquePaintEvent);
  if (opaque) content->setAttribute(Qt::WA_OpaquePaintEvent, false);
  QScrollArea::scrollContentsBy(dx, dy);
  if (opaque) content->setAttribute(Qt::WA_OpaquePaintEvent, true);
}
