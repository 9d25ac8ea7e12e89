#include "rorizuvad/ui/qt/text.h"

#include <QGridLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

#include <functional>
#include <utility>

#include "rorizuvad/hardware/lumo/hardware.h"
#include "rorizuvad/ui/qt/widgets/messagelabel.h"
#include "rorizuvad/ui/qt/widgets/scrollview.h"

namespace {

// Runs `then` once the watched widget's first frame is painted, at the next turn of the
// event loop, or after `latest` milliseconds should it never be painted.
class AfterFirstPaint : public QObject {
 public:
  AfterFirstPaint(QWidget *widget, int latest, std::function<void()> then) : QObject(widget), then_(std::move(then)) {
    widget->installEventFilter(this);
    QTimer::singleShot(latest, this, [this] { run(); });
  }

  bool eventFilter(QObject *, QEvent *event) override {
    if (event->type() == QEvent::Paint) QTimer::singleShot(0, this, [this] { run(); });
    return false;
  }

 private:
  void run() {
    if (!then_) return;
    std::function<void()> then = std::move(then_);
    then_ = nullptr;
    deleteLater();
    then();
  }

  std::function<void()> then_;
};

}  // namespace

void followMessage(MessageReader *reader, MessageLabel *label) {
  auto apply = [reader, label] {
    const MessageReader::Change change = reader->takeChange();
    // A start held back with escape sequences in it is read with the rest, as the whole
    // message would be: the label reads a head as plain text.
    if (change.head.contains(QChar(0x1b))) {
      label->setText(reader->message());
      return;
    }
    label->editText(change.removed, change.head, change.appended);
  };
  QObject::connect(reader, &MessageReader::changed, label, apply);
  if (reader->holdsBack()) {
    // The end of a long message was taken alone, to show at once: the rest comes once it
    // has shown (sooner, should the message change before).
    new AfterFirstPaint(label, kHeldBackMilliseconds, apply);
    return;
  }
  apply();
}

QString textMessage(int argc, char *argv[]) { return argc > 1 ? QString::fromUtf8(argv[1]) : QString(); }

MessageLabel *buildTextWindow(QWidget *window, const QString &message) {
  QGridLayout *main_layout = new QGridLayout(window);
  main_layout->setMargin(50);

  // A QLabel that lays a long message out a block at a time, not whole for every size
  // query and repaint.
  MessageLabel *label = new MessageLabel(message);
  // A run wider than the view (a base64 line, a long address) breaks at the view's edge, as
  // a terminal breaks it: the label is never wider than the view, so no text stands where
  // nobody can scroll to it, and the first frame and the settled one agree.
  label->setWideWords(MessageLayout::WideWords::Break);
  // Much of what shows is the output of tools that colour it for a terminal: it shows as a
  // terminal shows it, in its colours, with no sequence drawn as text.
  label->setEscapeSequences(MessageLabel::EscapeSequences::Interpreted);
  // Preferred, not MinimumExpanding, vertically: the label is as tall as its text at the
  // width it gets. A minimum of its size hint (the text at about 80 characters a line)
  // would make it taller than its text whenever it is wider than that (a run wider than
  // the view widens it), and the text, centred, would leave the ends of the view empty.
  // The size policy first: word wrap then adds that the height depends on the width, so
  // that the scroll area asks for it.
  label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  label->setWordWrap(true);

  ScrollView *scroll = new ScrollView(label);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  main_layout->addWidget(scroll, 0, 0, Qt::AlignTop);

  // Whenever the text or the view changes height, show the end of the message.
  QScrollBar *sb = scroll->verticalScrollBar();
  QObject::connect(sb, &QScrollBar::rangeChanged, sb, [sb]() { sb->setValue(sb->maximum()); }, Qt::DirectConnection);

  // Added last, the button stands above the scroll view that shares its cell: the view
  // then knows it is overlapped and repaints under the button rather than moving its
  // pixels over it as it scrolls.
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
  // The end of the message, usually the line that says what failed, stands above the
  // button's box, not under it: the scrolled content ends in a margin as tall as the button.
  label->setContentsMargins(0, 0, 0, btn->sizeHint().height());
  return label;
}
