#include "rorizuvad/common/params.h"

#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
void params_sig_handler(int) { params_do_exit = 1; }

// A key is used as a file name inside the value directory: it must name a plain entry
// there and nothing else.
bool valid_key(const char *key, size_t len) {
  if (key == nullptr || len == 0) return false;
  if ((len == 1 && key[0] == '.') || (len == 2 && key[0] == '.' && key[1] == '.')) return false;
  return memchr(key, '/', len) == nullptr && memchr(key, '\0', len) == nullptr;
}
bool valid_key(const char *key) { return key != nullptr && valid_key(key, strlen(key)); }
bool valid_key(const std::string &key) { return valid_key(key.data(), key.size()); }

// Flushes a directory's entries (a rename or unlink in it) to storage. 0 or -1.
int fsync_dir(const std::string &path) {
  const int fd = util::retry_on_eintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC, 0755); });
  if (fd < 0) return -1;
  int result = fsync(fd);
  const int result_close = close(fd);
  if (result_close < 0) result = result_close;
  return result;
}

// Creates `file_path` and its missing parents with mode 0775. 0, or -1 with errno.
int mkdir_p(std::string file_path) {
  for (size_t i = 1; i < file_path.size(); ++i) {
    if (file_path[i] == '/') {
      file_path[i] = '\0';
      if (mkdir(file_path.c_str(), 0775) != 0 && errno != EEXIST) return -1;
      file_path[i] = '/';
    }
  }
  if (mkdir(file_path.c_str(), 0775) != 0 && errno != EEXIST) return -1;
  return 0;
}

// Makes P, the value directory and the link P/d to it, unless P/d already leads to a
// directory. Returns false with errno on failure; what was made stays.
bool create_params_path(const std::string &param_path, const std::string &key_path) {
  if (!util::file_exists(param_path) && mkdir_p(param_path) != 0) return false;
  // file_exists follows the link: a link whose target is gone counts as missing.
  if (util::file_exists(key_path)) return true;

  std::string tmp_path = param_path + "/.tmp_XXXXXX";
  const char *tmp_dir = mkdtemp(&tmp_path[0]);
  if (tmp_dir == nullptr) return false;

  const std::string link_path = std::string(tmp_dir) + ".link";
  if (symlink(tmp_dir, link_path.c_str()) != 0) return false;
  // Atomic: readers see the old link or the new one.
  if (rename(link_path.c_str(), key_path.c_str()) != 0 && errno != EEXIST) return false;
  return true;
}

void ensure_params_path(const std::string &params_path) {
  if (!create_params_path(params_path, params_path + "/d")) {
    throw std::runtime_error(util::string_format("Failed to ensure params path, errno=%d", errno));
  }
}

// One advisory lock on the store's lock file, for a std::lock_guard. Failing to open or
// lock is logged and the caller goes on without the lock.
class FileLock {
 public:
  FileLock(const std::string &fn, int op) : op_(op), fn_(fn) {}

  void lock() {
    // Close-on-exec, so that a child started meanwhile by another thread cannot keep it.
    fd_ = util::retry_on_eintr([&] { return open(fn_.c_str(), O_CREAT | O_CLOEXEC, 0775); });
    if (fd_ < 0) {
      LOGE("Failed to open lock file %s, errno=%d", fn_.c_str(), errno);
      return;
    }
    if (util::retry_on_eintr([&] { return flock(fd_, op_); }) < 0) {
      LOGE("Failed to lock file %s, errno=%d", fn_.c_str(), errno);
    }
  }

  // Closing the descriptor releases the lock; closing -1 does nothing.
  void unlock() { close(fd_); }

 private:
  int fd_ = -1;
  int op_;
  std::string fn_;
};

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

Params::Params() : params_path(Path::params()) {
  static std::once_flag once;
  std::call_once(once, [this] { ensure_params_path(params_path); });
}

Params::Params(const std::string &path) : params_path(path) { ensure_params_path(params_path); }

const std::vector<std::pair<std::string, ParamKeyType>> &Params::allKeys() { return key_list; }

bool Params::checkKey(const std::string &key) { return keys.find(key) != keys.end(); }

