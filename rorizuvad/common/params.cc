#include "rorizuvad/common/params.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "rorizuvad/common/eintr.h"
#include "rorizuvad/common/swaglog.h"
#include "rorizuvad/common/util.h"
#include "rorizuvad/hardware/hw.h"

namespace {

volatile sig_atomic_t params_do_exit = 0;
volatile sig_atomic_t params_exit_signal = 0;  // the signal that set params_do_exit
void params_sig_handler(int signal) {
  params_exit_signal = signal;
  params_do_exit = 1;
}

// How long a blocking wait goes at most before it reads again, in milliseconds.
std::atomic<int> reread_milliseconds{100};

// Value directories are named ".tmp_" and six characters (mkdtemp), temporary value files
// ".tmp_value_" and six, and a new link to a value directory, made beside "d" and moved over
// it, the directory's name and ".link".
constexpr char kValueDirPrefix[] = ".tmp_";
constexpr char kTempValuePrefix[] = ".tmp_value_";
constexpr char kLinkSuffix[] = ".link";

bool is_value_dir_name(const std::string &name) {
  return name.size() == 11 && name.compare(0, 5, kValueDirPrefix) == 0;
}

bool is_link_file_name(const std::string &name) {
  const size_t suffix = sizeof(kLinkSuffix) - 1;
  return name.size() == 11 + suffix && is_value_dir_name(name.substr(0, 11)) &&
         name.compare(11, suffix, kLinkSuffix) == 0;
}

// A key is used as a file name inside the value directory: it must name a plain entry
// there and nothing else.
bool valid_key(const char *key, size_t len) {
  if (key == nullptr || len == 0) return false;
  if ((len == 1 && key[0] == '.') || (len == 2 && key[0] == '.' && key[1] == '.')) return false;
  return memchr(key, '/', len) == nullptr && memchr(key, '\0', len) == nullptr;
}
bool valid_key(const char *key) { return key != nullptr && valid_key(key, strlen(key)); }
bool valid_key(const std::string &key) { return valid_key(key.data(), key.size()); }

int refuse_key() {
  errno = EINVAL;
  return -1;
}

// Keeps the errno of the first failure through the clean-up calls that follow it.
class ErrnoKeeper {
 public:
  void failed() {
    if (error_ == 0) error_ = errno;
  }
  // Called last: errno is the first failure's again.
  void restore() const {
    if (error_ != 0) errno = error_;
  }
  int error() const { return error_; }

