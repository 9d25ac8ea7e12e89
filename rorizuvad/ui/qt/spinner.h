#pragma once

#include <stdio.h>

#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QSize>
#include <QSocketNotifier>
#include <QVariantAnimation>
#include <QWidget>

#include <array>
#include <cstddef>
#include <string>

// Frames of one turn of the ring; the animation shows them all once a second.
constexpr int spinner_fps = 30;
// Size of the track widget, of every frame, and the box both images are scaled into.
const QSize spinner_size = QSize(360, 360);
// The longest status line held while its line feed has not arrived; longer lines are
// dropped whole, so memory stays bounded whatever the writer sends.
constexpr size_t max_status_line = 1 << 20;

// The logo, upright, inside a ring that turns once a second. All scaling and rotation
// happen once, in the constructor; a repaint draws one stored frame.
class TrackWidget : public QWidget {
  Q_OBJECT

 public:
  explicit TrackWidget(QWidget *parent = nullptr);
  // Frame i (0 to spinner_fps - 1): the ring turned 12 * (i + 1) degrees clockwise.
  const QPixmap &frame(int i) const { return track_imgs[i]; }

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  std::array<QPixmap, spinner_fps> track_imgs;
  QVariantAnimation m_anim;
};

// The spinner's window. Status lines arrive on `input_fd` (standard input by default):
// a line of ASCII digits shows the progress bar at that value (values outside 5..100
// leave it unchanged), any other non-empty line shows as text, an empty line changes
// nothing. Input is never waited for: each notification takes what has arrived and
// handles every complete line in order; at end of input a last unterminated line counts
// and the descriptor is no longer watched.
class Spinner : public QWidget {
  Q_OBJECT

 public:
  explicit Spinner(QWidget *parent = nullptr, int input_fd = fileno(stdin));

 public slots:
  void update(int n);

 private:
  void consume(const char *data, size_t size);
  void handleLine(const std::string &line);

  QLabel *text;
  QProgressBar *progress_bar;
  QSocketNotifier *notifier;
  // Bytes of the line whose line feed has not arrived yet.
  std::string pending;
  // True while the rest of an over-long line is skipped, up to its line feed.
  bool skipping_long_line = false;
};
