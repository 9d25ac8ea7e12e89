// The params command as people and scripts use it: the real binary on a real store.
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rorizuvad/common/params.h"
#include "tests/support/process.h"

namespace {

struct Result {
  int status = -1;
  std::string out, err;
};

class ParamsToolTest : public ::testing::Test {
 protected:
  Result run(std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), {std::string(std::getenv("RZ_BIN_DIR")) + "/params", "--dir", store});
    std::remove((dir / "out").c_str());
    std::remove((dir / "err").c_str());
    rz_test::Process p({args, {}, "", true, dir / "out", dir / "err"});
    p.write(input);
    p.closeStdin();
    const auto status = p.wait(std::chrono::seconds(20));
    Result r;
    if (status && WIFEXITED(*status)) r.status = WEXITSTATUS(*status);
    r.out = rz_test::readFile(dir / "out");
    r.err = rz_test::readFile(dir / "err");
    return r;
  }

  rz_test::TempDir dir;
  std::string store = dir / "params";
};

TEST_F(ParamsToolTest, PutGetAndRemoveByteForByte) {
  const std::string binary("a\0b\n\xff", 5);
  EXPECT_EQ(run({"put", "CarParams"}, binary).status, 0);
  Result got = run({"get", "CarParams"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, binary);
  EXPECT_EQ(Params(store).get("CarParams"), binary);

  EXPECT_EQ(run({"put", "Version", "0.8.10"}).status, 0);
  EXPECT_EQ(run({"get", "Version", "--block"}).out, "0.8.10");
  EXPECT_EQ(run({"rm", "Version"}).status, 0);

  got = run({"get", "Version"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "params: Version has no value\n");
  EXPECT_EQ(run({"rm", "Version"}).status, 1);
}

TEST_F(ParamsToolTest, ListEscapesBytesAndHidesSecrets) {
  Params params(store);
  ASSERT_EQ(params.put("AccessToken", "s3cret"), 0);
  ASSERT_EQ(params.put("MapboxToken", "pk.123"), 0);
  ASSERT_EQ(params.put("GitBranch", std::string("ma\0in\n\\", 7)), 0);
  ASSERT_EQ(params.put("Custom", ""), 0);

  Result r = run({"ls"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "AccessToken (hidden)\nCustom=\nGitBranch=ma\\x00in\\n\\\\\nMapboxToken (hidden)\n");
  r = run({"ls", "--show-secrets"});
  EXPECT_EQ(r.out, "AccessToken=s3cret\nCustom=\nGitBranch=ma\\x00in\\n\\\\\nMapboxToken=pk.123\n");
}

TEST_F(ParamsToolTest, ClearByFlagNamesAndListKeys) {
  Params params(store);
  for (const char *key : {"CarVin", "CurrentRoute", "DongleId", "BootedOnroad", "Other"}) {
    ASSERT_EQ(params.put(key, "v"), 0);
  }
  EXPECT_EQ(run({"clear", "CLEAR_ON_IGNITION_ON,DONT_LOG"}).status, 0);
  EXPECT_EQ(params.readAll().size(), 3u);
  EXPECT_EQ(run({"clear", "ALL"}).status, 0);
  EXPECT_EQ(params.readAll(), (std::map<std::string, std::string>{{"Other", "v"}}));

  const Result keys = run({"keys"});
  EXPECT_EQ(keys.status, 0);
  EXPECT_EQ(keys.out.rfind("AccessToken CLEAR_ON_MANAGER_START|DONT_LOG\nVelmardPid PERSISTENT\n", 0), 0u);
  EXPECT_EQ(std::count(keys.out.begin(), keys.out.end(), '\n'), 86);
}

TEST_F(ParamsToolTest, BadUsageExitsTwoWithAMessage) {
  const std::vector<std::vector<std::string>> bad = {
      {},          {"frobnicate"},        {"get"},          {"get", "K", "--wait"}, {"put"},
      {"rm"},      {"rm", "a", "b"},      {"ls", "-l"},     {"clear"},              {"clear", "NOPE"},
      {"clear", ""}, {"keys", "x"},       {"get", "../x"},  {"put", "a/b", "v"},    {"rm", ".."},
      {"--dir"}};
  for (const auto &args : bad) {
    const Result r = run(args);
    std::string joined;
    for (const auto &a : args) joined += a + " ";
    EXPECT_EQ(r.status, 2) << joined;
    EXPECT_NE(r.err.find("usage: params"), std::string::npos) << joined << ": " << r.err;
    EXPECT_EQ(r.out, "") << joined;
  }
}

TEST_F(ParamsToolTest, StoreThatCannotBeMadeReadyExitsThree) {
  rz_test::writeFile(dir / "file", "");
  store = dir / "file/params";
  const Result r = run({"get", "Version"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("Failed to ensure params path, errno=20"), std::string::npos) << r.err;
}

}  // namespace
