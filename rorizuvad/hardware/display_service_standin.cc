/*
 * Keeps the process's display power requests in one mutex-guarded list, which setDisplayPowerMode
 * fills and the display_service functions copy out or empty; with RZ_DISPLAY_POWER_RECORD set,
 * each request also becomes a line in that file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "rorizuvad/hardware/display_service.h"

namespace {

std::mutex requests_lock;  // guards requests
std::vector<display_service::PowerRequest> requests;

}  // namespace

namespace android {

sp<IBinder> SurfaceComposerClient::getBuiltInDisplay(int id) {
  return sp<IBinder>(std::make_shared<IBinder>(id));
}

void SurfaceComposerClient::setDisplayPowerMode(const sp<IBinder> &display, int mode) {
  if (!display) return;
  {
    std::lock_guard<std::mutex> guard(requests_lock);
    requests.push_back({display->display_id, mode});
  }
  // Another process (an end-to-end test) can ask for a line per request in a file.
  if (const char *path = std::getenv("RZ_DISPLAY_POWER_RECORD")) {
    // O_APPEND puts each write at the file's current end, so successive requests, even from
    // several processes, do not overwrite one another.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[64];
    // Two ints of at most 11 characters each make 37 bytes with the fixed text, so the line always
    // fits.
    const int len = std::snprintf(line, sizeof(line), "display %d mode %d\n", display->display_id, mode);
    const ssize_t written = write(fd, line, len);
    (void)written;
    close(fd);
  }
}

}  // namespace android

namespace display_service {

std::vector<PowerRequest> power_requests() {
  std::lock_guard<std::mutex> guard(requests_lock);
  // The copy is made before the guard unlocks.
  return requests;
}

void clear_power_requests() {
  std::lock_guard<std::mutex> guard(requests_lock);
  requests.clear();
}

}  // namespace display_service
