// The bare program as the device starts every program: display on, backlight, OpenGL ES
// and shared contexts (initApp), then an empty window of the device's size.
#include <QApplication>
#include <QWidget>

#include "rorizuvad/ui/qt/qt_window.h"
#include "rorizuvad/ui/qt/util.h"

int main(int argc, char *argv[]) {
  initApp();
  QApplication a(argc, argv);
  QWidget window;
  setMainWindow(&window);
  return a.exec();
}
