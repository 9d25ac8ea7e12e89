// Saves a screenshot of the whole X display (DISPLAY, or -display NAME) as a PNG file.
// Usage: xgrab [-display NAME] OUTPUT.png

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char *argv[]) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: xgrab [-display NAME] OUTPUT.png\n");
    return 2;
  }
  QScreen *screen = app.primaryScreen();
  if (!screen) {
    std::fprintf(stderr, "xgrab: no screen\n");
    return 1;
  }
  const QPixmap shot = screen->grabWindow(0);
  if (shot.isNull() || !shot.save(args[1], "PNG")) {
    std::fprintf(stderr, "xgrab: cannot grab the screen into %s\n", qPrintable(args[1]));
    return 1;
  }
  return 0;
}
