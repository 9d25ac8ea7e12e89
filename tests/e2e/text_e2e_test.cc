// The real text program under Xvfb: what the screen shows, and a click on its button.
#include <QColor>
#include <QImage>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/x_display.h"
#include "tests/support/process.h"

namespace {

using rz_test::Process;

using rz_test::isWhite;

std::string longMessage() {
  std::string m;
  for (int i = 1; i <= 40; ++i) m += "Line " + std::to_string(i) + "\n";
  return m + "The end";
}

class TextE2E : public rz_test::XDisplayTest {
 protected:
  void SetUp() override { ASSERT_TRUE(rz_test::fakeRebootFirstOnPath()) << "the real reboot is first on PATH"; }

  std::unique_ptr<Process> start(std::vector<std::string> args, std::optional<std::string> message_file = {},
                                 bool stdin_pipe = false) {
    args.insert(args.begin(), rz_test::binDir() + "/text");
    return std::make_unique<Process>(Process::Options{
        args,
        {{"DISPLAY", display->name()},
         {"QT_QPA_PLATFORM", "xcb"},
         {"FAKE_REBOOT_LOG", dir / "reboots"},
         {"TEXT_MESSAGE_FILE", message_file}},
        rz_test::binDir(),
        stdin_pipe,
        dir / "text.log"});
  }

  // The screen once it has stopped changing.
  QImage settledScreen() {
    QImage previous;
    QImage now;
    EXPECT_TRUE(rz_test::waitFor(
        [&] {
          previous = now;
          now = display->grab();
          return !now.isNull() && now == previous && hasWhite(now);
        },
        std::chrono::seconds(120)))
        << "the screen never settled";
    return now;
  }

  static bool hasWhite(const QImage &img) {
    for (int y = 0; y < img.height(); y += 4) {
      for (int x = 0; x < img.width(); x += 4) {
        if (isWhite(img.pixel(x, y))) return true;
      }
    }
    return false;
  }

