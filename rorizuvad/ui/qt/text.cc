#include "rorizuvad/ui/qt/text.h"

#include <QFont>
#include <QGridLayout>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QScroller>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <tuple>
#include <utility>

#include "rorizuvad/hardware/lumo/hardware.h"
#include "rorizuvad/ui/qt/widgets/messagelabel.h"
#include "rorizuvad/ui/qt/widgets/scrollview.h"

namespace {

// The size of every text in the window, in pixels.
constexpr int kTextPixels = 60;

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

// A push button that draws each of its looks once (its size, state, text, palette and font)
// and then copies that drawing: it stands over the view, and each frame the view changes
// under it repaints it, its rounded border and its text drawn anew every time otherwise.
class DrawnOnceButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void paintEvent(QPaintEvent *) override {
    QStyleOptionButton option;
    initStyleOption(&option);
    const qreal ratio = devicePixelRatioF();
    const Look look{option.rect.size(), ratio, int(option.state), int(option.features), option.text,
                    palette().cacheKey(), font().key()};
    if (!(look == look_)) {
      QPixmap drawn(option.rect.size() * ratio);
      drawn.setDevicePixelRatio(ratio);
      drawn.fill(Qt::transparent);
      QStylePainter painter(&drawn, this);
      painter.drawControl(QStyle::CE_PushButton, option);
      painter.end();
      drawn_ = drawn;
      look_ = look;
    }
    QPainter(this).drawPixmap(0, 0, drawn_);
  }

 private:
  // What the drawing was made for: none yet (an invalid size) until the first paint.
  struct Look {
    QSize size;
    qreal ratio = 0;
    int state = 0;
    int features = 0;
    QString text;
    qint64 palette = 0;
    QString font;
    bool operator==(const Look &o) const {
      return std::tie(size, ratio, state, features, text, palette, font) ==
             std::tie(o.size, o.ratio, o.state, o.features, o.text, o.palette, o.font);
    }
  };
  QPixmap drawn_;
  Look look_;
};

// Keeps the view at the end of the message while it shows the end, and a reader's place
// while they read elsewhere, as a terminal's scrollback does:
// - following: whenever the text or the view changes height, the view goes to the end;
// - once a person moves the view away from the end (a flick, a drag, the scroll bar), the
//   line at the view's top stays where it stands while text arrives below, while the
//   message's start is cut (unless that line goes with it) and while the text above is
//   laid out;
// - a flick, a drag or a held scroll bar in progress is never moved: the view follows or
//   keeps its place again once the person lets go, from where it then stands;
// - back at the end, by any of those means, it follows again; so does a scroll that ends at
//   the end as it stood when the person took the view, though lines came meanwhile (the
//   scroller stops at the end it was given when it began). The end is where nothing but the
//   empty line after a closing line feed stands below the view: a flick that stops short
//   of that line alone shows all there is to read;
// - while the message grew below the reader, `sign` shows; a touch on it goes to the end
//   and follows.
class EndFollower : public QObject {
 public:
  EndFollower(ScrollView *scroll, MessageLabel *label, QPushButton *sign)
      : QObject(scroll),
        label_(label),
        sign_(sign),
        bar_(scroll->verticalScrollBar()),
        scroller_(QScroller::scroller(scroll->viewport())) {
    connect(bar_, &QScrollBar::rangeChanged, this, [this] { placeView(); });
    connect(scroller_, &QScroller::stateChanged, this, [this](QScroller::State state) {
      if (state == QScroller::Pressed) taken();
      letGo();
    });
    connect(bar_, &QScrollBar::sliderPressed, this, [this] { taken(); });
    connect(bar_, &QScrollBar::sliderReleased, this, [this] { letGo(); });
    connect(bar_, &QScrollBar::valueChanged, this, [this](int value) { viewMoved(value); });
    connect(label_, &MessageLabel::startChanged, this, [this](int removed, int added) { startChanged(removed, added); });
    connect(sign_, &QPushButton::clicked, this, [this] { followAgain(); });
    sign_->hide();
  }

 private:
  // Whether a person holds or flicks the view.
  bool held() const { return scroller_->state() != QScroller::Inactive || bar_->isSliderDown(); }

  // The text or the view changed height: the view goes where it is to be, unless a person
  // is moving it.
  void placeView() {
    if (!following_) {
      grown_ = grown_ || bar_->maximum() > last_maximum_;
      last_maximum_ = bar_->maximum();
      sign_->setVisible(grown_);
    }
    if (held()) return;
    if (following_) {
      setValue(bar_->maximum());
      return;
    }
    setValue(label_->topOf(anchor_position_) - anchor_offset_);
  }

  // A person took the view: where its end stands now.
  void taken() { end_when_taken_ = bar_->maximum(); }

  // A person let the view go: it follows from there, or keeps the place it shows now.
  void letGo() {
    if (held()) return;
    const int end_when_taken = end_when_taken_;
    end_when_taken_ = -1;
    if (!following_ && end_when_taken >= 0 && atEnd(bar_->value(), end_when_taken)) {
      followAgain();
      return;
    }
    if (following_) {
      setValue(bar_->maximum());
    } else {
      remember(bar_->value());
    }
  }

  // Whether a view at `value` stands at the end `end` (see above).
  bool atEnd(int value, int end) const {
    const QString &text = label_->text();
    const int empty_line = !text.isEmpty() && text.back() == QLatin1Char('\n') ? label_->fontMetrics().lineSpacing() : 0;
    return value >= end - empty_line;
  }

