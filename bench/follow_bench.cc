// The text program following a live source, as a whole program under Xvfb, beside a bare
// program that shows a live source's last line in a window of the device started the same
// way (initApp), in one run:
// - Follow/...: the processor time used while 20 MB of log lines (RZ_FOLLOW_MB) are written
//   at 1 MB/s in writes of 10 KB, through a pipe and, for the text program, to a file it
//   follows, and as much of a progress tool's states (carriage returns, no line feed, one
//   long first line) through a pipe; "cores" is processor time over wall time, the goal at
//   most 0.1.
// - LineLatency/...: a line written to a quiet pipe, to the frame that shows it handed to the
//   screen (the programs are copies linked with a hook that reports each frame): the median
//   and 90th percentile of 25 lines, the goal a median within 150 ms. .../reading_back: the
//   same while a person reads back above the end (and Follow/.../pipe_reading_back).
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_process.h"
#include "bench/kernel_log.h"
#include "bench/ratio_report.h"

namespace {

std::string scratch;
std::string display;

int64_t nowNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::map<std::string, std::string> environment(int paint_fd = -1) {
  std::map<std::string, std::string> env = {
      {"QT_QPA_PLATFORM", "xcb"},
      {"DISPLAY", display},
      {"PATH", rz_bench::binDir() + "/../fake-bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")},
      {"XDG_RUNTIME_DIR", scratch + "/runtime"}};
  if (paint_fd >= 0) env["RZ_PAINT_FD"] = std::to_string(paint_fd);
  return env;
}

bool writeAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// A progress tool's output as a transfer tool writes it: states that each begin with a
// carriage return, no line feed, at least `bytes` of them.
std::string progressOutput(size_t bytes) {
  std::string out;
  char state[128];
  for (long i = 0; out.size() < bytes; ++i) {
    std::snprintf(state, sizeof(state), "\r%3ld%% [%-20s] %9ld KB  %3ld.%ld MB/s  eta 0:%02ld", i % 101,
                  std::string(size_t(i % 21), '=').c_str(), i * 7, i % 50, i % 10, i % 60);
    out += state;
  }
  return out;
}

enum class Source { LogLines, Progress };

// Takes the view away from the end of what shows, as a person reading back does: a slow
// drag down, held still before the release so that nothing coasts on.
void readBack() {
  std::string command = "DISPLAY=" + display + " xdotool mousemove 1000 300 mousedown 1";
  for (int i = 1; i <= 6; ++i) command += " sleep 0.01 mousemove 1000 " + std::to_string(300 + 100 * i);
  command += " sleep 0.5 mouseup 1 >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "follow_bench: xdotool failed\n");
}

// `program` reading a pipe (`file` empty) or following `file`, while the source (log lines,
// or a progress tool's states) is written at 1 MB/s; the iteration's time is the processor
// time it used. `away`: the first 200 lines shown, a person reads back from there on.
void BM_Follow(benchmark::State &state, const std::string &program, bool to_file, Source source, bool away) {
  const char *mb = std::getenv("RZ_FOLLOW_MB");
  const size_t bytes = size_t(mb ? std::atoi(mb) : 20) << 20;
  const std::string log = source == Source::LogLines ? rz_bench::kernelLog(bytes) : progressOutput(bytes);
  // Each write ends a line, or a progress state.
  const char separator = source == Source::LogLines ? '\n' : '\r';
  const std::string file = scratch + "/followed.log";
  for (auto _ : state) {
    std::map<std::string, std::string> env = environment();
    int out = -1;
    if (to_file) {
      out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      env["TEXT_MESSAGE_FILE"] = file;
    } else {
      env["TEXT_MESSAGE_FILE"] = "-";
    }
    rz_bench::Child child({{rz_bench::binDir() + "/" + program}, env, rz_bench::binDir(), !to_file});
    if (!to_file) out = child.input();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // started, its window shown
    size_t done = 0;
    if (away) {
      for (int i = 0; i < 200 && done < log.size(); ++i) done = log.find(separator, done) + 1;
      if (!writeAll(out, log.data(), done)) state.SkipWithError("the program stopped reading");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      readBack();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const double cpu0 = child.cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    constexpr size_t kWrite = 10 << 10;  // a hundred writes a second
    for (int i = 0; done < log.size(); ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
      size_t end = std::min(log.size(), done + kWrite);
      const size_t next = log.find(separator, end - 1);
      end = next == std::string::npos ? log.size() : next + 1;
      if (!writeAll(out, log.data() + done, end - done)) break;
      done = end;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // what it does once the writing ends counts too
    if (done < log.size()) state.SkipWithError("the program stopped reading");
    const double cpu = child.cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (to_file) close(out);
    state.SetIterationTime(cpu);
    state.counters["cores"] = cpu / wall;
    state.counters["MB_per_s"] = double(done) / (1 << 20) / wall;
  }
}

// The frame times the program reported, waiting at most `timeout_ms` for the first.
std::vector<int64_t> frames(int fd, int timeout_ms) {
  std::vector<int64_t> times;
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, times.empty() ? timeout_ms : 0) > 0) {
    int64_t t;
    if (read(fd, &t, sizeof(t)) != ssize_t(sizeof(t))) break;
    times.push_back(t);
  }
  return times;
}

