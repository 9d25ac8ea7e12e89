// The params command as people and scripts use it: the real binary on a real store.
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rorizuvad/common/params.h"
#include "tests/support/namespace.h"
#include "tests/support/process.h"

namespace {

struct Result {
  int status = -1;
  std::string out, err;
};

// The params program and the arguments that follow it.
std::vector<std::string> tool(std::vector<std::string> args = {}) {
  std::vector<std::string> argv = rz_test::ownProgram(std::string(std::getenv("RZ_BIN_DIR")) + "/params");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs `argv` to its end (at most 60 s: a hang fails the test) with `input` on standard input.
Result runCommand(const std::vector<std::string> &argv, const std::string &scratch, const std::string &input = "",
                  const std::string &cwd = "", const std::map<std::string, std::optional<std::string>> &env = {}) {
  std::remove((scratch + "/out").c_str());
  std::remove((scratch + "/err").c_str());
  rz_test::Process p({argv, env, cwd, true, scratch + "/out", scratch + "/err"});
  p.write(input);
  p.closeStdin();
  const auto status = p.wait(std::chrono::seconds(60));
  EXPECT_TRUE(status.has_value()) << argv.back() << ": still running after 60 s";
  Result r;
  if (status && WIFEXITED(*status)) r.status = WEXITSTATUS(*status);
  r.out = rz_test::readFile(scratch + "/out");
  r.err = rz_test::readFile(scratch + "/err");
  return r;
}

class ParamsToolTest : public ::testing::Test {
 protected:
  Result run(std::vector<std::string> args, const std::string &input = "") {
    const std::vector<std::string> command = tool({"--dir", store});
    args.insert(args.begin(), command.begin(), command.end());
    std::remove((dir / "out").c_str());
    std::remove((dir / "err").c_str());
    rz_test::Process p({args, {}, "", true, dir / "out", dir / "err"});
    p.write(input);
    p.closeStdin();
    const auto status = p.wait(std::chrono::seconds(60));
    Result r;
    if (status && WIFEXITED(*status)) r.status = WEXITSTATUS(*status);
    r.out = rz_test::readFile(dir / "out");
    r.err = rz_test::readFile(dir / "err");
    return r;
  }

  // The tool on the store as another user (nobody), who owns nothing in it.
  Result runAsNobody(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    const std::vector<std::string> command = tool({"--dir", store});
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, dir.path(), "", "", sanitizerFilesForOthers());
  }

  // A sanitizer that cannot read the suppressions its options name ends the program before
  // it runs, and the checkout may be closed to other users: they get copies in the test's
  // directory, which they can reach.
  std::map<std::string, std::optional<std::string>> sanitizerFilesForOthers() {
    std::map<std::string, std::optional<std::string>> env;
    for (const char *name : {"TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      const char *value = std::getenv(name);
      if (value == nullptr) continue;
      std::string options = value;
      const std::string key = "suppressions=";
      const size_t at = options.find(key);
      if (at == std::string::npos) continue;
      const size_t from = at + key.size();
      const size_t to = std::min(options.find(':', from), options.size());
      const std::string copy = dir / (std::string(name) + ".supp");
      rz_test::writeFile(copy, rz_test::readFile(options.substr(from, to - from)));
      chmod(copy.c_str(), 0644);
      env[name] = options.replace(from, to - from, copy);
    }
    return env;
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

TEST_F(ParamsToolTest, StoreThatCannotBeMadeReadyExitsThreeWithTheReason) {
  rz_test::writeFile(dir / "file", "");
  store = dir / "file/params";
  for (const std::vector<std::string> &args : {std::vector<std::string>{"get", "Version"}, {"put", "Version", "1"}}) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 3) << args[0];
    EXPECT_EQ(r.err, "params: cannot open the store " + store + ": Not a directory\n") << args[0];
  }
}

// get, ls, rm and clear on a store that is not there make nothing.
TEST_F(ParamsToolTest, CommandsThatOnlyLookCreateNothing) {
  store = dir / "no/such/store";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"get", "Version"}, 1, "params: Version has no value (there is no store at " + store + ")\n"},
      {{"rm", "Version"}, 1, "params: Version has no value (there is no store at " + store + ")\n"},
      {{"ls"}, 0, "params: there is no store at " + store + "\n"},
      {{"clear", "ALL"}, 0, "params: there is no store at " + store + "\n"},
  };
  for (const Case &c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  EXPECT_NE(access((dir / "no").c_str(), F_OK), 0) << "a read-only command made the store's parents";
}

