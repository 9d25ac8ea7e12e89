#pragma once

// The parameter store: named values kept as one file per key under one directory, written
// atomically and durably, serialised between processes by a flock() lock.
//
// Layout of a store at P: P/d is a link to the value directory P/.tmp_XXXXXX, which holds
// one file per key with the value's exact bytes; P/.lock is the lock file; values are
// written to P/.tmp_value_XXXXXX and renamed into place. New links name the value
// directory relative to P (".tmp_XXXXXX"), so a store works from any path that reaches it;
// older absolute links are followed as they are. Writers (put, remove, clearAll) hold the
// lock exclusively, readAll shared; get takes no lock: a reader sees a whole old or a whole
// new value, never a mixture. Every change is flushed to storage (file and directory)
// before the call returns. A lock that cannot be taken is logged at LOG_LEVEL_ERROR and the
// call goes on without it.
//
// Opening a store is safe from any number of processes at once: they all end up on one
// value directory. A link "d" that leads nowhere is mended under the store's lock: pointed
// back at the value directory its last component names when that still exists in P, else
// at a new empty one. Opening also removes the temporary files of writers that died
// mid-put (a live writer holds a lock on its own temporary file, so it is never touched)
// and, under the store's lock, empty value directories that "d" does not lead to (left by
// a process that died before linking one). Only the process that makes the store or mends
// its link must flush the parent directory's entry; one that finds the store made flushes
// where it may, so a reader that can pass through the parent but not list it (mode 0711)
// opens the store all the same.
//
// Only regular files are values: a value entry that is a symbolic link, a directory, a FIFO
// or a device is never followed or read, and is reported as a failure for its key.
//
// Keys are file names (validKey). A refused key makes put and remove return -1 (EINVAL)
// and get return "" at once, touching nothing.
//
// Failures: calls that return an int give -1 (or -20, see put) and leave errno describing
// the first failure; clean-up steps after it never change errno.
//
// A Params holds only its directory's path; objects may be made per use and used from any
// thread, except that a blocking wait (get with `block`, waitForValue, waitForStore)
// installs process-wide handlers for SIGINT and SIGTERM while it waits, so only one may run
// in a process at a time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rorizuvad/common/export.h"

// Flags of a key: on which event its value is dropped, and whether it may be logged.
enum ParamKeyType : uint32_t {
  PERSISTENT = 0x02,
  CLEAR_ON_MANAGER_START = 0x04,
  CLEAR_ON_KORVU_DISCONNECT = 0x08,
  CLEAR_ON_IGNITION_ON = 0x10,
  CLEAR_ON_IGNITION_OFF = 0x20,
  DONT_LOG = 0x40,
  ALL = 0xFFFFFFFF,  // a mask meeting every flag
};

// Thrown when a store's directory cannot be made ready. what() is "Failed to ensure params
// path, errno=N"; error() is that errno, for a message with the system's reason.
class RZ_EXPORT ParamsPathError : public std::runtime_error {
 public:
  explicit ParamsPathError(int error);
  int error() const { return error_; }

 private:
  int error_;
};

// Something a call could not read or change: the key ("" for the value directory itself)
// and the errno that says why.
struct ParamsFailure {
  std::string key;
  int error;
  bool operator==(const ParamsFailure &o) const { return key == o.key && error == o.error; }
};

class RZ_EXPORT Params {
 public:
  // A handle on the default directory (Path::params()), made ready once per process.
  // Throws ParamsPathError (a std::runtime_error) when the directory cannot be made ready;
  // the next default construction then tries again.
  Params();
  // A handle on `path`, made ready on every construction; throws as above.
  explicit Params(const std::string &path);

  // Whether `key` can name a value: not empty, not "." or "..", no "/" and no NUL byte.
  static bool validKey(const std::string &key);

