// A bare program that draws text: the device started as every program starts it (initApp),
// a window of its size, and one line in the text program's large white text. Beside it, the
// start-up of the text program shows what its own code costs, apart from what drawing any
// text costs (the fonts found and loaded, the glyphs drawn).
#include <QApplication>
#include <QLabel>
#include <QWidget>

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
  return a.exec();
}
