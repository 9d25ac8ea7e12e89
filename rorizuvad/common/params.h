#pragma once

// The parameter store: named values kept as one file per key under one directory, written
// atomically and durably, serialised between processes by a flock() lock.
//
// Layout of a store at P: P/d is a link to the value directory P/.tmp_XXXXXX, which holds
// one file per key with the value's exact bytes; P/.lock is the lock file; values are
// written to P/.tmp_value_XXXXXX and renamed into place. Writers (put, remove, clearAll)
// hold the lock exclusively, readAll shared; get takes no lock: a reader sees a whole old
// or a whole new value, never a mixture. Every change is flushed to storage (file and
// directory) before the call returns. A lock that cannot be taken is logged at
// LOG_LEVEL_ERROR and the call goes on without it.
//
// Keys are file names. A key that is empty, "." or "..", or holds "/" or a NUL byte is
// refused: put and remove return -1 and get returns "" at once, touching nothing.
//
// A Params holds only its directory's path; objects may be made per use and used from any
// thread, except that a blocking get installs process-wide handlers for SIGINT and SIGTERM
// while it waits, so only one blocking get may run in a process at a time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

class Params {
 public:
  // A handle on the default directory (Path::params()), made ready once per process.
  // Throws std::runtime_error("Failed to ensure params path, errno=N") when the directory
  // cannot be made ready; the next default construction then tries again.
  Params();
  // A handle on `path`, made ready on every construction; throws as above.
  explicit Params(const std::string &path);

  // The known keys, in table order, with their flags.
  static const std::vector<std::pair<std::string, ParamKeyType>> &allKeys();
  // Whether `key` is a known key (exact, case-sensitive).
  static bool checkKey(const std::string &key);
  // The key's flags; 0 for an unknown name. Looking up changes nothing.
  static ParamKeyType getKeyType(const std::string &key);

  // Stores `value_size` bytes of `value` under `key`. 0 on success; -1 when the temporary
  // file cannot be made, flushed or renamed, the directory cannot be flushed, or the key
  // is refused; -20 when the value could not be written whole. On failure the old value
  // is untouched (except after the directory flush fails: the new value is in place) and
  // no temporary file is left.
  int put(const char *key, const char *value, size_t value_size);
  int put(const std::string &key, const std::string &value);
  // Stores "1" for true and "0" for false.
  int putBool(const char *key, bool value);
  int putBool(const std::string &key, bool value);

  // The value, or "" when there is none, it is empty or unreadable. With `block` the call
  // waits, reading every 100 ms, until the value is not empty, or until SIGINT or SIGTERM
  // arrives (then ""); the signal is consumed and the previous handlers are back.
  std::string get(const char *key, bool block = false);
  std::string get(const std::string &key, bool block = false);
  // True exactly when the value is "1".
  bool getBool(const char *key);
  bool getBool(const std::string &key);

  // Removes the value. 0 on success; -1 when there was none, it cannot be removed, the
  // directory cannot be flushed, or the key is refused.
  int remove(const char *key);
  int remove(const std::string &key);

  // Every value file, name to content, sorted by name; empty when there are none.
  std::map<std::string, std::string> readAll();
  // Removes the values of the known keys whose flags meet `key_type`; other files stay.
  void clearAll(ParamKeyType key_type);

  const std::string &getParamsPath() const { return params_path; }
  // The path of the key's value file (P/d/key).
  std::string getParamPath(std::string key = {}) const;

 private:
  const std::string params_path;
};
