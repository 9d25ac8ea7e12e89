#pragma once

// The display service calls that HardwareLumo makes. On the device they come from the
// platform's display service; everywhere else this stand-in of the same shape takes them,
// records every power request for tests, and otherwise does nothing. Like the hardware
// operations, it lives in the header: each program carries its own copy, and no shared
// library exports the platform's names.

#ifdef __ANDROID__
#include <gui/SurfaceComposerClient.h>
#else

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace android {

// A handle naming one display.
class IBinder {
 public:
  explicit IBinder(int display_id) : display_id(display_id) {}
  const int display_id;
};

// A reference-counted handle.
template <typename T>
class sp {
 public:
  sp() = default;
  explicit sp(std::shared_ptr<T> p) : p_(std::move(p)) {}
  T *get() const { return p_.get(); }
  T *operator->() const { return p_.get(); }
  explicit operator bool() const { return bool(p_); }

 private:
  std::shared_ptr<T> p_;
};

class SurfaceComposerClient {
 public:
  static sp<IBinder> getBuiltInDisplay(int id) { return sp<IBinder>(std::make_shared<IBinder>(id)); }
  static void setDisplayPowerMode(const sp<IBinder> &display, int mode);
};

}  // namespace android

namespace display_service {

struct PowerRequest {
  int display_id;
  int mode;
};

namespace detail {

struct Requests {
  std::mutex lock;  // guards list
  std::vector<PowerRequest> list;
};

// One record per program, whichever of its units asks; never destroyed, so that a thread
// still asking while the program exits finds it.
inline Requests &requests() {
  static Requests *const requests = new Requests;
  return *requests;
}

}  // namespace detail

// Every power request of this process so far, oldest first. Any thread may call these.
inline std::vector<PowerRequest> power_requests() {
  detail::Requests &r = detail::requests();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.list;
}

inline void clear_power_requests() {
  detail::Requests &r = detail::requests();
  std::lock_guard<std::mutex> guard(r.lock);
  r.list.clear();
}

}  // namespace display_service

namespace android {

inline void SurfaceComposerClient::setDisplayPowerMode(const sp<IBinder> &display, int mode) {
  if (!display) return;
  {
    display_service::detail::Requests &r = display_service::detail::requests();
    std::lock_guard<std::mutex> guard(r.lock);
    r.list.push_back({display->display_id, mode});
  }
  // Another process (an end-to-end test) can ask for a line per request in a file.
  if (const char *path = std::getenv("RZ_DISPLAY_POWER_RECORD")) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[64];
    const int len = std::snprintf(line, sizeof(line), "display %d mode %d\n", display->display_id, mode);
    const ssize_t written = write(fd, line, len);
    (void)written;
    close(fd);
  }
}

}  // namespace android

#endif
