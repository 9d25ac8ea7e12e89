/*
 * Checks the JSON writer against fixed expected text and against two independent judges: jansson,
 * which parses the strings, and snprintf, which prints the doubles. In the round trip a random
 * string passes through encode, then decode, and what came back is encoded again, so both validity
 * and a stable text are tested. The random generators have constant seeds, so a failing input
 * comes up again on the next run.
 */
#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "rorizuvad/common/json_writer.h"

namespace {

std::string encode(const std::string &s) {
  std::string out;
  json_writer::append_string(out, s);
  return out;
}

// The string that an independent parser reads back from `text`, or why it could not.
std::string decode(const std::string &text, bool *ok) {
  json_error_t error;
  json_t *v = json_loadb(text.data(), text.size(), JSON_DECODE_ANY | JSON_ALLOW_NUL, &error);
  *ok = v && json_is_string(v);
  // The length is passed because a decoded string may hold NUL bytes, where a bare pointer would
  // cut it short.
  std::string result = *ok ? std::string(json_string_value(v), json_string_length(v)) : error.text;
  // The release comes after the copy, since json_string_value points into `v`. It accepts null, so
  // a failed parse needs no branch.
  json_decref(v);
  return result;
}

// `in` holds raw bytes and `out` the expected literal with its quotes. The name becomes part of
// the test's name, so it must be unique and made of letters, digits and underscores.
struct EscapeCase {
  const char *name;
  std::string in;
  std::string out;
  friend void PrintTo(const EscapeCase &c, std::ostream *os) { *os << c.name; }
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, WritesTheFixedTextForm) { EXPECT_EQ(encode(GetParam().in), GetParam().out); }

// A byte that belongs to no valid UTF-8 sequence becomes one U+FFFD (EF BF BD), so the three bytes
// ED A0 80 give three of them. Literals such as "a\xff" "b" are split because the hex escape would
// otherwise take in the "b".
INSTANTIATE_TEST_SUITE_P(
    Strings, EscapeTest,
    ::testing::Values(
        EscapeCase{"plain", "abc", "\"abc\""}, EscapeCase{"empty", "", "\"\""},
        EscapeCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        EscapeCase{"named_controls", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        EscapeCase{"other_controls", std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
        EscapeCase{"slash_and_del_as_they_are", "/\x7f", "\"/\x7f\""},
        EscapeCase{"utf8_as_it_is", "Grüße 日本 \xf0\x9f\x9a\x97", "\"Grüße 日本 \xf0\x9f\x9a\x97\""},
        EscapeCase{"line_and_paragraph_separators", "\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
        EscapeCase{"lone_byte", "a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
        EscapeCase{"lone_continuation", "\x80", "\"\xef\xbf\xbd\""},
        EscapeCase{"overlong_nul", "\xc0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        EscapeCase{"surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        EscapeCase{"beyond_unicode", "\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        EscapeCase{"truncated_at_end", "x\xe2\x82", "\"x\xef\xbf\xbd\xef\xbf\xbd\""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(JsonWriterTest, NumbersAndObjects) {
  std::string out;
  json_writer::append_double(out, 1702345678.25);
  out += ' ';
  json_writer::append_double(out, 0.1);
  out += ' ';
  json_writer::append_double(out, 1.0 / 0.0);
  out += ' ';
  json_writer::append_int(out, -300);
  EXPECT_EQ(out, "1702345678.25 0.10000000000000001 null -300");

  EXPECT_EQ(json_writer::dump({}), "{}");
  EXPECT_EQ(json_writer::dump({{"b", true}, {"a", std::string("x")}, {"c", false}}),
            "{\"a\": \"x\", \"b\": true, \"c\": false}");
}

// Doubles are written exactly as printf's "%.17g" writes them.
TEST(JsonWriterTest, DoublesMatchPrintfsForm) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> times(0, 4e9), any(-1e300, 1e300);
  // Includes negative zero, the smallest subnormal, and values such as 1e-7 and 1e21 that "%.17g"
  // writes with an exponent.
  const double fixed[] = {0.0, -0.0, 1.0, 0.5, 1e-7, 123456789012345678.0, 1e21, 5e-324, 1765769700.1234567};
  auto check = [](double v) {
    std::string ours;
    json_writer::append_double(ours, v);
    char theirs[64];
    std::snprintf(theirs, sizeof(theirs), "%.17g", v);
    // A failed ASSERT leaves just this lambda, so the loops below go on to the next value.
    ASSERT_EQ(ours, theirs);
  };
  for (double v : fixed) check(v);
  for (int i = 0; i < 100000; ++i) {
    check(times(rng));
    check(any(rng));
  }
  // Every double within one second of today's clock and one of 2100, where the step is
  // 2^-22 and 2^-20 s, ties at the seventh decimal included; and each edge of the range
  // that has its own fast path.
  for (const double second : {1765769700.0, 4102444800.0}) {
    for (double v = second; v < second + 1; v = std::nextafter(v, 1e300)) check(v);
  }
  for (const double edge : {std::ldexp(1.0, 30), std::ldexp(1.0, 31), std::ldexp(1.0, 32), std::ldexp(1.0, 33)}) {
    // Steps before checking, so it begins just below the edge; the loop after it checks the edge
    // itself first.
    for (double v = edge, i = 0; i < 1000; ++i) v = std::nextafter(v, 0.0), check(v);
    for (double v = edge, i = 0; i < 1000; ++i) check(v), v = std::nextafter(v, 1e300);
  }
}

// Random strings rich in what breaks JSON writers: each one must parse back, unchanged
// when it was valid UTF-8, and as the same text when written a second time.
TEST(JsonWriterTest, HostileStringsAlwaysGiveValidJson) {
  const std::string pieces[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xff", "\x80", "\xc0",
                                "\xed\xa0\x80", "\xe2\x82", "a", "/", "%d", std::string(1, '\0'),
                                "plain text run", "0123456789abcdef"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    bool valid_utf8 = true;
    const int n = int(rng() % 12);
    for (int i = 0; i < n; ++i) {
      const std::string &p = pieces[rng() % std::size(pieces)];
      // Such a piece may be completed by its neighbour: "\xe2\x82" then "\x80" is a valid
      // character. The flag then merely skips the comparison with `s`.
      if (p == "\xff" || p == "\x80" || p == "\xc0" || p == "\xed\xa0\x80" || p == "\xe2\x82") valid_utf8 = false;
      s += p;
    }
    bool ok = false;
    const std::string text = encode(s);
    const std::string back = decode(text, &ok);
    ASSERT_TRUE(ok) << "not valid JSON: " << text << " (" << back << ")";
    if (valid_utf8) {
      ASSERT_EQ(back, s) << text;
    }
    // Holds for malformed input too: "\xff" is written as U+FFFD, which reads back as valid text
    // and is written unchanged.
    ASSERT_EQ(encode(back), text);
  }
}

}  // namespace
