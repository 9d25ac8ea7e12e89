#pragma once

// Start-up shared by the device's full-screen programs.

// Switches the display on, sets the backlight to 65 percent, makes OpenGL ES the default
// surface format and shares OpenGL contexts. Call before the QApplication exists.
void initApp();
// Makes OpenGL ES the renderable type of every Qt surface.
void setQtSurfaceFormat();
