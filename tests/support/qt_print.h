#pragma once

// Lets GoogleTest print Qt strings as text in its failure messages.

#include <QString>

#include <optional>
#include <ostream>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
