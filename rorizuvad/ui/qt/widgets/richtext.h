#pragma once

#include <QString>

#include "rorizuvad/common/export.h"

namespace rich_text {

// Qt::mightBeRichText's answer, at the cost of a search. Qt reads the text's first line a
// character at a time up to its first '<'; a long first line (one long paragraph, a
// progress tool's carriage-return states) made every change of a label's text cost as
// much as the whole text again.
RZ_EXPORT bool mightBeRichText(const QString &text);

// The same answer for a text that grows at its end, at the cost of what it gained: the
// search goes on where it stopped, and once the characters that decide the answer are
// there, it is not searched again.
class RZ_EXPORT Guess {
 public:
  // The answer for `text`, whose first `kept` characters are those of the text last asked
  // about (0: a text of its own).
  bool mightBeRichText(const QString &text, int kept);

 private:
  RZ_LOCAL void reset();

  // The answer holds for every text that begins with the first `decided_` characters of
  // the last one; -1 while they do not decide it.
  int decided_ = -1;
  bool answer_ = false;
  // The first `spaces_` characters are blanks, which Qt skips; `checked_`: the five after
  // them begin neither a declaration nor a document type.
  int spaces_ = 0;
  bool checked_ = false;
  // From the first character that is not a blank to `clean_`: no '<', no line feed and no
  // "&lt;".
  int clean_ = 0;
  // The first '<' of the first line, once found, and how far the '>' after it was looked for.
  int open_ = -1;
  int searched_ = 0;
};

}  // namespace rich_text
