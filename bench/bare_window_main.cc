// The bare program the start-up figures compare with: an empty window of the device's size.
#include <QApplication>
#include <QWidget>

#include "rorizuvad/ui/qt/qt_window.h"

int main(int argc, char *argv[]) {
  QApplication a(argc, argv);
  QWidget window;
  setMainWindow(&window);
  return a.exec();
}