  // The known keys, in table order, with their flags.
  static const std::vector<std::pair<std::string, ParamKeyType>> &allKeys();
  // Whether `key` is a known key (exact, case-sensitive).
  static bool checkKey(const std::string &key);
  // The key's flags; 0 for an unknown name. Looking up changes nothing.
  static ParamKeyType getKeyType(const std::string &key);

  // Stores `value_size` bytes of `value` under `key`. 0 on success; -1 when the temporary
  // file cannot be made, flushed or renamed, the directory cannot be flushed, or the key
  // is refused; -20 when the value could not be written whole (errno says why, e.g.
  // ENOSPC). On failure the old value is untouched (except after the directory flush
  // fails: the new value is in place) and no temporary file is left.
  int put(const char *key, const char *value, size_t value_size);
  int put(const std::string &key, const std::string &value);
  // Stores "1" for true and "0" for false.
  int putBool(const char *key, bool value);
  int putBool(const std::string &key, bool value);

  // The value, or "" when there is none, it is empty or cannot be read. With `block` the
  // call waits as waitForValue does, and gives "" when a signal ended the wait.
  std::string get(const char *key, bool block = false);
  std::string get(const std::string &key, bool block = false);
  // Waits until the value of `key` is not empty and puts it in `value`: 0. Woken by the
  // change itself (inotify), and reading again at least every reread interval. SIGINT and
  // SIGTERM end the wait while it lasts, unless the caller ignores them: the result is then
  // the signal's number, the signal is consumed, and the caller's dispositions (handler,
  // flags, mask) are back, as they are on every way out, an exception included. -1 with
  // EINVAL for a refused key.
  int waitForValue(const std::string &key, std::string *value);
  // Waits, making nothing, until a store at `path` is complete (its link leads to a value
  // directory): 0, or the number of the signal that ended the wait, as waitForValue.
  // Woken by the store's appearance in the nearest directory above it that exists.
  static int waitForStore(const std::string &path);
  // The longest a wait goes before it reads again (100 ms unless set; at least 1 ms), for
  // changes no notification reaches: another machine's, a watch that could not be added.
  // Process-wide.
  static void setRereadInterval(int milliseconds);
  // The value of `key` into `value`: 0 when there is one (it may be empty), else -1 with
  // errno ENOENT (no value), ELOOP (the entry is a symbolic link), EISDIR (a directory),
  // EINVAL (another kind that is not a regular file, or a refused key) or the system's
  // reason (EACCES, ENOTDIR, ...). Never blocks.
  int tryGet(const std::string &key, std::string &value);
  // True exactly when the value is "1".
  bool getBool(const char *key);
  bool getBool(const std::string &key);

  // Removes the entry of `key`, whatever its kind (a link itself, not its target; a
  // directory when it is empty, else -1 with ENOTEMPTY). 0 on success; -1 when there was
  // none (ENOENT), it cannot be removed, the directory cannot be flushed, or the key is
  // refused.
  int remove(const char *key);
  int remove(const std::string &key);

  // Every value file, name to content, sorted by name; empty when there are none.
  // Subdirectories are skipped; entries that cannot be read are left out.
  std::map<std::string, std::string> readAll();
  // The same, and each entry that could not be read (or the value directory itself, key "")
  // is added to `failures` when it is not null.
  std::map<std::string, std::string> readAll(std::vector<ParamsFailure> *failures);
  // Removes the values of the known keys whose flags meet `key_type`; other files stay.
  // Failures are ignored.
  void clearAll(ParamKeyType key_type);
  // The same, reporting: 0 when every matching value is gone (a key that had none is no
  // failure), else -1 with errno of the first failure; each failure is added to `failures`
  // when it is not null.
  int clearAll(ParamKeyType key_type, std::vector<ParamsFailure> *failures);

  const std::string &getParamsPath() const { return params_path; }
  // The path of the key's value file (P/d/key).
  std::string getParamPath(std::string key = {}) const;

 private:
  const std::string params_path;
};