 private:
  int error_ = 0;
};

void close_keeping_errno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

// Flushes a directory's entries (a rename or unlink in it) to storage. 0 or -1 with errno.
int fsync_dir(const std::string &path) {
  const int fd = util::retry_on_eintr([&] { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return -1;
  int result = fsync(fd);
  ErrnoKeeper keeper;
  if (result < 0) keeper.failed();
  if (close(fd) < 0) {
    keeper.failed();
    result = -1;
  }
  keeper.restore();
  return result;
}

// The directory that holds `path`'s entry.
std::string parent_of(const std::string &path) {
  const std::string parent = util::dir_name(path);
  if (!parent.empty()) return parent;
  return !path.empty() && path[0] == '/' ? "/" : ".";
}

// Creates `file_path` and its missing parents with mode 0775, and flushes each new entry
// to storage so that a store made just before a power loss is still there. 0, or -1 with
// errno.
int mkdir_p(std::string file_path) {
  std::vector<std::string> made;
  auto make = [&](const std::string &dir) {
    if (mkdir(dir.c_str(), 0775) == 0) {
      made.push_back(dir);
      return true;
    }
    return errno == EEXIST;
  };
  for (size_t i = 1; i < file_path.size(); ++i) {
    if (file_path[i] == '/') {
      file_path[i] = '\0';
      if (!make(file_path.c_str())) return -1;
      file_path[i] = '/';
    }
  }
  if (!make(file_path)) return -1;
  for (const std::string &dir : made) {
    if (fsync_dir(parent_of(dir)) != 0) return -1;
  }
  return 0;
}

// One advisory lock on the store's lock file, for a std::lock_guard. Failing to open or
// lock is logged and the caller goes on without the lock; errno is left as it was.
class FileLock {
 public:
  FileLock(const std::string &fn, int op) : op_(op), fn_(fn) {}

  void lock() {
    const int saved = errno;
    // Close-on-exec, so that a child started meanwhile by another thread cannot keep it.
    fd_ = util::retry_on_eintr([&] { return open(fn_.c_str(), O_CREAT | O_CLOEXEC, 0775); });
    if (fd_ < 0) {
      LOGE("Failed to open lock file %s, errno=%d", fn_.c_str(), errno);
    } else if (util::retry_on_eintr([&] { return flock(fd_, op_); }) < 0) {
      LOGE("Failed to lock file %s, errno=%d", fn_.c_str(), errno);
    }
    errno = saved;
  }

  // Closing the descriptor releases the lock.
  void unlock() {
    if (fd_ >= 0) close_keeping_errno(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int op_;
  std::string fn_;
};

// Makes a new value directory in P; its name (".tmp_XXXXXX"), or "" with errno.
std::string make_value_dir(const std::string &params_path) {
  std::string path = params_path + "/" + kValueDirPrefix + "XXXXXX";
  if (mkdtemp(&path[0]) == nullptr) return "";
  return util::base_name(path);
}

// Points an existing link P/d that leads nowhere at a value directory. Serialised by the
// store's lock, so that processes opening the store at the same moment mend it once and
// all end up on one directory. 0, or -1 with errno.
int mend_link(const std::string &params_path, const std::string &key_path) {
  FileLock file_lock(params_path + "/.lock", LOCK_EX);
  std::lock_guard<FileLock> lk(file_lock);
  // Another process may have mended it while this one waited for the lock.
  if (util::file_exists(key_path)) return 0;

  // A store reached by another path than the one its absolute link names (moved, another
  // mount point) still holds its value directory: keep its values.
  std::string target = util::base_name(util::readlink(key_path));
  struct stat st;
  if (!is_value_dir_name(target) || lstat((params_path + "/" + target).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    target = make_value_dir(params_path);
    if (target.empty()) return -1;
  }
  // The new link is made beside the old one and moved over it in one step.
  const std::string link_path = params_path + "/" + target + kLinkSuffix;
  ::unlink(link_path.c_str());  // left by a process that died here
  if (symlink(target.c_str(), link_path.c_str()) != 0) return -1;
  if (rename(link_path.c_str(), key_path.c_str()) != 0) {
    ErrnoKeeper keeper;
    keeper.failed();
    ::unlink(link_path.c_str());
    keeper.restore();
    return -1;
  }
  return fsync_dir(params_path);
}


// The same for a process that found the link another process had made: it should not write
// through the link before the link is on storage, so it flushes too where it may, but a
// reader that may pass through the parent without listing it (mode 0711) cannot open it,
// and that is no failure of its own. errno is left as it was.
void flush_found_store(const std::string &params_path) {
  const int saved = errno;
  fsync_dir(params_path);
  fsync_dir(parent_of(params_path));
  errno = saved;
}

// Makes P and the link P/d to a value directory, unless P/d already leads to one. Safe
// against any number of processes doing the same at once. 0, or -1 with errno; what was
// made stays, except a value directory that lost the race for the link.
int create_params_path(const std::string &param_path, const std::string &key_path) {
  if (!util::file_exists(param_path) && mkdir_p(param_path) != 0) return -1;
  // Each round either finds a working link or changes the store; a few rounds are enough
  // unless something keeps removing the link.
  for (int round = 0; round < 100; ++round) {
    // stat() follows the link: one whose target is gone counts as missing.
    struct stat st;
    if (stat(key_path.c_str(), &st) == 0) {
      flush_found_store(param_path);
      return 0;
    }
    if (errno != ENOENT && errno != ELOOP) return -1;

    if (lstat(key_path.c_str(), &st) == 0) {
      // A link that leads nowhere: mended (and flushed) by this process, which then finds it.
      if (mend_link(param_path, key_path) != 0) return -1;
      continue;
    }
    if (errno != ENOENT) return -1;

    // No link yet. symlink() never replaces an existing name, so exactly one of the
    // processes that get here at once makes it; the others remove their own directory and
    // use the winner's.
    const std::string dir = make_value_dir(param_path);
    if (dir.empty()) return -1;
    // The link and the value directory reach storage. The store's own entry in its parent
    // did when this process made it (mkdir_p); one made before is not this process's to
    // flush, and its parent may be one it cannot open (mode 0711).
    if (symlink(dir.c_str(), key_path.c_str()) == 0) return fsync_dir(param_path);
    ErrnoKeeper keeper;
    keeper.failed();
    rmdir((param_path + "/" + dir).c_str());
    keeper.restore();
    if (errno != EEXIST) return -1;
  }
  errno = EAGAIN;
  return -1;
}

// Removes the temporary value files of writers that died before renaming them. A live
// writer holds an exclusive lock on its file from just after creating it until it is gone,
// so a file whose lock can be taken has no writer.
void remove_dead_writer_file(int dfd, const char *name) {
  const int fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat by_fd, by_name;
  // The name must still be the file this process locked: never remove a newer file.
  if (fstat(fd, &by_fd) == 0 && S_ISREG(by_fd.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      fstatat(dfd, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 && by_name.st_ino == by_fd.st_ino &&
      by_name.st_dev == by_fd.st_dev) {
    unlinkat(dfd, name, 0);
  }
  close(fd);  // releases the lock
}

// Whether the directory `name` in `dfd` has no entries (and so rmdir() could take it).
bool is_empty_dir(int dfd, const char *name) {
  const int fd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool empty = true;
  while (const dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(dir);  // closes fd
  return empty;
}

// Removes what processes that died while changing the link left: the empty value
// directories they made and then died before linking "d" to (or that lost the race for the
// link and were not removed), and the new links they made beside "d" and died before moving
// over it. Under the store's lock, which every change of the link takes but the first: the
// link is read again there, a directory it leads to is never touched, rmdir() takes only
// empty ones, and a new link found while the lock is held has no maker left. Only when the
// lock is free at once: opening the store never waits for a writer, and what is left now
// goes at a later opening.
void remove_dead_link_changes(const std::string &params_path, int dfd, const std::vector<std::string> &dirs,
                              const std::vector<std::string> &links) {
  const std::string lock_path = params_path + "/.lock";
  const int fd = util::retry_on_eintr([&] { return open(lock_path.c_str(), O_CREAT | O_CLOEXEC, 0775); });
  if (fd < 0) return;
  if (util::retry_on_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
    const std::string linked = util::base_name(util::readlink(params_path + "/d"));
    // No link at all (removed meanwhile): a directory may be about to become the store's.
    if (!linked.empty()) {
      for (const std::string &name : dirs) {
        if (name != linked) unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
      }
      for (const std::string &name : links) {
        struct stat st;
        if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          unlinkat(dfd, name.c_str(), 0);
        }
      }
    }
  }
  close(fd);  // releases the lock
}

// Whether this process may change the entries of `path`, judged by its effective IDs as the
// kernel judges an rmdir there. faccessat(AT_EACCESS) asks exactly that, but Android's C
// library refuses every flag with EINVAL (no program there runs with effective IDs other
// than its real ones); where the two are the same, access() asks the same question.
bool may_change_entries(const std::string &path) {
  if (geteuid() == getuid() && getegid() == getgid()) return access(path.c_str(), W_OK) == 0;
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// What dead processes left in the store: temporary value files, empty value directories and
// new links. Best effort: nothing is reported, and errno is left as it was.
void remove_leftovers(const std::string &params_path) {
  const int saved = errno;
  DIR *dir = opendir(params_path.c_str());
  if (dir == nullptr) {
    errno = saved;
    return;
  }
  const int dfd = dirfd(dir);
  const std::string linked = util::base_name(util::readlink(params_path + "/d"));
  std::vector<std::string> unlinked_dirs, links;
  while (const dirent *entry = readdir(dir)) {
    if (strncmp(entry->d_name, kTempValuePrefix, sizeof(kTempValuePrefix) - 1) == 0) {
      remove_dead_writer_file(dfd, entry->d_name);
    } else if (is_value_dir_name(entry->d_name) && entry->d_name != linked &&
               (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)) {
      // A directory that holds anything can never go: it is no reason to take the lock.
      if (is_empty_dir(dfd, entry->d_name)) unlinked_dirs.emplace_back(entry->d_name);
    } else if (is_link_file_name(entry->d_name)) {
      links.emplace_back(entry->d_name);
    }
  }
  // The lock only when there is something to remove, by a process that could remove it:
  // an ordinary open takes none, and a reader is not told that it may not.
  if ((!unlinked_dirs.empty() || !links.empty()) && !linked.empty() && may_change_entries(params_path)) {
    remove_dead_link_changes(params_path, dfd, unlinked_dirs, links);
  }
  closedir(dir);
  errno = saved;
}

void ensure_params_path(const std::string &params_path) {
  if (create_params_path(params_path, params_path + "/d") != 0) throw ParamsPathError(errno);
  remove_leftovers(params_path);
}

// Makes the temporary file of a value in P and locks it, so that a store opened meanwhile
// cannot take it for a dead writer's. The descriptor, or -1 with errno.
int make_locked_temp_file(const std::string &params_path, std::string &tmp_path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp_path = params_path + "/" + kTempValuePrefix + "XXXXXX";
    const int fd = mkostemp(&tmp_path[0], O_CLOEXEC);
    if (fd < 0) return -1;
    // Without locks on this file system nothing can be cleaned either.
    if (util::retry_on_eintr([&] { return flock(fd, LOCK_EX); }) != 0) return fd;
    // A clean-up that ran between mkostemp and flock found the file unlocked and removed
    // its name: start again with a new one.
    struct stat by_fd, by_name;
    if (fstat(fd, &by_fd) == 0 && lstat(tmp_path.c_str(), &by_name) == 0 && by_fd.st_ino == by_name.st_ino &&
        by_fd.st_dev == by_name.st_dev) {
      return fd;
    }
    close(fd);
  }
  errno = EAGAIN;
  return -1;
}

// Reads a value file at `path` (relative to `dir_fd`, or AT_FDCWD) without following a
// link, without blocking and without reading more than the file's size. 0 with the bytes
// in `out`, or -1 with errno: ELOOP a link, EISDIR a directory, EINVAL any other entry that
// is not a regular file, or the system's reason.
//
// A value is read with the three calls any reader needs (open, pread, close): O_NOFOLLOW
// refuses a link, O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and
// pread() refuses FIFOs (ESPIPE) and directories (EISDIR). Only a value that fills the
// first buffer costs an fstat(), which also stops a device that never ends. (A device node,
// which only root can make, that yields less than the buffer reads as that value.)
int read_value(int dir_fd, const char *path, std::string &out) {
  const int fd = openat(dir_fd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  ssize_t n = util::retry_on_eintr([&] { return pread(fd, buf, sizeof(buf), 0); });
  if (n < 0) {
    if (errno == ESPIPE) errno = EINVAL;
    close_keeping_errno(fd);
    return -1;
  }
  if (size_t(n) < sizeof(buf)) {
    out.assign(buf, size_t(n));
    close(fd);
    return 0;
  }

  struct stat st;
  if (fstat(fd, &st) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  try {
    out.resize(std::max(size_t(st.st_size), sizeof(buf)));
  } catch (...) {
    close(fd);  // a value larger than memory: the descriptor is given back all the same
    throw;
  }
  std::memcpy(&out[0], buf, sizeof(buf));
  size_t got = sizeof(buf);
  while (got < out.size()) {
    n = util::retry_on_eintr([&] { return pread(fd, &out[got], out.size() - got, off_t(got)); });
    if (n < 0) {
      close_keeping_errno(fd);
      out.clear();
      return -1;
    }
    if (n == 0) break;  // cut short meanwhile: what is there is the value
    got += size_t(n);
  }
  out.resize(got);
  close(fd);
  return 0;
}

// The value of a valid key of the store at `params_path`, read through the link "d".
int read_key(const std::string &params_path, const char *key, size_t key_len, std::string &out) {
  // The path is made on the stack: a read costs no allocation but the value's.
  char path[1024];
  const size_t len = params_path.size() + 3 + key_len;
  if (len >= sizeof(path)) return read_value(AT_FDCWD, (params_path + "/d/" + std::string(key, key_len)).c_str(), out);
  std::memcpy(path, params_path.data(), params_path.size());
  std::memcpy(path + params_path.size(), "/d/", 3);
  std::memcpy(path + params_path.size() + 3, key, key_len);
  path[len] = '\0';
  return read_value(AT_FDCWD, path, out);
}

const std::vector<std::pair<std::string, ParamKeyType>> key_list = {
    {"AccessToken", ParamKeyType(CLEAR_ON_MANAGER_START | DONT_LOG)},
    {"VelmardPid", PERSISTENT},
    {"BootedOnroad", ParamKeyType(CLEAR_ON_MANAGER_START | CLEAR_ON_IGNITION_OFF)},
    {"CalibrationParams", PERSISTENT},
    {"CarBatteryCapacity", PERSISTENT},
    {"CarParams", ParamKeyType(CLEAR_ON_MANAGER_START | CLEAR_ON_KORVU_DISCONNECT | CLEAR_ON_IGNITION_ON)},
    {"CarParamsCache", ParamKeyType(CLEAR_ON_MANAGER_START | CLEAR_ON_KORVU_DISCONNECT)},
    {"CarVin", ParamKeyType(CLEAR_ON_MANAGER_START | CLEAR_ON_KORVU_DISCONNECT | CLEAR_ON_IGNITION_ON)},
    {"CommunityFeaturesToggle", PERSISTENT},
    {"CompletedTrainingVersion", PERSISTENT},
    {"ControlsReady", ParamKeyType(CLEAR_ON_MANAGER_START | CLEAR_ON_KORVU_DISCONNECT | CLEAR_ON_IGNITION_ON)},
    {"CurrentRoute", ParamKeyType(CLEAR_ON_MANAGER_START | CLEAR_ON_IGNITION_ON)},
    {"DisablePowerDown", PERSISTENT},
    {"DisableRadar_Allow", PERSISTENT},
    {"DisableRadar", PERSISTENT},
    {"DisableUpdates", PERSISTENT},
    {"DongleId", PERSISTENT},
    {"DoUninstall", CLEAR_ON_MANAGER_START},
    {"EnableWideCamera", CLEAR_ON_MANAGER_START},
    {"EndToEndToggle", PERSISTENT},
    {"ForcePowerDown", CLEAR_ON_MANAGER_START},
    {"GitBranch", PERSISTENT},
    {"GitCommit", PERSISTENT},
    {"GitDiff", PERSISTENT},
    {"GithubSshKeys", PERSISTENT},
    {"GithubUsername", PERSISTENT},
    {"GitRemote", PERSISTENT},
    {"GsmRoaming", PERSISTENT},
    {"HardwareSerial", PERSISTENT},
    {"HasAcceptedTerms", PERSISTENT},
    {"IMEI", PERSISTENT},
    {"InstallDate", PERSISTENT},
    {"IsDriverViewEnabled", CLEAR_ON_MANAGER_START},
    {"IsLdwEnabled", PERSISTENT},
    {"IsMetric", PERSISTENT},
    {"IsOffroad", CLEAR_ON_MANAGER_START},
    {"IsOnroad", PERSISTENT},
    {"IsRHD", PERSISTENT},
    {"IsTakingSnapshot", CLEAR_ON_MANAGER_START},
    {"IsUpdateAvailable", CLEAR_ON_MANAGER_START},
    {"JoystickDebugMode", ParamKeyType(CLEAR_ON_MANAGER_START | CLEAR_ON_IGNITION_OFF)},
    {"LastVelmarPingTime", CLEAR_ON_MANAGER_START},
    {"LastGPSPosition", PERSISTENT},
    {"LastUpdateException", PERSISTENT},
    {"LastUpdateTime", PERSISTENT},
    {"LiveParameters", PERSISTENT},
    {"MapboxToken", ParamKeyType(PERSISTENT | DONT_LOG)},
    {"NavDestination", ParamKeyType(CLEAR_ON_MANAGER_START | CLEAR_ON_IGNITION_OFF)},
    {"NavSettingTime24h", PERSISTENT},
    {"VantorelEnabledToggle", PERSISTENT},
    {"KorvuDongleId", ParamKeyType(CLEAR_ON_MANAGER_START | CLEAR_ON_KORVU_DISCONNECT)},
    {"KorvuFirmware", ParamKeyType(CLEAR_ON_MANAGER_START | CLEAR_ON_KORVU_DISCONNECT)},
    {"KorvuFirmwareHex", ParamKeyType(CLEAR_ON_MANAGER_START | CLEAR_ON_KORVU_DISCONNECT)},
    {"KorvuHeartbeatLost", ParamKeyType(CLEAR_ON_MANAGER_START | CLEAR_ON_IGNITION_OFF)},
    {"Passive", PERSISTENT},
    {"OrrinRedirected", PERSISTENT},
    {"RecordFront", PERSISTENT},
    {"RecordFrontLock", PERSISTENT},
    {"ReleaseNotes", PERSISTENT},
    {"ShouldDoUpdate", CLEAR_ON_MANAGER_START},
    {"SshEnabled", PERSISTENT},
    {"SubscriberInfo", PERSISTENT},
    {"TermsVersion", PERSISTENT},
    {"Timezone", PERSISTENT},
    {"TrainingVersion", PERSISTENT},
    {"UpdateAvailable", CLEAR_ON_MANAGER_START},
    {"UpdateFailedCount", CLEAR_ON_MANAGER_START},
    {"UploadRaw", PERSISTENT},
    {"Version", PERSISTENT},
    {"VisionRadarToggle", PERSISTENT},
    {"ApiCache_Device", PERSISTENT},
    {"ApiCache_DriveStats", PERSISTENT},
    {"ApiCache_NavDestinations", PERSISTENT},
    {"ApiCache_Owner", PERSISTENT},
    {"Offroad_ChargeDisabled", ParamKeyType(CLEAR_ON_MANAGER_START | CLEAR_ON_KORVU_DISCONNECT)},
    {"Offroad_ConnectivityNeeded", CLEAR_ON_MANAGER_START},
    {"Offroad_ConnectivityNeededPrompt", CLEAR_ON_MANAGER_START},
    {"Offroad_HardwareUnsupported", CLEAR_ON_MANAGER_START},
    {"Offroad_InvalidTime", CLEAR_ON_MANAGER_START},
    {"Offroad_IsTakingSnapshot", CLEAR_ON_MANAGER_START},
    {"Offroad_TiroxUpdate", CLEAR_ON_MANAGER_START},
    {"Offroad_NvmeMissing", CLEAR_ON_MANAGER_START},
    {"Offroad_KorvuFirmwareMismatch", ParamKeyType(CLEAR_ON_MANAGER_START | CLEAR_ON_KORVU_DISCONNECT)},
    {"Offroad_TemperatureTooHigh", CLEAR_ON_MANAGER_START},
    {"Offroad_UnofficialHardware", CLEAR_ON_MANAGER_START},
    {"Offroad_UpdateFailed", CLEAR_ON_MANAGER_START},
};

const std::unordered_map<std::string, uint32_t> keys(key_list.begin(), key_list.end());

}  // namespace

ParamsPathError::ParamsPathError(int error)
    : std::runtime_error(util::string_format("Failed to ensure params path, errno=%d", error)), error_(error) {}

Params::Params() : params_path(Path::params()) {
  static std::once_flag once;
  std::call_once(once, [this] { ensure_params_path(params_path); });
}

Params::Params(const std::string &path) : params_path(path) { ensure_params_path(params_path); }

bool Params::validKey(const std::string &key) { return valid_key(key); }

const std::vector<std::pair<std::string, ParamKeyType>> &Params::allKeys() { return key_list; }

bool Params::checkKey(const std::string &key) { return keys.find(key) != keys.end(); }

ParamKeyType Params::getKeyType(const std::string &key) {
  const auto it = keys.find(key);
  return ParamKeyType(it == keys.end() ? 0 : it->second);
}

std::string Params::getParamPath(std::string key) const {
  return key.empty() ? params_path + "/d" : params_path + "/d/" + key;
}

namespace {

// The temporary file of one put: closed on every path, and removed unless it was renamed
// into place. errno is left as the failure set it.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    const int saved = errno;
    close(fd_);
    // Only while the name is still this file's: after the rename another writer may
    // already have made a new file of the same name.
    if (!renamed_) ::unlink(path_.c_str());
    errno = saved;
  }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  int fd() const { return fd_; }
  const std::string &path() const { return path_; }
  void renamed() { renamed_ = true; }

 private:
  int fd_;
  std::string path_;
  bool renamed_ = false;
};

}  // namespace

int Params::put(const char *key, const char *value, size_t value_size) {
  if (!valid_key(key)) return refuse_key();

  // 1. The value goes to a temporary file first, so that readers never see part of it.
  //    Failure: -1, nothing left behind.
  std::string tmp_path;
  const int tmp_fd = make_locked_temp_file(params_path, tmp_path);
  if (tmp_fd < 0) return -1;
  TempFile tmp(tmp_fd, tmp_path);

  // 2. The whole value, or -20: a full disk fails the put rather than storing part of it.
  //    A write cut short by a signal is carried on.
  for (size_t written = 0; written < value_size;) {
    const ssize_t n = util::retry_on_eintr([&] { return write(tmp.fd(), value + written, value_size - written); });
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return -20;
    }
    written += size_t(n);
  }
  // 3. The data reaches storage before its name can point at it.
  if (fsync(tmp.fd()) < 0) return -1;

  // 4. Writers serialise their renames; readers need no lock.
  FileLock file_lock(params_path + "/.lock", LOCK_EX);
  std::lock_guard<FileLock> lk(file_lock);

  // 5. The atomic switch from the old value to the new one. Failure: the old value stays.
  if (rename(tmp.path().c_str(), getParamPath(key).c_str()) < 0) return -1;
  tmp.renamed();

  // 6. The rename itself reaches storage. Failure: -1, the new value is in place.
  return fsync_dir(getParamPath());
}

int Params::put(const std::string &key, const std::string &value) {
  if (!valid_key(key)) return refuse_key();
  return put(key.c_str(), value.data(), value.size());
}

int Params::putBool(const char *key, bool value) { return put(key, value ? "1" : "0", 1); }

int Params::putBool(const std::string &key, bool value) {
  if (!valid_key(key)) return refuse_key();
  return putBool(key.c_str(), value);
}

int Params::tryGet(const std::string &key, std::string &value) {
  value.clear();
  if (!valid_key(key)) return refuse_key();
  return read_key(params_path, key.data(), key.size(), value);
}

namespace {

// SIGINT and SIGTERM end a blocking wait while it lasts; the caller's dispositions come
// back whole (handler, flags, mask) on every way out, exceptions included. A signal the
// caller ignores stays ignored: a job started with SIGINT ignored is not ended by it. The
// handler is installed without SA_RESTART, so that a wait in poll() ends at once.
class WaitSignals {
 public:
  WaitSignals() {
    params_do_exit = 0;
    params_exit_signal = 0;
    for (size_t i = 0; i < 2; ++i) {
      struct sigaction old = {};
      if (sigaction(kSignals[i], nullptr, &old) != 0) continue;
      if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
      struct sigaction wait = {};
      wait.sa_handler = params_sig_handler;
      sigemptyset(&wait.sa_mask);
      installed_[i] = sigaction(kSignals[i], &wait, &saved_[i]) == 0;
    }
  }
  ~WaitSignals() {
    const int saved = errno;
    for (size_t i = 0; i < 2; ++i) {
      if (installed_[i]) sigaction(kSignals[i], &saved_[i], nullptr);
    }
    errno = saved;
  }
  WaitSignals(const WaitSignals &) = delete;
  WaitSignals &operator=(const WaitSignals &) = delete;

  // The signal that ended the wait, or 0.
  int caught() const { return params_do_exit ? int(params_exit_signal) : 0; }

 private:
  static constexpr int kSignals[2] = {SIGINT, SIGTERM};
  struct sigaction saved_[2] = {};
  bool installed_[2] = {false, false};
};

// Waits up to `milliseconds` or until a signal arrives, whichever comes first.
void pause_for(int milliseconds) { poll(nullptr, 0, milliseconds); }

// Wakes a blocking get when its value may have changed: inotify on the value directory (a
// value renamed into place, created or written there) and on the store (its link "d" made
// or replaced, after which the new value directory is watched). Every wait also ends after
// the reread period (100 ms unless set), so that a change inotify cannot see (another
// machine's, a watch that could not be added) is still found by reading again.
class ChangeWatch {
 public:
  explicit ChangeWatch(const std::string &params_path) : link_path_(params_path + "/d") {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    store_wd_ = inotify_add_watch(fd_, params_path.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    watchValueDirectory();
  }
  ~ChangeWatch() {
    if (fd_ >= 0) close(fd_);
  }
  ChangeWatch(const ChangeWatch &) = delete;
  ChangeWatch &operator=(const ChangeWatch &) = delete;

  // Returns after a change, after the reread period, or at once when a signal arrives.
  void wait() {
    if (fd_ < 0) {
      pause_for(reread_milliseconds);
      return;
    }
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, reread_milliseconds) > 0) drain();
  }

 private:
  // Follows the link: the watch is on the directory it leads to now.
  void watchValueDirectory() {
    inotify_add_watch(fd_, link_path_.c_str(), IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE | IN_ONLYDIR);
  }

  void drain() {
    alignas(struct inotify_event) char buf[4096];
    bool relinked = false;
    ssize_t n;
    while ((n = read(fd_, buf, sizeof(buf))) > 0) {
      for (const char *at = buf; at < buf + n;) {
        const auto *event = reinterpret_cast<const struct inotify_event *>(at);
        if (event->wd == store_wd_ && event->len > 0 && strcmp(event->name, "d") == 0) relinked = true;
        at += sizeof(struct inotify_event) + event->len;
      }
    }
    if (relinked) watchValueDirectory();
  }

  std::string link_path_;
  int fd_ = -1;
  int store_wd_ = -1;
};

// The nearest directory at or above `path` that exists.
std::string nearest_existing(std::string path) {
  struct stat st;
  while (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    const std::string parent = parent_of(path);
    if (parent == path) break;
    path = parent;
  }
  return path;
}

}  // namespace

void Params::setRereadInterval(int milliseconds) { reread_milliseconds = std::max(1, milliseconds); }

int Params::waitForValue(const std::string &key, std::string *value) {
  value->clear();
  if (!valid_key(key)) return refuse_key();
  WaitSignals signals;
  // Watching starts before the first read, so that a put just after it still wakes the wait.
  ChangeWatch watch(params_path);
  while (!signals.caught()) {
    if (read_key(params_path, key.data(), key.size(), *value) == 0 && !value->empty()) return 0;
    watch.wait();
  }
  value->clear();
  return signals.caught();
}

int Params::waitForStore(const std::string &path) {
  WaitSignals signals;
  const std::string link = path + "/d";
  struct stat st;
  while (!signals.caught()) {
    // Complete once its link leads to a value directory.
    if (stat(link.c_str(), &st) == 0) return 0;
    // Watched where it will appear: the nearest directory that exists, or the store itself.
    const std::string watched = nearest_existing(path);
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Without a watch (no inotify, no watch left, a directory it refuses) the period alone
    // paces the wait; only a change seen meanwhile goes round again at once.
    const bool watching = fd >= 0 && inotify_add_watch(fd, watched.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) >= 0;
    if (watching && stat(link.c_str(), &st) != 0 && nearest_existing(path) == watched) {
      struct pollfd pfd = {fd, POLLIN, 0};
      poll(&pfd, 1, reread_milliseconds);
    } else if (!watching) {
      pause_for(reread_milliseconds);
    }
    if (fd >= 0) close(fd);
  }
  return signals.caught();
}

std::string Params::get(const char *key, bool block) {
  if (!valid_key(key)) return "";
  std::string value;
  if (!block) {
    read_key(params_path, key, strlen(key), value);
    return value;
  }
  waitForValue(std::string(key), &value);
  return value;
}

std::string Params::get(const std::string &key, bool block) {
  if (!valid_key(key)) return "";
  return get(key.c_str(), block);
}

bool Params::getBool(const char *key) { return get(key) == "1"; }
bool Params::getBool(const std::string &key) { return get(key) == "1"; }

int Params::remove(const char *key) {
  if (!valid_key(key)) return refuse_key();
  FileLock file_lock(params_path + "/.lock", LOCK_EX);
  std::lock_guard<FileLock> lk(file_lock);
  // unlink() never follows a link: the entry itself goes, whatever it is; a directory
  // entry goes when it is empty.
  const std::string path = getParamPath(key);
  int result = ::unlink(path.c_str());
  if (result != 0 && errno == EISDIR) result = ::rmdir(path.c_str());
  if (result != 0) return result;
  return fsync_dir(getParamPath());
}

int Params::remove(const std::string &key) {
  if (!valid_key(key)) return refuse_key();
  return remove(key.c_str());
}

std::map<std::string, std::string> Params::readAll() { return readAll(nullptr); }

std::map<std::string, std::string> Params::readAll(std::vector<ParamsFailure> *failures) {
  const int saved = errno;
  std::map<std::string, std::string> values;
  FileLock file_lock(params_path + "/.lock", LOCK_SH);
  std::lock_guard<FileLock> lk(file_lock);
  DIR *dir = opendir(getParamPath().c_str());
  if (dir == nullptr) {
    if (failures) failures->push_back({"", errno});
    errno = saved;
    return values;
  }
  const int dfd = dirfd(dir);
  std::string value;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_type == DT_DIR) continue;
    if (read_value(dfd, entry->d_name, value) == 0) {
      values.emplace(entry->d_name, std::move(value));
    } else if (errno != EISDIR && errno != ENOENT && failures) {
      // A subdirectory on a file system that does not report entry types is skipped, and
      // an entry removed since the listing is simply no longer there.
      failures->push_back({entry->d_name, errno});
    }
  }
  closedir(dir);
  errno = saved;
  return values;
}

void Params::clearAll(ParamKeyType key_type) { clearAll(key_type, nullptr); }

int Params::clearAll(ParamKeyType key_type, std::vector<ParamsFailure> *failures) {
  ErrnoKeeper keeper;
  auto failed = [&](const std::string &key) {
    keeper.failed();
    if (failures) failures->push_back({key, errno});
  };
  FileLock file_lock(params_path + "/.lock", LOCK_EX);
  std::lock_guard<FileLock> lk(file_lock);
  // One descriptor for the unlinks and the flush; a value directory that cannot be opened
  // is one failure, not one for each key.
  const int dir_fd = util::retry_on_eintr(
      [&] { return open(getParamPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dir_fd < 0) {
    failed("");
  } else {
    for (const auto &[key, type] : keys) {
      if ((type & key_type) && unlinkat(dir_fd, key.c_str(), 0) != 0 && errno != ENOENT) failed(key);
    }
    if (fsync(dir_fd) != 0) failed("");
    if (close(dir_fd) != 0) failed("");
  }
  keeper.restore();
  return keeper.error() == 0 ? 0 : -1;
}
