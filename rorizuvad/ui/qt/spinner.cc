#include "rorizuvad/ui/qt/spinner.h"

#include <poll.h>
#include <unistd.h>

#include <QGridLayout>
#include <QPainter>
#include <QTransform>

#include <cerrno>
#include <climits>
#include <cstring>

TrackWidget::TrackWidget(QWidget *parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFixedSize(spinner_size);

  // A missing image gives a null pixmap, which draws nothing: the frames show black there.
  QPixmap dravik_img = QPixmap("../assets/img_spinner_dravik.png")
                           .scaled(spinner_size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QPixmap track_img = QPixmap("../assets/img_spinner_track.png")
                          .scaled(spinner_size, Qt::KeepAspectRatio, Qt::SmoothTransformation);

  // Turned further by 12 degrees per frame and never reset, so frame i shows the ring
  // at 12 * (i + 1) degrees and the last frame the unturned ring.
  QTransform transform(1, 0, 0, 1, width() / 2, height() / 2);
  QPixmap pm(spinner_size);
  QPainter p(&pm);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  for (int i = 0; i < spinner_fps; ++i) {
    p.resetTransform();
    p.fillRect(0, 0, spinner_size.width(), spinner_size.height(), Qt::black);
    p.drawPixmap(0, 0, dravik_img);
    transform.rotate(360 / spinner_fps);
    p.setTransform(transform);
    p.drawPixmap(-width() / 2, -height() / 2, track_img);
    track_imgs[i] = pm.copy();
  }

  m_anim.setDuration(1000);
  m_anim.setStartValue(0);
  m_anim.setEndValue(spinner_fps - 1);
  m_anim.setLoopCount(-1);
  m_anim.start();
  connect(&m_anim, SIGNAL(valueChanged(QVariant)), this, SLOT(update()));
}

void TrackWidget::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.drawPixmap(0, 0, track_imgs[m_anim.currentValue().toInt()]);
}

Spinner::Spinner(QWidget *parent, int input_fd) : QWidget(parent) {
  QGridLayout *main_layout = new QGridLayout(this);
  main_layout->setSpacing(0);
  main_layout->setMargin(200);

  main_layout->addWidget(new TrackWidget(this), 0, 0, Qt::AlignCenter);

  text = new QLabel();
  text->setWordWrap(true);
  text->setVisible(false);
  text->setAlignment(Qt::AlignCenter);
  main_layout->addWidget(text, 1, 0, Qt::AlignHCenter);

  progress_bar = new QProgressBar();
  progress_bar->setRange(5, 100);
  progress_bar->setTextVisible(false);
  progress_bar->setVisible(false);
  progress_bar->setFixedHeight(20);
  main_layout->addWidget(progress_bar, 1, 0, Qt::AlignHCenter);

  setStyleSheet(R"(
    Spinner {
      background-color: black;
    }
    QLabel {
      color: white;
      font-size: 80px;
      background-color: transparent;
    }
    QProgressBar {
      background-color: #373737;
      width: 1000px;
      border solid white;
      border-radius: 10px;
    }
    QProgressBar::chunk {
      border-radius: 10px;
      background-color: white;
    }
  )");

  // Owned by the window, so that it stops watching when the window goes.
  notifier = new QSocketNotifier(input_fd, QSocketNotifier::Read, this);
  QObject::connect(notifier, &QSocketNotifier::activated, this, &Spinner::update);
}

void Spinner::update(int) {
  const int fd = int(notifier->socket());
  // Never wait for input: a notification can come without data to read.
  struct pollfd pfd = {fd, POLLIN, 0};
  if (poll(&pfd, 1, 0) == 0) return;

  char buf[64 * 1024];
  const ssize_t n = read(fd, buf, sizeof(buf));
  if (n > 0) {
    consume(buf, size_t(n));
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;

  // End of input or a read error: a last line without its line feed still counts, then
  // the descriptor, readable for ever at end of file, is no longer watched.
  notifier->setEnabled(false);
  if (!skipping_long_line) handleLine(pending);
  pending.clear();
  pending.shrink_to_fit();
  skipping_long_line = false;
}

void Spinner::consume(const char *data, size_t size) {
  while (size > 0) {
    const char *eol = static_cast<const char *>(memchr(data, '\n', size));
    const size_t len = eol ? size_t(eol - data) : size;
    if (!skipping_long_line) {
      if (pending.size() + len > max_status_line) {
        pending.clear();
        pending.shrink_to_fit();
        skipping_long_line = true;
      } else {
        pending.append(data, len);
      }
    }
    if (!eol) return;
    if (!skipping_long_line) handleLine(pending);
    pending.clear();
    skipping_long_line = false;
    data += len + 1;
    size -= len + 1;
  }
}

void Spinner::handleLine(const std::string &line) {
  if (line.empty()) return;

  bool number = true;
  for (const char c : line) {
    if (c < '0' || c > '9') {
      number = false;
      break;
    }
  }
  text->setVisible(!number);
  progress_bar->setVisible(number);
  text->setText(QString::fromUtf8(line.data(), int(line.size())));

  if (number) {
    // A value that does not fit an int is out of range like any other: the bar keeps
    // its value.
    int value = 0;
    for (const char c : line) {
      const int digit = c - '0';
      if (value > (INT_MAX - digit) / 10) return;
      value = value * 10 + digit;
    }
    progress_bar->setValue(value);
  }
}
