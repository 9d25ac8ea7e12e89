/*
 * Drives a Spinner through a real pipe and checks what its label and progress bar then show, and
 * separately checks the frames that TrackWidget draws. The pipe tests write with send(), which
 * runs the event loop until the pipe is empty, so the widgets can be inspected straight
 * afterwards; endInput() closes the write end and has to come last. The frame tests put marker
 * images in a temporary assets directory, change into its sibling bin directory and compare pixels
 * at computed places. The working directory and the processor affinity belong to more than one
 * test, so whatever changes them puts them back.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QSocketNotifier>
#include <QElapsedTimer>
#include <QTest>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/qt_print.h"

#include "rorizuvad/ui/qt/spinner.h"
#include "tests/support/process.h"

namespace {

// A spinner reading from a pipe that the test writes.
class SpinnerFixture : public ::testing::Test {
 protected:
  // The child widgets are looked up by type, because the tests look at them directly. A missing
  // one ends the test here rather than in a null dereference later.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_fd = fds[0];
    write_fd = fds[1];
    spinner = std::make_unique<Spinner>(nullptr, read_fd);
    label = spinner->findChild<QLabel *>();
    bar = spinner->findChild<QProgressBar *>();
    notifier = spinner->findChild<QSocketNotifier *>();
    ASSERT_TRUE(label && bar && notifier);
  }
  // The spinner goes first, so that its notifier is gone before the descriptor it watches is
  // closed. The fixture closes the read end itself. A write end already closed by endInput() is -1
  // and is skipped, since its number could by then belong to another descriptor.
  void TearDown() override {
    spinner.reset();
    close(read_fd);
    if (write_fd >= 0) close(write_fd);
  }

  // Writes `data` and lets the event loop run until the spinner has read all of it.
  // The pipe is non-blocking here so that inputs larger than its buffer go through too.
  void send(const std::string &data) {
    // The writer and the spinner share this thread. A blocking write to a full pipe would stop the
    // event loop that has to empty it, and neither side would go on.
    fcntl(write_fd, F_SETFL, O_NONBLOCK);
    size_t done = 0;
    while (done < data.size()) {
      // A full pipe makes this return -1 and leaves `done` as it was, so the same bytes are
      // offered again after the events below have run. A partial write moves `done` on by what was
      // accepted.
      const ssize_t n = write(write_fd, data.data() + done, data.size() - done);
      if (n > 0) done += size_t(n);
      QCoreApplication::processEvents();
    }
    ASSERT_TRUE(QTest::qWaitFor([this] {
      int unread = 0;
      // FIONREAD gives the number of bytes still waiting in the pipe; zero means that the spinner
      // has taken everything, whether or not it changed what is shown.
      ioctl(read_fd, FIONREAD, &unread);
      return unread == 0;
    })) << "the spinner stopped reading its input";
  }

  // Closing the only write end is what makes the reader see end of input; the notifier being
  // switched off is the sign that the spinner has seen it. No send() may follow, as there is no
  // descriptor left to write to.
  void endInput() {
    close(write_fd);
    write_fd = -1;
    ASSERT_TRUE(QTest::qWaitFor([this] { return !notifier->isEnabled(); }))
        << "end of input was not noticed";
  }

  // Both ends belong to the fixture. A write_fd of -1 means that the end is already closed.
  int read_fd = -1, write_fd = -1;
  std::unique_ptr<Spinner> spinner;
  // These three point to children owned by `spinner` and are valid only as long as it lives.
  QLabel *label = nullptr;
  QProgressBar *bar = nullptr;
  QSocketNotifier *notifier = nullptr;
};

// What the spinner shows, worked out from which of its two widgets is hidden.
enum class Shown { Nothing, Bar, Text };

// One input and the screen expected after it. The name becomes part of the test's name, so it has
// to be unique and made of letters, digits and underscores. PrintTo makes a failure print that
// name instead of the raw bytes of the struct.
struct ProtocolCase {
  const char *name;
  std::vector<std::string> writes;  // each one write(2)
  bool end_input;
  Shown shown;
  std::string text;  // the label's text when Shown::Text
  int value;         // the bar's value when Shown::Bar
  friend void PrintTo(const ProtocolCase &c, std::ostream *os) { *os << c.name; }
};

class ProtocolTest : public SpinnerFixture, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolTest, LinesDriveTheBarOrTheText) {
  const ProtocolCase &c = GetParam();
  // Each piece is read before the next is written, so a line or an escape sequence cut between two
  // pieces really reaches the spinner in parts.
  for (const std::string &w : c.writes) send(w);
  if (c.end_input) endInput();

  // The spinner is never shown in this test, so isVisible() would be false for both widgets.
  // isHidden() tells what was set on the widget itself, whatever the state of its parent.
  const Shown shown = !bar->isHidden() ? Shown::Bar : !label->isHidden() ? Shown::Text : Shown::Nothing;
  EXPECT_FALSE(!bar->isHidden() && !label->isHidden()) << "bar and text shown together";
  // A wrong widget ends the test here, before its text or value is compared with an expectation
  // meant for the other one. The message gives the contents of both.
  ASSERT_EQ(int(shown), int(c.shown)) << "label: " << label->text().toStdString() << ", bar: " << bar->value();
  if (shown == Shown::Text) {
    // The expectation is decoded as UTF-8 like the input. The case with the invalid byte \xff
    // therefore spells out ef bf bd, the replacement character, in its expected text.
    EXPECT_EQ(label->text(), QString::fromUtf8(c.text.data(), int(c.text.size())));
  } else if (shown == Shown::Bar) {
    EXPECT_EQ(bar->value(), c.value);
  }
}

// One byte over the limit, the shortest line that has to be dropped. LongestAllowedLineIsShown
// covers the other side of the boundary.
const std::string kLong(max_status_line + 1, 'x');

// Numbers from 5 to 100 set the bar; 4 and 101 leave it at its last value, or at 4 if it had none.
// Text after a return shows at once, while text after a line feed waits for its end. So "\r90"
// shows before kLong makes it too long, and the bar then goes back to 50. In "Downloading 10%",
// ESC[3D steps back to the 1 and ESC[K erases from there, leaving room for "20%". Literals such as
// "a\x07" "b" are split because a hex escape would take the b as another digit.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProtocolTest,
    ::testing::Values(
        ProtocolCase{"number", {"42\n"}, false, Shown::Bar, "", 42},
        ProtocolCase{"leading_zeros", {"007\n"}, false, Shown::Bar, "", 7},
        ProtocolCase{"full", {"100\n"}, false, Shown::Bar, "", 100},
        ProtocolCase{"empty_bar", {"5\n"}, false, Shown::Bar, "", 5},
        ProtocolCase{"above_range_keeps_value", {"50\n101\n"}, false, Shown::Bar, "", 50},
        ProtocolCase{"below_range_keeps_value", {"50\n4\n"}, false, Shown::Bar, "", 50},
        ProtocolCase{"beyond_int_keeps_value", {"50\n", "99999999999999999999999999\n"}, false, Shown::Bar, "", 50},
        ProtocolCase{"int_max_plus_one_keeps_value", {"50\n2147483648\n"}, false, Shown::Bar, "", 50},
        ProtocolCase{"before_any_value_no_progress", {"101\n"}, false, Shown::Bar, "", 4},
        ProtocolCase{"minus_is_text", {"-5\n"}, false, Shown::Text, "-5", 0},
        ProtocolCase{"plus_is_text", {"+5\n"}, false, Shown::Text, "+5", 0},
        ProtocolCase{"decimal_is_text", {"5.0\n"}, false, Shown::Text, "5.0", 0},
        ProtocolCase{"leading_blank_is_text", {" 5\n"}, false, Shown::Text, " 5", 0},
        ProtocolCase{"trailing_blank_is_text", {"5 \n"}, false, Shown::Text, "5 ", 0},
        ProtocolCase{"crlf_number_sets_the_bar", {"Installing\r\n", "60\r\n"}, false, Shown::Bar, "", 60},
        ProtocolCase{"crlf_text_without_its_return", {"42\r\n", "Installing\r\n"}, false, Shown::Text,
                     "Installing", 0},
        ProtocolCase{"return_shows_the_state_after_it", {"\r 10%|#   |\r 20%|##  |\r 30%|### |"}, false, Shown::Text,
                     " 30%|### |", 0},
        ProtocolCase{"returns_split_across_writes", {"\r 10%", "|#  |\r 2", "0%|## |\r", " 3"}, false, Shown::Text,
                     " 3", 0},
        ProtocolCase{"state_after_a_line_shows_at_once", {"Copying\n", "\r 45% 1.2 MB/s"}, false, Shown::Text,
                     " 45% 1.2 MB/s", 0},
        ProtocolCase{"return_at_the_start_changes_nothing", {"Installing\n", "\r"}, false, Shown::Text,
                     "Installing", 0},
        ProtocolCase{"doubled_returns_change_nothing", {"Copying\r\r\r"}, false, Shown::Text, "Copying", 0},
        ProtocolCase{"number_between_returns", {"Busy\r42\r"}, false, Shown::Bar, "", 42},
        ProtocolCase{"number_after_a_return", {"Busy\r", "64"}, false, Shown::Bar, "", 64},
        ProtocolCase{"last_state_without_return_at_end", {"\r10%\r20%\r30% done"}, true, Shown::Text, "30% done", 0},
        ProtocolCase{"over_long_segment_dropped", {"\rBefore\r", kLong, "\rAfter\r"}, false, Shown::Text, "After", 0},
        ProtocolCase{"over_long_segment_dropped_whole", {"\rBefore\r", kLong, "tail\r"}, false, Shown::Text,
                     "Before", 0},
        ProtocolCase{"over_long_number_segment_gives_the_bar_back", {"50\n", "\r90", kLong, "\n"}, false, Shown::Bar,
                     "", 50},
        ProtocolCase{"over_long_number_segment_after_a_burst", {"Busy\n30\n\r90", kLong, "\n"}, false, Shown::Bar, "",
                     30},
        ProtocolCase{"over_long_number_segment_over_text", {"Busy\n", "\r90", kLong, "\n"}, false, Shown::Text,
                     "Busy", 0},
        ProtocolCase{"utf8_letters", {"Grüße, 日本\n"}, false, Shown::Text, "Grüße, 日本", 0},
        ProtocolCase{"invalid_utf8_shown_replaced", {"a\xff" "b\n"}, false, Shown::Text, "a\xef\xbf\xbd" "b", 0},
        ProtocolCase{"text_then_number", {"Installing\n", "60\n"}, false, Shown::Bar, "", 60},
        ProtocolCase{"number_then_text", {"42\n", "Installing\n"}, false, Shown::Text, "Installing", 0},
        ProtocolCase{"empty_line_changes_nothing", {"Installing\n", "\n"}, false, Shown::Text, "Installing", 0},
        ProtocolCase{"only_empty_lines", {"\n\n\n"}, false, Shown::Nothing, "", 0},
        ProtocolCase{"burst_ends_on_last_line", {"42\nInstalling\n60\nAlmost there\n"}, false, Shown::Text,
                     "Almost there", 0},
        ProtocolCase{"burst_ends_on_last_number", {"Installing\n10\n20\n30\n"}, false, Shown::Bar, "", 30},
        ProtocolCase{"burst_keeps_the_last_value_in_range", {"40\n50\n101\n4\n"}, false, Shown::Bar, "", 50},
        ProtocolCase{"burst_value_stays_under_later_text", {"30\nInstalling\n", "101\n"}, false, Shown::Bar, "", 30},
        ProtocolCase{"rich_text_shown_as_written", {"Step <b>two</b> &lt;x&gt;\n"}, false, Shown::Text,
                     "Step <b>two</b> &lt;x&gt;", 0},
        ProtocolCase{"line_split_across_writes", {"Ins", "tall", "ing\n"}, false, Shown::Text, "Installing", 0},
        ProtocolCase{"coloured_status_shows_its_text", {"\x1b[1;32mOK\x1b[0m \x1b]0;title\x07" "done\x1b[K\n"}, false,
                     Shown::Text, "OK done", 0},
        ProtocolCase{"sequence_split_across_writes", {"\x1b[3", "1mInstalling\x1b", "[0m\n"}, false, Shown::Text,
                     "Installing", 0},
        ProtocolCase{"coloured_number_moves_the_bar", {"\x1b[33m", "64\x1b[m\n"}, false, Shown::Bar, "", 64},
        ProtocolCase{"progress_tool_erasing_its_line", {"\x1b[2K\r 10%", "\x1b[2K\r 20% done"}, true, Shown::Text,
                     " 20% done", 0},
        ProtocolCase{"lone_escape_taken_out", {"a\x1b\xc3\xa9\n"}, false, Shown::Text, "a\xc3\xa9", 0},
        ProtocolCase{"backspaces_act_in_a_state", {"Working |\b/\b-\n"}, false, Shown::Text, "Working -", 0},
        ProtocolCase{"erasing_acts_in_a_state", {"Downloading 10%\x1b[3D\x1b[K20%\n"}, false, Shown::Text,
                     "Downloading 20%", 0},
        ProtocolCase{"controls_not_drawn", {"a\x07" "b\x0e" "c\x7f" "d\xc2\x85" "e\n"}, false, Shown::Text, "abcde", 0},
        ProtocolCase{"backspaced_number_moves_the_bar", {"4\b56\n"}, false, Shown::Bar, "", 56},
        ProtocolCase{"partial_line_waits", {"Done", "Installing\n", "Wait"}, false, Shown::Text, "DoneInstalling", 0},
        ProtocolCase{"last_line_without_feed_at_end", {"42\nDone"}, true, Shown::Text, "Done", 0},
        ProtocolCase{"last_number_without_feed_at_end", {"Busy\n77"}, true, Shown::Bar, "", 77},
        ProtocolCase{"end_from_the_start", {}, true, Shown::Nothing, "", 0},
        ProtocolCase{"over_long_line_dropped", {"Before\n", kLong, "\nAfter\n"}, false, Shown::Text, "After", 0},
        ProtocolCase{"over_long_line_dropped_whole", {"Before\n", kLong, "tail\n"}, false, Shown::Text, "Before", 0},
        ProtocolCase{"over_long_last_line_dropped", {"Before\n", kLong}, true, Shown::Text, "Before", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The limit counts the line without its line feed. The text is ASCII, so its length in the label
// equals the number of bytes sent.
TEST_F(SpinnerFixture, LongestAllowedLineIsShown) {
  const std::string longest(max_status_line, 'y');
  send(longest + "\n");
  ASSERT_FALSE(label->isHidden());
  EXPECT_EQ(label->text().size(), int(max_status_line));
}

// Tags and entities are letters like any other: the label shows them, never their markup.
TEST_F(SpinnerFixture, StatusIsPlainText) {
  const QString line = "Step <b>two</b> &lt;x&gt;";
  spinner->setFixedSize(1920, 1080);
  spinner->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(spinner.get()));
  send(line.toStdString() + "\n");
  QLabel plain(line);
  plain.setTextFormat(Qt::PlainText);
  plain.setWordWrap(true);
  plain.setAlignment(Qt::AlignCenter);
  // This has to match the look the spinner gives its own label; a different font size or colour
  // there makes the size or the pixels differ here although the text is right.
  plain.setStyleSheet("QLabel { color: white; font-size: 80px; background-color: transparent; }");
  // A style sheet takes effect when a widget is polished, which normally happens on showing it.
  // This label is never shown, so without this call its size hint could come from the default
  // font.
  plain.ensurePolished();
  const QSize size = label->sizeHint();
  EXPECT_EQ(size, plain.sizeHint()) << "the text was laid out as something else than plain text";
  QImage shown(size, QImage::Format_RGB32), expected(size, QImage::Format_RGB32);
  // The labels have transparent backgrounds and a new QImage holds uninitialised pixels, so both
  // images need the same ground before they can be compared.
  shown.fill(Qt::black);
  expected.fill(Qt::black);
  // Equal sizes give both labels the same wrapping and centring, which leaves the handling of the
  // text as the only possible difference.
  label->resize(size);
  plain.resize(size);
  label->render(&shown);
  plain.render(&expected);
  EXPECT_TRUE(shown == expected) << "the label does not show the line as written";
}

// A status line of any length keeps to the space under the ring, and the ring's frames
// repaint the ring alone.
class StatusAreaTest : public SpinnerFixture, public ::testing::WithParamInterface<int> {};

// The parameter is the length of the line in bytes. The longest has to be within max_status_line,
// as a dropped line would leave the label hidden and fail the visibility check.
TEST_P(StatusAreaTest, LongStatusStaysUnderTheRingAndIsNotRepaintedByIt) {
  std::string line;
  // Every seventh character is a blank, which gives six-letter words to wrap at: "abcdef hijklm
  // opqrst ".
  for (int i = 0; int(line.size()) < GetParam(); ++i) line += i % 7 == 6 ? ' ' : char('a' + i % 26);
  // Among the lengths used only 1 << 20 gets here. A single word of that size cannot be kept in
  // its place by wrapping at blanks.
  if (GetParam() > 4096) std::fill(line.begin(), line.end(), 'x');  // no blank to break at
  spinner->setFixedSize(1920, 1080);
  spinner->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(spinner.get()));
  send(line + "\n");
  QCoreApplication::processEvents();
  QWidget *track = spinner->findChild<TrackWidget *>();
  ASSERT_TRUE(track);
  ASSERT_TRUE(label->isVisible());
  EXPECT_FALSE(label->geometry().intersects(track->geometry()))
      << "the text at " << label->geometry().y() << "+" << label->height() << " covers the ring at " << track->y();
  // In the 1080-pixel-high window the label's lowest row may be at most 880.
  EXPECT_LE(label->geometry().bottom(), 1080 - 200);

  // Counts paint events on their way to a widget. Returning false lets each event through, so the
  // widget still paints as usual.
  struct Counter : QObject {
    int paints = 0;
    bool eventFilter(QObject *, QEvent *e) override {
      paints += e->type() == QEvent::Paint;
      return false;
    }
  } label_paints, track_paints;
  QTest::qWait(200);  // what the line itself brings is painted by now
  // The filters go on only after the wait, so the paints caused by showing the window and by the
  // new text are not counted.
  label->installEventFilter(&label_paints);
  track->installEventFilter(&track_paints);
  // A few of the ring's frames, however busy the machine: none of them repaints the text.
  EXPECT_TRUE(QTest::qWaitFor([&] { return track_paints.paints > 5; }, 30000)) << "the ring stood still";
  EXPECT_EQ(label_paints.paints, 0) << "the ring's frames repaint the text";
}

// The lengths run from one short line to 1 MiB, and the tests are named after them, as in
// "30Bytes".
INSTANTIATE_TEST_SUITE_P(Lengths, StatusAreaTest, ::testing::Values(30, 200, 2048, 1 << 20),
                         [](const auto &info) { return std::to_string(info.param) + "Bytes"; });

TEST_F(SpinnerFixture, StopsWatchingAtEndOfInputAndKeepsTheScreen) {
  send("Installing\n");
  endInput();
  // A few more turns of the event loop let anything queued at the end of input run, so a late
  // change to the screen would be caught below.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(label->isHidden());
  EXPECT_EQ(label->text(), "Installing");
}

// Images with markers whose places show where each image was drawn.
class FramesTest : public ::testing::Test {
 protected:
  // The same as the widget's own side, so scaling leaves the markers at the coordinates they are
  // drawn at.
  static constexpr int kSide = 360;
  // With bin as the working directory, "../assets" leads to the assets directory made here. Each
  // test changes into bin itself, and only those that call writeImages() find images there.
  void SetUp() override {
    ASSERT_EQ(mkdir((dir / "assets").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
    old_cwd = QDir::currentPath();
  }
  // The working directory is shared by the whole process, and later tests would otherwise start in
  // this test's temporary directory.
  void TearDown() override { QDir::setCurrent(old_cwd); }

  // The logo's marker covers x 170 to 189 and y 60 to 79, so (180, 70) lies well inside it. The
  // ring's marker is 160 pixels above the centre (180, 180), the radius that markerAt() uses.
  // Everything else stays transparent and shows the frame's background.
  void writeImages() {
    QImage logo(kSide, kSide, QImage::Format_ARGB32);
    logo.fill(Qt::transparent);
    QPainter(&logo).fillRect(170, 60, 20, 20, Qt::blue);  // upper middle
    ASSERT_TRUE(logo.save(QString::fromStdString(dir / "assets/img_spinner_dravik.png")));
    QImage ring(kSide, kSide, QImage::Format_ARGB32);
    ring.fill(Qt::transparent);
    QPainter p(&ring);
    p.setBrush(Qt::red);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(180, 20), 8, 8);  // the top of the ring
    // This painter would still be active on the image while it is saved, so it is ended first. The
    // logo's painter is a temporary and is gone after its own statement.
    p.end();
    ASSERT_TRUE(ring.save(QString::fromStdString(dir / "assets/img_spinner_track.png")));
  }

  // Where the ring's marker lies after a clockwise turn from the top, with y growing downwards. 0
  // degrees gives (180, 20), 12 gives (213, 23) and 90 gives (340, 180).
  static QPoint markerAt(double degrees) {
    const double a = degrees * M_PI / 180.0;
    return QPoint(int(std::lround(180 + 160 * std::sin(a))), int(std::lround(180 - 160 * std::cos(a))));
  }

  rz_test::TempDir dir;
  QString old_cwd;
};

// The widget goes at once even while its lowest-priority thread gets no processor: a busy
// loop at the ordinary priority shares the one processor that the widget and its thread
// are pinned to.
TEST_F(FramesTest, DestructionDoesNotWaitForTheDrawingThread) {
  writeImages();
  QDir::setCurrent(QString::fromStdString(dir / "bin"));
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(before), &before), 0);
  // Done before any TrackWidget exists: a new thread inherits the affinity of the thread that
  // creates it, so the drawing thread is bound to processor 0 as well.
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);
  std::atomic<bool> busy{true};
  // From here to the join no ASSERT may return early, since destroying a std::thread that is still
  // joinable ends the program.
  std::thread loop([&] {
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    while (busy) {
    }
  });
  std::vector<qint64> took;
  for (int i = 0; i < 7; ++i) {
    auto track = std::make_unique<TrackWidget>();
    // The images read, the thread draws frames at its lowest priority.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Only the destruction is timed, not the construction or the pause before it.
    QElapsedTimer clock;
    clock.start();
    track.reset();
    took.push_back(clock.elapsed());
  }
  // The loop ends only when this flag is cleared, so it has to come before the join. The old
  // affinity is put back afterwards, or all later tests on this thread would stay on one
  // processor.
  busy = false;
  loop.join();
  pthread_setaffinity_np(pthread_self(), sizeof(before), &before);
  // Joining the thread took a third of a second on average and up to a second; a few
  // milliseconds are enough without it. The median, with a bound that leaves room for a
  // busy machine, where one destruction may wait for the processor like anything else.
  std::vector<qint64> sorted = took;
  // Of the seven sorted times, index 3 is the median, so up to three slow rounds do not fail the
  // test. `took` keeps the order of the rounds for the message.
  std::sort(sorted.begin(), sorted.end());
  std::string all;
  for (qint64 ms : took) all += " " + std::to_string(ms);
  EXPECT_LT(sorted[sorted.size() / 2], 100) << "destructions took (ms):" << all;
}

TEST_F(FramesTest, RingTurnsTwelveDegreesPerFrameAndLogoStaysUpright) {
  writeImages();
  QDir::setCurrent(QString::fromStdString(dir / "bin"));
  TrackWidget track;
  EXPECT_EQ(track.size(), QSize(360, 360));
  for (int i = 0; i < spinner_fps; ++i) {
    const QImage f = track.frame(i).toImage();
    ASSERT_EQ(f.size(), QSize(360, 360));
    // Frame 0 is already turned by one step: it stands at 12 degrees, frame 1 at 24, and frame 29
    // at 360, which is the top again.
    const double angle = 12.0 * (i + 1);
    const QColor ring = f.pixelColor(markerAt(angle));
    EXPECT_GT(ring.red(), 200) << "frame " << i << ": no ring marker at " << angle << " degrees";
    // Places 12 degrees apart on the radius of 160 are about 33 pixels from each other, and the
    // marker's radius is 8, so a marker in the right place cannot reach either neighbour.
    EXPECT_LT(f.pixelColor(markerAt(angle - 12)).red(), 60) << "frame " << i << " turned too little";
    EXPECT_LT(f.pixelColor(markerAt(angle + 12)).red(), 60) << "frame " << i << " turned too far";
    EXPECT_EQ(f.pixelColor(180, 70), QColor(Qt::blue)) << "frame " << i << ": logo moved";
    // This corner lies outside the ring and both images are transparent there, so only the
    // background can give it its colour.
    EXPECT_EQ(f.pixelColor(5, 355), QColor(Qt::black)) << "frame " << i << ": background not black";
  }
  // The last frame is the unturned ring.
  EXPECT_GT(track.frame(spinner_fps - 1).toImage().pixelColor(180, 20).red(), 200);
}

// Frames are drawn when first needed, in any order; each is the picture that drawing all
// of them in turn, each turned 12 degrees further, gives.
TEST_F(FramesTest, FramesDrawnWhenNeededAreThoseDrawnInTurn) {
  writeImages();
  QDir::setCurrent(QString::fromStdString(dir / "bin"));
  const QSize side(kSide, kSide);
  const QPixmap logo = QPixmap("../assets/img_spinner_dravik.png").scaled(side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  const QPixmap ring = QPixmap("../assets/img_spinner_track.png").scaled(side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  std::vector<QImage> in_turn;
  // Moves the origin to the centre of the picture, so that the rotations below turn the ring about
  // its middle.
  QTransform transform(1, 0, 0, 1, kSide / 2, kSide / 2);
  QPixmap pm(side);
  QPainter p(&pm);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  for (int i = 0; i < spinner_fps; ++i) {
    // The turn left from the previous round would otherwise apply to the background and the logo
    // too.
    p.resetTransform();
    p.fillRect(0, 0, kSide, kSide, Qt::black);
    p.drawPixmap(0, 0, logo);
    // The rotation adds up from round to round, together with its rounding. Frames are compared
    // pixel for pixel, so a frame drawn on its own has to arrive at the same result as this
    // running sum.
    transform.rotate(12);
    p.setTransform(transform);
    // Puts the ring's middle on the origin, which the transform has placed at (180, 180).
    p.drawPixmap(-kSide / 2, -kSide / 2, ring);
    // The pixmap is painted over in the next round, so each frame is kept as a copy of its own.
    in_turn.push_back(pm.copy().toImage());
  }
  p.end();

  TrackWidget track;
  // Jumps backwards and forwards and includes the first frame and number 29, so a frame that
  // depended on the one requested before it would differ.
  for (const int i : {17, 3, 29, 0, 16, 18, 1}) {
    EXPECT_TRUE(track.frame(i).toImage() == in_turn[size_t(i)]) << "frame " << i << " differs";
  }
  // Asks for every frame, including those fetched above, which have to come out the same the
  // second time.
  for (int i = 0; i < spinner_fps; ++i) {
    EXPECT_TRUE(track.frame(i).toImage() == in_turn[size_t(i)]) << "frame " << i << " differs";
  }
}

// A program started from a directory without ../assets (a service started from /) reads
// the images beside itself.
TEST_F(FramesTest, ImagesBesideTheProgramWhenTheWorkingDirectoryHasNone) {
  QDir::setCurrent(QString::fromStdString(dir / "bin"));  // ../assets is empty
  const QString beside = QCoreApplication::applicationDirPath() + "/../assets/img_spinner_dravik.png";
  EXPECT_EQ(spinner_image_path("img_spinner_dravik.png"), beside);
  TrackWidget track;
  // Both images are brought to the same format, so that the comparison below is about the colours
  // alone. One pixel that is not black is enough to show that an image was read.
  const QImage frame = track.frame(0).toImage().convertToFormat(QImage::Format_RGB32);
  QImage black(frame.size(), QImage::Format_RGB32);
  black.fill(Qt::black);
  EXPECT_NE(frame, black) << "the frame is black: no image was read";
}

}  // namespace
