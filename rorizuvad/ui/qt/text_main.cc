#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rorizuvad/common/util.h"
#include "rorizuvad/ui/qt/qt_window.h"
#include "rorizuvad/ui/qt/text.h"
#include "rorizuvad/ui/qt/util.h"

int main(int argc, char *argv[]) {
  // A standard descriptor left closed must not become the display's connection, to be read
  // as the message.
  const int closed = util::hold_closed_standard_descriptors();
  initApp();
  QApplication a(argc, argv);  // takes Qt's own options out of argv
  // A message too long for a command-line argument comes from the file that
  // TEXT_MESSAGE_FILE names ("-": standard input); arguments are then not read. What the
  // file holds now shows at once; the rest shows as it comes.
  const char *file = std::getenv("TEXT_MESSAGE_FILE");
  MessageReader reader;
  QString message;
  if (file) {
    std::string error;
    if (!reader.open(file, closed & 1, &error)) {
      std::fprintf(stderr, "text: %s\n", error.c_str());
      return 1;
    }
    // What the file holds now is in the first frame: its end at once, should it be long.
    const MessageReader::Change first = reader.takeChange(MessageReader::Part::EndFirst);
    message = first.head + first.appended;
  } else {
    message = textMessage(argc, argv);
  }
  QWidget window;
  setMainWindow(&window);
  MessageLabel *label = buildTextWindow(&window, message);
  if (file) {
    followMessage(&reader, label);
    QObject::connect(&reader, &MessageReader::failed, &reader, [](const QString &reason) {
      std::fprintf(stderr, "text: %s\n", qPrintable(reason));
      QCoreApplication::exit(1);
    });
    reader.start();
  }
  return a.exec();
}