// A boot script waits for a value that another program puts into a store it makes: the
// wait covers the store's making, and makes nothing itself.
TEST_F(ParamsToolTest, BlockingGetWaitsForTheStoreToAppear) {
  store = dir / "not/yet/params";
  rz_test::Process waiter({tool({"--dir", store, "get", "DongleId", "--block"}), {}, "", false, dir / "out", dir / "err"});
  EXPECT_FALSE(waiter.wait(std::chrono::milliseconds(500)).has_value()) << rz_test::readFile(dir / "err");
  EXPECT_NE(access((dir / "not").c_str(), F_OK), 0) << "the wait made the store's parents";
  ASSERT_EQ(Params(store).put("DongleId", "a1b2"), 0);
  const auto status = waiter.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the wait did not end once the value was there";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << ": " << rz_test::readFile(dir / "err");
  EXPECT_EQ(rz_test::readFile(dir / "out"), "a1b2");
}

// Where inotify allows no watch at all (a user namespace whose limit is 0), the wait for a
// store is paced by the reread period: it must not spin a processor while it waits.
TEST_F(ParamsToolTest, WaitForAStoreWithoutWatchesDoesNotSpin) {
  ASSERT_EQ(getuid(), 0u) << "needs root, for a user namespace whose limit can be set";
  store = dir / "not/yet/params";
  std::vector<std::string> argv = {"unshare", "--user", "--map-root-user", "sh", "-c",
                                   "echo 0 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\""};
  const std::vector<std::string> command = tool({"--dir", store, "get", "DongleId", "--block"});
  argv.insert(argv.end(), command.begin(), command.end());
  rz_test::Process waiter({argv, {}, "", false, dir / "out", dir / "err"});
  ASSERT_FALSE(waiter.wait(std::chrono::seconds(1)).has_value()) << rz_test::readFile(dir / "err");
  const long before = waiter.cpuTicks();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long used = waiter.cpuTicks() - before;
  // Spinning takes all of 2 s (200 ticks); waking every 100 ms takes next to nothing.
  EXPECT_LT(used, 40) << "the wait used " << used << " ticks of processor in 2 s";
  ASSERT_EQ(Params(store).put("DongleId", "a1b2"), 0);
  const auto status = waiter.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the wait did not end once the value was there";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << ": " << rz_test::readFile(dir / "err");
  EXPECT_EQ(rz_test::readFile(dir / "out"), "a1b2");
}

// Whether process `pid` catches `signal` (its handler is in place), from /proc.
bool catches(pid_t pid, int signal) {
  const std::string status = rz_test::readFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  return (std::stoull(status.substr(at + 7), nullptr, 16) >> (signal - 1)) & 1;
}

// An interrupted wait says so and exits with the shell's status for the signal, so that a
// script tells it from a missing value; a signal the caller ignores does not end it.
TEST_F(ParamsToolTest, InterruptedWaitExitsWithTheSignalsStatus) {
  ASSERT_EQ(Params(store).put("Other", "x"), 0);
  struct Case {
    const char *name;
    bool ignore_int;
    int signal;
    int status;
    const char *said;
  } cases[] = {{"SIGINT", false, SIGINT, 130, "SIGINT"},
               {"SIGTERM", false, SIGTERM, 143, "SIGTERM"},
               {"SIGTERM with SIGINT ignored", true, SIGTERM, 143, "SIGTERM"}};
  for (const Case &c : cases) {
    std::vector<std::string> argv = tool({"--dir", store, "get", "DongleId", "--block"});
    if (c.ignore_int) argv.insert(argv.begin(), {"sh", "-c", "trap '' INT; exec \"$0\" \"$@\""});
    std::remove((dir / "err").c_str());
    rz_test::Process waiter({argv, {}, "", false, dir / "out", dir / "err"});
    // The wait's handler in place (under emulation /proc shows the emulator's, so there a
    // moment is given instead).
    if (std::getenv("RZ_EMULATOR")) {
      std::this_thread::sleep_for(std::chrono::seconds(10));
    } else {
      ASSERT_TRUE(rz_test::waitFor([&] { return catches(waiter.pid(), SIGTERM); }, std::chrono::seconds(60))) << c.name;
    }
    ASSERT_FALSE(waiter.wait(std::chrono::milliseconds(100)).has_value()) << c.name;
    if (c.ignore_int) {
      kill(waiter.pid(), SIGINT);
      EXPECT_FALSE(waiter.wait(std::chrono::milliseconds(500)).has_value()) << "an ignored SIGINT ended the wait";
    }
    kill(waiter.pid(), c.signal);
    const auto status = waiter.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << c.name << ": " << *status;
    EXPECT_EQ(rz_test::readFile(dir / "err"),
              std::string("params: the wait for DongleId was interrupted by ") + c.said + "\n")
        << c.name;
  }
}

