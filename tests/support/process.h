#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rz_test {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string &path, const std::string &content);
// Sets the environment variable `key` to `value`, or unsets it for nullopt.
void setOrUnset(const char *key, const std::optional<std::string> &value);
std::string readFile(const std::string &path);

// Polls `condition` until it holds or `timeout` passes; returns its last answer.
bool waitFor(const std::function<bool()> &condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The command line that starts `program`, one of the programs of this build: through the
// emulator (RZ_EMULATOR) when the build is for another processor.
std::vector<std::string> ownProgram(const std::string &program);

// Whether the `reboot` that the shell would run is the fake one from the build tree.
// Check it before anything that may run "reboot": the real one must never run.
bool fakeRebootFirstOnPath();

// A child process that this test started; killed (SIGKILL) and reaped on destruction.
class Process {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
    std::string cwd;
    bool stdin_pipe = false;   // else /dev/null
    std::string output_file;   // stdout, and stderr unless error_file is given; else inherited
    std::string error_file = {};  // stderr
  };
  explicit Process(const Options &options);
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  // Writes all of `data` to the child's standard input.
  bool write(const std::string &data);
  void closeStdin();
  bool running();
  // Sends `sig` and waits for the child to end; returns its wait status.
  int stop(int sig);
  // Waits up to `timeout` for the child to end by itself; its wait status, or nullopt.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Processor time the child has used so far, in clock ticks (user + system).
  long cpuTicks() const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
};

}  // namespace rz_test
