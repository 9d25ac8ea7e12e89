// The spinner as a whole program: the processor time its status text costs once input has
// ended (a short line beside long ones, under Xvfb), and status updates taken per
// processor-second (lines of any mix, and a progress tool's carriage-return states), beside
// `cat > /dev/null` of the same input. Start-up is in startup_bench.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "bench/child_process.h"
#include "bench/ratio_report.h"

namespace {

std::string display;
std::string runtime_dir;

std::map<std::string, std::string> spinnerEnv(const std::string &platform) {
  std::map<std::string, std::string> env = {{"QT_QPA_PLATFORM", platform}, {"XDG_RUNTIME_DIR", runtime_dir}};
  if (platform == "xcb") env["DISPLAY"] = display;
  return env;
}

bool writeAll(int fd, const std::string &data) {
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Waits until the reader has taken everything written to the pipe `fd`.
void drained(int fd) {
  for (int unread = 1; unread > 0;) {
    ioctl(fd, FIONREAD, &unread);
    if (unread > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// One status line, then the end of input; the time is the processor time over the next
// three seconds, while only the ring turns.
void BM_StatusAfterInputEnds(benchmark::State &state, const std::string &line) {
  for (auto _ : state) {
    rz_bench::Child spinner({{rz_bench::binDir() + "/spinner"}, spinnerEnv("xcb"), rz_bench::binDir(), true});
    writeAll(spinner.input(), line + "\n");
    spinner.closeInput();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double before = spinner.cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.SetIterationTime(spinner.cpuSeconds() - before);
  }
}

// The same mix of progress and text lines for both readers.
std::string statusLines(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += (i % 4 == 3) ? "Installing package " + std::to_string(i) + "\n" : std::to_string(5 + i % 96) + "\n";
  }
  return out;
}

// A progress tool's output: states each led by a carriage return, no line feed.
std::string progressStates(int count) {
  std::string out;
  char state[80];
  for (int i = 0; i < count; ++i) {
    std::snprintf(state, sizeof(state), "\r%3d%%|%-10s| %d/%d", i % 101, std::string(size_t(i % 11), '#').c_str(), i,
                  count);
    out += state;
  }
  return out;
}

constexpr int kLines = 2000000;

// The processor time the spinner spends on the lines: its time while they are taken,
// less what the turning ring costs in that time.
void BM_SpinnerTakesLines(benchmark::State &state, const std::string &input) {
  for (auto _ : state) {
    rz_bench::Child spinner({{rz_bench::binDir() + "/spinner"}, spinnerEnv("offscreen"), rz_bench::binDir(), true});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double idle_start = spinner.cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle_rate = spinner.cpuSeconds() - idle_start;
    const auto start = std::chrono::steady_clock::now();
    const double before = spinner.cpuSeconds();
    writeAll(spinner.input(), input);
    drained(spinner.input());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(spinner.cpuSeconds() - before - idle_rate * seconds);
  }
  state.counters["lines_per_cpu_second"] =
      benchmark::Counter(double(kLines) * double(state.iterations()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CatTakesLines(benchmark::State &state, const std::string &input) {
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[0], 0);
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      execlp("cat", "cat", nullptr);
      _exit(127);
    }
    close(fds[0]);
    writeAll(fds[1], input);
    close(fds[1]);
    struct rusage usage = {};
    int status;
    wait4(pid, &status, 0, &usage);
    state.SetIterationTime(double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6);
  }
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);  // a spinner that ended shows as a failed write, not as this program's end
  rz_bench::Xvfb xvfb;
  display = xvfb.name();
  char tmpl[] = "/tmp/rz-spinner-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  runtime_dir = tmpl;

  std::string words;
  for (int i = 0; words.size() < 200 * 1024; ++i) words += "installing package " + std::to_string(i) + " ";
  const std::vector<std::pair<std::string, std::string>> lines = {{"short", "Installing the update"},
                                                                  {"2KB", words.substr(0, 2048)},
                                                                  {"200KB", words.substr(0, 200 * 1024)},
                                                                  {"1MiB_no_spaces", std::string((1 << 20) - 1, 'x')}};
  std::vector<rz_bench::Ratio> ratios;
  for (const auto &[name, line] : lines) {
    const std::string bm = "StatusAfterInputEnds/" + name;
    benchmark::RegisterBenchmark(bm.c_str(), BM_StatusAfterInputEnds, line)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
    if (name != "short") ratios.push_back({"CPU with a " + name + " status vs a short one", bm, "StatusAfterInputEnds/short"});
  }
  const std::string status_lines = statusLines(kLines), progress_states = progressStates(kLines);
  for (const auto &[input_name, input] :
       {std::pair{"lines", &status_lines}, std::pair{"carriage_return_states", &progress_states}}) {
    for (const auto &[reader_name, reader] : {std::pair{"SpinnerTakesLines", &BM_SpinnerTakesLines},
                                              std::pair{"CatTakesLines", &BM_CatTakesLines}}) {
      const std::string name = std::string(reader_name) + "/" + input_name;
      benchmark::RegisterBenchmark(name.c_str(), reader, *input)
          ->UseManualTime()
          ->Iterations(1)
          ->Repetitions(3)
          ->ReportAggregatesOnly(true)
          ->Unit(benchmark::kMillisecond);
    }
    ratios.push_back({std::string("CPU for 2M status ") + input_name + ": spinner vs cat",
                      std::string("SpinnerTakesLines/") + input_name, std::string("CatTakesLines/") + input_name});
  }
  // Interleaved, so that a machine that slows down meanwhile slows every case alike.
  std::vector<char *> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave);
  int count = int(args.size());
  const int result = rz_bench::runWithRatios(count, args.data(), ratios);
  rmdir(runtime_dir.c_str());
  return result;
}
