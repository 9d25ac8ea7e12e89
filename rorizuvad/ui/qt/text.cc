#include "rorizuvad/ui/qt/text.h"

#include <QGridLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "rorizuvad/common/eintr.h"
#include "rorizuvad/hardware/lumo/hardware.h"
#include "rorizuvad/ui/qt/widgets/messagelabel.h"
#include "rorizuvad/ui/qt/widgets/scrollview.h"

namespace {

// Reading goes on past this much beyond the bound before the bytes are cut back to it, so
// that the cut (a move of everything kept) is paid once per this many bytes read.
constexpr size_t kSlackBytes = size_t(4) << 20;
// A turn that used its whole budget is followed by a pause this long: an endless source
// (/dev/zero) is read at a bounded rate and the window keeps its turns.
constexpr int kResumeMilliseconds = 10;

// The bytes at the end of `bytes` that begin a UTF-8 character not complete yet.
size_t incompleteTail(const std::string &bytes) {
  const size_t n = bytes.size();
  for (size_t back = 1; back <= std::min<size_t>(3, n); ++back) {
    const unsigned char c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xc0) == 0x80) continue;  // a continuation byte: the lead is further back
    const size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

QString textMessage(int argc, char *argv[]) { return argc > 1 ? QString::fromUtf8(argv[1]) : QString(); }

MessageReader::MessageReader(QObject *parent) : QObject(parent) {}

MessageReader::~MessageReader() {
  notifier_.reset();
  if (own_fd_ && fd_ >= 0) close(fd_);
}

bool MessageReader::open(const char *path, bool standard_input_closed, std::string *error) {
  const bool standard_input = std::strcmp(path, "-") == 0;
  name_ = standard_input ? "standard input" : path;
  auto fail = [&](const std::string &reason) {
    *error = "cannot read the message from " + name_ + ": " + reason;
    if (own_fd_ && fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
  };
  if (standard_input) {
    if (standard_input_closed) return fail("standard input is closed");
    fd_ = STDIN_FILENO;
  } else {
    // Not waiting for a writer: a FIFO opens at once and is read once someone writes.
    fd_ = util::retry_on_eintr([&] { return ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
    if (fd_ < 0) return fail(std::strerror(errno));
    own_fd_ = true;
  }
  struct stat st = {};
  if (fstat(fd_, &st) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
  regular_ = S_ISREG(st.st_mode);
  size_t budget = kTurnBytes;
  if (regular_) {
    // The file as it is now, but no more of it than is kept.
    off_t offset = lseek(fd_, 0, SEEK_CUR);
    if (offset < 0) offset = 0;
    if (st.st_size - offset > off_t(kKeptBytes)) {
      const off_t skip_to = st.st_size - off_t(kKeptBytes);
      if (lseek(fd_, skip_to, SEEK_SET) == skip_to) {
        left_out_ = static_cast<unsigned long long>(skip_to - offset);
        line_start_ = startsLine(skip_to);
        offset = skip_to;
      }
    }
    // One byte more than the file holds: the read that finds its end.
    budget = size_t(std::max<off_t>(0, st.st_size - offset));
    bytes_.reserve(budget);
    ++budget;
  }
  bool more = false;
  if (!readSome(budget, &more)) return fail(std::strerror(errno));
  return true;
}

bool MessageReader::readSome(size_t budget, bool *more) {
  *more = false;
  char buf[1 << 16];
  size_t total = 0;
  while (fd_ >= 0 && total < budget) {
    if (!regular_) {
      // Only what is there: standard input may be a terminal or a pipe shared with others,
      // whose flags are not ours to change.
      struct pollfd p = {fd_, POLLIN, 0};
      const int ready = util::retry_on_eintr([&] { return poll(&p, 1, 0); });
      if (ready < 0) return false;
      if (ready == 0) return true;
      if (p.revents & POLLNVAL) {
        errno = EBADF;
        return false;
      }
    }
    const ssize_t n = util::retry_on_eintr([&] { return read(fd_, buf, sizeof(buf)); });
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return false;
    }
    if (n == 0) {
      finish();
      return true;
    }
    append(buf, size_t(n));
    total += size_t(n);
  }
  *more = fd_ >= 0;
  return true;
}

void MessageReader::append(const char *data, size_t size) {
  bytes_.append(data, size);
  dirty_ = true;
  if (bytes_.size() > kKeptBytes + kSlackBytes) trim();
}

bool MessageReader::startsLine(off_t offset) const {
  char before = 0;
  return offset == 0 || (util::retry_on_eintr([&] { return pread(fd_, &before, 1, offset - 1); }) == 1 && before == '\n');
}

size_t MessageReader::cutPoint() const {
  const size_t from = bytes_.size() > kKeptBytes ? bytes_.size() - kKeptBytes : 0;
  if (from == 0 && line_start_) return 0;
  // The first line that starts at `from` or after: the byte before it is a line feed. A
  // line feed that is the last byte starts no line: cut there, nothing of the message
  // would show.
  const size_t line = bytes_.find('\n', from == 0 ? 0 : from - 1);
  if (line != std::string::npos && line + 1 < bytes_.size()) return line + 1;
  // No line starts there: the first character.
  size_t cut = from;
  while (cut < bytes_.size() && (static_cast<unsigned char>(bytes_[cut]) & 0xc0) == 0x80) ++cut;
  return cut;
}

void MessageReader::trim() {
  const size_t cut = cutPoint();
  if (cut == 0) return;
  line_start_ = bytes_[cut - 1] == '\n';
  bytes_.erase(0, cut);
  left_out_ += cut;
}

QString MessageReader::message() const {
  const size_t start = cutPoint();
  // A character that is not complete yet shows once it is, or as a replacement character
  // once the source has ended.
  const size_t end = bytes_.size() - (ended() ? 0 : incompleteTail(bytes_));
  QString text = QString::fromUtf8(bytes_.data() + start, int(std::min<size_t>(end > start ? end - start : 0, INT_MAX)));
  const unsigned long long left_out = left_out_ + start;
  if (left_out > 0) text.prepend(QString("[%1 bytes left out]\n").arg(left_out));
  return text;
}

void MessageReader::start() {
  if (fd_ < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &MessageReader::onReadable);
}

void MessageReader::onReadable() {
  notifier_->setEnabled(false);
  if (regular_) {
    // A file that grows faster than it is read: the part that would be cut anyway is not
    // read.
    struct stat st = {};
    const off_t offset = lseek(fd_, 0, SEEK_CUR);
    if (offset >= 0 && fstat(fd_, &st) == 0 && st.st_size - offset > off_t(kKeptBytes + kSlackBytes)) {
      const off_t skip_to = st.st_size - off_t(kKeptBytes);
      if (lseek(fd_, skip_to, SEEK_SET) == skip_to) {
        left_out_ += bytes_.size() + static_cast<unsigned long long>(skip_to - offset);
        bytes_.clear();
        line_start_ = startsLine(skip_to);
        dirty_ = true;
      }
    }
  }
  bool more = false;
  if (!readSome(kTurnBytes, &more)) {
    const QString reason =
        QString::fromStdString("cannot read the message from " + name_ + ": " + std::strerror(errno));
    notifier_->setEnabled(false);
    notifier_.release()->deleteLater();
    if (own_fd_) close(fd_);
    fd_ = -1;
    emit failed(reason);
    return;
  }
  if (fd_ < 0) return;  // ended, and said so
  if (more) {
    readLater();
  } else {
    notifier_->setEnabled(true);
  }
  // Past the bound every change lays the whole message out again: less often then.
  if (dirty_ && !change_.isActive()) change_.start(left_out_ > 0 ? kChangeMillisecondsPastBound : kChangeMilliseconds, this);
}

void MessageReader::readLater() { resume_.start(kResumeMilliseconds, this); }

void MessageReader::timerEvent(QTimerEvent *event) {
  if (event->timerId() == resume_.timerId()) {
    resume_.stop();
    if (fd_ >= 0) onReadable();
  } else if (event->timerId() == change_.timerId()) {
    change_.stop();
    if (dirty_) {
      dirty_ = false;
      emit changed();
    }
  } else {
    QObject::timerEvent(event);
  }
}

void MessageReader::finish() {
  // Called from the notifier's own signal too: it goes once that has returned.
  if (notifier_) {
    notifier_->setEnabled(false);
    notifier_.release()->deleteLater();
  }
  resume_.stop();
  change_.stop();
  if (own_fd_ && fd_ >= 0) close(fd_);
  fd_ = -1;
  trim();
  if (dirty_) {
    dirty_ = false;
    emit changed();
  }
}

QLabel *buildTextWindow(QWidget *window, const QString &message) {
  QGridLayout *main_layout = new QGridLayout(window);
  main_layout->setMargin(50);

  // A QLabel that lays a long message out a block at a time, not whole for every size
  // query and repaint.
  QLabel *label = new MessageLabel(message);
  // Preferred, not MinimumExpanding, vertically: the label is as tall as its text at the
  // width it gets. A minimum of its size hint (the text at about 80 characters a line)
  // would make it taller than its text whenever it is wider than that (a run wider than
  // the view widens it), and the text, centred, would leave the ends of the view empty.
  // The size policy first: word wrap then adds that the height depends on the width, so
  // that the scroll area asks for it.
  label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  label->setWordWrap(true);

  ScrollView *scroll = new ScrollView(label);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  main_layout->addWidget(scroll, 0, 0, Qt::AlignTop);

  // Whenever the text or the view changes height, show the end of the message.
  QScrollBar *sb = scroll->verticalScrollBar();
  QObject::connect(sb, &QScrollBar::rangeChanged, sb, [sb]() { sb->setValue(sb->maximum()); }, Qt::DirectConnection);

  // Added last, the button stands above the scroll view that shares its cell: the view
  // then knows it is overlapped and repaints under the button rather than moving its
  // pixels over it as it scrolls.
  QPushButton *btn = new QPushButton();
  btn->setText("Reboot");
  QObject::connect(btn, &QPushButton::clicked, btn, []() { HardwareLumo::reboot(); }, Qt::DirectConnection);
  main_layout->addWidget(btn, 0, 0, Qt::AlignRight | Qt::AlignBottom);

  window->setStyleSheet(R"(
    * {
      outline: none;
      color: white;
      background-color: black;
      font-size: 60px;
    }
    QPushButton {
      padding: 50px;
      padding-right: 100px;
      padding-left: 100px;
      border: 2px solid white;
      border-radius: 20px;
      margin-right: 40px;
    }
  )");
  // The end of the message, usually the line that says what failed, stands above the
  // button's box, not under it: the scrolled content ends in a margin as tall as the button.
  label->setContentsMargins(0, 0, 0, btn->sizeHint().height());
  return label;
}