  rz_test::TempDir dir;
};

// The end of the message stands just above the button's box (whose top is at 855): text in
// the last two lines' rows above it, none in the rows beside it, where the button would
// hide its end.
bool textAtTheBottom(const QImage &img) {
  for (int y = 870; y < 1030; ++y) {
    for (int x = 50; x < 1000; ++x) {
      if (isWhite(img.pixel(x, y))) return false;
    }
  }
  for (int y = 715; y < 855; ++y) {
    for (int x = 50; x < 1000; ++x) {
      if (isWhite(img.pixel(x, y))) return true;
    }
  }
  return false;
}

TEST_F(TextE2E, ShowsTheEndOfALongMessageAndTheButtonRebootsOnClick) {
  auto text = start({longMessage()});
  const QImage img = settledScreen();

  // The scroll handle runs in the 10 pixels left of the layout's right margin (50) and
  // sits at the bottom of its track: the view is at the end of the message.
  int handle_top = -1, handle_bottom = -1;
  for (int y = 0; y < img.height(); ++y) {
    if (isWhite(img.pixel(2105, y))) {
      if (handle_top < 0) handle_top = y;
      handle_bottom = y;
    }
  }
  ASSERT_GE(handle_top, 0) << "no scroll handle";
  EXPECT_GT(handle_top, 300) << "the handle is at the top: the view shows the start of the message";
  EXPECT_GE(handle_bottom, 1020);

  // Text reaches down to just above the button.
  EXPECT_TRUE(textAtTheBottom(img)) << "the message does not end just above the button";

  // The button: the white outline in the lower right corner, left of the handle.
  QRect button;
  for (int y = 540; y < 1080; ++y) {
    for (int x = 1080; x < 2095; ++x) {
      if (isWhite(img.pixel(x, y))) button |= QRect(x, y, 1, 1);
    }
  }
  ASSERT_FALSE(button.isNull()) << "no button in the lower right corner";
  EXPECT_GT(button.right(), 1900);
  EXPECT_GT(button.bottom(), 950);

  const QPoint centre = button.center();
  rz_test::Process click({{"xdotool", "mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click", "1"},
                          {{"DISPLAY", display->name()}},
                          "",
                          false,
                          dir / "xdotool.log"});
  ASSERT_TRUE(click.wait(std::chrono::seconds(10)));
  EXPECT_TRUE(rz_test::waitFor([&] { return rz_test::readFile(dir / "reboots") == "0 \n"; }))
      << "reboot calls: '" << rz_test::readFile(dir / "reboots") << "'";
  EXPECT_TRUE(text->running()) << "the program ended after the click";
}

// A message from a file, or from standard input, shows as the same message given as the
// argument does.
TEST_F(TextE2E, MessageFromAFileOrStandardInputShowsAsTheArgumentDoes) {
  const std::string message = longMessage();
  rz_test::writeFile(dir / "message.txt", message);
  QImage from_argument, from_file, from_input;
  {
    auto text = start({message});
    from_argument = settledScreen();
  }
  {
    auto text = start({"an argument that is not shown"}, dir / "message.txt");
    from_file = settledScreen();
  }
  {
    auto text = start({}, std::string("-"), true);
    ASSERT_TRUE(text->write(message));
    text->closeStdin();
    from_input = settledScreen();
  }
  EXPECT_TRUE(from_file == from_argument) << "the message from a file shows otherwise";
  EXPECT_TRUE(from_input == from_argument) << "the message from standard input shows otherwise";
}

// A message far larger than any argument may be: the view opens at its end, showing what
// the same last lines given alone show (the scroll handle aside).
TEST_F(TextE2E, MessageOfAMegabyteShowsItsEnd) {
  std::vector<std::string> lines;
  size_t size = 0;
  for (int i = 1; size < (1 << 20); ++i) {
    lines.push_back("Line " + std::to_string(i) + ": the update could not finish, please contact support.\n");
    size += lines.back().size();
  }
  std::string message, tail;
  for (size_t i = 0; i < lines.size(); ++i) {
    message += lines[i];
    if (i + 40 >= lines.size()) tail += lines[i];
  }
  rz_test::writeFile(dir / "big.txt", message + "The end");
  QImage big, small;
  {
    auto text = start({}, dir / "big.txt");
    big = settledScreen();
    EXPECT_TRUE(text->running());
  }
  {
    auto text = start({tail + "The end"});
    small = settledScreen();
  }
  ASSERT_EQ(big.size(), small.size());
  int differing = 0;
  for (int y = 0; y < big.height(); ++y) {
    for (int x = 0; x < big.width(); ++x) {
      const bool handle_column = x >= 2090 && x < 2120;
      differing += !handle_column && big.pixel(x, y) != small.pixel(x, y);
    }
  }
  EXPECT_EQ(differing, 0) << "the end of the large message shows otherwise";
}

// Prose of many paragraphs, as a licence is.
std::string licence() {
  const char *words[] = {"the",     "software", "is",       "provided", "without",  "warranty", "of",
                         "any",     "kind",     "express",  "or",       "implied",  "including", "liability",
                         "damages", "contract", "tort",     "authors",  "holders",  "copyright"};
  std::string text;
  unsigned seed = 7;
  for (int p = 0; p < 24; ++p) {
    seed = seed * 1103515245 + 12345;
    const int count = 20 + int(seed >> 16) % 70;
    for (int w = 0; w < count; ++w) {
      seed = seed * 1103515245 + 12345;
      text += std::string(words[(seed >> 16) % 20]) + (w + 1 < count ? " " : ".\n\n");
    }
  }
  return text;
}

// Drags from (x, y0) to (x, y1) fast enough to flick the view: a finger's path, a few
// moves 10 ms apart (moves that all arrive at once, with the press and the release, make
// a drag that goes nowhere).
void flick(const std::string &display, int x, int y0, int y1) {
  std::vector<std::string> args = {"xdotool", "mousemove", std::to_string(x), std::to_string(y0), "mousedown", "1"};
  for (int i = 1; i <= 6; ++i) {
    args.insert(args.end(), {"sleep", "0.01", "mousemove", std::to_string(x), std::to_string(y0 + (y1 - y0) * i / 6)});
  }
  args.insert(args.end(), {"mouseup", "1"});
  rz_test::TempDir dir;
  rz_test::Process drag({args, {{"DISPLAY", display}}, "", false, dir / "xdotool.log"});
  ASSERT_TRUE(drag.wait(std::chrono::seconds(10)).has_value());
}

// The view's first and last rows on screen: inside the window's margin of 50.
constexpr int kViewTop = 50, kViewBottom = 1029;

// The scroll handle's top and bottom in the column it runs in; {-1, -1} when none shows.
std::pair<int, int> handle(const QImage &img) {
  int top = -1, bottom = -1;
  for (int y = 0; y < img.height(); ++y) {
    if (isWhite(img.pixel(2105, y))) {
      if (top < 0) top = y;
      bottom = y;
    }
  }
  return {top, bottom};
}

// The button is always drawn: flicked to the top of a long message and back, each view
// shows the button's outline whole and nothing of the text inside it, as the button over
// an empty view shows them.
TEST_F(TextE2E, RebootButtonStaysDrawnAsTheViewIsFlickedToTheTopAndBack) {
  QImage alone;
  {
    auto text = start({""});
    alone = settledScreen();
  }
  QRect button;
  for (int y = 540; y < 1080; ++y) {
    for (int x = 1080; x < 2095; ++x) {
      if (isWhite(alone.pixel(x, y))) button |= QRect(x, y, 1, 1);
    }
  }
  ASSERT_FALSE(button.isNull()) << "no button over the empty view";
  // Inside the rounded corners: the button's own pixels, whatever lies under them.
  const QRect inside = button.adjusted(24, 24, -24, -24);
  auto drawn = [&](const QImage &img) {
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
      for (int x = inside.left(); x <= inside.right(); ++x) {
        if (img.pixel(x, y) != alone.pixel(x, y)) return false;
      }
    }
    for (int x = inside.left(); x <= inside.right(); ++x) {
      if (!isWhite(img.pixel(x, button.top())) && !isWhite(img.pixel(x, button.top() + 1))) return false;
    }
    return true;
  };

