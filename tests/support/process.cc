/*
 * Helpers for tests that start programs: temporary directories, whole-file reads and writes,
 * polling, and the Process class. Process forks and execs in its constructor, then tracks the
 * child through status_, which stays empty until waitpid has collected the child. running(),
 * stop() and wait() share that field, so the child is reaped once and its status can be asked for
 * again.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace rz_test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/rz-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  // FTW_DEPTH visits contents before their directory, so each directory is empty when its turn
  // comes, and FTW_PHYS keeps links from being followed out of the tree. Returning 0 in both cases
  // lets the walk go on past an entry that cannot be removed.
  nftw(
      path_.c_str(),
      [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p) == 0 ? 0 : 0; }, 16,
      FTW_DEPTH | FTW_PHYS);
}

void writeFile(const std::string &path, const std::string &content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

void setOrUnset(const char *key, const std::optional<std::string> &value) {
  if (value) setenv(key, value->c_str(), 1);
  else unsetenv(key);
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string readFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // The last check catches a condition that came true during the final sleep; even a zero
    // timeout tests it at least once.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// RZ_EMULATOR is split at blanks without regard to quotes: "emu -a" and "/bin/p" give {"emu",
// "-a", "/bin/p"}.
std::vector<std::string> ownProgram(const std::string &program) {
  std::vector<std::string> argv;
  if (const char *emulator = std::getenv("RZ_EMULATOR")) {
    std::istringstream words(emulator);
    for (std::string word; words >> word;) argv.push_back(word);
  }
  argv.push_back(program);
  return argv;
}

bool fakeRebootFirstOnPath() {
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory. The first executable match decides the
    // result, as it would for the shell.
    const std::string candidate = (dir.empty() ? "." : dir) + "/reboot";
    if (access(candidate.c_str(), X_OK) == 0) {
      return readFile(candidate).find("Stands in for the device's `reboot`") != std::string::npos;
    }
  }
  return false;
}

Process::Process(const Options &options) {
  int in[2] = {-1, -1};
  // Close-on-exec keeps the child from holding the write end of its own input, so it sees end of
  // file once closeStdin() runs. dup2 below makes a copy without that flag.
  if (options.stdin_pipe && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char *> args;
  for (const std::string &a : options.argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    for (const auto &[key, value] : options.env) {
      if (value) setenv(key.c_str(), value->c_str(), 1);
      else unsetenv(key.c_str());
    }
    // Done before the output files are opened, so relative names for them are taken from the new
    // directory.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    const int input = options.stdin_pipe ? in[0] : open("/dev/null", O_RDONLY);
    dup2(input, 0);
    if (!options.output_file.empty()) {
      const int out = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, 1);
      dup2(out, 2);
    }
    if (!options.error_file.empty()) {
      const int err = open(options.error_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(err, 2);
    }
    // PATH changes from options.env already apply to this lookup. A failed exec shows up as exit
    // status 127, not as an exception in the parent.
    execvp(args[0], args.data());
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  if (options.stdin_pipe) {
    close(in[0]);
    stdin_fd_ = in[1];
  }
}

Process::~Process() {
  closeStdin();
  if (running()) stop(SIGKILL);
}

// A pipe may take only part of the data, so the loop continues from what was accepted.
bool Process::write(const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(stdin_fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

void Process::closeStdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

bool Process::running() {
  // A reaped pid cannot be waited for again and may be reused, so the stored status answers from
  // then on.
  if (status_) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = status;
  return !status_;
}

// Returns the raw wait status, to be read with WIFEXITED and its kin. A child that has already
// ended gets no signal; otherwise this blocks until it ends.
int Process::stop(int sig) {
  if (running()) {
    kill(pid_, sig);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
  return *status_;
}

// Returns nullopt on timeout and leaves the child running.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  waitFor([this] { return !running(); }, timeout);
  return status_;
}

// User plus system time in clock ticks. The child must not have been reaped yet, because its /proc
// entry disappears then.
long Process::cpuTicks() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat;
  std::getline(f, stat);
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Counting starts at 3 because the pid and the name, fields 1 and 2, were cut off above.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

}  // namespace rz_test
