#pragma once

#include <QScrollArea>
#include <QWidget>

#include "rorizuvad/common/export.h"

// A scroll area for touch screens: the content is resized to the view and dragged with
// kinetic flicks that stop hard at both ends (no overshoot). No scroll bar shows unless
// the owner turns one on; a vertical bar is a thin white handle on a transparent track.
// Every hide takes the view back to the top. Its size hint follows the content's as it is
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
};
