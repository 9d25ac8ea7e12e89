#pragma once

#include <QScrollArea>
#include <QWidget>

#include "rorizuvad/common/export.h"

// A scroll area for touch screens: the content is resized to the view and dragged with
// kinetic flicks that stop hard at both ends (no overshoot). No scroll bar shows unless
// the owner turns one on; a vertical bar is a thin white handle on a transparent track.
// Every hide takes the view back to the top. The content is repainted where a scroll moves
// it, never moved as pixels, even where it is opaque (Qt::WA_OpaquePaintEvent): the
// device's window system cannot move them, and where one can, the move waits for it. Its size hint follows the content's as it is
// now: a content whose size changes while it shows (a message that grows) takes its view
// along.
class RZ_EXPORT ScrollView : public QScrollArea {
  Q_OBJECT

 public:
  // Takes ownership of `w`.
  explicit ScrollView(QWidget *w = nullptr, QWidget *parent = nullptr);

  QSize sizeHint() const override;

 protected:
  bool event(QEvent *e) override;
  void hideEvent(QHideEvent *e) override;
  void scrollContentsBy(int dx, int dy) override;
};