void BM_LineLatency(benchmark::State &state, const std::string &program, bool away) {
  for (auto _ : state) {
    int paint[2];
    if (pipe(paint) != 0) std::abort();
    std::map<std::string, std::string> env = environment(paint[1]);
    env["TEXT_MESSAGE_FILE"] = "-";
    rz_bench::Child child({{rz_bench::binDir() + "/" + program}, env, rz_bench::binDir(), true});
    close(paint[1]);
    frames(paint[0], 10000);  // the first frame
    if (away) {
      // Taller than the view, and a person reading its start.
      std::string start;
      for (int i = 0; i < 60; ++i) start += "[0." + std::to_string(i) + "] a line written before the reader went back\n";
      if (!writeAll(child.input(), start.data(), start.size())) state.SkipWithError("the program stopped reading");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      readBack();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      frames(paint[0], 0);
    }
    std::vector<double> latencies;
    for (int i = 0; i < 25; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      frames(paint[0], 0);
      const std::string line = "[" + std::to_string(i) + ".000000] a line written to a quiet source\n";
      const int64_t written = nowNs();
      if (!writeAll(child.input(), line.data(), line.size())) break;
      for (int64_t deadline = written + 2000000000LL; nowNs() < deadline;) {
        const std::vector<int64_t> times = frames(paint[0], 2000);
        const auto shown = std::find_if(times.begin(), times.end(), [&](int64_t t) { return t > written; });
        if (shown != times.end()) {
          latencies.push_back(double(*shown - written) * 1e-9);
          break;
        }
      }
    }
    close(paint[0]);
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    state.SetIterationTime(median);
    state.counters["p90_ms"] = latencies.empty() ? 0 : latencies[latencies.size() * 9 / 10] * 1000;
    state.counters["lines"] = double(latencies.size());
  }
}

}  // namespace

int main(int argc, char **argv) {
  // A program that ends early is reported, not a reason for this one to die writing to it.
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/rz-follow-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  scratch = tmpl;
  mkdir((scratch + "/runtime").c_str(), 0700);
  rz_bench::Xvfb xvfb;
  display = xvfb.name();
  auto follow = [](const char *name, const std::string &program, bool to_file, Source source = Source::LogLines,
                   bool away = false) {
    benchmark::RegisterBenchmark(name, BM_Follow, program, to_file, source, away)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  };
  follow("Follow/bare_program/pipe", "bare_follow", false);
  follow("Follow/text/pipe", "text", false);
  follow("Follow/text/file", "text", true);
  follow("Follow/bare_program/pipe_progress", "bare_follow", false, Source::Progress);
  follow("Follow/text/pipe_progress", "text", false, Source::Progress);
  follow("Follow/text/pipe_reading_back", "text", false, Source::LogLines, true);
  auto latency = [](const char *name, const std::string &program, bool away = false) {
    benchmark::RegisterBenchmark(name, BM_LineLatency, program, away)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  };
  latency("LineLatency/bare_program", "bare_follow");
  latency("LineLatency/text", "text_paint_timed");
  latency("LineLatency/text/reading_back", "text_paint_timed", true);
  const std::vector<rz_bench::Ratio> ratios = {
      {"processor time following 1 MB/s, text (pipe) vs bare", "Follow/text/pipe", "Follow/bare_program/pipe"},
      {"processor time following 1 MB/s, text (file) vs bare", "Follow/text/file", "Follow/bare_program/pipe"},
      {"processor time following 1 MB/s of a progress tool's states, text (pipe) vs bare", "Follow/text/pipe_progress",
       "Follow/bare_program/pipe_progress"},
      {"processor time following 1 MB/s, text (pipe): a progress tool's states vs log lines", "Follow/text/pipe_progress",
       "Follow/text/pipe"},
      {"processor time following 1 MB/s, text (pipe) read back vs at the end", "Follow/text/pipe_reading_back",
       "Follow/text/pipe"},
      {"line written to shown (median), text vs bare", "LineLatency/text", "LineLatency/bare_program"},
      {"line written to shown (median), text read back vs bare", "LineLatency/text/reading_back",
       "LineLatency/bare_program"}};
  const int result = rz_bench::runWithRatios(argc, argv, ratios);
  std::system(("rm -rf '" + scratch + "'").c_str());
  return result;
}
