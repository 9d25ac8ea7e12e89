#include "rorizuvad/ui/qt/spinner.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QPainter>
#include <QTextLayout>
#include <QTransform>

#include <algorithm>
#include <cmath>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "rorizuvad/ui/qt/widgets/terminaltext.h"

namespace {

// The window's margin on every side.
constexpr int kMargin = 200;

// Frame i of the ring turning around the logo, drawn on `device`: turned by 12 degrees
// once per frame up to this one, the very steps that drawing all frames in turn takes, so
// that the picture is the same whoever draws it: frame i shows the ring at 12 * (i + 1)
// degrees and the last frame the unturned ring. A null image draws nothing: the frames
// show black where an image is missing.
void drawFrame(QPaintDevice *device, const QImage &dravik, const QImage &track, int i) {
  const int w = spinner_size.width(), h = spinner_size.height();
  QTransform transform(1, 0, 0, 1, w / 2, h / 2);
  for (int k = 0; k <= i; ++k) transform.rotate(360 / spinner_fps);
  QPainter p(device);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.fillRect(0, 0, w, h, Qt::black);
  p.drawImage(0, 0, dravik);
  p.setTransform(transform);
  p.drawImage(-w / 2, -h / 2, track);
}

// An image as a QPixmap would read, scale and hold it; a null image, named on standard
// error, when it cannot be read.
QImage readImage(const QString &path) {
  const QImage image(path);
  if (image.isNull()) {
    std::fprintf(stderr, "spinner: cannot read image %s\n", QFile::encodeName(path).constData());
    return image;
  }
  return image.scaled(spinner_size, Qt::KeepAspectRatio, Qt::SmoothTransformation)
      .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

constexpr char kDravikImage[] = "img_spinner_dravik.png";
constexpr char kTrackImage[] = "img_spinner_track.png";

}  // namespace

QString spinner_image_path(const char *name) {
  const QString relative = QStringLiteral("../assets/") + QLatin1String(name);
  if (QFileInfo::exists(relative)) return relative;
  const QString beside = QCoreApplication::applicationDirPath() + QLatin1Char('/') + relative;
  if (QFileInfo::exists(beside)) return beside;
  return relative;
}

// What the drawing thread hands the widget. The widget never waits for the thread, which
// may get no processor for a long time: nothing here is locked, each piece is published
// once, with release and acquire.
struct TrackWidget::Drawing {
  QImage::Format format;  // a QPixmap's own, so that a frame becomes one without a copy
  QString dravik_path, track_path;  // set before the thread starts
  std::atomic<bool> stop{false};
  QImage dravik, track;  // once images_read
  std::atomic<bool> images_read{false};
  std::array<QImage, spinner_fps> frames;  // frames 0 to drawn - 1, each taken once
  std::atomic<int> drawn{0};
  std::array<std::atomic<bool>, spinner_fps> claimed = {};  // drawn by the widget itself

  void run() {
    // The images at the ordinary priority: the image reader takes a lock of Qt's own,
    // which the widget may need meanwhile.
    dravik = readImage(dravik_path);
    track = readImage(track_path);
    images_read.store(true, std::memory_order_release);
    // The frames only when nothing else wants the processor.
    const sched_param idle = {0};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
    for (int i = 0; i < spinner_fps && !stop; ++i) {
      if (!claimed[size_t(i)].load()) {
        frames[size_t(i)] = QImage(spinner_size, format);
        drawFrame(&frames[size_t(i)], dravik, track, i);
      }
      drawn.store(i + 1, std::memory_order_release);
    }
  }
};

TrackWidget::TrackWidget(QWidget *parent) : QWidget(parent), drawing(std::make_shared<Drawing>()) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFixedSize(spinner_size);

  drawing->format = QPixmap(1, 1).toImage().format();
  drawing->dravik_path = spinner_image_path(kDravikImage);
  drawing->track_path = spinner_image_path(kTrackImage);
  // Started here, not before the application exists: Qt takes the first thread that makes
  // a QObject (the image reader makes one) for its main thread.
  drawer = std::thread([d = drawing] { d->run(); });

  m_anim.setDuration(1000);
  m_anim.setStartValue(0);
  m_anim.setEndValue(spinner_fps - 1);
  m_anim.setLoopCount(-1);
  m_anim.start();
  connect(&m_anim, SIGNAL(valueChanged(QVariant)), this, SLOT(update()));
}

TrackWidget::~TrackWidget() {
  // Never waited for: at the lowest priority the thread may get no processor for as long as
  // anything else runs. It is raised to the ordinary priority, so that it ends at once, and
  // left to end on its own, owning what it still touches.
  drawing->stop = true;
  const sched_param ordinary = {0};
  pthread_setschedparam(drawer.native_handle(), SCHED_OTHER, &ordinary);
  drawer.detach();
}

