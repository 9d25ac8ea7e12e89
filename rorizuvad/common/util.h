#pragma once

// Environment, file, string, thread and time helpers shared by every program.
// Every function here is stateless and may be called from any thread at the same time
// (the environment lookups need the environment not to change during the call).

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "rorizuvad/common/export.h"

// Names the calling thread (the kernel keeps at most 15 bytes). Reports nothing.
RZ_EXPORT void set_thread_name(const char *name);
// Puts the calling thread, and only it, under SCHED_FIFO at `level`.
// Returns 0, or -1 with errno from the scheduler call.
RZ_EXPORT int set_realtime_priority(int level);
// Restricts the calling thread, and only it, to core `core` (0 to 1023; any other value
// gives an empty set, which the kernel refuses). Returns 0, or -1 with errno.
RZ_EXPORT int set_core_affinity(int core);

namespace util {

// The variable's value, or `default_val` when it is not set. A set but empty variable
// gives "" (text form) or 0 (numeric forms, read with atoi/atof), never the default.
RZ_EXPORT std::string getenv(const char *key, const char *default_val);
RZ_EXPORT int getenv(const char *key, int default_val);
RZ_EXPORT float getenv(const char *key, float default_val);

// The current time in whole seconds as broken-down UTC calendar time.
RZ_EXPORT struct tm get_time();
// Whether the clock plausibly has been set: June 2021 or later (year and month only).
RZ_EXPORT bool time_valid(struct tm sys_time);

// Blocks the calling thread; zero or negative returns at once.
inline void sleep_for(const int milliseconds) {
  if (milliseconds > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

// printf formatting into a string of exactly the needed length.
// Throws std::length_error when the format cannot be formatted.
template <typename... Args>
std::string string_format(const std::string &format, Args... args) {
  const int size = std::snprintf(nullptr, 0, format.c_str(), args...);
  if (size < 0) {
    throw std::length_error("string_format: format error");
  }
  std::unique_ptr<char[]> buf(new char[size + 1]);
  std::snprintf(buf.get(), size + 1, format.c_str(), args...);
  return std::string(buf.get(), size);
}

// The whole content of a file, byte for byte, also for pseudo-files that report size 0.
// "" when the file cannot be opened (missing, unreadable) or is empty.
RZ_EXPORT std::string read_file(const std::string &fn);
// Every entry of `path` that is not a directory (links are followed), name to content,
// sorted by name. An empty map when the directory cannot be opened.
RZ_EXPORT std::map<std::string, std::string> read_files_in_dir(const std::string &path);
// open(path, flags, mode), one write of `size` bytes, close; open and write are repeated
// on EINTR (at most 100 more times). 0 when every byte was written, else -1 with errno.
// Nothing is flushed to storage.
RZ_EXPORT int write_file(const char *path, const void *data, size_t size, int flags = O_WRONLY, mode_t mode = 0664);
// Holds each standard descriptor (0, 1, 2) that the caller left closed with /dev/null opened
// the other way (input for write, outputs for read), so that nothing the program opens later
// takes its number: a closed input then fails every read, a closed output every write.
// Returns the closed ones as bits (1 << fd). Call it first, before anything opens a file.
RZ_EXPORT int hold_closed_standard_descriptors();
// The target of a symbolic link (cut to 4095 bytes), or "" when `path` is not one.
RZ_EXPORT std::string readlink(const std::string &path);

// Asks the kernel to back the whole 2 MiB pages inside [data, data + size) with huge pages:
// a large buffer then costs a few page faults, not one per 4 KiB. Advice only: nothing
// fails.
RZ_EXPORT void advise_huge_pages(const void *data, size_t size);
// Has the kernel back the pages of [data, data + size) with memory now, in one call, rather
// than a page fault at a time as they are first written: for a buffer about to be filled
// whole, where first writes cost more than the filling (a reader's buffer, a decoded text).
// The contents are unchanged. Only where the kernel can (Linux 5.14 on); elsewhere nothing.
RZ_EXPORT void fault_in(void *data, size_t size);
// Whether stat() succeeds: links are followed, so a dangling link gives false.
RZ_EXPORT bool file_exists(const std::string &fn);
// Two lower-case hex digits per byte, no separators.
RZ_EXPORT std::string tohex(const uint8_t *buf, size_t buf_size);
RZ_EXPORT std::string hexdump(const std::string &in);
// The part after / before the last "/"; only "/" separates, nothing is normalised.
RZ_EXPORT std::string base_name(const std::string &path);
RZ_EXPORT std::string dir_name(const std::string &path);

}  // namespace util
