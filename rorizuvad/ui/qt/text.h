#pragma once

#include <QString>
#include <QWidget>

#include <string>

// Fills the text program's window: `message` in large white word-wrapped text in a
// scroll view that keeps to the end of the message, with a "Reboot" button over the
// lower right corner of the text that runs the shell command "reboot". The window is
// expected to be sized and shown already.
void buildTextWindow(QWidget *window, const QString &message);

// The message: the first argument left once the QApplication has taken its own options,
// decoded as UTF-8 (bytes that are not UTF-8 show as replacement characters); empty when
// there is none.
QString textMessage(int argc, char *argv[]);

// The message of any size, from the file at `path` ("-": standard input), read whole and
// decoded as UTF-8 like the argument. False, with `error` naming the file and the
// system's reason, when it cannot be read.
bool readMessageFile(const char *path, QString *message, std::string *error);
