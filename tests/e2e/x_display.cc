#include "tests/e2e/x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace rz_test {

std::string binDir() {
  const char *dir = std::getenv("RZ_BIN_DIR");
  if (!dir) throw std::runtime_error("RZ_BIN_DIR is not set; run the tests through ctest");
  return dir;
}

XDisplay::XDisplay(int width, int height) {
  // Xvfb picks a free display number itself and writes it to the descriptor we give it.
  // Without -noreset the server starts over whenever its last client leaves, and a program
  // that connects meanwhile is refused: one test's program ending would fail the next.
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  server_ = std::make_unique<Process>(Process::Options{
      {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
      {},
      "",
      false,
      dir_ / "xvfb.log"});
  close(fds[1]);

  std::string number;
  struct pollfd pfd = {fds[0], POLLIN, 0};
  char c;
  while (poll(&pfd, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    throw std::runtime_error("Xvfb did not start: " + readFile(dir_ / "xvfb.log"));
  }
  name_ = ":" + number;
}

XDisplay::~XDisplay() {
  if (server_) server_->stop(SIGTERM);
}

QImage XDisplay::grab() const {
  const std::string out = dir_ / "shot.png";
  Process grabber({{binDir() + "/xgrab", "-display", name_, out}, {}, "", false, dir_ / "xgrab.log"});
  const auto status = grabber.wait(std::chrono::seconds(20));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return QImage();
  return QImage(QString::fromStdString(out));
}

}  // namespace rz_test
