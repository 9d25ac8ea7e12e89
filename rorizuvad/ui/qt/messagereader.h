#pragma once

#include <sys/types.h>

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;

// The text program's message from a file ("-": standard input), read while the window
// shows: nothing waits for a writer, and the message follows its source as it comes.
//
// A pipe, a FIFO or a terminal is read until it ends. A regular file is followed as
// `tail -F` follows it, for as long as the program runs: what is appended shows; a file cut
// short (rotated by copying and truncating) is read again from its start, after what
// shows; a file renamed away and made again under its name is read from the new file's
// start once the old one's last bytes are read; a removed file keeps what shows, and a file
// made again under its name later is read. The name is followed through every symbolic
// link on its way, wherever it leads (a log linked from another directory, a "latest" link
// to the directory of the newest run, pointed elsewhere while it is read). Woken
// by the change itself where inotify serves, else every kFollowMilliseconds; never a busy
// loop.
//
// What is kept is bounded, whatever the source (a pipe that never ends, /dev/zero): at most
// the last kKeptBytes bytes, from the first line that starts at or after the first whole
// multiple of kCutBytes in them (or, where no line starts before the end, from the first
// character there), led by a line that says how many bytes were left out. The start thus
// moves only once per kCutBytes that arrive, and depends only on the bytes: the same bytes
// give the same message however they arrive. A regular file longer than that is not read
// before where the message starts.
//
// The window follows the message by its changes (takeChange): what was cut from its start
// and what was appended, decoded once, never the whole message again.
//
// Used from the GUI thread. A failure to open names the file and the system's reason; a
// failure to read later is reported by `failed`.
class MessageReader : public QObject {
  Q_OBJECT

 public:
  static constexpr size_t kKeptBytes = size_t(16) << 20;
  // The message starts at a whole multiple of this many bytes of the source (see above).
  static constexpr size_t kCutBytes = size_t(1) << 20;
  // The most read in one turn of the event loop before the window gets its turn.
  static constexpr size_t kTurnBytes = size_t(1) << 20;
  // The shortest time between two changes of the message while the source keeps giving.
  static constexpr int kChangeMilliseconds = 200;
  // How often a followed file is looked at where no inotify watch serves.
  static constexpr int kFollowMilliseconds = 250;

  explicit MessageReader(QObject *parent = nullptr);
  ~MessageReader() override;

  // Opens `path` ("-": standard input, which `standard_input_closed` says the caller left
  // closed) and reads what it holds now without waiting: a regular file to its size at
  // opening, a pipe what is in it. False, with `error` naming the file and the reason, when
  // it cannot be opened or read.
  bool open(const char *path, bool standard_input_closed, std::string *error);
  // The message read so far.
  QString message() const;
  // What changed in the message since the last change taken (the first: since it was
  // empty): its first `removed` characters are replaced by `head`, and `appended` follows
  // its end. Applied in order, the changes make message().
  struct Change {
    int removed = 0;
    QString head;
    QString appended;
    bool empty() const { return removed == 0 && head.isEmpty() && appended.isEmpty(); }
  };
  // EndFirst: when nothing was taken yet and the message is long (at least twice
  // kEndFirstBytes), the change may hold back its start, up to a line that starts at least
  // kEndFirstBytes before the end and kEndFirstLines lines before it (or, where that many
  // lines reach further, kEndFirstMostBytes before it), so that the end shows without
  // waiting for the whole to be decoded and laid out, and fills the view as the whole does.
  // Where that line is a long paragraph (one line, a progress tool's states, a run without
  // blanks), it may hold back up to a start of one of the paragraph's windows
  // (MessageLayout::windowLength) instead, where the characters shown up to the
  // paragraph's end are its bytes (ASCII, no escape sequence): the end then has the pieces,
  // and so the lines, that it has in the whole. It does so only where the end
  // reads alone as it reads after the start: the start holds no escape sequence, or its
  // sequences leave no style in force at the split (a coloured log that resets its colours
  // at each line's end), or the end's first line sets every field of the style before it
  // shows a character (one that resets them at each line's start). What is held back comes
  // with the next change taken, in its head, before what shows; a head with escape
  // sequences in it is to be read with what follows it (see followMessage).
  enum class Part { All, EndFirst };
  Change takeChange(Part part = Part::All);
  // Whether the start of the message is held back (see takeChange).
  bool holdsBack() const;
  // The least that a first change taken end first holds: so many bytes and, where it
  // starts at a line, so many lines (two screens of them at the least size of text) or the
  // most bytes.
  static constexpr size_t kEndFirstBytes = size_t(64) << 10;
  static constexpr size_t kEndFirstLines = 128;
  static constexpr size_t kEndFirstMostBytes = size_t(256) << 10;
  // Whether the source has ended (or failed): the message changes no more. A followed
  // regular file never ends.
  bool ended() const { return fd_ < 0; }
  // Reads the rest while the event loop runs.
  void start();

