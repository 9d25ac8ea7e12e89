// The real text program under Xvfb: what the screen shows, and a click on its button.
#include <QImage>

#include <sys/wait.h>

#include <memory>
#include <optional>
#include <string>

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

  // Text reaches down to the bottom of the view.
  bool text_near_bottom = false;
  for (int y = 950; y < 1030 && !text_near_bottom; ++y) {
    for (int x = 50; x < 600; ++x) text_near_bottom |= isWhite(img.pixel(x, y));
  }
  EXPECT_TRUE(text_near_bottom);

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

}  // namespace
