#include "rorizuvad/ui/qt/messagereader.h"

#include <QSocketNotifier>
#include <QTimerEvent>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rorizuvad/common/eintr.h"
#include "rorizuvad/common/util.h"
#include "rorizuvad/ui/qt/widgets/messagelayout.h"
#include "rorizuvad/ui/qt/widgets/terminaltext.h"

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

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

// The directories a name's meaning depends on, as the system resolves it: each directory
// that holds a symbolic link met on the way (the file's own link, or a directory's, as
// "latest" in "logs/latest/update.log"; as many links as the system follows), and the one
// that holds the file. A link made, renamed or pointed elsewhere in one of them, or the file
// made again, changes what the name leads to. Empty for no name (standard input).
std::vector<std::string> directoriesOnTheWay(const std::string &name) {
  std::vector<std::string> dirs;
  if (name.empty()) return dirs;
  // The components of a path, in order.
  auto split = [](const std::string &path) {
    std::vector<std::string> parts;
    for (size_t from = 0; from < path.size();) {
      const size_t to = std::min(path.find('/', from), path.size());
      if (to > from) parts.push_back(path.substr(from, to - from));
      from = to + 1;
    }
    return parts;
  };
  // What is resolved so far: directories from the root, none of them a link. A relative
  // name starts at the working directory (whose name has no link in it).
  std::vector<std::string> at;
  if (name[0] != '/') {
    char cwd[PATH_MAX];
    // A working directory that has no name any more: only the name's own directory.
    if (!getcwd(cwd, sizeof(cwd))) return {util::dir_name(name).empty() ? "." : util::dir_name(name)};
    at = split(cwd);
  }
  auto join = [&at] {
    std::string path;
    for (const std::string &part : at) path += "/" + part;
    return path.empty() ? std::string("/") : path;
  };
  // What is still to resolve, the next component last.
  std::vector<std::string> rest;
  auto push = [&](const std::string &path) {
    const std::vector<std::string> parts = split(path);
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
  };
  auto add = [&dirs](const std::string &dir) {
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  };
  push(name);
  for (int links = 0; !rest.empty();) {
    const std::string part = rest.back();
    rest.pop_back();
    if (part == "." || (part == ".." && at.empty())) continue;
    if (part == "..") {
      at.pop_back();
      continue;
    }
    const std::string dir = join();
    at.push_back(part);
    struct stat st = {};
    const std::string entry = join();
    if (links < 40 && lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      const std::string target = util::readlink(entry);
      if (!target.empty()) {
        ++links;
        add(dir);
        at.pop_back();
        if (target[0] == '/') at.clear();
        push(target);
        continue;
      }
    }
    if (rest.empty()) add(dir);  // the file's own directory
  }
  return dirs;
}

// `size` bytes of UTF-8 decoded, a byte order mark at their start kept as the character it
// is (Qt drops it), so that the same bytes decode alike wherever a piece begins.
QString decodePiece(const char *data, size_t size) {
  QString text = QString::fromUtf8(data, int(size));
  if (size >= 3 && std::memcmp(data, "\xef\xbb\xbf", 3) == 0) text.prepend(QChar(0xfeff));
  return text;
}

// A decoded text this long is written into memory asked for in one call: page by page,
// the first writes to it would cost more than the decoding. In pages of the usual size:
// huge pages, where the kernel compacts memory to find them (as it does for memory
// advised to use them), may keep the first frame waiting far longer than the faults
// they save.
constexpr size_t kFaultInBytes = size_t(256) << 10;
// The most decoded by Qt at a time, between ASCII.
constexpr size_t kPiece = size_t(1) << 20;

// Sixteen bytes, and the same widened to sixteen UTF-16 units.
typedef unsigned char Bytes16 __attribute__((vector_size(16)));
typedef unsigned short Units16 __attribute__((vector_size(32)));

