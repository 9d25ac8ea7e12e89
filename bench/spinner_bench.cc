// The spinner: start-up to the first painted frame against a bare window of the same
// size, the 30-frame pre-rendering, and status lines consumed per second from a pipe
// against `cat > /dev/null` of the same input.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QWidget>

#include <string>
#include <thread>

#include "bench/first_paint.h"
#include "bench/ratio_report.h"
#include "rorizuvad/ui/qt/spinner.h"

namespace {

void BM_BareWindowFirstPaint(benchmark::State &state) { rz_bench::timeToFirstPaint<QWidget>(state); }
BENCHMARK(BM_BareWindowFirstPaint)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpinnerFirstPaint(benchmark::State &state) { rz_bench::timeToFirstPaint<Spinner>(state); }
BENCHMARK(BM_SpinnerFirstPaint)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreRenderFrames(benchmark::State &state) {
  for (auto _ : state) {
    TrackWidget track;
    benchmark::DoNotOptimize(track.frame(0).cacheKey());
  }
}
BENCHMARK(BM_PreRenderFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same mix of progress and text lines for both readers.
std::string statusLines(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += (i % 4 == 3) ? "Installing package " + std::to_string(i) + "\n" : std::to_string(5 + i % 96) + "\n";
  }
  return out;
}

constexpr int kLines = 20000;

void writeAll(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
}

void BM_SpinnerConsumesLines(benchmark::State &state) {
  const std::string input = statusLines(kLines);
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    Spinner spinner(nullptr, fds[0]);
    QSocketNotifier *notifier = spinner.findChild<QSocketNotifier *>();
    std::thread writer(writeAll, fds[1], std::cref(input));
    while (notifier->isEnabled()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    writer.join();
    close(fds[0]);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_SpinnerConsumesLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatConsumesLines(benchmark::State &state) {
  const std::string input = statusLines(kLines);
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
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
    int status;
    waitpid(pid, &status, 0);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_CatConsumesLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // The images, found as on the device from build/bin/.
  QDir::setCurrent(QCoreApplication::applicationDirPath());
  return rz_bench::runWithRatios(
      argc, argv,
      {{"spinner start-up to first paint vs bare window", "BM_SpinnerFirstPaint/real_time",
        "BM_BareWindowFirstPaint/real_time"},
       {"30-frame pre-rendering vs bare window start-up", "BM_PreRenderFrames/real_time",
        "BM_BareWindowFirstPaint/real_time"},
       {"20000 status lines through spinner vs cat", "BM_SpinnerConsumesLines/real_time",
        "BM_CatConsumesLines/real_time"}});
}
