// A reference for the text program: the best stock Qt view of the same text, a read-only
// QPlainTextEdit in the same window, opened at the end of the message from
// TEXT_MESSAGE_FILE, in a program that starts the device as the text program does.
#include <QApplication>
#include <QGridLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QWidget>

#include <cstdlib>
#include <string>

#include "rorizuvad/ui/qt/qt_window.h"
#include "rorizuvad/ui/qt/text.h"
#include "rorizuvad/ui/qt/util.h"

int main(int argc, char *argv[]) {
  initApp();
  QApplication a(argc, argv);
  QString message;
  std::string error;
  MessageReader reader;
  if (const char *file = std::getenv("TEXT_MESSAGE_FILE")) {
    if (reader.open(file, false, &error)) message = reader.message();
  }
  QWidget window;
  setMainWindow(&window);
  QGridLayout *layout = new QGridLayout(&window);
  layout->setMargin(50);
  QPlainTextEdit *view = new QPlainTextEdit(message);
  view->setReadOnly(true);
  view->setFrameShape(QFrame::NoFrame);
  view->setWordWrapMode(QTextOption::WordWrap);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  layout->addWidget(view, 0, 0);
  QPushButton *button = new QPushButton("Reboot");
  layout->addWidget(button, 0, 0, Qt::AlignRight | Qt::AlignBottom);
  window.setStyleSheet("* { color: white; background-color: black; font-size: 60px; }");
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
  return a.exec();
}
