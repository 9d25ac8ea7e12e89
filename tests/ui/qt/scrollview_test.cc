#include <QLabel>
#include <QScrollBar>
#include <QScroller>
#include <QTest>

#include <memory>

#include <gtest/gtest.h>

#include "rorizuvad/ui/qt/widgets/scrollview.h"

namespace {

QLabel *tallLabel(int lines) {
  QStringList text;
  for (int i = 0; i < lines; ++i) text << QString("line %1").arg(i);
  QLabel *label = new QLabel(text.join('\n'));
  label->setStyleSheet("font-size: 20px;");
  return label;
}

// Drags (or flicks, when fast) the content by `dy` pixels with the view's own scroller
// and lets it come to rest. Returns the largest distance seen between where the content
// was and where its scroll position says it should be, or that the viewport was moved
// from its place: overshoot shows there.
int drag(QScrollArea *view, int dy, int steps, int ms_per_step) {
  QScroller *scroller = QScroller::scroller(view->viewport());
  QWidget *content = view->widget();
  const QPoint viewport_home = view->viewport()->pos();
  int worst = 0;
  auto watch = [&] {
    worst = std::max(worst, std::abs(content->pos().y() + view->verticalScrollBar()->value()));
    worst = std::max(worst, (view->viewport()->pos() - viewport_home).manhattanLength());
  };
  qint64 t = 1000;
  QPointF pos(50, 150);
  scroller->handleInput(QScroller::InputPress, pos, t);
  for (int i = 0; i < steps; ++i) {
    pos.ry() += double(dy) / steps;
    t += ms_per_step;
    scroller->handleInput(QScroller::InputMove, pos, t);
    QTest::qWait(ms_per_step);
    watch();
  }
  scroller->handleInput(QScroller::InputRelease, pos, t + 1);
  const bool rested = QTest::qWaitFor([&] {
    watch();
    return scroller->state() == QScroller::Inactive;
  }, 10000);
  EXPECT_TRUE(rested) << "the scroller never came to rest";
  watch();
  return worst;
}

class ScrollViewTest : public ::testing::Test {
 protected:
  void show(QScrollArea *view) {
    view->resize(300, 300);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
  }
};

TEST_F(ScrollViewTest, DraggingPastEitherEndStopsWithoutOvershoot) {
  ScrollView view(tallLabel(100));
  show(&view);
  QScrollBar *bar = view.verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);

  EXPECT_EQ(drag(&view, +250, 10, 16), 0) << "the content moved past the top";
  EXPECT_EQ(bar->value(), 0);

  // A fast flick upwards runs on to the bottom and stops there.
  EXPECT_EQ(drag(&view, -4000, 8, 5), 0) << "the content moved past the bottom";
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(drag(&view, -250, 10, 16), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
}

// The same drag on a scroll area with the scroller's defaults does overshoot: this is
// what the test above would see if the policy were not applied.
TEST_F(ScrollViewTest, PlainScrollAreaOvershootsUnderTheSameDrag) {
  QScrollArea plain;
  plain.setWidget(tallLabel(100));
  plain.setWidgetResizable(true);
  QScroller::grabGesture(plain.viewport(), QScroller::LeftMouseButtonGesture);
  show(&plain);
  EXPECT_GT(drag(&plain, +250, 10, 16), 0);
}

TEST_F(ScrollViewTest, ContentThatFitsDoesNotScroll) {
  ScrollView view(tallLabel(2));
  show(&view);
  drag(&view, -200, 10, 16);
  EXPECT_EQ(view.verticalScrollBar()->value(), 0);
  EXPECT_EQ(view.widget()->pos(), QPoint(0, 0));
}

TEST_F(ScrollViewTest, HidingGoesBackToTheTop) {
  ScrollView view(tallLabel(100));
  show(&view);
  view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
  view.hide();
  view.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(view.verticalScrollBar()->value(), 0);
}

TEST_F(ScrollViewTest, NoBarUnlessTurnedOnThenAThinWhiteHandle) {
  ScrollView view(tallLabel(100));
  show(&view);
  EXPECT_FALSE(view.verticalScrollBar()->isVisible());
  EXPECT_FALSE(view.horizontalScrollBar()->isVisible());
  EXPECT_EQ(view.viewport()->width(), 300 - 2 * view.frameWidth());

  view.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  QCoreApplication::processEvents();
  QScrollBar *bar = view.verticalScrollBar();
  ASSERT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->width(), 10);
  const QImage img = bar->grab().toImage();
  int white = 0;
  for (int y = 0; y < img.height(); ++y) {
    if (img.pixelColor(5, y) == QColor(Qt::white)) ++white;
  }
  EXPECT_GT(white, 0) << "no white handle";
  EXPECT_LT(white, img.height()) << "the handle fills the whole track";
}

// The bar's size hint follows its style, however often it was asked for before.
TEST_F(ScrollViewTest, BarFollowsAChangeOfItsStyle) {
  ScrollView view(tallLabel(100));
  view.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  show(&view);
  QScrollBar *bar = view.verticalScrollBar();
  EXPECT_EQ(bar->sizeHint().width(), 10);
  bar->setStyleSheet("QScrollBar:vertical { width: 24px; }");
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->sizeHint().width(), 24);
  // A style set above it reaches it too.
  bar->setStyleSheet(QString());
  view.setStyleSheet("QScrollBar:vertical { width: 16px; }");
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->sizeHint().width(), 16);
}

}  // namespace