const QPixmap &TrackWidget::frame(int i) {
  QPixmap &img = track_imgs[size_t(i)];
  if (!img.isNull()) return img;
  if (i < drawing->drawn.load(std::memory_order_acquire) && !drawing->frames[size_t(i)].isNull()) {
    img = QPixmap::fromImage(std::move(drawing->frames[size_t(i)]));
    return img;
  }
  // Not drawn yet: drawn here, from the thread's images if it has read them, else from the
  // widget's own, by the same steps; the thread leaves this frame alone from now on.
  drawing->claimed[size_t(i)].store(true);
  if (drawing->images_read.load(std::memory_order_acquire)) {
    own_dravik = drawing->dravik;
    own_track = drawing->track;
  } else if (!own_images) {
    own_dravik = readImage(drawing->dravik_path);
    own_track = readImage(drawing->track_path);
  }
  own_images = true;
  QImage frame(spinner_size, drawing->format);
  drawFrame(&frame, own_dravik, own_track, i);
  img = QPixmap::fromImage(std::move(frame));
  return img;
}

void TrackWidget::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.drawPixmap(0, 0, frame(m_anim.currentValue().toInt()));
}

namespace {

// More characters than fit under the ring at any size the window takes.
constexpr int kLongStatus = 512;

}  // namespace

StatusLabel::StatusLabel(QWidget *parent) : QLabel(parent) {
  // Shown as written: a status line is never taken for rich text.
  setTextFormat(Qt::PlainText);
}

void StatusLabel::setArea(const QSize &area) {
  if (area == area_) return;
  area_ = area;
  updateGeometry();
  update();
}

bool StatusLabel::overflows() const {
  const QString current = text();
  if (current.constData() == checked_text_.constData() && current.size() == checked_text_.size() &&
      checked_area_ == area_) {
    return overflows_;
  }
  checked_text_ = current;
  checked_area_ = area_;
  lines_width_ = -1;
  if (current.size() > kLongStatus || area_.isEmpty()) {
    overflows_ = current.size() > kLongStatus;
  } else {
    // As a QLabel would take it: its preferred width, at most the row's.
    const QSize hint = QLabel::sizeHint();
    overflows_ = hint.height() > area_.height() ||
                 QLabel::heightForWidth(std::min(hint.width(), area_.width())) > area_.height();
  }
  return overflows_;
}

const QStringList &StatusLabel::linesFor(int width) const {
  if (width == lines_width_) return lines_;
  lines_width_ = width;
  lines_.clear();
  const QFontMetricsF fm(font());
  const int most = std::max(1, int((area_.height() + fm.leading()) / fm.lineSpacing()));
  // Only the start of the text can show: a few lines' worth of characters.
  QString shown = text().left(kLongStatus * 8);
  shown.replace(QLatin1Char('\r'), QLatin1Char(' '));
  QTextOption option(Qt::AlignHCenter);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  QTextLayout layout(shown, font());
  layout.setTextOption(option);
  layout.beginLayout();
  int next = 0;
  for (QTextLine line = layout.createLine(); line.isValid() && lines_.size() < most; line = layout.createLine()) {
    line.setLineWidth(width);
    // Blanks where a line breaks take no room in the centring.
    int length = line.textLength();
    while (length > 0 && shown[line.textStart() + length - 1].isSpace()) --length;
    lines_ << shown.mid(line.textStart(), length);
    next = line.textStart() + line.textLength();
  }
  layout.endLayout();
  if (next < text().size() && !lines_.isEmpty()) {
    // The last line that fits ends in an ellipsis where the text goes on.
    const QString rest = lines_.last() + shown.mid(next, kLongStatus);
    lines_.last() = QFontMetrics(font()).elidedText(rest, Qt::ElideRight, width);
  }
  return lines_;
}

QSize StatusLabel::sizeHint() const {
  if (!overflows()) return QLabel::sizeHint();
  return QSize(area_.width(), heightForWidth(area_.width()));
}

QSize StatusLabel::minimumSizeHint() const {
  if (!overflows()) return QLabel::minimumSizeHint();
  return QSize(0, heightForWidth(area_.width()));
}

int StatusLabel::heightForWidth(int w) const {
  if (!overflows()) return QLabel::heightForWidth(w);
  const QFontMetricsF fm(font());
  const int n = linesFor(w).size();
  return int(std::ceil(n * fm.height() + (n - 1) * fm.leading()));
}

void StatusLabel::paintEvent(QPaintEvent *event) {
  if (!overflows()) {
    QLabel::paintEvent(event);
    return;
  }
  // The lines as one block, in the middle of the label, each line centred.
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  painter.setFont(font());
  const QStringList &lines = linesFor(width());
  const QFontMetricsF fm(font());
  const qreal block = lines.size() * fm.height() + (lines.size() - 1) * fm.leading();
  qreal y = (height() - block) / 2;
  for (const QString &line : lines) {
    painter.drawText(QRectF(0, y, width(), fm.height()), Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, line);
    y += fm.lineSpacing();
  }
}