ParamKeyType Params::getKeyType(const std::string &key) {
  const auto it = keys.find(key);
  return ParamKeyType(it == keys.end() ? 0 : it->second);
}

std::string Params::getParamPath(std::string key) const {
  return key.empty() ? params_path + "/d" : params_path + "/d/" + key;
}

int Params::put(const char *key, const char *value, size_t value_size) {
  if (!valid_key(key)) return -1;

  // 1. The value goes to a temporary file first, so that readers never see part of it.
  std::string tmp_path = params_path + "/.tmp_value_XXXXXX";
  const int tmp_fd = mkostemp(&tmp_path[0], O_CLOEXEC);
  if (tmp_fd < 0) return -1;

  int result;
  do {
    // 2. One write: a short write (a full disk) fails the put rather than storing part.
    const ssize_t written = util::retry_on_eintr([&] { return write(tmp_fd, value, value_size); });
    if (written < 0 || size_t(written) != value_size) {
      result = -20;
      break;
    }
    // 3. The data reaches storage before its name can point at it.
    if ((result = fsync(tmp_fd)) < 0) break;

    // 4. Writers serialise their renames; readers need no lock.
    FileLock file_lock(params_path + "/.lock", LOCK_EX);
    std::lock_guard<FileLock> lk(file_lock);

    // 5. The atomic switch from the old value to the new one.
    if ((result = rename(tmp_path.c_str(), getParamPath(key).c_str())) < 0) break;

    // 6. The rename itself reaches storage.
    result = fsync_dir(getParamPath());
  } while (false);

  // 7. After a successful rename the name is gone and the unlink finds nothing.
  close(tmp_fd);
  ::unlink(tmp_path.c_str());
  return result;
}

int Params::put(const std::string &key, const std::string &value) {
  if (!valid_key(key)) return -1;
  return put(key.c_str(), value.data(), value.size());
}

int Params::putBool(const char *key, bool value) { return put(key, value ? "1" : "0", 1); }

int Params::putBool(const std::string &key, bool value) {
  if (!valid_key(key)) return -1;
  return putBool(key.c_str(), value);
}

std::string Params::get(const char *key, bool block) {
  if (!valid_key(key)) return "";
  const std::string path = getParamPath(key);
  if (!block) return util::read_file(path);

  params_do_exit = 0;
  void (*prev_handler_sigint)(int) = std::signal(SIGINT, params_sig_handler);
  void (*prev_handler_sigterm)(int) = std::signal(SIGTERM, params_sig_handler);

  std::string value;
  while (!params_do_exit) {
    if (!(value = util::read_file(path)).empty()) break;
    util::sleep_for(100);  // 0.1 s
  }

  std::signal(SIGINT, prev_handler_sigint);
  std::signal(SIGTERM, prev_handler_sigterm);
  return value;
}

std::string Params::get(const std::string &key, bool block) {
  if (!valid_key(key)) return "";
  return get(key.c_str(), block);
}

bool Params::getBool(const char *key) { return get(key) == "1"; }
bool Params::getBool(const std::string &key) { return get(key) == "1"; }

int Params::remove(const char *key) {
  if (!valid_key(key)) return -1;
  FileLock file_lock(params_path + "/.lock", LOCK_EX);
  std::lock_guard<FileLock> lk(file_lock);
  const int result = ::unlink(getParamPath(key).c_str());
  if (result != 0) return result;
  return fsync_dir(getParamPath());
}

int Params::remove(const std::string &key) {
  if (!valid_key(key)) return -1;
  return remove(key.c_str());
}

std::map<std::string, std::string> Params::readAll() {
  FileLock file_lock(params_path + "/.lock", LOCK_SH);
  std::lock_guard<FileLock> lk(file_lock);
  return util::read_files_in_dir(getParamPath());
}

void Params::clearAll(ParamKeyType key_type) {
  FileLock file_lock(params_path + "/.lock", LOCK_EX);
  std::lock_guard<FileLock> lk(file_lock);
  for (const auto &[key, type] : keys) {
    if (type & key_type) ::unlink(getParamPath(key).c_str());
  }
  fsync_dir(getParamPath());
}
