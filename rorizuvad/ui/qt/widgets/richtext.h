#pragma once

#include <QString>

namespace rich_text {

// Qt::mightBeRichText's answer, at the cost of a search. Qt reads the text's first line a
// character at a time up to its first '<'; a long first line (one long paragraph, a
// progress tool's carriage-return states) made every change of a label's text cost as
// much as the whole text again.
bool mightBeRichText(const QString &text);

}  // namespace rich_text
