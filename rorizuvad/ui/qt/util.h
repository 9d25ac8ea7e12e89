#pragma once

// Start-up and helpers shared by the device's full-screen programs.

#include <QString>
#include <QtGlobal>

// Switches the display on, sets the backlight to 65 percent, makes OpenGL ES the default
// surface format and shares OpenGL contexts. Call before the QApplication exists.
void initApp();
// Makes OpenGL ES the renderable type of every Qt surface.
void setQtSurfaceFormat();

// A Qt message handler (for qInstallMessageHandler) that puts every Qt message into the
// structured log: debug 10, info 20, warning 30, critical and system 40, fatal 50, any
// other type 0. The text is logged as it is, never used as a format. Any thread may call it.
void swagLogMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg);
