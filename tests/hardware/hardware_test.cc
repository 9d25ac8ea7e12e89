/*
 * Checks HardwareLumo's brightness, display power and reboot calls by what they leave behind: text
 * in a sysfs file, requests held by display_service, and the log of a fake reboot command. The
 * brightness bodies run in a forked child with an empty tmpfs over /sys/class, so they build the
 * directories they need and leave the machine's own files alone.
 */
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "rorizuvad/hardware/lumo/hardware.h"
#include "tests/support/namespace.h"
#include "tests/support/process.h"

namespace {

const std::string kLedDir = "/sys/class/leds/lcd-backlight";
const std::string kBrightness = kLedDir + "/brightness";

struct BrightnessCase {
  const char *name;
  int percent;
  std::string written;
  friend void PrintTo(const BrightnessCase &c, std::ostream *os) { *os << c.name; }
};

class BrightnessTest : public ::testing::TestWithParam<BrightnessCase> {};

// The real attribute path, on a tmpfs that only this test's namespace sees.
TEST_P(BrightnessTest, WritesTheLevelAsDecimalText) {
  const BrightnessCase c = GetParam();
  rz_test::RunInPrivateMounts({false, {"/sys/class"}, ""}, [&] {
    ASSERT_EQ(mkdir("/sys/class/leds", 0755), 0);
    ASSERT_EQ(mkdir(kLedDir.c_str(), 0755), 0);
    // The old text is longer than any expected value, so a write that failed to truncate would
    // leave a tail and break the comparison.
    rz_test::writeFile(kBrightness, "old value that is longer\n");
    HardwareLumo::set_brightness(c.percent);
    EXPECT_EQ(rz_test::readFile(kBrightness), c.written);
  });
}

// The expected values equal percent times 2.55, cut toward zero: 65 gives 165.75, so 165, and -10
// gives -25.5, so -25. Input is not clamped, and the int_max result needs more than 32 bits.
INSTANTIATE_TEST_SUITE_P(Levels, BrightnessTest,
                         ::testing::Values(BrightnessCase{"p65", 65, "165\n"}, BrightnessCase{"p100", 100, "254\n"},
                                           BrightnessCase{"p50", 50, "127\n"}, BrightnessCase{"p1", 1, "2\n"},
                                           BrightnessCase{"p0", 0, "0\n"}, BrightnessCase{"minus10", -10, "-25\n"},
                                           BrightnessCase{"int_max", 2147483647, "5476083299\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BrightnessTest, MissingAttributeWritesNothingAnywhere) {
  rz_test::RunInPrivateMounts({false, {"/sys/class"}, ""}, [&] {
    // Neither the directory nor, when the directory is there, the file gets created.
    HardwareLumo::set_brightness(65);
    struct stat st;
    EXPECT_NE(stat("/sys/class/leds", &st), 0);
    ASSERT_EQ(mkdir("/sys/class/leds", 0755), 0);
    ASSERT_EQ(mkdir(kLedDir.c_str(), 0755), 0);
    HardwareLumo::set_brightness(65);
    EXPECT_NE(stat(kBrightness.c_str(), &st), 0) << "the attribute was created";
  });
}

TEST(DisplayPowerTest, AsksForModeTwoOrZeroOnDisplayZero) {
  // Clearing first makes the count of two below cover just these calls.
  display_service::clear_power_requests();
  HardwareLumo::set_display_power(true);
  HardwareLumo::set_display_power(false);
  const auto requests = display_service::power_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].display_id, 0);
  EXPECT_EQ(requests[0].mode, 2);
  EXPECT_EQ(requests[1].display_id, 0);
  EXPECT_EQ(requests[1].mode, 0);
}

TEST(RebootTest, RunsTheShellCommandRebootOnceWithoutArguments) {
  // The fake reboot that CTest puts first on PATH records each call.
  ASSERT_TRUE(rz_test::fakeRebootFirstOnPath()) << "refusing to run: the real reboot is first on PATH";
  rz_test::TempDir dir;
  // The variable is set around the call alone, and the shell command inherits it from this
  // process.
  setenv("FAKE_REBOOT_LOG", (dir / "calls").c_str(), 1);
  HardwareLumo::reboot();
  unsetenv("FAKE_REBOOT_LOG");
  EXPECT_EQ(rz_test::readFile(dir / "calls"), "0 \n");
}

}  // namespace
