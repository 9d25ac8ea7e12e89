#include "rorizuvad/ui/qt/util.h"

#include <QCoreApplication>
#include <QSurfaceFormat>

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
