#pragma once

// Searches of UTF-16 text that read eight units a step while none of them is sought: a long
// message is searched whole before its first frame, and most of its units are not.

#include <QChar>

#include <cstdint>
#include <cstring>

namespace unit_search {

typedef unsigned short Units8 __attribute__((vector_size(16)));

// The first index in [from, to) whose unit is one of `Sought`, or `to`.
template <unsigned short... Sought>
int firstOf(const QChar *d, int from, int to) {
  while (from + 8 <= to) {
    Units8 units;
    std::memcpy(&units, d + from, sizeof(units));
    const auto found = ((units == Sought) | ...);
    uint64_t halves[2];
    std::memcpy(halves, &found, sizeof(halves));
    if ((halves[0] | halves[1]) != 0) break;
    from += 8;
  }
  while (from < to && ((d[from].unicode() != Sought) && ...)) ++from;
  return from;
}

}  // namespace unit_search
