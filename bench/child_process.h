#pragma once

// Whole programs for the benchmarks: a private Xvfb, children started with their own
// environment, their processor time and peak memory.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace rz_bench {

// The directory of the built programs (this program's own).
inline std::string binDir() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  std::string dir(path, size_t(n));
  return dir.substr(0, dir.rfind('/'));
}

// A child process; killed and reaped on destruction if it still runs.
class Child {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added to this process's environment
    std::string cwd;
    bool stdin_pipe = false;  // else /dev/null
  };
  explicit Child(const Options &o) {
    int in[2] = {-1, -1};
    if (o.stdin_pipe && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    start_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      for (const auto &[k, v] : o.env) setenv(k.c_str(), v.c_str(), 1);
      if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
      const int input = o.stdin_pipe ? in[0] : open("/dev/null", O_RDONLY);
      dup2(input, 0);
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      std::vector<char *> args;
      for (const std::string &a : o.argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (o.stdin_pipe) {
      close(in[0]);
      stdin_ = in[1];
    }
  }
  ~Child() {
    if (stdin_ >= 0) close(stdin_);
    if (!done_) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }
  int input() const { return stdin_; }
  void closeInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  // Waits for the end; seconds from the start, with the peak memory in `rss_kb`.
  double wait(long *rss_kb = nullptr) {
    int status = 0;
    struct rusage usage = {};
    while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    done_ = true;
    if (rss_kb) *rss_kb = usage.ru_maxrss;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  // Processor time of all its threads so far, in seconds.
  double cpuSeconds() const {
    double total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    if (DIR *d = opendir(tasks.c_str())) {
      while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(tasks + "/" + e->d_name + "/schedstat");
        double ns = 0;
        if (f >> ns) total += ns * 1e-9;
      }
      closedir(d);
    }
    return total;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool done_ = false;
  std::chrono::steady_clock::time_point start_;
};

// A private Xvfb of the device's wide size; its display name, "" when it cannot start.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      const std::string fd = std::to_string(fds[1]);
      // -noreset: the server must not start over between one program and the next.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "2160x1080x24", "-nolisten", "tcp", "-noreset", nullptr);
      _exit(127);
    }
    close(fds[1]);
    // The server writes the number and its line feed apart: the pipe stays open until both
    // came, as a server whose second write finds it closed ends itself.
    std::string number;
    char c = 0;
    while (number.size() < 16) {
      const ssize_t n = read(fds[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string &name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace rz_bench
