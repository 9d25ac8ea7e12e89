#pragma once

#include <QGuiApplication>
#include <QScreen>
#include <QSize>
#include <QString>
#include <QWidget>

#include <cmath>
#include <cstdlib>

#include "rorizuvad/common/util.h"

// Width of the wide window, and the screen width from which a screen counts as wide.
const int WIDE_WIDTH = 2160;
// Root of Qt's resource paths.
static const QString ASSET_PATH = ":/";

// The main window's size for a screen `screen_width` pixels wide: WIDE_WIDTH x 1080 when
// exactly one of "the screen is at least WIDE_WIDTH wide" and "INVERT_WIDTH is set (any
// value)" holds, else 1920 x 1080, both times SCALE (default 1), each side rounded to the
// nearest pixel. A SCALE that is no number, negative or huge gives a side of 0 or of
// Qt's largest widget size rather than an undefined conversion.
inline QSize mainWindowSize(int screen_width) {
  const bool wide = (screen_width >= WIDE_WIDTH) != (std::getenv("INVERT_WIDTH") != nullptr);
  const double scale = util::getenv("SCALE", 1.0f);
  auto side = [scale](int base) {
    const double v = base * scale;
    if (!(v > 0)) return 0;  // also NaN
    if (v >= QWIDGETSIZE_MAX) return QWIDGETSIZE_MAX;
    return qRound(v);
  };
  return QSize(side(wide ? WIDE_WIDTH : 1920), side(1080));
}

// Fixes the top-level window `w` to the device's size and shows it. Needs the
// QApplication; a missing screen counts as a narrow one.
inline void setMainWindow(QWidget *w) {
  const QScreen *screen = QGuiApplication::primaryScreen();
  w->setFixedSize(mainWindowSize(screen ? screen->size().width() : 0));
  w->show();
}
