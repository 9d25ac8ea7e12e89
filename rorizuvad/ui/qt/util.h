#pragma once

// Start-up and helpers shared by the device's full-screen programs.

#include <QDateTime>
#include <QLayout>
#include <QPainter>
#include <QString>
#include <QWidget>
#include <QtGlobal>

#include <optional>

#include "rorizuvad/common/export.h"

// Switches the display on, sets the backlight to 65 percent, makes OpenGL ES the default
// surface format and shares OpenGL contexts. Call before the QApplication exists.
RZ_EXPORT void initApp();
// Makes OpenGL ES the renderable type of every Qt surface.
RZ_EXPORT void setQtSurfaceFormat();

// A Qt message handler (for qInstallMessageHandler) that puts every Qt message into the
// structured log: debug 10, info 20, warning 30, critical and system 40, fatal 50, any
// other type 0. The text is logged as it is, never used as a format. Any thread may call it.
RZ_EXPORT void swagLogMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg);

// "dashcam" when the store's "Passive" is "1", else "vantorel".
RZ_EXPORT QString getBrand();
// The brand, " v", and the store's "Version" cut to 14 characters and then trimmed.
RZ_EXPORT QString getBrandVersion();
// The store's "DongleId"; none when it is empty or "UnregisteredDevice".
// These three read the default store anew on every call and pass on its exceptions.
RZ_EXPORT std::optional<QString> getDongleId();

// Gives the painter the font `family` at `size` pixels in the style `style`.
RZ_EXPORT void configFont(QPainter &p, const QString &family, int size, const QString &style);

// Empties `layout`: nested layouts are deleted at once, widgets when the event loop next
// runs. The layout itself stays, on its widget.
RZ_EXPORT void clearLayout(QLayout *layout);

// How long ago `date` was: "now" under a minute (and for moments in the future or invalid
// ones), "N minute(s) ago", "N hour(s) ago", "N day(s) ago", and from a week on the
// calendar date of `date` in its own time zone (not converted to local time).
RZ_EXPORT QString timeAgo(const QDateTime &date);

// A widget that emits clicked() on every mouse-button release it receives, and paints the
// background and border that a style sheet gives it.
class RZ_EXPORT ClickableWidget : public QWidget {
  Q_OBJECT

 public:
  explicit ClickableWidget(QWidget *parent = nullptr);

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent *event) override;
  void paintEvent(QPaintEvent *) override;
};

// A widget whose layout is given at construction.
class RZ_EXPORT LayoutWidget : public QWidget {
  Q_OBJECT

 public:
  LayoutWidget(QLayout *l, QWidget *parent = nullptr);
};
