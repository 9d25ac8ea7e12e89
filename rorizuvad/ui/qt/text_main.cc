#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rorizuvad/ui/qt/qt_window.h"
#include "rorizuvad/ui/qt/text.h"
#include "rorizuvad/ui/qt/util.h"

int main(int argc, char *argv[]) {
  initApp();
  QApplication a(argc, argv);  // takes Qt's own options out of argv
  // A message too long for a command-line argument comes from the file that
  // TEXT_MESSAGE_FILE names ("-": standard input); arguments are then not read.
  QString message;
  if (const char *file = std::getenv("TEXT_MESSAGE_FILE")) {
    std::string error;
    if (!readMessageFile(file, &message, &error)) {
      std::fprintf(stderr, "text: %s\n", error.c_str());
      return 1;
    }
  } else {
    message = textMessage(argc, argv);
  }
  QWidget window;
  setMainWindow(&window);
  buildTextWindow(&window, message);
  return a.exec();
}
