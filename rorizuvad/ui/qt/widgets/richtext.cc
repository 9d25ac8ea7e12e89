#include "rorizuvad/ui/qt/widgets/richtext.h"

#include <QTextDocument>

namespace rich_text {

bool mightBeRichText(const QString &text) {
  const QChar *d = text.constData();
  const int n = text.size();
  // Qt's steps, each a search: blanks skipped (line feeds too); a leading XML declaration or
  // document type, rare, left to Qt; then the first '<' or line feed, with no "&lt;" before
  // it; then the name of the tag that '<' opens, which Qt looks up.
  int start = 0;
  while (start < n && d[start].isSpace()) ++start;
  if (text.midRef(start, 5).compare(QLatin1String("<?xml")) == 0 ||
      text.midRef(start, 5).compare(QLatin1String("<!doc"), Qt::CaseInsensitive) == 0) {
    return Qt::mightBeRichText(text);
  }
  const int lt = text.indexOf(QLatin1Char('<'), start);
  const int searched = (lt < 0 ? n : lt) - start;
  const int line_feed = text.midRef(start, searched).indexOf(QLatin1Char('\n'));
  const int open = start + (line_feed >= 0 ? line_feed : searched);
  const QStringRef before = text.midRef(start, open - start);
  for (int amp = before.indexOf(QLatin1Char('&')); amp >= 0; amp = before.indexOf(QLatin1Char('&'), amp + 1)) {
    if (text.midRef(start + amp + 1, 3) == QLatin1String("lt;")) return true;
  }
  if (open >= n || d[open] != QLatin1Char('<')) return false;
  const int close = text.indexOf(QLatin1Char('>'), open);
  if (close < 0) return false;
  QString tag;
  for (int i = open + 1; i < close; ++i) {
    const QChar c = d[i];
    if (c.isDigit() || c.isLetter()) {
      tag += c;
    } else if (!tag.isEmpty() && c.isSpace()) {
      break;
    } else if (!tag.isEmpty() && c == QLatin1Char('/') && i + 1 == close) {
      break;
    } else if (!c.isSpace() && (!tag.isEmpty() || c != QLatin1Char('!'))) {
      return false;
    }
  }
  // Whether Qt knows the tag: its answer for the tag alone.
  return Qt::mightBeRichText(QLatin1Char('<') + tag + QLatin1Char('>'));
}

}  // namespace rich_text