// `size` bytes of UTF-8 decoded as QString::fromUtf8 decodes them, into one buffer made for
// them (a byte is at most one UTF-16 unit), no copy in between: ASCII is widened here, and
// the bytes between are decoded by Qt up to the next ASCII byte, where a character always
// starts and no decoding error reaches (a sequence is never read past a byte that cannot
// continue it). Only the source's own byte order mark, at its very start, is dropped
// (`source_start`), so that the same bytes decode alike wherever a change begins.
QString decode(const char *data, size_t size, bool source_start) {
  QString text;
  size = std::min<size_t>(size, INT_MAX);
  if (size == 0) return text;
  text.resize(int(size));
  ushort *out = reinterpret_cast<ushort *>(text.data());
  if (size >= kFaultInBytes) {
    util::fault_in(out, size * sizeof(QChar));
  }
  const unsigned char *in = reinterpret_cast<const unsigned char *>(data);
  size_t at = 0, n = 0;
  while (at < size) {
    // ASCII, sixteen bytes at a time while it lasts, widened in the processor's vectors.
    while (at + 16 <= size) {
      Bytes16 bytes;
      std::memcpy(&bytes, in + at, sizeof(bytes));
      uint64_t halves[2];
      std::memcpy(halves, &bytes, sizeof(halves));
      if (((halves[0] | halves[1]) & 0x8080808080808080ull) != 0) break;
      const Units16 units = __builtin_convertvector(bytes, Units16);
      std::memcpy(out + n, &units, sizeof(units));
      at += 16;
      n += 16;
    }
    while (at < size && in[at] < 0x80) out[n++] = in[at++];
    if (at == size) break;
    // Up to the next ASCII byte, or a piece's worth. A piece cut short ends where no
    // sequence reaches past it: before the first byte of a sequence that would, at most
    // three bytes back (a sequence is at most four bytes long).
    size_t end = at + 1;
    while (end < size && in[end] >= 0x80 && end - at < kPiece) ++end;
    if (end < size && (in[end] & 0xc0) == 0x80) {
      for (size_t back = 1; back <= 3 && end - back > at; ++back) {
        if ((in[end - back] & 0xc0) != 0x80) {
          end -= back;
          break;
        }
      }
    }
    const QString piece = decodePiece(data + at, end - at);
    std::memcpy(out + n, piece.constData(), size_t(piece.size()) * sizeof(QChar));
    n += size_t(piece.size());
    at = end;
  }
  text.resize(int(n));
  if (source_start && !text.isEmpty() && text.front() == QChar(0xfeff)) text.remove(0, 1);
  return text;
}

}  // namespace

MessageReader::MessageReader(QObject *parent) : QObject(parent) {}

MessageReader::~MessageReader() {
  notifier_.reset();
  watch_notifier_.reset();
  if (inotify_fd_ >= 0) close(inotify_fd_);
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
    if (!standard_input) path_ = path;
    // The file as it is now, but no more of it than is kept.
    skipToBound(0);
    off_t offset = lseek(fd_, 0, SEEK_CUR);
    if (offset < 0) offset = 0;
    budget = size_t(std::max<off_t>(0, st.st_size - offset));
    // In memory faulted in at once, as a decoded text is (see kFaultInBytes).
    bytes_.reserve(budget);
    util::fault_in(&bytes_[0], bytes_.capacity());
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
      // The end of a regular file is only where it stands now: it is followed.
      if (!regular_) finish();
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
  return offset == 0 ||
         (util::retry_on_eintr([&] { return pread(fd_, &before, 1, offset - 1); }) == 1 && before == '\n');
}

unsigned long long MessageReader::boundOf(unsigned long long total) {
  if (total <= kKeptBytes) return 0;
  return (total - kKeptBytes + kCutBytes - 1) / kCutBytes * kCutBytes;
}

