// The real spinner under Xvfb, fed through a pipe, judged by screenshots.
#include <sys/stat.h>

#include <QColor>
#include <QImage>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/x_display.h"
#include "tests/support/namespace.h"
#include "tests/support/process.h"

namespace {

using rz_test::Process;

using rz_test::isWhite;
bool isBarGrey(QRgb c) { return std::abs(qRed(c) - 0x37) < 12 && std::abs(qGreen(c) - 0x37) < 12 && std::abs(qBlue(c) - 0x37) < 12; }

// What the lower row of the window shows.
struct Screen {
  bool text = false;              // rows of white wider than the logo
  std::optional<double> bar;      // the bar's filled fraction, when a bar is shown
};

// The bar is a run of grey and white pixels far wider than the 360-pixel logo, read on its
// longest row; text is white spread over more than the logo's width in rows without one.
Screen read(const QImage &img) {
  Screen s;
  int bar_len = 0;
  for (int y = 0; y < img.height(); ++y) {
    const QRgb *row = reinterpret_cast<const QRgb *>(img.constScanLine(y));
    int run_start = 0, run_len = 0, start = -1;
    int first_white = -1, last_white = -1;
    for (int x = 0; x <= img.width(); ++x) {
      const bool white = x < img.width() && isWhite(row[x]);
      const bool in = white || (x < img.width() && isBarGrey(row[x]));
      if (white) {
        if (first_white < 0) first_white = x;
        last_white = x;
      }
      if (in && start < 0) start = x;
      if (!in && start >= 0) {
        if (x - start > run_len) run_len = x - start, run_start = start;
        start = -1;
      }
    }
    if (run_len >= 500) {
      if (run_len > bar_len) {
        int filled = 0;
        while (filled < run_len && isWhite(row[run_start + filled])) ++filled;
        bar_len = run_len;
        s.bar = double(filled) / run_len;
      }
    } else if (first_white >= 0 && last_white - first_white > 450) {
      s.text = true;
    }
  }
  return s;
}

class SpinnerE2E : public rz_test::XDisplayTest {
 protected:

  std::unique_ptr<Process> start(std::map<std::string, std::optional<std::string>> env = {},
                                 const std::string &program = rz_test::binDir() + "/spinner",
                                 const std::string &cwd = rz_test::binDir()) {
    env["DISPLAY"] = display->name();
    env["QT_QPA_PLATFORM"] = "xcb";
    return std::make_unique<Process>(
        Process::Options{{program}, env, cwd, true, log.path() + "/spinner.log"});
  }

  // Whether white logo pixels stand in the middle of the screen; the screen is kept.
  bool logoShows() {
    return rz_test::waitFor([&] {
      last_image = display->grab();
      if (last_image.isNull()) return false;
      for (int y = 440; y < 640; ++y) {
        for (int x = 980; x < 1180; ++x) {
          if (isWhite(last_image.pixel(x, y))) return true;
        }
      }
      return false;
    }, std::chrono::seconds(60));
  }

  // Waits until the screen satisfies `want`; the last screen seen is kept in `last`.
  bool screenShows(const std::function<bool(const Screen &)> &want) {
    return rz_test::waitFor([&] {
      const QImage img = display->grab();
      if (img.isNull()) return false;
      last_image = img;
      last = read(img);
      return want(last);
    }, std::chrono::seconds(60));
  }

  // What the screen showed last, and what the spinner said (a program that could not start
  // says why there).
  std::string describe() const {
    const std::string said = rz_test::readFile(log.path() + "/spinner.log");
    return std::string("screen shows ") + (last.text ? "text" : "no text") +
           (last.bar ? ", a bar filled " + std::to_string(*last.bar) : ", no bar") +
           (said.empty() ? "" : "; the spinner wrote: " + said.substr(0, 2000));
  }

