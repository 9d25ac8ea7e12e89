// Lays out a message in the installed label inside the installed scroll view and asks the
// header-only hardware for the store's directory. Prints what it found.
#include <QApplication>
#include <cstdio>

#include "rorizuvad/hardware/hw.h"
#include "rorizuvad/hardware/lumo/hardware.h"
#include "rorizuvad/ui/qt/util.h"
#include "rorizuvad/ui/qt/widgets/messagelabel.h"
#include "rorizuvad/ui/qt/widgets/scrollview.h"

int main(int argc, char *argv[]) {
  QApplication app(argc, argv);
  auto *label = new MessageLabel(QStringLiteral("a label from a consumer\n\x1b[31mred\x1b[0m"));
  label->setEscapeSequences(MessageLabel::EscapeSequences::Interpreted);
  label->setWideWords(MessageLayout::WideWords::Break);
  ScrollView view(label);
  const int height = label->heightForWidth(300);
  std::printf("%s|%s|%s\n", label->text().toUtf8().constData(), height > 0 ? "laid out" : "empty",
              Path::params().c_str());
  return HardwareLumo::LUMO() ? 0 : 1;
}
