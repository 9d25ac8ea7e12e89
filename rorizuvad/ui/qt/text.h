#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

// The message read from a file: MessageReader.
#include "rorizuvad/ui/qt/messagereader.h"
#include "rorizuvad/ui/qt/widgets/messagelabel.h"

// Fills the text program's window: `message` in large white word-wrapped text in a
// scroll view that keeps to the end of the message, with a "Reboot" button over the
// lower right corner of the view that runs the shell command "reboot". The text ends in a
// margin as tall as the button, so that its last line stands above the button. The window
// is expected to be sized and shown already. Returns the label that shows the message.
MessageLabel *buildTextWindow(QWidget *window, const QString &message);

// Has `label` follow `reader`'s message by its changes: what arrives is decoded and laid
// out once, and what was laid out stays. The message read so far is taken first; when the
// reader holds back the start of a long message (taken end first, so that its end shows at
// once), that start is taken once the label's first frame is painted, or after
// kHeldBackMilliseconds should it not be. A start with escape sequences in it is read
// with the rest: the label then takes the whole message anew.
void followMessage(MessageReader *reader, MessageLabel *label);
constexpr int kHeldBackMilliseconds = 1000;

// The message: the first argument left once the QApplication has taken its own options,
// decoded as UTF-8 (bytes that are not UTF-8 show as replacement characters); empty when
// there is none.
QString textMessage(int argc, char *argv[]);
