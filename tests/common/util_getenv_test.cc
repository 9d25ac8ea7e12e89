/*
 * Checks how util::getenv turns an environment variable into a string, an int or a float, and when
 * it returns the caller's default. The table lists one value per case with its three expected
 * readings. The test body sets the variable, reads it three ways, then unsets it so that later
 * cases start clean.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "rorizuvad/common/util.h"
#include "tests/support/process.h"

namespace {

constexpr const char *kVar = "RZ_TEST_GETENV";

struct GetenvCase {
  const char *name;
  std::optional<std::string> value;  // nullopt: unset
  std::string text;                   // text form, default "dflt"
  int integer;                        // integer form, default -7
  float real;                         // float form, default 2.5
  friend void PrintTo(const GetenvCase &c, std::ostream *os) { *os << c.name; }
};

class GetenvTest : public ::testing::TestWithParam<GetenvCase> {};

TEST_P(GetenvTest, AllThreeFormsReadTheVariableOrFallBack) {
  const GetenvCase &c = GetParam();
  rz_test::setOrUnset(kVar, c.value);

  // The type of the default selects the form: "12abc" reads as itself, as 12 and as 12.0f. A
  // variable set to "" gives "", 0 and 0.0f, not the defaults.
  EXPECT_EQ(util::getenv(kVar, "dflt"), c.text);
  EXPECT_EQ(util::getenv(kVar, -7), c.integer);
  EXPECT_FLOAT_EQ(util::getenv(kVar, 2.5f), c.real);
  unsetenv(kVar);
}

INSTANTIATE_TEST_SUITE_P(
    Values, GetenvTest,
    ::testing::Values(GetenvCase{"unset_gives_defaults", std::nullopt, "dflt", -7, 2.5f},
                      GetenvCase{"empty_is_set_not_default", "", "", 0, 0.0f},
                      GetenvCase{"letters_read_as_zero", "abc", "abc", 0, 0.0f},
                      GetenvCase{"leading_digits_count", "12abc", "12abc", 12, 12.0f},
                      GetenvCase{"fraction", "1.5", "1.5", 1, 1.5f},
                      GetenvCase{"signs", "-3", "-3", -3, -3.0f},
                      GetenvCase{"leading_blank", " 42", " 42", 42, 42.0f}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
