#include "rorizuvad/ui/qt/text.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "rorizuvad/common/eintr.h"
#include "rorizuvad/hardware/lumo/hardware.h"
#include "rorizuvad/ui/qt/widgets/messagelabel.h"
#include "rorizuvad/ui/qt/widgets/scrollview.h"

QString textMessage(int argc, char *argv[]) { return argc > 1 ? QString::fromUtf8(argv[1]) : QString(); }

bool readMessageFile(const char *path, QString *message, std::string *error) {
  const bool standard_input = std::strcmp(path, "-") == 0;
  const int fd = standard_input ? STDIN_FILENO : util::retry_on_eintr([&] { return open(path, O_RDONLY | O_CLOEXEC); });
  std::string bytes;
  int failure = 0;
  if (fd < 0) {
    failure = errno;
  } else {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = util::retry_on_eintr([&] { return read(fd, buf, sizeof(buf)); });
      if (n < 0) failure = errno;
      if (n <= 0) break;
      bytes.append(buf, size_t(n));
    }
    if (!standard_input) close(fd);
  }
  if (failure != 0) {
    *error = std::string("cannot read the message from ") + (standard_input ? "standard input" : path) + ": " +
             std::strerror(failure);
    return false;
  }
  *message = QString::fromUtf8(bytes.data(), int(std::min(bytes.size(), size_t(INT_MAX))));
  return true;
}

void buildTextWindow(QWidget *window, const QString &message) {
  // The style first, so that each widget takes its font as it is made, not after.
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
  QGridLayout *main_layout = new QGridLayout(window);
  main_layout->setMargin(50);

  // A QLabel that lays a long message out once, not for every size query and repaint.
  QLabel *label = new MessageLabel(message);
  // The size policy first: word wrap then adds that the height depends on the width, so
  // that the scroll area asks for it from the start.
  label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
  label->setWordWrap(true);

  ScrollView *scroll = new ScrollView(label, window);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  main_layout->addWidget(scroll, 0, 0, Qt::AlignTop);

  // Whenever the text or the view changes height, show the end of the message.
  QScrollBar *sb = scroll->verticalScrollBar();
  QObject::connect(sb, &QScrollBar::rangeChanged, sb, [sb]() { sb->setValue(sb->maximum()); }, Qt::DirectConnection);

  QPushButton *btn = new QPushButton();
  btn->setText("Reboot");
  QObject::connect(btn, &QPushButton::clicked, btn, []() { HardwareLumo::reboot(); }, Qt::DirectConnection);
  main_layout->addWidget(btn, 0, 0, Qt::AlignRight | Qt::AlignBottom);
}