  rz_test::writeFile(dir / "licence.txt", licence());
  auto text = start({}, dir / "licence.txt");
  QImage img = settledScreen();
  ASSERT_TRUE(drawn(img)) << "the button is not drawn at the end of the message";
  // Flicked as a person flicks, one flick after another while the view still moves, on
  // past the moment it stops at the top, a little way back and to the top again (the
  // button was lost in most top views, not all), and at last back to the end.
  // Flicks until the view stops at its top (or end), then `past` more; some flicks of a
  // run are taken as a press that stops the view, so their number is not fixed.
  auto flicks = [&](bool up, int past) {
    for (int i = 0; i < 30 && past > 0; ++i) {
      if (up) flick(display->name(), 1000, 150, 950);
      else flick(display->name(), 1000, 950, 150);
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      const auto [top, bottom] = handle(display->grab());
      if (up ? top >= 0 && top <= kViewTop + 2 : bottom >= kViewBottom - 2) --past;
    }
    return settledScreen();
  };
  for (int round = 1; round <= 2; ++round) {
    img = flicks(true, 2);
    ASSERT_TRUE(drawn(img)) << "the button is not drawn after flicking to the top, round " << round;
    flick(display->name(), 1000, 950, 150);
    img = settledScreen();
    ASSERT_TRUE(drawn(img)) << "the button is not drawn on the way back, round " << round;
  }
  img = flicks(false, 1);
  EXPECT_TRUE(drawn(img)) << "the button is not drawn after flicking back to the end";
}

// Kernel-style log lines, led by timestamps, about `bytes` long.
std::string kernelLog(size_t bytes) {
  static const char *const words[] = {"usb", "device", "new", "high-speed", "number", "using", "xhci_hcd", "found",
                                      "product", "manufacturer", "serial", "registered", "interface", "driver"};
  std::string log;
  unsigned seed = 7;
  for (int i = 0; log.size() < bytes; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "[%12.6f]", i * 0.0049);
    log += stamp;
    seed = seed * 1103515245 + 12345;
    for (unsigned w = 0, count = 4 + (seed >> 16) % 11; w < count; ++w) {
      seed = seed * 1103515245 + 12345;
      log += std::string(" ") + words[(seed >> 16) % 14];
    }
    log += "\n";
  }
  return log;
}

