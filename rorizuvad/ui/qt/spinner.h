#pragma once

#include <stdio.h>

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QSize>
#include <QSocketNotifier>
#include <QVariantAnimation>
#include <QWidget>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

// Frames of one turn of the ring; the animation shows them all once a second.
constexpr int spinner_fps = 30;
// Size of the track widget, of every frame, and the box both images are scaled into.
const QSize spinner_size = QSize(360, 360);
// The longest status update (a line, or a segment ended by a carriage return) held while
// its end has not arrived; longer ones are dropped whole, so memory stays bounded whatever
// the writer sends.
constexpr size_t max_status_line = 1 << 20;

// Where the spinner's image `name` is read from: ../assets/ relative to the working
// directory when it is there, else ../assets/ beside the executable (a program started from
// anywhere else, as a service is), else the working directory's path all the same. Call it
// from the thread that made the application.
QString spinner_image_path(const char *name);

// The logo, upright, inside a ring that turns once a second. A thread of the widget's own
// reads the two images from ../assets (relative to the working directory, else beside the
// executable: see spinner_image_path; an image that cannot be read is named on standard
// error and shows black), scales them
// into spinner_size and draws every frame in turn, at the lowest priority, so that it
// takes only processor time that nothing else wants: that of the window being made and
// put on screen goes first. Whatever that thread has not done when it is needed (the
// images for a frame, a frame the first time it is shown) is done there and then, by the
// same steps, so that each picture is the same whoever made it; a repaint draws one stored
// frame. Destroying the widget never waits for the thread: it is raised to the ordinary
// priority, so that it stops at once, and ends on its own.
class TrackWidget : public QWidget {
  Q_OBJECT

 public:
  explicit TrackWidget(QWidget *parent = nullptr);
  ~TrackWidget() override;
  // Frame i (0 to spinner_fps - 1): the ring turned 12 * (i + 1) degrees clockwise.
  const QPixmap &frame(int i);

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  // What the drawing thread and the widget share: owned by both, so that the widget never
  // waits for the thread to end.
  struct Drawing;

  std::array<QPixmap, spinner_fps> track_imgs;
  QVariantAnimation m_anim;
  std::shared_ptr<Drawing> drawing;
  std::thread drawer;  // detached when the widget goes
  // The images the widget draws from itself: the thread's once it has read them.
  QImage own_dravik, own_track;
  bool own_images = false;
};

// The status text below the ring. Text that fits the space under the ring shows as a
// QLabel shows it; longer text is cut to the lines that fit, the last ending in an
// ellipsis, so that it never reaches the ring and costs the same whatever its length.
class StatusLabel : public QLabel {
  Q_OBJECT

 public:
  explicit StatusLabel(QWidget *parent = nullptr);
  // The space the text may take: the width of the window's row, the height under the ring.
  void setArea(const QSize &area);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  int heightForWidth(int w) const override;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  bool overflows() const;
  // The lines that fit `width`, the last one elided when text is left over.
  const QStringList &linesFor(int width) const;

  QSize area_;
  mutable QString checked_text_;
  mutable QSize checked_area_;
  mutable bool overflows_ = false;
  mutable int lines_width_ = -1;
  mutable QStringList lines_;
};

// The spinner's window. Status updates arrive on `input_fd` (standard input by default),
// each ended by a line feed or a carriage return (so CRLF ends a line, then an empty one):
// one of ASCII digits shows the progress bar at that value (values outside 5..100 leave it
// unchanged), any other non-empty one shows as text, an empty one changes nothing. Input
// is never waited for: each notification takes what has arrived and handles every complete
// update in order; what follows the last carriage return shows at once, as a terminal
// shows a progress tool's state, while a line begun after a line feed waits for its end.
// At end of input a last unterminated update counts and the descriptor is no longer
// watched.
class Spinner : public QWidget {
  Q_OBJECT

 public:
  explicit Spinner(QWidget *parent = nullptr, int input_fd = fileno(stdin));

 public slots:
  void update(int n);

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  // What a batch of lines leaves on screen: the last non-empty line decides.
  struct Outcome {
    bool any = false;      // a non-empty line came
    bool number = false;   // the last one was a number
    std::string line;      // the last one
    int value = -1;        // the last number within the bar's range, or -1
  };
  // Takes the lines of `data` in order; the widgets are set once, at the end.
  void consume(const char *data, size_t size);
  void takeLine(const char *line, size_t size, Outcome &outcome) const;
  void showOutcome(const Outcome &outcome);

  StatusLabel *text;
  QProgressBar *progress_bar;
  QSocketNotifier *notifier;
  // Bytes of the update whose end has not arrived yet.
  std::string pending;
  // Whether a carriage return came before `pending`: it shows before its end arrives.
  bool pending_after_return = false;
  // What showed before the part of `pending` that shows, to show again should `pending`
  // be dropped as over-long; empty while no part of it shows.
  struct Shown {
    bool text_visible;
    bool bar_visible;
    int bar_value;
    QString text;
  };
  std::optional<Shown> before_partial;
  // True while the rest of an over-long update is skipped, up to its end.
  bool skipping_long_line = false;
};
