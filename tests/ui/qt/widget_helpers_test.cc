/*
 * Checks Qt helper functions and small widgets against exact strings, object lifetimes and signal
 * counts. The relative-time and store-string checks are driven by tables, whose rows hold the
 * input, the expected result and a name that becomes the test's suffix. A store row is first
 * written through Params in a private mount and only then read back through the helpers. The
 * layout and widget checks build real widgets, so a QApplication must exist before they run.
 */
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "rorizuvad/common/params.h"
#include "tests/support/qt_print.h"
#include "rorizuvad/ui/qt/util.h"
#include "tests/support/namespace.h"

namespace {

// ---- timeAgo -----------------------------------------------------------------------

struct AgoCase {
  const char *name;
  qint64 seconds;
  const char *text;
  // GoogleTest finds this by argument-dependent lookup, so a failure shows the row's name and not
  // a dump of the struct's bytes.
  friend void PrintTo(const AgoCase &c, std::ostream *os) { *os << c.name; }
};

class TimeAgoTest : public ::testing::TestWithParam<AgoCase> {};

TEST_P(TimeAgoTest, BoundariesBetweenUnits) {
  // Half a second more, so that the call may take up to that long without changing d.
  const QDateTime date = QDateTime::currentDateTimeUtc().addMSecs(-(GetParam().seconds * 1000 + 500));
  EXPECT_EQ(timeAgo(date), QString(GetParam().text));
}

// Rows stand in pairs on either side of a change of text. Whole units are counted and the rest is
// dropped: 119 s is still 1 minute, 120 s is 2. The last row is one second short of 7 days (604800
// s), where the relative form ends.
INSTANTIATE_TEST_SUITE_P(
    Seconds, TimeAgoTest,
    ::testing::Values(AgoCase{"s0", 0, "now"}, AgoCase{"s59", 59, "now"}, AgoCase{"s60", 60, "1 minute ago"},
                      AgoCase{"s119", 119, "1 minute ago"}, AgoCase{"s120", 120, "2 minutes ago"},
                      AgoCase{"s3599", 3599, "59 minutes ago"}, AgoCase{"s3600", 3600, "1 hour ago"},
                      AgoCase{"s7199", 7199, "1 hour ago"}, AgoCase{"s7200", 7200, "2 hours ago"},
                      AgoCase{"s86399", 86399, "23 hours ago"}, AgoCase{"s86400", 86400, "1 day ago"},
                      AgoCase{"s172799", 172799, "1 day ago"}, AgoCase{"s172800", 172800, "2 days ago"},
                      AgoCase{"s604799", 604799, "6 days ago"}),
    [](const auto &info) { return std::string(info.param.name); });

// A plain TEST can share the name because the table's suite is registered with its prefix, as
// Seconds/TimeAgoTest.
TEST(TimeAgoTest, AWeekOrMoreGivesTheDateInTheMomentsOwnTimeSpec) {
  const QDateTime week = QDateTime::currentDateTimeUtc().addSecs(-604800 - 1);
  // The expected text comes from the same QDateTime, so midnight passing during the test cannot
  // make the two sides differ.
  EXPECT_EQ(timeAgo(week), week.date().toString(Qt::TextDate));
  // 05:00 on 1 January at +14:00 is still 31 December in UTC: the own date counts.
  const QDateTime far_east(QDate(2020, 1, 1), QTime(5, 0), Qt::OffsetFromUTC, 14 * 3600);
  EXPECT_EQ(timeAgo(far_east), QDate(2020, 1, 1).toString(Qt::TextDate));
  // More than 68 years back does not wrap round to "now".
  const QDateTime old(QDate(1900, 3, 1), QTime(12, 0), Qt::UTC);
  // 2^31 seconds is about 68 years, so the age of a moment in 1900 does not fit a signed 32-bit
  // count of seconds.
  EXPECT_EQ(timeAgo(old), QDate(1900, 3, 1).toString(Qt::TextDate));
}

TEST(TimeAgoTest, FutureAndInvalidMomentsAreNow) {
  EXPECT_EQ(timeAgo(QDateTime::currentDateTimeUtc().addSecs(3600)), "now");
  EXPECT_EQ(timeAgo(QDateTime()), "now");
}

// ---- strings from the store ----------------------------------------------------------

struct StoreCase {
  const char *name;
  // An empty optional leaves the key unwritten, which is a different input from a key that holds
  // an empty string.
  std::optional<std::string> passive, version, dongle_id;
  QString brand, brand_version;
  // std::nullopt expects no identity at all, not an empty one.
  std::optional<QString> id;
  friend void PrintTo(const StoreCase &c, std::ostream *os) { *os << c.name; }
};

class StoreStringsTest : public ::testing::TestWithParam<StoreCase> {};

// The real default store, on a tmpfs over /data that only this test sees.
TEST_P(StoreStringsTest, BrandVersionAndIdentity) {
  const StoreCase c = GetParam();
  rz_test::RunInPrivateMounts({true, {"/data"}, ""}, [&] {
    Params store("/data/params");
    if (c.passive) {
      // ASSERT_EQ returns from the lambda only: a failed write skips the remaining writes and the
      // three checks below, but not what follows the lambda.
      ASSERT_EQ(store.put("Passive", *c.passive), 0);
    }
    if (c.version) {
      ASSERT_EQ(store.put("Version", *c.version), 0);
    }
    if (c.dongle_id) {
      ASSERT_EQ(store.put("DongleId", *c.dongle_id), 0);
    }
    EXPECT_EQ(getBrand(), c.brand);
    EXPECT_EQ(getBrandVersion(), c.brand_version);
    EXPECT_EQ(getDongleId(), c.id);
  });
}

// Only a Passive value of exactly "1" changes the brand; "1\n" and "true" do not. An empty
// DongleId or exactly "UnregisteredDevice" gives no identity, while a trailing line break makes it
// an ordinary one. Version is cut to 14 characters and then trimmed: "  0.8.10-rel  " is 14 long
// and becomes "0.8.10-rel", whereas trimming first would have kept "e-". In the last row 14
// characters take 15 bytes in UTF-8, so a cut by bytes would lose the final 4.
INSTANTIATE_TEST_SUITE_P(
    Values, StoreStringsTest,
    ::testing::Values(
        StoreCase{"empty_store", {}, {}, {}, "vantorel", "vantorel v", std::nullopt},
        StoreCase{"passive", "1", "0.8.10", "a1b2c3", "dashcam", "dashcam v0.8.10", QString("a1b2c3")},
        StoreCase{"passive_zero", "0", "1.0", "", "vantorel", "vantorel v1.0", std::nullopt},
        StoreCase{"passive_with_line_break", "1\n", {}, "UnregisteredDevice", "vantorel", "vantorel v", std::nullopt},
        StoreCase{"passive_word", "true", {}, "UnregisteredDevice\n", "vantorel", "vantorel v",
                  QString("UnregisteredDevice\n")},
        StoreCase{"long_version_cut_then_trimmed", {}, "  0.8.10-rel  e-candidate", {}, "vantorel",
                  "vantorel v0.8.10-rel", std::nullopt},
        StoreCase{"cut_counts_characters", {}, "ü2345678901234XYZ", {}, "vantorel", "vantorel vü2345678901234",
                  std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- clearLayout -------------------------------------------------------------------

TEST(ClearLayoutTest, NestedLayoutsGoAtOnceWidgetsWhenTheLoopRuns) {
  QWidget owner;
  auto *layout = new QVBoxLayout(&owner);
  // QPointer turns null when its object is destroyed, which lets the checks below ask about
  // deleted objects without touching freed memory.
  QPointer<QLabel> top = new QLabel("top");
  layout->addWidget(top);
  QPointer<QHBoxLayout> nested = new QHBoxLayout();
  QPointer<QLabel> inner = new QLabel("inner");
  nested->addWidget(inner);
  // Adding the nested layout makes owner the parent of inner, so deleting that layout does not
  // delete the label with it.
  layout->addLayout(nested);

  clearLayout(layout);
  EXPECT_EQ(layout->count(), 0);
  EXPECT_TRUE(nested.isNull()) << "the nested layout is still there";
  EXPECT_FALSE(top.isNull()) << "a widget went before the event loop ran";
  EXPECT_FALSE(inner.isNull());
  // No event loop runs in this test, so the pending deferred deletions are delivered by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(top.isNull());
  EXPECT_TRUE(inner.isNull());
  EXPECT_EQ(owner.layout(), layout) << "the layout itself must stay on its widget";

  clearLayout(layout);  // empty: returns at once
  EXPECT_EQ(layout->count(), 0);
}

// ---- widgets -----------------------------------------------------------------------

TEST(ClickableWidgetTest, EveryReleaseEmitsClickedOnce) {
  QWidget parent;
  parent.resize(300, 300);
  auto *w = new ClickableWidget(&parent);
  w->setGeometry(0, 0, 100, 100);
  parent.show();
  // Waits until the window is really on screen before any mouse event is sent; the assertion ends
  // the test if that never happens.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
  QSignalSpy spy(w, &ClickableWidget::clicked);

  QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
  // The point is in w's own coordinates and w is 100 by 100, so this release lies outside it and
  // must still count.
  QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, QPoint(250, 250));  // outside by now
  EXPECT_EQ(spy.count(), 1);
  for (Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
    QTest::mousePress(w, button, Qt::NoModifier, QPoint(10, 10));
    QTest::mouseRelease(w, button, Qt::NoModifier, QPoint(10, 10));
  }
  // One click from the left button plus one each from the right and middle buttons.
  EXPECT_EQ(spy.count(), 3);
}

TEST(ClickableWidgetTest, PaintsItsStyleSheetBackground) {
  ClickableWidget w;
  // A QWidget subclass does not draw a style sheet background by itself; it has to paint it
  // through the style or set WA_StyledBackground.
  w.setStyleSheet("background-color: rgb(255, 0, 0);");
  w.resize(40, 40);
  // grab() renders the widget into a pixmap, so it need not be shown.
  const QImage img = w.grab().toImage();
  EXPECT_EQ(img.pixelColor(20, 20), QColor(255, 0, 0));
}

TEST(LayoutWidgetTest, InstallsTheLayoutAndTakesTheParent) {
  QWidget parent;
  auto *layout = new QVBoxLayout();
  // The layout starts without a parent and belongs to w once installed; w in turn is deleted with
  // parent.
  auto *w = new LayoutWidget(layout, &parent);
  EXPECT_EQ(w->layout(), layout);
  EXPECT_EQ(w->parentWidget(), &parent);
}

TEST(ConfigFontTest, SetsFamilyPixelSizeAndStyle) {
  QImage img(10, 10, QImage::Format_ARGB32);
  // A font can only be set on an active painter, hence the small image. The painter is declared
  // after it and so is destroyed first, as Qt requires.
  QPainter p(&img);
  configFont(p, "DejaVu Sans", 37, "Bold");
  // family() returns the requested name, so this holds even where the font is not installed.
  EXPECT_EQ(p.font().family(), "DejaVu Sans");
  EXPECT_EQ(p.font().pixelSize(), 37);
  EXPECT_EQ(p.font().styleName(), "Bold");
  EXPECT_FALSE(p.font().italic());
}

}  // namespace