Spinner::Spinner(QWidget *parent, int input_fd) : QWidget(parent) {
  QGridLayout *main_layout = new QGridLayout(this);
  main_layout->setSpacing(0);
  main_layout->setMargin(kMargin);

  main_layout->addWidget(new TrackWidget(this), 0, 0, Qt::AlignCenter);

  text = new StatusLabel();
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

void Spinner::resizeEvent(QResizeEvent *event) {
  // The status text keeps to the space under the ring.
  const QRect inside = contentsRect().adjusted(kMargin, kMargin, -kMargin, -kMargin);
  text->setArea(QSize(inside.width(), std::max(0, inside.height() - spinner_size.height())));
  QWidget::resizeEvent(event);
}

void Spinner::update(int) {
  const int fd = int(notifier->socket());
  // Never wait for input: read only what poll() says is there (or the end of it). A poll
  // that fails, interrupted say, tells nothing; the notifier comes back.
  struct pollfd pfd = {fd, POLLIN, 0};
  if (poll(&pfd, 1, 0) != 1 || !(pfd.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) return;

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
  Outcome outcome;
  if (!skipping_long_line) takeLine(pending.data(), pending.size(), outcome);
  showOutcome(outcome);
  pending.clear();
  pending.shrink_to_fit();
  skipping_long_line = false;
}

namespace {

// The end of the status update that starts at `data`: its line feed or carriage return.
const char *updateEnd(const char *data, size_t size) {
  for (const char *p = data, *end = data + size; p != end; ++p) {
    if (*p == '\n' || *p == '\r') return p;
  }
  return nullptr;
}

}  // namespace

void Spinner::consume(const char *data, size_t size) {
  // A line feed or a carriage return ends an update: a progress tool rewrites its line
  // after a carriage return, and the screen shows its latest state as a terminal would. A
  // line ended by CRLF is the line, then an empty one that changes nothing.
  Outcome outcome;
  while (size > 0) {
    const char *eol = updateEnd(data, size);
    const size_t len = eol ? size_t(eol - data) : size;
    if (!skipping_long_line) {
      if (pending.size() + len > max_status_line) {
        pending.clear();
        pending.shrink_to_fit();
        skipping_long_line = true;
        // Dropped whole: the part of it that showed goes too.
        if (before_partial) {
          text->setVisible(before_partial->text_visible);
          progress_bar->setVisible(before_partial->bar_visible);
          progress_bar->setValue(before_partial->bar_value);
          text->setText(before_partial->text);
          before_partial.reset();
        }
      } else if (!eol) {
        pending.append(data, len);  // the rest of the update comes later
      } else if (pending.empty()) {
        takeLine(data, len, outcome);
      } else {
        pending.append(data, len);
        takeLine(pending.data(), pending.size(), outcome);
      }
    }
    if (!eol) break;
    pending.clear();
    skipping_long_line = false;
    pending_after_return = *eol == '\r';
    before_partial.reset();
    data += len + 1;
    size -= len + 1;
  }
  // What follows a carriage return shows as it arrives, as a terminal shows it; a line
  // begun after a line feed waits for its end.
  if (pending_after_return && !skipping_long_line && !pending.empty()) {
    if (!before_partial) {
      // What the complete updates before it would show, kept rather than shown: the part
      // shows over it at once.
      if (outcome.any) {
        if (outcome.value >= 0) progress_bar->setValue(outcome.value);
        before_partial = Shown{!outcome.number, outcome.number, progress_bar->value(),
                               outcome.number ? text->text() : QString::fromUtf8(outcome.line.data(), int(outcome.line.size()))};
      } else {
        before_partial = Shown{!text->isHidden(), !progress_bar->isHidden(), progress_bar->value(), text->text()};
      }
    }
    takeLine(pending.data(), pending.size(), outcome);
  }
  showOutcome(outcome);
}

void Spinner::takeLine(const char *line, size_t size, Outcome &outcome) const {
  // A coloured status (a tool's output for a terminal) shows its text as a terminal shows
  // it: without its escape sequences, its backspaces and erasing done, no control drawn. A
  // line of digits in colour moves the bar.
  std::string shown;
  const auto control = [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f || u == 0xc2;  // 0xc2: maybe a C1 control
  };
  if (std::any_of(line, line + size, control)) {
    shown = TerminalParser::shown(QString::fromUtf8(line, int(size))).toStdString();
    line = shown.data();
    size = shown.size();
  }
  if (size == 0) return;
  bool number = true;
  for (size_t i = 0; i < size; ++i) {
    if (line[i] < '0' || line[i] > '9') {
      number = false;
      break;
    }
  }
  outcome.any = true;
  outcome.number = number;
  outcome.line.assign(line, size);
  if (!number) return;
  // A value the bar cannot show leaves it as it was, a value beyond an int included.
  int value = 0;
  for (size_t i = 0; i < size; ++i) {
    const int digit = line[i] - '0';
    if (value > (INT_MAX - digit) / 10) return;
    value = value * 10 + digit;
  }
  if (value >= progress_bar->minimum() && value <= progress_bar->maximum()) outcome.value = value;
}

void Spinner::showOutcome(const Outcome &outcome) {
  if (!outcome.any) return;
  text->setVisible(!outcome.number);
  progress_bar->setVisible(outcome.number);
  text->setText(QString::fromUtf8(outcome.line.data(), int(outcome.line.size())));
  if (outcome.value >= 0) progress_bar->setValue(outcome.value);
}