  rz_test::TempDir log;
  Screen last;
  QImage last_image;
};

bool near(std::optional<double> fraction, double value) { return fraction && std::abs(*fraction - value) < 0.03; }

TEST_F(SpinnerE2E, FillsTheWideScreenWithTheLogoAndNothingBelow) {
  auto spinner = start();
  // The first frame: white logo pixels in the middle of the screen.
  ASSERT_TRUE(logoShows()) << "no logo in the middle of the screen";
  const QImage &img = last_image;
  for (const QPoint &corner : {QPoint(0, 0), QPoint(2159, 0), QPoint(0, 1079), QPoint(2159, 1079)}) {
    EXPECT_EQ(img.pixel(corner), qRgb(0, 0, 0)) << "the window does not cover the screen at " << corner.x()
                                                << "," << corner.y();
  }
  const Screen s = read(img);
  EXPECT_FALSE(s.text);
  EXPECT_FALSE(s.bar);
}

// Started by its full path from elsewhere, as a service is: the images beside the program.
TEST_F(SpinnerE2E, StartedFromAnotherDirectoryShowsTheLogo) {
  auto spinner = start({}, rz_test::binDir() + "/spinner", "/");
  EXPECT_TRUE(logoShows()) << "no logo in the middle of the screen; the program said: "
                           << rz_test::readFile(log.path() + "/spinner.log");
}

// With no image anywhere, the program says which file it could not read.
TEST_F(SpinnerE2E, MissingImagesAreNamed) {
  rz_test::TempDir elsewhere;
  ASSERT_EQ(mkdir((elsewhere / "bin").c_str(), 0755), 0);
  rz_test::writeFile(elsewhere / "bin/spinner", rz_test::readFile(rz_test::binDir() + "/spinner"));
  ASSERT_EQ(chmod((elsewhere / "bin/spinner").c_str(), 0755), 0);
  auto spinner = start({}, elsewhere / "bin/spinner", elsewhere.path());
  EXPECT_TRUE(rz_test::waitFor([&] {
    const std::string said = rz_test::readFile(log.path() + "/spinner.log");
    return said.find("img_spinner_dravik.png") != std::string::npos &&
           said.find("img_spinner_track.png") != std::string::npos;
  }, std::chrono::seconds(60))) << "the program said: " << rz_test::readFile(log.path() + "/spinner.log");
  EXPECT_TRUE(spinner->running());
}

TEST_F(SpinnerE2E, LinesThroughThePipeChangeTheScreen) {
  auto spinner = start();
  ASSERT_TRUE(spinner->write("Installing the update\n"));
  EXPECT_TRUE(screenShows([](const Screen &s) { return s.text && !s.bar; })) << describe();

  ASSERT_TRUE(spinner->write("50\n"));
  EXPECT_TRUE(screenShows([](const Screen &s) { return !s.text && near(s.bar, 45.0 / 95); })) << describe();

  ASSERT_TRUE(spinner->write("5\n"));
  EXPECT_TRUE(screenShows([](const Screen &s) { return near(s.bar, 0.0); })) << describe();

  ASSERT_TRUE(spinner->write("100\n"));
  EXPECT_TRUE(screenShows([](const Screen &s) { return near(s.bar, 1.0); })) << describe();

  // A burst in one write ends showing its last line.
  ASSERT_TRUE(spinner->write("10\nChecking the files again\n80\n"));
  EXPECT_TRUE(screenShows([](const Screen &s) { return !s.text && near(s.bar, 75.0 / 95); })) << describe();

  ASSERT_TRUE(spinner->write("20\nAlmost there, please wait\n"));
  EXPECT_TRUE(screenShows([](const Screen &s) { return s.text && !s.bar; })) << describe();
  EXPECT_TRUE(spinner->running());
}

// A progress tool's carriage-return states: the screen shows the latest as it arrives, as
// the same state given as a line shows it.
TEST_F(SpinnerE2E, LatestCarriageReturnStateShows) {
  const std::string last = "100%|##########| 10/10 [00:09<00:00, 1.05 it/s]";
  // Under the ring, where the status text stands.
  auto statusArea = [](const QImage &img) { return img.copy(0, 760, img.width(), img.height() - 760); };
  QImage as_line;
  {
    auto spinner = start();
    ASSERT_TRUE(spinner->write(last + "\n"));
    ASSERT_TRUE(screenShows([](const Screen &s) { return s.text; })) << describe();
    // Settled: the same for three grabs half a second apart. Two grabs in a row can agree
    // on a busy machine while the window is still being laid out, and a frame of that
    // would be taken for the line.
    int same = 0;
    ASSERT_TRUE(rz_test::waitFor(
        [&] {
          const QImage previous = as_line;
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          as_line = statusArea(display->grab());
          same = as_line == previous ? same + 1 : 0;
          return same >= 2;
        },
        std::chrono::seconds(60)));
  }
  auto spinner = start();
  for (int i = 1; i <= 10; ++i) {
    char state[100];
    std::snprintf(state, sizeof(state), "\r%3d%%|%-10s| %d/10 [00:0%d<00:0%d, 1.05 it/s]", i * 10,
                  std::string(size_t(i), '#').c_str(), i, i - 1, 10 - i);
    ASSERT_TRUE(spinner->write(state));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(rz_test::waitFor([&] { return statusArea(display->grab()) == as_line; }, std::chrono::seconds(30)))
      << "the screen does not show the last state, " << describe();
  EXPECT_TRUE(spinner->running());
}

TEST_F(SpinnerE2E, NoMoreProcessorTimeAfterInputEnds) {
  auto spinner = start();
  ASSERT_TRUE(spinner->write("Working on it, please wait\n"));
  ASSERT_TRUE(screenShows([](const Screen &s) { return s.text; })) << describe();

  const auto measure = [&] {
    const long before = spinner->cpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return spinner->cpuTicks() - before;
  };
  const long open_idle = measure();
  spinner->closeStdin();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long closed = measure();
  // A busy loop on the readable end of file would take all of 3 s (300 ticks).
  EXPECT_LE(closed, open_idle + 30) << "open and idle: " << open_idle << " ticks, after end of input: " << closed;
  EXPECT_TRUE(spinner->running());
  EXPECT_TRUE(screenShows([](const Screen &s) { return s.text; })) << "the screen changed at end of input";
}

TEST_F(SpinnerE2E, SwitchesTheDisplayOnAndSetsTheBacklightAtStart) {
  rz_test::RunInPrivateMounts({false, {"/sys/class"}, ""}, [&] {
    ASSERT_EQ(mkdir("/sys/class/leds", 0755), 0);
    ASSERT_EQ(mkdir("/sys/class/leds/lcd-backlight", 0755), 0);
    rz_test::writeFile("/sys/class/leds/lcd-backlight/brightness", "0\n");
    const std::string record = log.path() + "/display";
    // The program's display requests reach the record through a hook this test preloads
    // (before a sanitizer's runtime, which is told not to mind).
    const char *asan = std::getenv("ASAN_OPTIONS");
    auto spinner = start({{"LD_PRELOAD", std::string(RZ_DISPLAY_POWER_HOOK)},
                          {"RZ_DISPLAY_POWER_RECORD", record},
                          {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
    EXPECT_TRUE(rz_test::waitFor([] {
      return rz_test::readFile("/sys/class/leds/lcd-backlight/brightness") == "165\n";
    })) << "backlight holds: " << rz_test::readFile("/sys/class/leds/lcd-backlight/brightness");
    EXPECT_TRUE(rz_test::waitFor([&] { return rz_test::readFile(record) == "display 0 mode 2\n"; }))
        << "display requests: " << rz_test::readFile(record);
  });
}

}  // namespace
