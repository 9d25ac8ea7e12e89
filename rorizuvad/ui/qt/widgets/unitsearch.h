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
  // Thirty-two units a step while none is sought, then eight, then one.
  while (from + 32 <= to) {
    Units8 a, b, c, e;
    std::memcpy(&a, d + from, sizeof(a));
    std::memcpy(&b, d + from + 8, sizeof(b));
    std::memcpy(&c, d + from + 16, sizeof(c));
    std::memcpy(&e, d + from + 24, sizeof(e));
    const auto found = ((a == Sought) | ...) | ((b == Sought) | ...) | ((c == Sought) | ...) | ((e == Sought) | ...);
    uint64_t halves[2];
    std::memcpy(halves, &found, sizeof(halves));
    if ((halves[0] | halves[1]) != 0) break;
    from += 32;
  }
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