// Whether text shows in the view left of the button's column.
bool textShows(const QImage &img) {
  for (int y = kViewTop; y <= kViewBottom; y += 2) {
    for (int x = 50; x < 1500; x += 2) {
      if (isWhite(img.pixel(x, y))) return true;
    }
  }
  return false;
}

// The first thing a person does with a long log: flick it up, a few times, and back. The
// view shows text whenever it stands still, whatever the log's size.
TEST_F(TextE2E, FlickingALongLogKeepsTheViewShowingText) {
  for (const size_t size : {size_t(300) << 10, size_t(1) << 20, size_t(10) << 20}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    rz_test::writeFile(dir / "log.txt", kernelLog(size));
    auto text = start({}, dir / "log.txt");
    ASSERT_TRUE(textShows(settledScreen())) << "no text at the end of the log";
    for (int i = 0; i < 3; ++i) {
      flick(display->name(), 1000, 150, 950);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(textShows(settledScreen())) << "the view is empty after flicking up";
    flick(display->name(), 1000, 150, 950);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(textShows(settledScreen())) << "the view is empty after one more flick up";
    flick(display->name(), 1000, 950, 150);
    EXPECT_TRUE(textShows(settledScreen())) << "the view is empty after flicking back down";
    // The scroll bar's handle dragged to the middle, then to the top (a text so tall that
    // its handle is thinner than a pixel has none to drag).
    for (const int to : {(kViewTop + kViewBottom) / 2, kViewTop}) {
      const auto [top, bottom] = handle(settledScreen());
      if (top < 0) break;
      flick(display->name(), 2105, (top + bottom) / 2, to);
      EXPECT_TRUE(textShows(settledScreen())) << "the view is empty after the bar was dragged to " << to;
    }
  }
}

// The view's rows beside the buttons, between the sign's place and the Reboot button's:
// empty at the end of the message (its bottom margin), text when the view stands higher.
bool viewAtTheEnd(const QImage &img) {
  for (int y = 870; y < 1030; y += 2) {
    for (int x = 800; x < 1600; x += 2) {
      if (isWhite(img.pixel(x, y))) return false;
    }
  }
  return true;
}

// What a reader reads: the view above the buttons' row, the scroll bar's column left out.
QImage readRows(const QImage &img) { return img.copy(50, kViewTop, 2000, 800); }

// The sign that the message grew below, at the bottom left.
bool signShows(const QImage &img) {
  for (int y = 880; y < 1020; y += 2) {
    for (int x = 100; x < 750; x += 2) {
      if (isWhite(img.pixel(x, y))) return true;
    }
  }
  return false;
}

// A person who sees an update fail flicks up to read what went wrong while the tool is
// still writing: what they read stays on screen for seconds of appends, no flick is pulled
// back, and bringing the view back to the end (by the sign, by dragging the scroll bar,
// by flicking) follows the log again.
TEST_F(TextE2E, ReadingBackWhileALogIsWritten) {
  auto text = start({}, std::string("-"), true);
  std::atomic<bool> writing{true}, stop{false};
  std::thread writer([&] {
    for (int i = 1; !stop; ++i) {
      if (writing) {
        if (!text->write("Setting up package-" + std::to_string(i) + " (1.2." + std::to_string(i) + ") ...\n")) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  struct Stop {
    std::atomic<bool> &stop;
    std::thread &writer;
    ~Stop() {
      stop = true;
      writer.join();
    }
  } stop_writer{stop, writer};
  ASSERT_TRUE(rz_test::waitFor([&] { return textShows(display->grab()); }, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // a few screens of log

  // Flicked up, the view coasts to a stop and never goes back to the end; what it shows
  // then (its rows read, unchanged for three looks 100 ms apart).
  auto flickUpAndStop = [&](int flicks) {
    for (int i = 0; i < flicks; ++i) flick(display->name(), 1000, 150, 950);
    QImage last = readRows(display->grab());
    int same = 0;
    for (int i = 0; i < 150 && same < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const QImage img = display->grab();
      EXPECT_FALSE(viewAtTheEnd(img)) << "the view went back to the end after a flick, " << i * 100 << " ms on";
      const QImage rows = readRows(img);
      same = rows == last ? same + 1 : 0;
      last = rows;
    }
    EXPECT_EQ(same, 3) << "the view never came to a stop";
    return last;
  };
  // Two flicks up while the log goes on, then several seconds of appends: what is read
  // stays, and the sign shows.
  const QImage read = flickUpAndStop(2);
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const QImage img = display->grab();
    EXPECT_TRUE(readRows(img) == read) << "the lines read moved " << (i + 1) * 500 << " ms into the appends";
    EXPECT_TRUE(signShows(img)) << "no sign that the log grew below";
  }
  // Following again: the view at the end, no sign, and the log's new lines coming in.
  auto follows = [&] {
    const QImage before = readRows(display->grab());
    return rz_test::waitFor(
        [&] {
          const QImage img = display->grab();
          return viewAtTheEnd(img) && !signShows(img) && readRows(img) != before;
        },
        std::chrono::seconds(30));
  };

  // The sign: one touch.
  SCOPED_TRACE("after the sign");
  rz_test::Process({{"xdotool", "mousemove", "400", "950", "click", "1"}, {{"DISPLAY", display->name()}}, "", false,
                    dir / "xdotool.log"})
      .wait(std::chrono::seconds(10));
  EXPECT_TRUE(follows()) << "not following the log after a touch on the sign";

  // The scroll bar's handle dragged to the bottom of its track (the log paused meanwhile,
  // so that the handle stands still to be taken).
  SCOPED_TRACE("the scroll bar");
  flickUpAndStop(1);
  writing = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto [top, bottom] = handle(display->grab());
  ASSERT_GE(top, 0) << "no scroll bar handle";
  flick(display->name(), 2105, (top + bottom) / 2, kViewBottom + 40);
  writing = true;
  EXPECT_TRUE(follows()) << "not following the log after the scroll bar was dragged to the bottom";

  // Flicks back down (the log paused, so that they can reach its end).
  SCOPED_TRACE("flicks back");
  flickUpAndStop(1);
  writing = false;
  for (int i = 0; i < 20 && !viewAtTheEnd(display->grab()); ++i) {
    flick(display->name(), 1000, 950, 150);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The rows this test looks at are blank a little above the end too (the end's empty line
  // and some of the margin): one flick more, from where a flick surely reaches the end.
  flick(display->name(), 1000, 950, 150);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  writing = true;
  EXPECT_TRUE(follows()) << "not following the log after flicking back to the end";
  EXPECT_TRUE(text->running());
}

TEST_F(TextE2E, UnreadableMessageFileFailsWithTheReason) {
  auto text = start({"ignored"}, dir / "no-such-file");
  const auto status = text->wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(rz_test::readFile(dir / "text.log")
                .find("text: cannot read the message from " + (dir / "no-such-file") + ": No such file or directory"),
            std::string::npos)
      << rz_test::readFile(dir / "text.log");
}

TEST_F(TextE2E, LeadingQtOptionIsNotTakenAsTheMessage) {
  QImage plain, with_option;
  {
    auto text = start({"Please wait for the engineer"});
    plain = settledScreen();
  }
  {
    auto text = start({"-platform", "xcb", "Please wait for the engineer"});
    with_option = settledScreen();
  }
  EXPECT_TRUE(plain == with_option) << "the option changed what the screen shows";
}

struct Shape {
  const char *name;
  std::string (*make)();
  bool right_aligned = false;  // read right to left: its lines end under the button
};

void PrintTo(const Shape &s, std::ostream *os) { *os << s.name; }

std::string kernelLog() {
  std::string m;
  char line[160];
  for (int i = 1; m.size() < (4 << 20); ++i) {
    std::snprintf(line, sizeof(line), "[%5d.%06d] usb 1-1: new high-speed USB device number %d using xhci_hcd\n",
                  i / 1000, (i * 7919) % 1000000, i % 128);
    m += line;
  }
  return m;
}

std::string oneParagraph() {
  std::string m;
  while (m.size() < (4 << 20)) m += "word ";
  return m;
}

// A progress tool's states, written over after carriage returns, a line for each file.
std::string progress() {
  std::string m;
  for (int i = 0; m.size() < (4 << 20); ++i) {
    m += "\r" + std::to_string(i % 101) + "%|#####     | " + std::to_string(i) + "/50000";
    if (i % 101 == 100) m += "\n";
  }
  return m;
}

std::string emptyLines() { return std::string(1000000, '\n'); }

std::string narrowGlyphs() {
  std::string m;
  while (m.size() < 300000) m += "ill. ";
  return m;
}

// Minified code: one run far wider than the view, then a little more.
std::string minified() {
  std::string m;
  for (int i = 0; m.size() < 60000; ++i) m += "var a" + std::to_string(i) + "=function(b){return b+" + std::to_string(i) + "};";
  return m + "\nend of the script";
}

std::string rightToLeft() {
  std::string m;
  for (int i = 0; i < 300; ++i) m += "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d " + std::to_string(i) + "\n";
  return m;
}

class TextShapeE2E : public TextE2E, public ::testing::WithParamInterface<Shape> {};

// Every shape of message opens on its end: the view is at its end and text stands at its
// bottom.
TEST_P(TextShapeE2E, OpensOnTheEndOfTheMessage) {
  rz_test::writeFile(dir / "message.txt", GetParam().make() + "THE END");
  auto text = start({}, dir / "message.txt");
  const QImage img = settledScreen();
  if (!GetParam().right_aligned) {
    EXPECT_TRUE(textAtTheBottom(img)) << "the message does not end just above the button";
  }
  // A handle shows unless the text is so tall that it is thinner than a pixel.
  const auto [top, bottom] = handle(img);
  if (top >= 0 || GetParam().right_aligned) {
    EXPECT_GE(bottom, kViewBottom - 2) << "the view is not at the end: the handle is at " << top << ".." << bottom;
  }
  EXPECT_TRUE(text->running());
}

INSTANTIATE_TEST_SUITE_P(Shapes, TextShapeE2E,
                         ::testing::Values(Shape{"KernelLog", kernelLog}, Shape{"OneParagraph", oneParagraph},
                                           Shape{"ProgressCarriageReturns", progress},
                                           Shape{"EmptyLines", emptyLines}, Shape{"NarrowGlyphs", narrowGlyphs},
                                           Shape{"MinifiedCode", minified}, Shape{"RightToLeft", rightToLeft, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The window shows at once, whatever the source: a FIFO nobody writes yet, and standard
// input from a command still running; what they bring shows as it comes.
TEST_F(TextE2E, ShowsAtOnceAndFollowsASourceAsItComes) {
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto text = start({}, fifo);
  QImage img = settledScreen();  // the button is white: the window shows
  EXPECT_FALSE(textAtTheBottom(img));
  {
    std::ofstream writer(fifo);
    for (int i = 0; i < 40; ++i) writer << "line " << i << " from the fifo\n";
  }
  EXPECT_TRUE(rz_test::waitFor([&] { return textAtTheBottom(display->grab()); }, std::chrono::seconds(60)))
      << "what the FIFO brought does not show";
  text.reset();

  auto piped = start({}, std::string("-"), true);
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(i) + " of a command still running\n";
  ASSERT_TRUE(piped->write(lines));
  EXPECT_TRUE(rz_test::waitFor([&] { return textAtTheBottom(display->grab()); }, std::chrono::seconds(60)))
      << "standard input shows only once it ends";
  EXPECT_TRUE(piped->running());
}

// A compiler's coloured error shows in its colours, with no sequence drawn as text; a pipe
// that brings it a byte at a time shows the same screen.
TEST_F(TextE2E, ColouredOutputShowsInItsColoursHoweverItArrives) {
  const std::string message =
      "\x1b[01m\x1b[Kbroken.cc:2:11:\x1b[m\x1b[K \x1b[01;31m\x1b[Kerror: \x1b[m\x1b[Kinvalid conversion\n"
      "    2 |   int x = \x1b[01;31m\x1b[K\"text\"\x1b[m\x1b[K;\n"
      "\x1b]0;a title\x07\x1b[32mPASSED\x1b[0m\n 10%\x1b[2K\rdone\n";
  QImage whole;
  {
    auto text = start({message});
    whole = settledScreen();
  }
  auto count = [&](auto is) {
    int n = 0;
    for (int y = 0; y < whole.height(); y += 2) {
      for (int x = 0; x < whole.width(); x += 2) n += is(QColor(whole.pixel(x, y)));
    }
    return n;
  };
  EXPECT_GT(count([](const QColor &c) { return c.red() > 200 && c.green() < 140 && c.blue() < 140; }), 50)
      << "no bright red error";
  EXPECT_GT(count([](const QColor &c) { return c.green() > 150 && c.red() < 120 && c.blue() < 120; }), 50)
      << "no green";

  auto piped = start({}, std::string("-"), true);
  for (const char c : message) {
    ASSERT_TRUE(piped->write(std::string(1, c)));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  EXPECT_TRUE(rz_test::waitFor([&] { return display->grab() == whole; }, std::chrono::seconds(60)))
      << "a byte at a time shows another screen";
}

TEST_F(TextE2E, ClosedStandardInputIsNamedAsSuch) {
  rz_test::Process text({{"sh", "-c", "exec \"$0\" <&-", rz_test::binDir() + "/text"},
                         {{"DISPLAY", display->name()}, {"QT_QPA_PLATFORM", "xcb"}, {"TEXT_MESSAGE_FILE", "-"}},
                         rz_test::binDir(),
                         false,
                         dir / "text.log"});
  const auto status = text.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(rz_test::readFile(dir / "text.log")
                .find("text: cannot read the message from standard input: standard input is closed"),
            std::string::npos)
      << rz_test::readFile(dir / "text.log");
}

// A source that never ends keeps memory bounded: what is kept is bounded, not what is read.
TEST_F(TextE2E, AnEndlessSourceKeepsMemoryBounded) {
  auto text = start({}, std::string("/dev/zero"));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_TRUE(text->running());
  std::ifstream status("/proc/" + std::to_string(text->pid()) + "/status");
  long peak_kb = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak_kb = std::stol(line.substr(6));
  }
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 512 * 1024) << "peak memory " << peak_kb << " kB after five seconds of /dev/zero";
}

// Settling ends: a hostile mix through a pipe (joiners, marks, line separators, form feeds,
// vertical tabs, NULs, soft hyphens, 3,000-character words, no line feed) leaves the program
// idle once what can show is laid out.
TEST_F(TextE2E, SettlingAHostileMixEnds) {
  const char *pieces[] = {"\xe2\x80\x8d", "e\xcc\x81\xcc\x88", "\xe2\x80\xa8", "\f", "\v", std::string(1, '\0').c_str(),
                          "\xc2\xad", "word", "the", " ", " ", "a\xe2\x80\x8d" "b\xe2\x80\x8d" "c"};
  std::string mix;
  unsigned seed = 11;
  while (mix.size() < (3u << 20)) {
    seed = seed * 1103515245 + 12345;
    const unsigned pick = (seed >> 16) % 13;
    if (pick == 12) mix += std::string(3000, 'x');
    else if (pick == 5) mix += '\0';
    else mix += pieces[pick];
  }
  auto text = start({}, std::string("-"), true);
  ASSERT_TRUE(text->write(mix));
  text->closeStdin();
  // Idle: less than a tenth of a second of processor time in two seconds, twice in a row.
  int quiet = 0;
  const bool settled = rz_test::waitFor(
      [&] {
        const long before = text->cpuTicks();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        quiet = text->cpuTicks() - before < sysconf(_SC_CLK_TCK) / 10 ? quiet + 1 : 0;
        return quiet >= 2;
      },
      std::chrono::seconds(240));
  EXPECT_TRUE(settled) << "the program never became idle";
  EXPECT_TRUE(text->running());
}

}  // namespace
