// Preloaded by an end-to-end test into a program it starts: appends a line per display
// power request that the display service stand-in takes, "display ID mode MODE", to the
// file named by RZ_DISPLAY_POWER_RECORD.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) void rz_display_service_power_hook(int display_id, int mode) {
  const char *path = std::getenv("RZ_DISPLAY_POWER_RECORD");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[64];
  const int len = std::snprintf(line, sizeof(line), "display %d mode %d\n", display_id, mode);
  const ssize_t written = write(fd, line, size_t(len));
  (void)written;
  close(fd);
}
