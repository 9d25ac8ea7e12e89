#pragma once

#include <QBasicTimer>
#include <QLabel>
#include <QObject>
#include <QString>
#include <QWidget>

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

class QSocketNotifier;

// Fills the text program's window: `message` in large white word-wrapped text in a
// scroll view that keeps to the end of the message, with a "Reboot" button over the
// lower right corner of the view that runs the shell command "reboot". The text ends in a
// margin as tall as the button, so that its last line stands above the button. The window is
// expected to be sized and shown already. Returns the label that shows the message.
QLabel *buildTextWindow(QWidget *window, const QString &message);

// The message: the first argument left once the QApplication has taken its own options,
// decoded as UTF-8 (bytes that are not UTF-8 show as replacement characters); empty when
// there is none.
QString textMessage(int argc, char *argv[]);

// The message from a file ("-": standard input), read while the window shows: nothing
// waits for a writer, and the message follows the file as it grows until it ends.
//
// What is kept is bounded, whatever the source (a pipe that never ends, /dev/zero): the
// last kKeptBytes bytes, cut at a line's start (or, with no line feed in them, at a
// character's start), led by a line that says how many bytes were left out. A regular file
// longer than that is not read before its last kKeptBytes.
//
// Used from the GUI thread. A failure to open names the file and the system's reason; a
// failure to read later is reported by `failed`.
class MessageReader : public QObject {
  Q_OBJECT

 public:
  static constexpr size_t kKeptBytes = size_t(16) << 20;
  // The most read in one turn of the event loop before the window gets its turn.
  static constexpr size_t kTurnBytes = size_t(1) << 20;
  // The shortest time between two changes of the message while the source keeps giving.
  static constexpr int kChangeMilliseconds = 100;
  // The same once bytes are left out: each change then starts the layout afresh.
  static constexpr int kChangeMillisecondsPastBound = 1000;

  explicit MessageReader(QObject *parent = nullptr);
  ~MessageReader() override;

  // Opens `path` ("-": standard input, which `standard_input_closed` says the caller left
  // closed) and reads what it holds now without waiting: a regular file to its size at
  // opening, a pipe what is in it. False, with `error` naming the file and the reason, when
  // it cannot be opened or read.
  bool open(const char *path, bool standard_input_closed, std::string *error);
  // The message read so far.
  QString message() const;
  // Whether the source has ended (or failed): the message changes no more.
  bool ended() const { return fd_ < 0; }
  // Reads the rest while the event loop runs.
  void start();

 signals:
  // The message changed: at most once per kChangeMilliseconds (kChangeMillisecondsPastBound
  // once bytes are left out) while the source gives, and once when it ends.
  void changed();
  // Reading failed: `reason` names the file and the system's reason.
  void failed(const QString &reason);

 protected:
  void timerEvent(QTimerEvent *event) override;

 private:
  // Reads until the source has nothing more for now, it ends, or `budget` bytes are read.
  // False on a failure, with errno.
  bool readSome(size_t budget, bool *more);
  void append(const char *data, size_t size);
  // Where what is kept begins in `bytes_`: past the bound, at a line's start, or at a
  // character's where no line starts before the end.
  size_t cutPoint() const;
  // Whether the byte at `offset` of the regular file starts a line.
  bool startsLine(off_t offset) const;
  void trim();
  void finish();
  void readLater();
  void onReadable();

  int fd_ = -1;
  bool own_fd_ = false;
  bool regular_ = false;
  std::string name_;
  std::string bytes_;       // the last bytes read, at most about kKeptBytes
  unsigned long long left_out_ = 0;  // bytes before them
  bool line_start_ = true;  // `bytes_` begins a line
  std::unique_ptr<QSocketNotifier> notifier_;
  QBasicTimer change_;   // the next `changed`, while the source gives
  QBasicTimer resume_;   // reading again after a turn that used its whole budget
  bool dirty_ = false;   // read since the last `changed`
};
