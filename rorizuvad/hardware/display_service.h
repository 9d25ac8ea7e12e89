#pragma once

// The display service calls that HardwareLumo makes. On the device they come from the
// platform's display service; everywhere else this stand-in of the same shape takes them,
// records every power request for tests, and otherwise does nothing.

#ifdef __ANDROID__
#include <gui/SurfaceComposerClient.h>
#else

#include <memory>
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
  static sp<IBinder> getBuiltInDisplay(int id);
  static void setDisplayPowerMode(const sp<IBinder> &display, int mode);
};

}  // namespace android

namespace display_service {

struct PowerRequest {
  int display_id;
  int mode;
};

// Every power request of this process so far, oldest first. Any thread may call these.
std::vector<PowerRequest> power_requests();
void clear_power_requests();

}  // namespace display_service

#endif
