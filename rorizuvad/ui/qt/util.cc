/*
 * Prepares the display and Qt before the application object exists, passes Qt's messages to the
 * log, and offers small helpers for text, fonts and layouts. The brand and dongle helpers build a
 * fresh Params for each query and keep nothing between calls, so a changed value shows at the next
 * call. The two widget classes add little to QWidget: one turns mouse releases into a signal, the
 * other takes its layout at construction.
 */
#include "rorizuvad/ui/qt/util.h"

#include <QCoreApplication>
#include <QFont>
#include <QStyle>
#include <QStyleOption>
#include <QSurfaceFormat>

#include <map>
#include <string>

#include "rorizuvad/common/params.h"
#include "rorizuvad/common/swaglog.h"
#include "rorizuvad/hardware/lumo/hardware.h"

void setQtSurfaceFormat() {
  QSurfaceFormat fmt;
  fmt.setRenderableType(QSurfaceFormat::OpenGLES);
  QSurfaceFormat::setDefaultFormat(fmt);
}

void initApp() {
  HardwareLumo::set_display_power(true);
  HardwareLumo::set_brightness(65);
  setQtSurfaceFormat();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

void swagLogMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg) {
  static const std::map<QtMsgType, int> levels = {
      {QtMsgType::QtDebugMsg, LOG_LEVEL_DEBUG},
      {QtMsgType::QtInfoMsg, LOG_LEVEL_INFO},
      {QtMsgType::QtWarningMsg, LOG_LEVEL_WARNING},
      {QtMsgType::QtCriticalMsg, LOG_LEVEL_ERROR},
      {QtMsgType::QtSystemMsg, LOG_LEVEL_ERROR},
      {QtMsgType::QtFatalMsg, LOG_LEVEL_CRITICAL},
  };
  // Qt leaves these pointers null when message context is not compiled in, and a std::string must
  // not be built from null.
  const std::string file = context.file ? context.file : "";
  const std::string function = context.function ? context.function : "";
  const QByteArray bts = msg.toUtf8();
  const auto level = levels.find(type);
  cloudlog_e(level == levels.end() ? 0 : level->second, file.c_str(), context.line, function.c_str(), "%s",
             bts.constData());
}

QString getBrand() { return Params().getBool("Passive") ? "dashcam" : "vantorel"; }

QString getBrandVersion() {
  // The cut applies to the version alone, before the brand is joined on: "1.2.3-release-extra"
  // becomes "1.2.3-release-".
  return getBrand() + " v" + QString::fromStdString(Params().get("Version")).left(14).trimmed();
}

std::optional<QString> getDongleId() {
  const std::string id = Params().get("DongleId");
  if (!id.empty() && id != "UnregisteredDevice") return QString::fromStdString(id);
  return {};
}

void configFont(QPainter &p, const QString &family, int size, const QString &style) {
  QFont f(family);
  f.setPixelSize(size);
  f.setStyleName(style);
  p.setFont(f);
}

void clearLayout(QLayout *layout) {
  // takeAt hands over ownership of the item, and returns null once the layout is empty, which ends
  // the loop.
  while (QLayoutItem *item = layout->takeAt(0)) {
    // Deleting a layout item leaves its widget alive, so the widget goes separately, and later, as
    // it may still be handling an event.
    if (item->widget()) item->widget()->deleteLater();
    if (item->layout()) clearLayout(item->layout());
    delete item;  // for a nested layout, the layout itself
  }
}

QString timeAgo(const QDateTime &date) {
  // In 64 bits: a moment more than 68 years back must not wrap round to "now".
  const qint64 diff = date.secsTo(QDateTime::currentDateTimeUtc());

  QString s;
  if (diff < 60) {
    s = "now";
  } else if (diff < 60 * 60) {
    // Whole units, rounded down: 119 seconds give 119 / 60 = 1, "1 minute ago", and 120 give "2
    // minutes ago".
    const qint64 minutes = diff / 60;
    s = QString("%1 minute%2 ago").arg(minutes).arg(minutes > 1 ? "s" : "");
  } else if (diff < 60 * 60 * 24) {
    const qint64 hours = diff / (60 * 60);
    s = QString("%1 hour%2 ago").arg(hours).arg(hours > 1 ? "s" : "");
  } else if (diff < 3600 * 24 * 7) {
    const qint64 days = diff / (60 * 60 * 24);
    s = QString("%1 day%2 ago").arg(days).arg(days > 1 ? "s" : "");
  } else {
    s = date.date().toString(Qt::TextDate);
  }
  return s;
}

ClickableWidget::ClickableWidget(QWidget *parent) : QWidget(parent) {}

void ClickableWidget::mouseReleaseEvent(QMouseEvent *) { emit clicked(); }

// Without this a style sheet's background and border are not drawn on a QWidget subclass.
void ClickableWidget::paintEvent(QPaintEvent *) {
  QStyleOption opt;
  opt.initFrom(this);
  QPainter p(this);
  style()->drawPrimitive(QStyle::PE_Widget, &opt, &p, this);
}

LayoutWidget::LayoutWidget(QLayout *l, QWidget *parent) : QWidget(parent) { setLayout(l); }
