#include "rorizuvad/ui/qt/widgets/richtext.h"

#include <QTextDocument>

#include <algorithm>

#include "rorizuvad/ui/qt/widgets/unitsearch.h"

namespace rich_text {

namespace {

// Whether what `open` to `close` (a '<' and the first '>' after it) holds is a tag that Qt
// knows, read as Qt reads it.
bool knownTag(const QString &text, int open, int close) {
  const QChar *d = text.constData();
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

}  // namespace

bool mightBeRichText(const QString &text) { return Guess().mightBeRichText(text, 0); }

void Guess::reset() { *this = Guess(); }

bool Guess::mightBeRichText(const QString &text, int kept) {
  // Qt's steps, each a search: blanks skipped (line feeds too); a leading XML declaration or
  // document type, rare, left to Qt; then the first '<' or line feed, with no "&lt;" before
  // it; then the name of the tag that '<' opens, which Qt looks up.
  const int n = text.size();
  kept = std::min(kept, n);
  if (decided_ >= 0) {
    if (kept >= decided_) return answer_;
    reset();
  }
  // What was read of the text before holds as long as the change kept it.
  if (kept < spaces_ || (checked_ && kept < spaces_ + 5) || (open_ >= 0 && kept < searched_)) reset();
  // An '&' that kept characters do not follow by three may begin "&lt;" now: looked at again.
  if (open_ < 0) clean_ = std::max(spaces_, std::min(clean_, kept - 3));
  const QChar *d = text.constData();
  if (!checked_) {
    while (spaces_ < n && d[spaces_].isSpace()) ++spaces_;
    const int start = spaces_;
    // Five characters tell a declaration or a document type; fewer are left to Qt, whose
    // answer does not depend on the blanks it skips.
    if (n - start < 5) return Qt::mightBeRichText(text.mid(start));
    if (text.midRef(start, 5).compare(QLatin1String("<!doc"), Qt::CaseInsensitive) == 0) {
      decided_ = start + 5;
      return answer_ = true;
    }
    if (text.midRef(start, 5).compare(QLatin1String("<?xml")) == 0) return Qt::mightBeRichText(text);
    checked_ = true;
    clean_ = start;
  }
  if (open_ < 0) {
    int open = clean_;
    for (;; ++open) {
      open = unit_search::firstOf<'<', '\n', '&'>(d, open, n);
      if (open >= n || d[open] != QLatin1Char('&')) break;
      if (text.midRef(open + 1, 3) == QLatin1String("lt;")) {
        decided_ = open + 4;
        return answer_ = true;
      }
    }
    clean_ = open;
    if (open >= n) return false;
    if (d[open] == QLatin1Char('\n')) {
      decided_ = open + 1;
      return answer_ = false;
    }
    // An '&' before the '<' cannot begin "&lt;" with it, whatever follows.
    open_ = open;
    searched_ = open + 1;
  }
  const int close = text.indexOf(QLatin1Char('>'), searched_);
  if (close < 0) {
    searched_ = n;
    return false;
  }
  decided_ = close + 1;
  return answer_ = knownTag(text, open_, close);
}

}  // namespace rich_text