TEST_F(ParamsToolTest, StoreNamedByARelativePathWorks) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(runCommand(tool({"--dir", "rel", "put", "Version", "1." + std::to_string(i)}), dir.path(), "", dir.path()).status, 0);
  }
  const Result r = runCommand(tool({"--dir", "rel", "get", "Version"}), dir.path(), "", dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1.1");
  EXPECT_EQ(Params(dir / "rel").get("Version"), "1.1") << "not reachable by its absolute path";
  size_t value_dirs = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir / "rel")) {
    value_dirs += entry.path().filename().string().rfind(".tmp_", 0) == 0;
  }
  EXPECT_EQ(value_dirs, 1u);
}

// A value that could not be read from standard input is never stored.
TEST_F(ParamsToolTest, UnreadableInputFailsAndKeepsTheOldValue) {
  ASSERT_EQ(Params(store).put("Version", "old"), 0);
  const struct {
    const char *name;
    std::string redirect;
    std::string reason;
  } cases[] = {{"closed", "<&-", "Bad file descriptor"}, {"a directory", "</", "Is a directory"}};
  for (const auto &c : cases) {
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" " + c.redirect, "sh"};
    const std::vector<std::string> put = tool({"--dir", store, "put", "Version"});
    argv.insert(argv.end(), put.begin(), put.end());
    const Result r = runCommand(argv, dir.path());
    EXPECT_EQ(r.status, 3) << c.name;
    EXPECT_EQ(r.err, "params: cannot read the value of Version from standard input: " + c.reason + "\n") << c.name;
    EXPECT_EQ(Params(store).get("Version"), "old") << "input " << c.name << " wiped the value";
  }
}

// An entry the store never wrote: reported for its key, never followed, never waited on.
TEST_F(ParamsToolTest, EntriesThatAreNotValuesAreReportedWithoutHanging) {
  Params params(store);
  ASSERT_EQ(params.put("Version", "1"), 0);
  rz_test::writeFile(dir / "secret", "outside");
  ASSERT_EQ(symlink((dir / "secret").c_str(), (store + "/d/Link").c_str()), 0);
  ASSERT_EQ(mkfifo((store + "/d/Fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (store + "/d/Zero").c_str()), 0);

  const struct {
    const char *key;
    const char *reason;
  } cases[] = {{"Link", "a symbolic link, not a regular file"},
               {"Fifo", "not a regular file"},
               {"Zero", "a symbolic link, not a regular file"}};
  for (const auto &c : cases) {
    const Result r = run({"get", c.key});
    EXPECT_EQ(r.status, 3) << c.key;
    EXPECT_EQ(r.out, "") << c.key;
    EXPECT_EQ(r.err, std::string("params: cannot read ") + c.key + " in " + store + ": " + c.reason + "\n");
  }
  const Result ls = run({"ls"});
  EXPECT_EQ(ls.status, 3);
  EXPECT_EQ(ls.out, "Version=1\n") << "the rest of the listing";
  EXPECT_NE(ls.err.find("cannot read Fifo in "), std::string::npos) << ls.err;

  for (const char *key : {"Link", "Fifo", "Zero"}) EXPECT_EQ(run({"rm", key}).status, 0) << key;
  ASSERT_EQ(symlink("gone", (store + "/d/Dangling").c_str()), 0);
  EXPECT_EQ(run({"rm", "Dangling"}).status, 0) << "a dangling link could not be removed";
  EXPECT_EQ(run({"ls"}).out, "Version=1\n");
  EXPECT_EQ(rz_test::readFile(dir / "secret"), "outside");
}

// Another user on a root-owned store: every command that cannot do its work says why and
// exits 3; none reports success or "no value".
TEST_F(ParamsToolTest, UnprivilegedUserGetsFailuresNotSuccess) {
  ASSERT_EQ(getuid(), 0u) << "needs root, to run the tool as another user";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  Params params(store);
  ASSERT_EQ(params.put("Version", "1"), 0);
  ASSERT_EQ(params.put("IsOffroad", "1"), 0);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"clear", "ALL"}, "params: cannot clear values in " + store + ": Permission denied\n"},
      {{"ls"}, "params: cannot list " + store + ": Permission denied\n"},
      {{"get", "Version"}, "params: cannot read Version in " + store + ": Permission denied\n"},
      {{"rm", "Version"}, "params: cannot remove Version from " + store + ": Permission denied\n"},
      {{"put", "Version", "2"}, "params: cannot store Version in " + store + ": Permission denied\n"},
  };
  for (const auto &c : cases) {
    const Result r = runAsNobody(c.args);
    EXPECT_EQ(r.status, 3) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.args[0] << ": " << r.err;
  }
  EXPECT_EQ(params.readAll(), (std::map<std::string, std::string>{{"IsOffroad", "1"}, {"Version", "1"}}));
}

