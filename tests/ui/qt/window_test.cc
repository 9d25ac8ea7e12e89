/*
 * Checks how the main window's size is worked out and applied, and what application start-up sets.
 * Table rows pass a screen width and two environment variables to mainWindowSize, while the other
 * tests call setMainWindow and initApp and read back the Qt state and the recorded display power
 * requests. The environment is shared by the whole process, so tests that set these variables also
 * clear them.
 */
#include <QSurfaceFormat>
#include <QWidget>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/qt_print.h"

#include "rorizuvad/hardware/display_service.h"
#include "rorizuvad/ui/qt/qt_window.h"
#include "rorizuvad/ui/qt/util.h"
#include "tests/support/process.h"

namespace {

struct SizeCase {
  const char *name;
  int screen_width;
  std::optional<std::string> invert_width;
  std::optional<std::string> scale;
  QSize expected;
  friend void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }
};

class WindowSizeTest : public ::testing::TestWithParam<SizeCase> {
 protected:
  // Runs after a failed expectation too, so one row's variables do not reach the next test.
  void TearDown() override {
    unsetenv("INVERT_WIDTH");
    unsetenv("SCALE");
  }
};

TEST_P(WindowSizeTest, SizeFollowsScreenInvertWidthAndScale) {
  const SizeCase &c = GetParam();
  rz_test::setOrUnset("INVERT_WIDTH", c.invert_width);
  rz_test::setOrUnset("SCALE", c.scale);
  EXPECT_EQ(mainWindowSize(c.screen_width), c.expected);
}

// Means that the variable is absent. An empty string is a set variable, and for INVERT_WIDTH that
// is enough to invert.
const std::optional<std::string> kUnset;

// Inverting swaps the widths 1920 and 2160; a 2560 screen is treated like a 2160 one. Scaled sides
// are rounded: 1080 * 0.0625 = 67.5 gives 68, and 1920 * 0.3333 = 639.936 gives 640. Results stay
// between 0 and QWIDGETSIZE_MAX, Qt's upper limit for a widget's side.
INSTANTIATE_TEST_SUITE_P(
    Screens, WindowSizeTest,
    ::testing::Values(
        SizeCase{"narrow", 1920, kUnset, kUnset, {1920, 1080}},
        SizeCase{"narrow_inverted", 1920, "1", kUnset, {2160, 1080}},
        SizeCase{"narrow_inverted_by_empty_value", 1920, "", kUnset, {2160, 1080}},
        SizeCase{"wide", 2160, kUnset, kUnset, {2160, 1080}},
        SizeCase{"wide_inverted", 2160, "", kUnset, {1920, 1080}},
        SizeCase{"wider_than_wide", 2560, kUnset, kUnset, {2160, 1080}},
        SizeCase{"wider_inverted", 2560, "yes", kUnset, {1920, 1080}},
        SizeCase{"scale_one_same_as_unset", 2160, kUnset, "1", {2160, 1080}},
        SizeCase{"scale_half_wide", 2160, kUnset, "0.5", {1080, 540}},
        SizeCase{"scale_third_rounds_not_cuts", 1920, kUnset, "0.3333", {640, 360}},
        SizeCase{"scale_sixteenth_rounds_half_up", 1920, kUnset, "0.0625", {120, 68}},
        SizeCase{"scale_not_a_number_is_zero", 1920, kUnset, "abc", {0, 0}},
        SizeCase{"scale_negative_is_zero", 1920, kUnset, "-1", {0, 0}},
        SizeCase{"scale_nan_is_zero", 1920, kUnset, "nan", {0, 0}},
        SizeCase{"scale_huge_is_capped", 1920, kUnset, "1e30", {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SetMainWindowTest, FixesTheSizeAndShowsTheWindow) {
  // The offscreen screen is 800 pixels wide: a narrow screen.
  unsetenv("INVERT_WIDTH");
  setenv("SCALE", "0.5", 1);
  QWidget w;
  setMainWindow(&w);
  unsetenv("SCALE");
  // Half of 1920x1080. Equal minimum and maximum sizes are what keep the window from being
  // resized.
  EXPECT_EQ(w.minimumSize(), QSize(960, 540));
  EXPECT_EQ(w.maximumSize(), QSize(960, 540));
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.isFullScreen());
  EXPECT_FALSE(w.isMaximized());
}

TEST(InitAppTest, SelectsOpenGlEsSharedContextsAndSwitchesTheDisplayOn) {
  // Drops requests recorded earlier, so the count below covers initApp alone.
  display_service::clear_power_requests();
  initApp();
  EXPECT_EQ(QSurfaceFormat::defaultFormat().renderableType(), QSurfaceFormat::OpenGLES);
  // Qt honours this attribute only if it is set before the application object is created.
  EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts));
  const auto requests = display_service::power_requests();
  // Must be an assertion that stops the test, since requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].display_id, 0);
  EXPECT_EQ(requests[0].mode, 2);
}

}  // namespace
