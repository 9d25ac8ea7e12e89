#include "rorizuvad/ui/qt/util.h"

#include <QCoreApplication>
#include <QSurfaceFormat>

#include <map>
#include <string>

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
  const std::string file = context.file ? context.file : "";
  const std::string function = context.function ? context.function : "";
  const QByteArray bts = msg.toUtf8();
  const auto level = levels.find(type);
  cloudlog_e(level == levels.end() ? 0 : level->second, file.c_str(), context.line, function.c_str(), "%s",
             bts.constData());
}
