#pragma once

// A small writer of compact JSON text in one fixed form: members in key order, ", "
// between members, ": " after keys, no other white space, doubles with "%.17g".
// Strings are escaped like this: \" \\ \b \f \n \r \t, other bytes below 0x20 as \u00XX,
// U+2028 and U+2029 as \u2028 and \u2029, everything else as it is; a byte that is not
// part of a valid UTF-8 sequence becomes U+FFFD, so the text is always valid JSON.
// Stateless; any thread may call it.

#include <cstddef>
#include <map>
#include <string>
#include <variant>

namespace json_writer {

// The most bytes that the write_ functions below put down.
constexpr size_t string_bound(size_t n) { return 6 * n + 2; }  // \u00XX for every byte, quotes
constexpr size_t kNumberBound = 32;

// Write at `out`, which must have room for the bound above, and return the end.
char *write_string(char *out, const char *s, size_t n);
// Non-finite values, which JSON cannot hold, are written as null.
char *write_double(char *out, double v);
char *write_int(char *out, long long v);

void append_string(std::string &out, const char *s, size_t n);
inline void append_string(std::string &out, const std::string &s) { append_string(out, s.data(), s.size()); }
void append_double(std::string &out, double v);
void append_int(std::string &out, long long v);

// A JSON object of strings and booleans, kept in key order.
using Object = std::map<std::string, std::variant<std::string, bool>>;
std::string dump(const Object &object);

}  // namespace json_writer
