#pragma once

// The display service calls that HardwareLumo makes. On the device they come from the
// platform's display service; everywhere else this stand-in of the same shape takes them,
// records every power request in the process for tests, and otherwise does nothing. Like
// the hardware operations, it lives in the header: each program carries its own copy, and
// no shared library exports the platform's names.
//
// A test that runs a whole program sees its requests through a hook of its own: a library
// it preloads into the program that defines
//   extern "C" void rz_display_service_power_hook(int display_id, int mode);
// which the stand-in calls, when it is there, after recording each request. Nothing the
// program is given from outside (its environment, its files) changes what it does.

#ifdef __ANDROID__
#include <gui/SurfaceComposerClient.h>
#else

#include <dlfcn.h>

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
  using Hook = void (*)(int display_id, int mode);
  if (const auto hook = reinterpret_cast<Hook>(dlsym(RTLD_DEFAULT, "rz_display_service_power_hook"))) {
    hook(display->display_id, mode);
  }
}

}  // namespace android

#endif