 signals:
  // The message changed: at once after a quiet spell, then at most once per
  // kChangeMilliseconds while the source gives, and once when it ends.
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
  // Where the message begins in `bytes_`: past the bound, at a line's start, or at a
  // character's where no line starts before the end.
  size_t cutPoint() const;
  // Where the message may begin, at the earliest, in the source's bytes: the first whole
  // multiple of kCutBytes in the last kKeptBytes of `total` bytes.
  static unsigned long long boundOf(unsigned long long total);
  // What was taken of the bytes before `position` (of the source) is cut: counted, in
  // characters, for the next change.
  void cutTaken(unsigned long long position);
  static QString leftOutLine(unsigned long long left_out);
  // Where a first change taken end first begins in `bytes_` (from `from` up to `end`):
  // `from` when it holds back nothing.
  size_t endFirstSplit(size_t from, size_t end) const;
  size_t endSplit(size_t from, size_t end) const;
  // Where that split may fall inside the end's long first paragraph, which begins at
  // `paragraph` and holds `least` (the latest split that leaves the end its least): `from`
  // where it may not.
  size_t paragraphSplit(size_t from, size_t paragraph, size_t least, size_t end) const;
  // Where that split may fall inside the end's long first line when it is a progress
  // tool's states (ASCII written over after carriage returns): at a carriage return after
  // which a state is at least as long as any before it, so that the states before write
  // nothing that shows. `from` where it may not.
  size_t statesSplit(size_t from, size_t paragraph, size_t least, size_t end) const;
  // Whether terminal output from `from` leaves nothing in force at `split`, a line start:
  // no style its sequences set reaches past it (judged from the last
  // kStyleLookbackBytes before it).
  bool leavesNothingInForce(size_t from, size_t split) const;
  // Whether the terminal output from `split` (a line start, up to `end`) reads alike
  // whatever style is in force before it: its first line sets every field of the style
  // before it shows a character in it (a log whose lines begin by resetting it).
  bool readsAlone(size_t split, size_t end) const;
  static constexpr size_t kStyleLookbackBytes = size_t(16) << 10;
  // Whether the byte at `offset` of the regular file starts a line.
  bool startsLine(off_t offset) const;
  // A regular file longer than what is kept (and `slack`) from where it is read: the part
  // that would be cut anyway is skipped.
  void skipToBound(size_t slack);
  void trim();
  void finish();
  void readLater();
  // The next `changed`, once something was read, no sooner than the pace allows.
  void scheduleChange();
  void emitChange();
  void onReadable();
  // A followed file: reads what came, starts over after a truncation, opens the file that
  // now has the name.
  void follow();
  // The inotify watches of a followed file: the file, and its directory for its name.
  void watch();
  void onWatch();
  void fail();

  int fd_ = -1;
  bool own_fd_ = false;
  bool regular_ = false;
  std::string path_;  // a regular file's name, to be opened again; "" for standard input
  std::string name_;
  std::string bytes_;       // the last bytes read, at most about kKeptBytes
  unsigned long long left_out_ = 0;  // bytes before them
  bool line_start_ = true;  // `bytes_` begins a line
  std::unique_ptr<QSocketNotifier> notifier_;
  int inotify_fd_ = -1;
  int file_watch_ = -1;
  std::vector<int> dir_watches_;  // the directories of the name and of the links it leads through
  std::unique_ptr<QSocketNotifier> watch_notifier_;
  QBasicTimer change_;   // the next `changed`, while the source gives
  QElapsedTimer last_change_;
  QBasicTimer resume_;   // reading again after a turn that used its whole budget
  QBasicTimer follow_;   // looking at a followed file where no watch serves
  bool dirty_ = false;   // read since the last `changed`
  // What the changes taken so far made: the line for `taken_left_out_` (none for 0), then
  // the message from `taken_from_` to `taken_to_` of the source's bytes; and the characters
  // of it cut since. What lies between the two starts is held back (see takeChange).
  unsigned long long taken_from_ = 0;
  unsigned long long taken_to_ = 0;
  unsigned long long taken_left_out_ = 0;
  long long cut_characters_ = 0;
  // States written over that the label never takes (see statesSplit): what is held back
  // ends where they begin, and a cut counts none of their characters.
  unsigned long long hidden_from_ = 0;
  unsigned long long hidden_to_ = 0;
};