// A data partition is often 0711: other users may pass through it to the store but not
// list it. They read the store as before; only making a store needs the parent's flush.
TEST_F(ParamsToolTest, ReaderThroughAParentItCannotListReadsTheStore) {
  ASSERT_EQ(getuid(), 0u) << "needs root, to run the tool as another user";
  Params params(store);
  ASSERT_EQ(params.put("Version", "1"), 0);
  // Values are the owner's alone as they are made; this store was opened to all readers.
  ASSERT_EQ(chmod((store + "/d/").c_str(), 0755), 0);
  ASSERT_EQ(chmod((store + "/d/Version").c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"get", "Version"}, 0, "1"},
      {{"ls"}, 0, "Version=1\n"},
      {{"get", "DongleId"}, 1, ""},
  };
  for (const auto &c : cases) {
    const Result r = runAsNobody(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err.find("Permission denied"), std::string::npos) << c.args[0] << ": " << r.err;
  }
}

// A service's store made beforehand by root, in a parent the service may pass through but
// not list: its first put makes the link and succeeds, flushing only what it made.
TEST_F(ParamsToolTest, FirstPutIntoAStoreMadeBeforehandUnderAClosedParent) {
  ASSERT_EQ(getuid(), 0u) << "needs root, to run the tool as another user";
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
  const struct passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(chown(store.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  for (const char *value : {"1", "2"}) {
    const Result r = runAsNobody({"put", "Version", value});
    EXPECT_EQ(r.status, 0) << "put " << value << ": " << r.err;
    EXPECT_EQ(r.err, "") << "put " << value;
    const Result got = runAsNobody({"get", "Version"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, value);
  }
}

// Standard output is data: with the lock file out of reach, the logger's echo goes to
// standard error and the listing stays clean.
TEST_F(ParamsToolTest, ReadOnlyStoreKeepsStandardOutputForResults) {
  rz_test::RunInPrivateMounts({false, {}, ""}, [&] {
    ASSERT_EQ(mount("tmpfs", dir.path().c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
    ASSERT_EQ(Params(store).put("GitCommit", "abc"), 0);
    ASSERT_EQ(unlink((store + "/.lock").c_str()), 0);
    ASSERT_EQ(mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    rz_test::TempDir out;  // for the tool's output, outside the read-only mount
    const std::string echo = "Failed to open lock file " + store + "/.lock, errno=30";
    Result r = runCommand(tool({"--dir", store, "ls"}), out.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "GitCommit=abc\n");
    EXPECT_NE(r.err.find(echo), std::string::npos) << r.err;
    r = runCommand(tool({"--dir", store, "rm", "GitCommit"}), out.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("params: cannot remove GitCommit from " + store + ": Read-only file system\n"),
              std::string::npos)
        << r.err;
  });
}

}  // namespace