  // The view moved: by a person, unless it was this class.
  void viewMoved(int value) {
    if (moving_) return;
    if (atEnd(value, bar_->maximum())) {
      followAgain();
      return;
    }
    following_ = false;
    last_maximum_ = bar_->maximum();
    remember(value);
  }

  // The line at the view's top, and how far above the view's top it begins.
  void remember(int value) {
    anchor_position_ = label_->positionAt(value);
    anchor_offset_ = label_->topOf(anchor_position_) - value;
  }

  void startChanged(int removed, int added) {
    // The line read keeps its place; when it goes with the cut, the text's new start
    // stands where it stood.
    if (anchor_position_ >= removed) {
      anchor_position_ += added - removed;
    } else {
      anchor_position_ = 0;
      anchor_offset_ = 0;
    }
  }

  // The view follows the end again: it goes there, or, while a person holds it, once they
  // let go.
  void followAgain() {
    following_ = true;
    grown_ = false;
    sign_->hide();
    if (!held()) setValue(bar_->maximum());
  }

  void setValue(int value) {
    value = std::clamp(value, bar_->minimum(), bar_->maximum());
    if (value == bar_->value()) return;
    moving_ = true;
    bar_->setValue(value);
    moving_ = false;
  }

  MessageLabel *label_;
  QPushButton *sign_;
  QScrollBar *bar_;
  QScroller *scroller_;
  bool following_ = true;
  bool moving_ = false;  // the view is moved by this class
  bool grown_ = false;   // the message grew below since the reader left the end
  int last_maximum_ = 0;
  int end_when_taken_ = -1;  // the end when a person took the view, -1 when nobody holds it
  int anchor_position_ = 0;
  int anchor_offset_ = 0;
};

}  // namespace

void followMessage(MessageReader *reader, MessageLabel *label) {
  auto apply = [reader, label] {
    MessageReader::Change change = reader->takeChange();
    // A start held back with escape sequences in it is read with the rest, as the whole
    // message would be: the label reads a head as plain text. One with other controls
    // (carriage returns, backspaces) ends at a line's start, and nothing after it moves
    // into its rows: it shows as its own rows show.
    if (change.head.contains(QChar(0x1b))) {
      label->setText(reader->message());
      return;
    }
    change.head = TerminalParser::shown(change.head);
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
  // The view opens on the end: only what shows there is laid out before the first frame.
  label->setSizing(MessageLabel::Sizing::EndFirst);
  // It stands on the window's black: it fills its own area with it and keeps what it drew,
  // so that a view that follows a growing message, or a flick, draws only the lines that
  // come into view.
  label->setBackdrop(Qt::black);
  // Preferred, not MinimumExpanding, vertically: the label is as tall as its text at the
  // width it gets. A minimum of its size hint (the text at about 80 characters a line)
  // would make it taller than its text whenever it is wider than that (a run wider than
  // the view widens it), and the text, centred, would leave the ends of the view empty.
  // The size policy first: word wrap then adds that the height depends on the width, so
  // that the scroll area asks for it.
  label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  label->setWordWrap(true);
  // In the font the window's style gives it, already: the scroll view and the layout ask
  // for its sizes as they are put together, before the style reaches it, and a message
  // measured for them in another font is measured twice.
  QFont font = label->font();
  font.setPixelSize(kTextPixels);
  label->setFont(font);

  ScrollView *scroll = new ScrollView(label);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  main_layout->addWidget(scroll, 0, 0, Qt::AlignTop);

  // Added last, the buttons stand above the scroll view that shares their cell: the view
  // then knows it is overlapped and repaints under them rather than moving its pixels over
  // them as it scrolls.
  QPushButton *btn = new DrawnOnceButton();
  btn->setText("Reboot");
  QObject::connect(btn, &QPushButton::clicked, btn, []() { HardwareLumo::reboot(); }, Qt::DirectConnection);
  main_layout->addWidget(btn, 0, 0, Qt::AlignRight | Qt::AlignBottom);
  // While a person reads above the end of a message that grows, a sign at the bottom left,
  // beside the Reboot button, says so; a touch on it goes back to the end.
  QPushButton *sign = new DrawnOnceButton();
  sign->setObjectName("follow");
  sign->setText(QString::fromUtf8("\u2193 New lines below"));
  main_layout->addWidget(sign, 0, 0, Qt::AlignLeft | Qt::AlignBottom);
  // The view follows the end of the message, and keeps a reader's place.
  new EndFollower(scroll, label, sign);

  // The window's own black is its palette's, which Qt fills it with as it paints; the style
  // sheet styles what stands in it. A background of the window's own in the style sheet
  // would be filled over that one at every frame, under the whole view.
  QPalette palette = window->palette();
  palette.setColor(QPalette::Window, Qt::black);
  window->setPalette(palette);
  window->setStyleSheet(QString(R"(
    QWidget QWidget {
      outline: none;
      color: white;
      background-color: black;
      font-size: %1px;
    }
    QPushButton {
      padding: 50px;
      padding-right: 100px;
      padding-left: 100px;
      border: 2px solid white;
      border-radius: 20px;
      margin-right: 40px;
    }
    QPushButton#follow {
      padding-right: 60px;
      padding-left: 60px;
      margin-right: 0px;
      margin-left: 40px;
    }
  )").arg(kTextPixels));
  // The end of the message, usually the line that says what failed, stands above the
  // button's box, not under it: the scrolled content ends in a margin as tall as the button.
  label->setContentsMargins(0, 0, 0, btn->sizeHint().height());
  return label;
}
