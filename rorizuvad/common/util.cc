/*
 * Wraps Linux and C library calls for threads, environment, files, text and memory advice, passing
 * nothing from one call to the next. File contents are opened, read and written through
 * retry_on_eintr, so a signal does not by itself fail the call, and read_files_in_dir gets each
 * value from read_file. The functions that return file text or a link target give an empty string
 * on failure, so a caller cannot tell an unreadable file from an empty one. The two memory
 * functions drop the kernel's answer, because the buffer works the same without the advice.
 */
#include "rorizuvad/common/util.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <iomanip>
#include <sstream>

#include "rorizuvad/common/eintr.h"

void set_thread_name(const char *name) {
  prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(name), 0, 0, 0);
}

int set_realtime_priority(int level) {
  // The kernel thread id, not the process id: only the calling thread changes.
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  struct sched_param sa = {};
  sa.sched_priority = level;
  // Linux takes SCHED_FIFO levels 1 to 99 and refuses others with EINVAL; a thread lacking the
  // privilege gets EPERM.
  return sched_setscheduler(tid, SCHED_FIFO, &sa);
}

int set_core_affinity(int core) {
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  cpu_set_t cpu;  // 1024 bits
  CPU_ZERO(&cpu);
  if (core >= 0 && core < CPU_SETSIZE) {
    CPU_SET(core, &cpu);
  }
  return sched_setaffinity(tid, sizeof(cpu), &cpu);
}

namespace util {

std::string getenv(const char *key, const char *default_val) {
  // The leading :: reaches the C library; a plain getenv here would find this namespace's
  // overloads.
  const char *val = ::getenv(key);
  return val ? std::string(val) : std::string(default_val);
}

int getenv(const char *key, int default_val) {
  const char *val = ::getenv(key);
  // atoi stops at the first non-digit: "12ab" gives 12 and "ab" gives 0, not the default.
  return val ? std::atoi(val) : default_val;
}

float getenv(const char *key, float default_val) {
  const char *val = ::getenv(key);
  return val ? static_cast<float>(std::atof(val)) : default_val;
}

struct tm get_time() {
  time_t rawtime;
  time(&rawtime);
  struct tm sys_time;
  gmtime_r(&rawtime, &sys_time);
  return sys_time;
}

bool time_valid(struct tm sys_time) {
  const int year = 1900 + sys_time.tm_year;
  const int month = 1 + sys_time.tm_mon;
  // June 2021 arrives as tm_year 121 and tm_mon 5 and passes; May fails; January 2022 passes on
  // the year alone.
  return year > 2021 || (year == 2021 && month >= 6);
}

std::string read_file(const std::string &fn) {
  const int fd = retry_on_eintr([&] { return open(fn.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return "";
  struct stat st = {};
  const int size = fstat(fd, &st) == 0 ? static_cast<int>(st.st_size) : 0;

  std::string result;
  bool failed = false;
  if (size > 0) {
    // At most the size the file reports; a file that yields less gives what it yields.
    result.resize(size);
    size_t got = 0;
    // A read may return less than asked, so each pass continues at got: of 100 bytes, 60 may come
    // first, then 40. Zero means the file ended early, and the resize below cuts the unused tail.
    while (got < result.size()) {
      const ssize_t n = retry_on_eintr([&] { return read(fd, &result[got], result.size() - got); });
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      got += size_t(n);
    }
    result.resize(got);
  } else {
    // Pseudo-files report size 0 (or none) and make their content when read.
    char buf[4096];
    for (;;) {
      const ssize_t n = retry_on_eintr([&] { return read(fd, buf, sizeof(buf)); });
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      result.append(buf, size_t(n));
    }
  }
  close(fd);
  // A file that cannot be read (a directory, an I/O error) reads as empty.
  return failed ? std::string() : result;
}

std::map<std::string, std::string> read_files_in_dir(const std::string &path) {
  std::map<std::string, std::string> ret;
  DIR *d = opendir(path.c_str());
  if (!d) return ret;

  while (struct dirent *de = readdir(d)) {
    // A link reports DT_LNK and is kept; one that leads to a directory gets an empty value, as
    // read_file fails on it.
    if (de->d_type != DT_DIR) {
      ret[de->d_name] = read_file(path + "/" + de->d_name);
    }
  }
  closedir(d);
  return ret;
}

int write_file(const char *path, const void *data, size_t size, int flags, mode_t mode) {
  const int fd = retry_on_eintr([&] { return open(path, flags, mode); });
  if (fd == -1) {
    return -1;
  }
  const ssize_t n = retry_on_eintr([&] { return write(fd, data, size); });
  // close may change errno, and the caller needs the one from write.
  const int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return (n >= 0 && static_cast<size_t>(n) == size) ? 0 : -1;
}

int hold_closed_standard_descriptors() {
  int closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      closed |= 1 << fd;
      // The lowest free number: this one, as the ones below it are open.
      open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    }
  }
  return closed;
}

std::string readlink(const std::string &path) {
  char buff[4096];
  // readlink writes no terminator, so one byte is kept free for it.
  const ssize_t len = ::readlink(path.c_str(), buff, sizeof(buff) - 1);
  if (len == -1) {
    return "";
  }
  buff[len] = '\0';
  return std::string(buff, len);
}

bool file_exists(const std::string &fn) {
  struct stat st = {};
  return stat(fn.c_str(), &st) != -1;
}

std::string tohex(const uint8_t *buf, size_t buf_size) {
  std::unique_ptr<char[]> hexbuf(new char[buf_size * 2 + 1]);
  for (size_t i = 0; i < buf_size; i++) {
    // Each call writes two digits and a terminator that the next call overwrites, hence the one
    // extra byte in the buffer.
    std::snprintf(&hexbuf[i * 2], 3, "%02x", buf[i]);
  }
  hexbuf[buf_size * 2] = 0;
  return std::string(hexbuf.get(), buf_size * 2);
}

std::string hexdump(const std::string &in) {
  std::stringstream ss;
  ss << std::hex << std::setfill('0');
  for (const char c : in) {
    // Going through uint8_t stops a negative char from widening to ffffffff. The width applies to
    // one output only, so it is set for each byte.
    ss << std::setw(2) << static_cast<unsigned int>(static_cast<uint8_t>(c));
  }
  return ss.str();
}

std::string base_name(const std::string &path) {
  const size_t pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string dir_name(const std::string &path) {
  const size_t pos = path.find_last_of('/');
  return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

void fault_in(void *data, size_t size) {
#ifdef __linux__
  // Not in every C library's headers yet.
  constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, so this rounds down: with 4 KiB pages, 0x1234 becomes
  // 0x1000.
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(data) + size;
  if (size > 0) madvise(reinterpret_cast<void *>(begin), end - begin, kPopulateWrite);
#else
  (void)data;
  (void)size;
#endif
}

void advise_huge_pages(const void *data, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  // Rounds inward, to leave neighbouring memory out: 6 MiB at address 3 MiB gives 4 to 8 MiB. A
  // small buffer can end up with end below begin, which the test below skips.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace util
