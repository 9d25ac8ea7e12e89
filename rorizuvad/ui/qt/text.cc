#include "rorizuvad/ui/qt/text.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>

#include "rorizuvad/hardware/lumo/hardware.h"
#include "rorizuvad/ui/qt/widgets/scrollview.h"

QString textMessage(int argc, char *argv[]) { return argc > 1 ? QString::fromUtf8(argv[1]) : QString(); }

void buildTextWindow(QWidget *window, const QString &message) {
  QGridLayout *main_layout = new QGridLayout(window);
  main_layout->setMargin(50);

  QLabel *label = new QLabel(message);
  label->setWordWrap(true);
  label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);

  ScrollView *scroll = new ScrollView(label);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  main_layout->addWidget(scroll, 0, 0, Qt::AlignTop);

  // Whenever the text or the view changes height, show the end of the message.
  QScrollBar *sb = scroll->verticalScrollBar();
  QObject::connect(sb, &QScrollBar::rangeChanged, sb, [sb]() { sb->setValue(sb->maximum()); }, Qt::DirectConnection);

  QPushButton *btn = new QPushButton();
  btn->setText("Reboot");
  QObject::connect(btn, &QPushButton::clicked, btn, []() { HardwareLumo::reboot(); }, Qt::DirectConnection);
  main_layout->addWidget(btn, 0, 0, Qt::AlignRight | Qt::AlignBottom);

  window->setStyleSheet(R"(
    * {
      outline: none;
      color: white;
      background-color: black;
      font-size: 60px;
    }
    QPushButton {
      padding: 50px;
      padding-right: 100px;
      padding-left: 100px;
      border: 2px solid white;
      border-radius: 20px;
      margin-right: 40px;
    }
  )");
}
