#pragma once

#include <ctime>

// Wall-clock time in seconds since the Unix epoch, with a fractional part.
static inline double seconds_since_epoch() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
