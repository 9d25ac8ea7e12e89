// A program whose threads keep logging while it ends, as programs on the device do:
//   swaglog_exit_race return|exit|signal MILLISECONDS
// Four detached threads log in a loop; after MILLISECONDS the main thread returns from
// main, calls exit(), or sends itself SIGUSR1, whose handler calls exit(). The end of the
// process must neither crash nor hang, whatever the threads are doing at that moment.
//
// The signal goes to the main thread, not to the process: a signal sent to the process may
// be taken by whichever thread next unblocks signals, and a logging thread does so while it
// brings the logger up (ZeroMQ starts its threads with signals blocked). exit() on a thread
// interrupted inside a lock it holds (malloc's, ZeroMQ's) can deadlock in any program:
// exit() is not safe in a handler, and the logger adds no wait of its own to that.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "rorizuvad/common/swaglog.h"

namespace {

void exitFromHandler(int) { std::exit(0); }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s return|exit|signal MILLISECONDS\n", argv[0]);
    return 2;
  }
  const char *how = argv[1];
  const int milliseconds = std::atoi(argv[2]);
  std::signal(SIGUSR1, exitFromHandler);
  for (int t = 0; t < 4; ++t) {
    std::thread([t] {
      for (long i = 0;; ++i) LOGD("thread %d record %ld with some words to make it a usual size", t, i);
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  if (std::strcmp(how, "exit") == 0) std::exit(0);
  if (std::strcmp(how, "signal") == 0) {
    pthread_kill(pthread_self(), SIGUSR1);
    for (;;) pause();  // the handler ends the process
  }
  return 0;
}
