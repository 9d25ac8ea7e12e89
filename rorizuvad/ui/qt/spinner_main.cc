/*
 * Runs the spinner's window; initApp goes first because its Qt settings must precede the
 * QApplication.
 */
#include <QApplication>

#include "rorizuvad/ui/qt/qt_window.h"
#include "rorizuvad/ui/qt/spinner.h"
#include "rorizuvad/ui/qt/util.h"

int main(int argc, char *argv[]) {
  initApp();
  QApplication a(argc, argv);
  Spinner spinner;
  setMainWindow(&spinner);
  return a.exec();
}
