/*
 * Checks how Path takes the home directory from the environment, by running a small printing
 * program once per HOME value, and that Path::params() stays fixed.
 */
#include <sys/wait.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "rorizuvad/hardware/hw.h"
#include "tests/support/process.h"

namespace {

struct HomeCase {
  const char *name;
  // nullopt removes HOME from the child's environment, while "" sets it to nothing; both must
  // print "[]".
  std::optional<std::string> home;
  std::string expected;
  friend void PrintTo(const HomeCase &c, std::ostream *os) { *os << c.name; }
};

class HomeTest : public ::testing::TestWithParam<HomeCase> {};

// HOME is read before main, so each case is a fresh process.
TEST_P(HomeTest, HomeIsTheEnvironmentsOrEmpty) {
  rz_test::TempDir dir;
  rz_test::Process p({rz_test::ownProgram(PRINT_HOME), {{"HOME", GetParam().home}}, "", false, dir / "out"});
  const auto status = p.wait(std::chrono::seconds(10));
  // A timeout leaves the status empty and fails here, and p's destructor then kills the child.
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(rz_test::readFile(dir / "out"), "[" + GetParam().expected + "]");
}

INSTANTIATE_TEST_SUITE_P(Values, HomeTest,
                         ::testing::Values(HomeCase{"unset", std::nullopt, ""}, HomeCase{"empty", "", ""},
                                           HomeCase{"set", "/home/driver", "/home/driver"},
                                           HomeCase{"blanks_kept", " /x y ", " /x y "}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PathTest, ParamsDirectoryDoesNotDependOnHome) {
  // This changes the test process itself, but each HomeTest case passes its own HOME to its child.
  setenv("HOME", "/elsewhere", 1);
  EXPECT_EQ(Path::params(), "/data/params");
}

}  // namespace
