// The bare program that draws text: the device started as every program starts it
// (initApp), a window of its size, and a label in the text program's large white text with
// one line, which shows the last line (or a progress tool's last state) read from standard
// input as it comes. Beside it, the start-up benchmark shows what the text program's own
// code costs beyond drawing any text (bare_label_first_frame), and the following benchmark
// what any program that shows a live source on the device costs (bare_follow).
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QSocketNotifier>
#include <QWidget>

#include <string>

#include "rorizuvad/ui/qt/qt_window.h"
#include "rorizuvad/ui/qt/util.h"

int main(int argc, char *argv[]) {
  initApp();
  QApplication a(argc, argv);
  QWidget window;
  setMainWindow(&window);
  window.setStyleSheet("* { color: white; background-color: black; font-size: 60px; }");
  QLabel *label = new QLabel("The update could not finish, please contact support.", &window);
  label->setGeometry(50, 50, window.width() - 100, 200);
  label->show();
  std::string pending;
  QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    char buf[1 << 16];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
    if (n <= 0) {
      notifier.setEnabled(false);
      return;
    }
    // The last whole line, or a progress tool's last whole state (ended by the carriage
    // return that begins the next).
    pending.append(buf, size_t(n));
    const size_t end = pending.find_last_of("\r\n");
    if (end == std::string::npos) return;
    const size_t start = end == 0 ? std::string::npos : pending.find_last_of("\r\n", end - 1);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    label->setText(QString::fromUtf8(pending.data() + from, int(end - from)));
    pending.erase(0, end + 1);
  });
  return a.exec();
}
