#include <QApplication>
#include <QWidget>

#include "rorizuvad/ui/qt/qt_window.h"
#include "rorizuvad/ui/qt/text.h"
#include "rorizuvad/ui/qt/util.h"

int main(int argc, char *argv[]) {
  initApp();
  QApplication a(argc, argv);  // takes Qt's own options out of argv
  QWidget window;
  setMainWindow(&window);
  buildTextWindow(&window, textMessage(argc, argv));
  return a.exec();
}
