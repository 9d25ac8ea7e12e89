#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <memory>

#include <gtest/gtest.h>

#include "tests/support/qt_print.h"

#include "rorizuvad/ui/qt/qt_window.h"
#include "rorizuvad/ui/qt/text.h"
#include "rorizuvad/ui/qt/widgets/scrollview.h"
#include "tests/support/process.h"

namespace {

QString lines(int n) {
  QStringList out;
  for (int i = 1; i <= n; ++i) out << QString("Line %1 of the message").arg(i);
  return out.join('\n');
}

class TextWindowTest : public ::testing::Test {
 protected:
  void build(const QString &message) {
    window = std::make_unique<QWidget>();
    setMainWindow(window.get());
    buildTextWindow(window.get(), message);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QCoreApplication::processEvents();
    scroll = window->findChild<ScrollView *>();
    label = window->findChild<QLabel *>();
    button = window->findChild<QPushButton *>();
    ASSERT_TRUE(scroll && label && button);
  }
  bool atEnd() const {
    QScrollBar *bar = scroll->verticalScrollBar();
    return bar->maximum() > 0 && bar->value() == bar->maximum();
  }

  std::unique_ptr<QWidget> window;
  ScrollView *scroll = nullptr;
  QLabel *label = nullptr;
  QPushButton *button = nullptr;
};

TEST_F(TextWindowTest, MessageThatFitsShowsNoBarAtTheTopOfItsCell) {
  build("The update failed.");
  EXPECT_EQ(label->text(), "The update failed.");
  EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
  EXPECT_EQ(scroll->y(), 50);
  EXPECT_EQ(scroll->x(), 50);
  EXPECT_EQ(button->text(), "Reboot");
  EXPECT_TRUE(button->isVisible());
}

TEST_F(TextWindowTest, TallMessageShowsTheBarAndKeepsToTheEnd) {
  build(lines(60));
  EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return atEnd(); })) << "value " << scroll->verticalScrollBar()->value();

  // The user drags back up; the next change of height brings the view to the end again.
  scroll->verticalScrollBar()->setValue(0);
  label->setText(lines(90));
  EXPECT_TRUE(QTest::qWaitFor([&] { return atEnd(); })) << "after the label grew";

  scroll->verticalScrollBar()->setValue(0);
  window->setFixedSize(window->width(), window->height() / 2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return atEnd(); })) << "after the window shrank";
}

TEST_F(TextWindowTest, LongLinesWrapToTheViewsWidth) {
  QString longLine;
  for (int i = 0; i < 300; ++i) longLine += QString("word%1 ").arg(i);
  build(longLine);
  EXPECT_LE(label->width(), scroll->viewport()->width());
  EXPECT_GT(label->height(), 5 * label->fontMetrics().height()) << "the line did not wrap";
  EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
  EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
}

// What the label and its view stand like when the label is first painted.
class FirstPaint : public QObject {
 public:
  explicit FirstPaint(QScrollBar *bar) : bar_(bar) {}
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Paint && !seen) {
      seen = true;
      auto *label = static_cast<QLabel *>(watched);
      height = label->height();
      wanted = label->heightForWidth(label->width());
      at_end = bar_->value() == bar_->maximum();
    }
    return false;
  }
  bool seen = false, at_end = false;
  int height = 0, wanted = 0;

 private:
  QScrollBar *bar_;
};

// A long message is first painted at its own height with the view at its end: never a
// frame at a size answered before the label showed.
TEST_F(TextWindowTest, LongMessageIsFirstPaintedAtItsEnd) {
  QString message;
  for (int i = 1; message.size() < (1 << 20); ++i) {
    message += QString("Line %1: the update could not finish, please contact support.\n").arg(i);
  }
  window = std::make_unique<QWidget>();
  setMainWindow(window.get());
  buildTextWindow(window.get(), message);
  label = window->findChild<QLabel *>();
  scroll = window->findChild<ScrollView *>();
  ASSERT_TRUE(label && scroll);
  FirstPaint first(scroll->verticalScrollBar());
  label->installEventFilter(&first);
  ASSERT_TRUE(QTest::qWaitFor([&] { return first.seen; }, 60000));
  label->removeEventFilter(&first);
  EXPECT_EQ(first.height, first.wanted);
  EXPECT_GT(first.height, 1000000);
  EXPECT_TRUE(first.at_end);
}

class RebootButtonTest : public TextWindowTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rz_test::fakeRebootFirstOnPath()) << "refusing to run: the real reboot is first on PATH";
    setenv("FAKE_REBOOT_LOG", (calls_dir / "calls").c_str(), 1);
  }
  void TearDown() override { unsetenv("FAKE_REBOOT_LOG"); }
  rz_test::TempDir calls_dir;
};

TEST_F(RebootButtonTest, EachClickRunsRebootOnceAndTheProgramCarriesOn) {
  build("");
  EXPECT_EQ(label->text(), "") << "no argument gives an empty label";
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(rz_test::readFile(calls_dir / "calls"), "0 \n");
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(rz_test::readFile(calls_dir / "calls"), "0 \n0 \n");
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(button->isEnabled());
}

TEST(TextMessageTest, FirstArgumentDecodedAsUtf8) {
  char prog[] = "text", first[] = "Grüße \xff!", second[] = "ignored";
  char *with_args[] = {prog, first, second, nullptr};
  EXPECT_EQ(textMessage(3, with_args), QString::fromUtf8("Grüße \xef\xbf\xbd!"));
  char *without[] = {prog, nullptr};
  EXPECT_EQ(textMessage(1, without), QString());
}

}  // namespace
