// A program that logs at the edges of its life, as programs on the device do; run by
// swaglog_test:
//   swaglog_exit_logs late
//     logs one record on the main thread and one on a worker, then from the worker's
//     thread_local destructor, an atexit handler and a static destructor (20 records
//     each), and returns from main: 62 records in all.
//   swaglog_exit_logs signal MILLISECONDS
//     a thread logs in a loop; after MILLISECONDS it is sent SIGUSR1, whose handler calls
//     exit() on that thread, whatever call of the logger (or of the allocator inside it)
//     it interrupted.
//   swaglog_exit_logs echo
//     standard output is a pipe nobody reads: one thread echoes warnings until it blocks,
//     another logs records that are not echoed; exits 0 when the second kept logging while
//     the first was blocked, 1 when it stopped.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "rorizuvad/common/swaglog.h"

namespace {

constexpr int kEach = 20;

struct LogsWhenDestroyed {
  explicit LogsWhenDestroyed(const char *where) : where(where) {}
  ~LogsWhenDestroyed() {
    for (int i = 0; i < kEach; ++i) LOG("%s record %d", where, i);
  }
  const char *where;
};

LogsWhenDestroyed static_object("static destructor");
thread_local LogsWhenDestroyed thread_object("thread end");

void logAtExit() {
  for (int i = 0; i < kEach; ++i) LOG("atexit record %d", i);
}

void exitFromHandler(int) { std::exit(0); }

int late() {
  std::atexit(logAtExit);
  std::thread([] {
    (void)thread_object.where;  // made on this thread, destroyed as it ends
    LOG("worker record");
  }).join();
  LOG("main record");
  return 0;
}

int signalWhileLogging(int milliseconds) {
  std::signal(SIGUSR1, exitFromHandler);
  std::atomic<bool> started{false};
  std::thread logger([&] {
    // A varied size, so that buffers are made and given back all the time. (Nothing of
    // this program's own frees memory at its end: that would wait on the allocator too.)
    static char padding[3001];
    std::memset(padding, 'x', 3000);
    for (long i = 0;; ++i) {
      LOGD("record %ld %.*s", i, int(i % 3000), padding);
      started = true;
    }
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  pthread_kill(logger.native_handle(), SIGUSR1);
  logger.join();  // never returns: the handler ends the process
  return 3;
}

int blockedEcho() {
  int fds[2];
  if (pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) < 0) return 2;
  std::atomic<long> echoed{0}, logged{0};
  std::thread([&] {
    for (long i = 0;; ++i) {
      LOGW("an echoed warning %ld with some words to fill the pipe sooner", i);
      ++echoed;
    }
  }).detach();
  std::thread([&] {
    for (long i = 0;; ++i) {
      LOG("a record that is not echoed %ld", i);
      ++logged;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }).detach();
  // Once the echoing thread has stopped (the pipe is full), the other must go on.
  long before = -1;
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = echoed;
    if (now == before) break;
    before = now;
  }
  const long logged_before = logged;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long logged_after = logged;
  std::fprintf(stderr, "echoed %ld, then logged %ld more in a second\n", before, logged_after - logged_before);
  // Ended by the system call itself: exit() would flush standard output into the full pipe
  // and wait for ever, and so would a sanitizer's own end, which _exit() runs.
  syscall(SYS_exit_group, logged_after - logged_before > 100 ? 0 : 1);
  return 3;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "late") == 0) return late();
  if (argc == 3 && std::strcmp(argv[1], "signal") == 0) return signalWhileLogging(std::atoi(argv[2]));
  if (argc == 2 && std::strcmp(argv[1], "echo") == 0) return blockedEcho();
  std::fprintf(stderr, "usage: %s late | signal MILLISECONDS | echo\n", argv[0]);
  return 2;
}