void MessageReader::skipToBound(size_t slack) {
  struct stat st = {};
  const off_t offset = lseek(fd_, 0, SEEK_CUR);
  if (offset < 0 || fstat(fd_, &st) != 0 || st.st_size <= offset) return;
  // Where the file's end stands in the source, and where the message may begin then.
  const unsigned long long at = left_out_ + bytes_.size();
  const unsigned long long bound = boundOf(at + static_cast<unsigned long long>(st.st_size - offset));
  if (bound <= at + slack) return;
  const off_t skip_to = offset + off_t(bound - at);
  if (lseek(fd_, skip_to, SEEK_SET) != skip_to) return;
  cutTaken(bound);
  left_out_ = bound;
  bytes_.clear();
  line_start_ = startsLine(skip_to);
  dirty_ = true;
}

size_t MessageReader::cutPoint() const {
  const unsigned long long bound = boundOf(left_out_ + bytes_.size());
  const size_t from = bound > left_out_ ? size_t(bound - left_out_) : 0;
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

void MessageReader::cutTaken(unsigned long long position) {
  if (position <= taken_from_) return;
  // The bytes taken are still kept: every cut comes here first.
  const unsigned long long to = std::min(position, taken_to_);
  if (to > taken_from_) {
    const size_t a = size_t(taken_from_ - left_out_), b = size_t(to - left_out_);
    cut_characters_ += decode(bytes_.data() + a, b - a, taken_from_ == 0).size();
    // The states never taken are no characters of the label's (a byte each).
    const unsigned long long hidden_a = std::max(taken_from_, hidden_from_), hidden_b = std::min(to, hidden_to_);
    if (hidden_b > hidden_a) cut_characters_ -= (long long)(hidden_b - hidden_a);
  }
  if (position >= hidden_to_) hidden_from_ = hidden_to_ = 0;
  taken_from_ = position;
  taken_to_ = std::max(taken_to_, position);
}

void MessageReader::trim() {
  const size_t cut = cutPoint();
  if (cut == 0) return;
  cutTaken(left_out_ + cut);
  line_start_ = bytes_[cut - 1] == '\n';
  bytes_.erase(0, cut);
  left_out_ += cut;
}

QString MessageReader::leftOutLine(unsigned long long left_out) {
  return left_out > 0 ? QString("[%1 bytes left out]\n").arg(left_out) : QString();
}

QString MessageReader::message() const {
  const size_t start = cutPoint();
  // A character that is not complete yet shows once it is, or as a replacement character
  // once the source has ended.
  const size_t end = bytes_.size() - (ended() ? 0 : incompleteTail(bytes_));
  return leftOutLine(left_out_ + start) +
         decode(bytes_.data() + start, std::min<size_t>(end > start ? end - start : 0, INT_MAX), left_out_ + start == 0);
}

MessageReader::Change MessageReader::takeChange(Part part) {
  Change change;
  const size_t start = cutPoint();
  cutTaken(left_out_ + start);
  const unsigned long long left_out = left_out_ + start;
  // What was held back of the message's start comes before what was taken, under the line
  // for what is left out.
  const bool held = taken_from_ > left_out;
  if (cut_characters_ > 0 || left_out != taken_left_out_ || held) {
    change.removed = int(leftOutLine(taken_left_out_).size() + cut_characters_);
    change.head = leftOutLine(left_out);
    if (held) {
      const unsigned long long held_to = hidden_to_ > left_out ? std::max(left_out, hidden_from_) : taken_from_;
      change.head += decode(bytes_.data() + start, size_t(held_to - left_out), left_out == 0);
    }
    taken_left_out_ = taken_from_ = left_out;
    cut_characters_ = 0;
  }
  const size_t end = bytes_.size() - (ended() ? 0 : incompleteTail(bytes_));
  size_t from = size_t(taken_to_ - left_out_);
  if (end > from) {
    if (part == Part::EndFirst && taken_to_ == taken_from_) {
      // Nothing taken yet: the end alone, from a line's start, when what comes before it
      // reads as it stands (no escape sequence, whose colours would reach into the end).
      const size_t split = endFirstSplit(from, end);
      if (split > from) {
        taken_from_ = left_out_ + split;
        if (bytes_[split] == '\r' && bytes_[split - 1] != '\n') {
          // Inside a line of states: those before the split are written over, and never
          // taken.
          const void *line = memrchr(bytes_.data() + from, '\n', split - from);
          const size_t line_start = line ? size_t(static_cast<const char *>(line) - bytes_.data()) + 1 : from;
          hidden_from_ = left_out_ + line_start;
          hidden_to_ = left_out_ + split;
        }
        from = split;
      }
    }
    change.appended = decode(bytes_.data() + from, end - from, left_out_ + from == 0);
    taken_to_ = left_out_ + end;
  }
  // What was read is taken: no `changed` is due for it (nor for what is held back).
  dirty_ = false;
  return change;
}

namespace {

// Whether terminal output may move its cursor up, or to a row of the screen (CSI A, F, H, f,
// d, J, u; ESC M, ESC 8): rows written before it may then change.
bool movesUp(const char *data, size_t size) {
  const char *end = data + size;
  for (const char *p = data; (p = static_cast<const char *>(std::memchr(p, '\x1b', size_t(end - p)))) != nullptr;) {
    if (++p == end) break;
    if (*p == 'M' || *p == '8') return true;
    if (*p != '[') continue;
    ++p;
    while (p < end && static_cast<unsigned char>(*p) >= 0x20 && static_cast<unsigned char>(*p) <= 0x3f) ++p;
    if (p == end) break;
    switch (*p) {
      case 'A': case 'F': case 'H': case 'f': case 'd': case 'J': case 'u':
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

size_t MessageReader::endFirstSplit(size_t from, size_t end) const {
  const size_t split = endSplit(from, end);
  // The end alone must not move into the rows before it.
  if (split > from && movesUp(bytes_.data() + split, end - split)) return from;
  return split;
}

size_t MessageReader::endSplit(size_t from, size_t end) const {
  if (end - from < 2 * kEndFirstBytes) return from;
  // The last line feed before the end's least: searched a block at a time, as the first
  // line of a long message may be most of it.
  const size_t least = end - kEndFirstBytes;
  const void *line = memrchr(bytes_.data() + from, '\n', least - from);
  const size_t paragraph = line ? size_t(static_cast<const char *>(line) - bytes_.data()) + 1 : from;
  const size_t inside = paragraphSplit(from, paragraph, least, end);
  if (inside > from) return inside;
  if (least - paragraph > kEndFirstBytes) {
    const size_t states = statesSplit(from, paragraph, least, end);
    if (states > from) return states;
  }
  if (!line) return from;
  // At a line start: the end holds as many lines as two screens show, or it reaches as far
  // back as kEndFirstMostBytes (lines of escape sequences that show little each).
  const char *data = bytes_.data();
  const size_t lowest = end - std::min(end - from, kEndFirstMostBytes);
  size_t at = end, feeds = 0;
  for (; feeds <= kEndFirstLines; ++feeds) {
    const void *feed = at > lowest ? memrchr(data + lowest, '\n', at - lowest) : nullptr;
    if (!feed) break;
    at = size_t(static_cast<const char *>(feed) - data);
  }
  size_t split = paragraph;
  if (feeds <= kEndFirstLines) {
    const void *earlier = lowest > from ? memrchr(data + from, '\n', lowest - from) : nullptr;
    if (!earlier) return from;
    split = std::min(split, size_t(static_cast<const char *>(earlier) - data) + 1);
  } else {
    split = std::min(split, at + 1);
  }
  if (split - from < kEndFirstBytes) return from;
  if (std::memchr(bytes_.data() + from, '\x1b', split - from) && !leavesNothingInForce(from, split) &&
      !readsAlone(split, end)) {
    return from;
  }
  return split;
}

namespace {

// Whether `size` bytes are ASCII with no escape nor other control a terminal acts on (but
// line feeds and tabs): text that shows as it stands, a character a byte. Sixty-four bytes
// a step, as it may be most of a long message. `allowed`: a control allowed besides.
bool showsAsItStands(const char *data, size_t size, char allowed = '\n') {
  size_t at = 0;
  auto flagged = [&](size_t offset) {
    Bytes16 bytes;
    std::memcpy(&bytes, data + offset, sizeof(bytes));
    return (bytes > 0x7e) | ((bytes < 0x20) & (bytes != '\n') & (bytes != '\t') & (bytes != (unsigned char)allowed));
  };
  for (; at + 64 <= size; at += 64) {
    const auto any = flagged(at) | flagged(at + 16) | flagged(at + 32) | flagged(at + 48);
    uint64_t halves[2];
    std::memcpy(halves, &any, sizeof(halves));
    if ((halves[0] | halves[1]) != 0) return false;
  }
  for (; at < size; ++at) {
    const unsigned char c = static_cast<unsigned char>(data[at]);
    if (c > 0x7e || (c < 0x20 && c != '\n' && c != '\t' && c != static_cast<unsigned char>(allowed))) return false;
  }
  return true;
}

}  // namespace

size_t MessageReader::statesSplit(size_t from, size_t paragraph, size_t least, size_t end) const {
  const char *data = bytes_.data();
  const void *feed = std::memchr(data + least, '\n', end - least);
  const size_t line_end = feed ? size_t(static_cast<const char *>(feed) - data) : end;
  // The last carriage return that leaves the end its least.
  const void *back = memrchr(data + paragraph, '\r', least + 1 - paragraph);
  if (!back) return from;
  const size_t split = size_t(static_cast<const char *>(back) - data);
  if (split - from < kEndFirstBytes) return from;
  // Characters a byte, and nothing but carriage returns done to them; nothing before them
  // that a terminal carries into them.
  if (!showsAsItStands(data + paragraph, line_end - paragraph, '\r')) return from;
  if (std::memchr(data + from, '\x1b', paragraph - from)) return from;
  // Every column the states before the split write, a state after it writes again.
  auto longest = [data](size_t a, size_t b) {
    size_t most = 0;
    for (size_t p = a; p <= b;) {
      const void *next = std::memchr(data + p, '\r', b - p);
      const size_t e = next ? size_t(static_cast<const char *>(next) - data) : b;
      most = std::max(most, e - p);
      p = e + 1;
    }
    return most;
  };
  if (longest(paragraph, split) > longest(split + 1, line_end)) return from;
  return split;
}

size_t MessageReader::paragraphSplit(size_t from, size_t paragraph, size_t least, size_t end) const {
  // The text laid out cuts a long paragraph into pieces read in windows from its start
  // (MessageLayout::windowLength): the end, from a window's start, has the pieces of the
  // later windows, and so their lines, that the whole message has. The split is the last
  // window's start that leaves the end its least and leaves the paragraph long from there.
  // A window counts in characters of the text shown: only where the message up to the
  // paragraph's end is ASCII with no escape sequence are they its bytes.
  const MessageLayout::Limits limits;
  const size_t window = size_t(MessageLayout::windowLength(limits));
  const size_t longest_short = size_t(limits.long_paragraph);
  const void *feed = std::memchr(bytes_.data() + least, '\n', end - least);
  const size_t paragraph_end = feed ? size_t(static_cast<const char *>(feed) - bytes_.data()) : end;
  if (paragraph_end - paragraph <= longest_short + window) return from;
  const size_t latest = std::min(least, paragraph_end - longest_short - 1);
  const size_t split = paragraph + (latest - paragraph) / window * window;
  if (split <= paragraph || split - from < kEndFirstBytes) return from;
  if (!showsAsItStands(bytes_.data() + from, paragraph_end - from)) return from;
  // The pieces of the later windows read the script of the nearest letter before them:
  // the end's first window has one.
  const char *first = bytes_.data() + split;
  if (std::none_of(first, first + window, [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; })) {
    return from;
  }
  return split;
}

namespace {

// The style of each character that terminal output shows, and last the style in force after
// it: read from the default style, or (`set_before`) from one that differs from it in
// every field.
std::vector<TerminalStyle> stylesOf(const QString &output, bool set_before) {
  const QString before = set_before ? QStringLiteral("\x1b[1;4;31;42m") : QString();
  const QString all = before + output;
  QString shown;
  TerminalRuns runs;
  TerminalParser::Output out;
  out.text = &shown;
  out.runs = &runs;
  TerminalParser().feed(all.constData(), all.size(), out);
  std::vector<TerminalStyle> styles;
  styles.reserve(size_t(shown.size()) + 1);
  for (int i = 0; i <= shown.size(); ++i) {
    const int run = runs.at(i);
    styles.push_back(run < 0 ? TerminalStyle() : runs.runs()[size_t(run)].style);
  }
  return styles;
}

}  // namespace

bool MessageReader::readsAlone(size_t split, size_t end) const {
  // The end's first line, read from either style, gives the same: what comes before the
  // end changes nothing of it.
  const size_t most = std::min(end - split, kStyleLookbackBytes);
  const char *line = static_cast<const char *>(std::memchr(bytes_.data() + split, '\n', most));
  if (!line) return false;
  const QString output = decode(bytes_.data() + split, size_t(line + 1 - (bytes_.data() + split)), false);
  return stylesOf(output, false) == stylesOf(output, true);
}

bool MessageReader::leavesNothingInForce(size_t from, size_t split) const {
  // At a line start a terminal is in its ground state: a line feed ends any sequence. What
  // may reach past it is the style: read from a line start a little before, the sequences
  // there must set every field of it, and to its default, whatever it was before them.
  size_t window = from;
  if (split - from > kStyleLookbackBytes) {
    const void *line = std::memchr(bytes_.data() + split - kStyleLookbackBytes, '\n', kStyleLookbackBytes);
    window = size_t(static_cast<const char *>(line) - bytes_.data()) + 1;  // the split's own line feed at the latest
  }
  const QString output = decode(bytes_.data() + window, split - window, false);
  return stylesOf(output, false).back().plain() && stylesOf(output, true).back().plain();
}

bool MessageReader::holdsBack() const { return taken_from_ > left_out_ + cutPoint(); }

void MessageReader::start() {
  if (fd_ < 0) return;
  if (regular_) {
    // A regular file is always readable: it is looked at when it changes, not polled.
    watch();
    follow();
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &MessageReader::onReadable);
}

void MessageReader::onReadable() {
  notifier_->setEnabled(false);
  bool more = false;
  if (!readSome(kTurnBytes, &more)) {
    fail();
    return;
  }
  if (fd_ < 0) return;  // ended, and said so
  if (more) {
    readLater();
  } else {
    notifier_->setEnabled(true);
  }
  scheduleChange();
}

void MessageReader::follow() {
  if (fd_ < 0) return;
  struct stat st = {};
  const off_t offset = lseek(fd_, 0, SEEK_CUR);
  if (offset < 0 || fstat(fd_, &st) != 0) {
    fail();
    return;
  }
  // Cut short (copied away and truncated): read again from its start, after what shows.
  if (st.st_size < offset && lseek(fd_, 0, SEEK_SET) != 0) {
    fail();
    return;
  }
  // A file that grows faster than it is read: the part that would be cut anyway is not read.
  skipToBound(kSlackBytes);
  bool more = false;
  if (!readSome(kTurnBytes, &more)) {
    fail();
    return;
  }
  if (more) {
    readLater();
  } else if (!path_.empty()) {
    // At the end of this file: the name may lead to another one now (the old one renamed
    // away, a new one made). A name that leads nowhere keeps the old file and what shows.
    struct stat by_name = {};
    if (stat(path_.c_str(), &by_name) == 0 && S_ISREG(by_name.st_mode) && !sameFile(by_name, st)) {
      const int fd = util::retry_on_eintr([&] { return ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
      struct stat opened = {};
      if (fd >= 0 && fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
        close(fd_);
        fd_ = fd;
        watch();
        readLater();
      } else if (fd >= 0) {
        close(fd);
      }
    }
  }
  scheduleChange();
}

void MessageReader::watch() {
  if (inotify_fd_ < 0) {
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ >= 0) {
      watch_notifier_ = std::make_unique<QSocketNotifier>(inotify_fd_, QSocketNotifier::Read);
      connect(watch_notifier_.get(), &QSocketNotifier::activated, this, &MessageReader::onWatch);
    }
  }
  bool watching = inotify_fd_ >= 0;
  if (watching) {
    if (file_watch_ >= 0) inotify_rm_watch(inotify_fd_, file_watch_);
    // The file itself (standard input's through its descriptor), then its directory, where
    // its name may be made again.
    const std::string file = path_.empty() ? "/proc/self/fd/" + std::to_string(fd_) : path_;
    file_watch_ = inotify_add_watch(inotify_fd_, file.c_str(),
                                    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF);
    watching = file_watch_ >= 0;
    // Every directory where the name leads on the way: the name's own, and that of each
    // link it passes through (a log linked from another directory is renamed away and
    // made again there). Made again after each change, as the links may have changed.
    for (const int wd : dir_watches_) inotify_rm_watch(inotify_fd_, wd);
    dir_watches_.clear();
    for (const std::string &dir : directoriesOnTheWay(path_)) {
      const int wd = inotify_add_watch(inotify_fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
      watching = wd >= 0 && watching;
      if (wd >= 0) dir_watches_.push_back(wd);
    }
  }
  // Where a change cannot be seen, it is looked for.
  if (watching) {
    follow_.stop();
  } else if (!follow_.isActive()) {
    follow_.start(kFollowMilliseconds, this);
  }
}

void MessageReader::onWatch() {
  alignas(struct inotify_event) char buf[4096];
  while (read(inotify_fd_, buf, sizeof(buf)) > 0) {
  }
  follow();
}

void MessageReader::fail() {
  const QString reason = QString::fromStdString("cannot read the message from " + name_ + ": " + std::strerror(errno));
  if (notifier_) {
    notifier_->setEnabled(false);
    notifier_.release()->deleteLater();
  }
  watch_notifier_.reset();
  resume_.stop();
  follow_.stop();
  if (own_fd_) close(fd_);
  fd_ = -1;
  emit failed(reason);
}

void MessageReader::scheduleChange() {
  if (!dirty_ || change_.isActive()) return;
  // What comes after a quiet spell shows at once; what follows it within the pace waits
  // for the pace.
  const qint64 since = last_change_.isValid() ? last_change_.elapsed() : kChangeMilliseconds;
  if (since >= kChangeMilliseconds) {
    emitChange();
  } else {
    change_.start(int(kChangeMilliseconds - since), this);
  }
}

void MessageReader::emitChange() {
  change_.stop();
  if (!dirty_) return;
  dirty_ = false;
  last_change_.start();
  emit changed();
}

void MessageReader::readLater() { resume_.start(kResumeMilliseconds, this); }

void MessageReader::timerEvent(QTimerEvent *event) {
  if (event->timerId() == resume_.timerId()) {
    resume_.stop();
    if (fd_ < 0) return;
    if (regular_) {
      follow();
    } else {
      onReadable();
    }
  } else if (event->timerId() == follow_.timerId()) {
    follow();
  } else if (event->timerId() == change_.timerId()) {
    emitChange();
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
  // Once more, whatever was read: a character left incomplete at the end shows now.
  dirty_ = true;
  emitChange();
}
