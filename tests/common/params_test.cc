#include <dirent.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rorizuvad/common/params.h"
#include "tests/common/log_collector.h"
#include "tests/support/namespace.h"
#include "tests/support/process.h"

namespace {

using rz_test::TempDir;

// Names in a directory, "." and ".." left out, sorted.
std::vector<std::string> list(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool startsWith(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

size_t countWithPrefix(const std::vector<std::string> &names, const std::string &prefix) {
  return size_t(std::count_if(names.begin(), names.end(), [&](const std::string &n) { return startsWith(n, prefix); }));
}

// ---- keys --------------------------------------------------------------------------

TEST(ParamKeysTest, LookupIsExactAndChangesNothing) {
  EXPECT_TRUE(Params::checkKey("AccessToken"));
  EXPECT_FALSE(Params::checkKey("accesstoken"));
  EXPECT_FALSE(Params::checkKey("AccessToken "));
  EXPECT_FALSE(Params::checkKey(""));
  EXPECT_TRUE(Params::checkKey("DisableRadar"));
  EXPECT_TRUE(Params::checkKey("DisableRadar_Allow"));
  EXPECT_EQ(Params::getKeyType("DisableRadar"), 2u);
  EXPECT_EQ(Params::getKeyType("DisableRadar_Allow"), 2u);
  EXPECT_EQ(Params::getKeyType("AccessToken"), 68u);
  EXPECT_EQ(Params::getKeyType("MapboxToken"), 66u);
  EXPECT_EQ(Params::getKeyType("CarVin"), 28u);
  EXPECT_EQ(Params::getKeyType("NoSuchKey"), 0u);
  EXPECT_FALSE(Params::checkKey("NoSuchKey")) << "a lookup entered the name into the table";
}

TEST(ParamKeysTest, TableHasItsEightySixKeysAndFlagCounts) {
  const auto &keys = Params::allKeys();
  ASSERT_EQ(keys.size(), 86u);
  std::set<std::string> names;
  for (const auto &[name, type] : keys) {
    names.insert(name);
    EXPECT_NE(bool(type & PERSISTENT), bool(type & CLEAR_ON_MANAGER_START)) << name << " needs exactly one";
  }
  EXPECT_EQ(names.size(), 86u) << "a key occurs twice";
  EXPECT_EQ(keys.front().first, "AccessToken");
  EXPECT_EQ(keys.back().first, "Offroad_UpdateFailed");
  EXPECT_EQ(countWithPrefix({names.begin(), names.end()}, "Offroad_"), 12u);
  EXPECT_EQ(countWithPrefix({names.begin(), names.end()}, "ApiCache_"), 4u);
}

// ---- layout ------------------------------------------------------------------------

TEST(ParamsLayoutTest, FirstConstructionMakesTheLayoutAndASecondChangesNothing) {
  TempDir dir;
  const std::string p = dir / "a/b/params";
  Params params(p);
  const auto names = list(p);
  ASSERT_EQ(names.size(), 2u) << "expected d and one .tmp_ directory";
  EXPECT_EQ(names[0], ".tmp_" + names[0].substr(5));
  EXPECT_EQ(names[0].size(), 11u);
  EXPECT_EQ(names[1], "d");
  char target[4096] = {};
  ASSERT_GT(readlink((p + "/d").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_EQ(std::string(target), p + "/" + names[0]);
  struct stat st;
  ASSERT_EQ(stat((p + "/" + names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Params again(p);
  EXPECT_EQ(list(p), names);
}

TEST(ParamsLayoutTest, LinkToADeletedDirectoryIsReplaced) {
  TempDir dir;
  const std::string p = dir / "params";
  Params first(p);
  ASSERT_EQ(first.put("Version", "1"), 0);
  std::string old_dir;
  for (const std::string &n : list(p)) {
    if (startsWith(n, ".tmp_")) old_dir = n;
  }
  ASSERT_EQ(unlink((p + "/" + old_dir + "/Version").c_str()), 0);
  ASSERT_EQ(rmdir((p + "/" + old_dir).c_str()), 0);

  Params second(p);
  const auto names = list(p);
  ASSERT_EQ(countWithPrefix(names, ".tmp_"), 1u);
  EXPECT_EQ(std::count(names.begin(), names.end(), old_dir), 0);
  EXPECT_EQ(second.get("Version"), "");
  EXPECT_EQ(second.put("Version", "2"), 0);
  EXPECT_EQ(second.get("Version"), "2");
}

TEST(ParamsLayoutTest, DirectoryThatCannotBeMadeThrows) {
  TempDir dir;
  rz_test::writeFile(dir / "file", "");
  try {
    Params params(dir / "file/params");
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), "Failed to ensure params path, errno=20");
  }
}

// The real default directory, on a tmpfs over /data that only this test sees.
TEST(ParamsLayoutTest, DefaultDirectoryIsMadeReadyOncePerProcess) {
  rz_test::RunInPrivateMounts({true, {"/data"}, ""}, [] {
    Params first;
    EXPECT_EQ(first.getParamsPath(), "/data/params");
    EXPECT_EQ(list("/data/params").size(), 2u);
    ASSERT_EQ(first.put("DongleId", "abc"), 0);
    EXPECT_EQ(rz_test::readFile("/data/params/d/DongleId"), "abc");

    ASSERT_EQ(std::system("rm -rf /data/params"), 0);
    Params second;  // does not look again
    EXPECT_TRUE(list("/data").empty());
    Params explicit_path("/data/params");  // always looks
    EXPECT_EQ(list("/data/params").size(), 2u);
  });
}

// ---- values ------------------------------------------------------------------------

class ParamsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "params";
  Params params{path};
};

TEST_F(ParamsTest, ValuesComeBackByteForByte) {
  const std::string values[] = {"1", std::string("a\0b\0", 4), "line\n", std::string(100000, 'x'), "\xff\xfe"};
  for (const std::string &v : values) {
    ASSERT_EQ(params.put("CarParams", v), 0);
    EXPECT_EQ(params.get("CarParams"), v);
    EXPECT_EQ(rz_test::readFile(path + "/d/CarParams"), v);
  }
  ASSERT_EQ(params.put("NotInTheTable", "free"), 0);
  EXPECT_EQ(params.get("NotInTheTable"), "free");
  EXPECT_EQ(params.get("NeverPut"), "");
  EXPECT_EQ(countWithPrefix(list(path), ".tmp_value_"), 0u);
}

TEST_F(ParamsTest, EmptyValueIsAnEmptyFileThatReadsAsNone) {
  ASSERT_EQ(params.put("IsMetric", "", 0), 0);
  struct stat st;
  ASSERT_EQ(stat((path + "/d/IsMetric").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(params.get("IsMetric"), "");
}

TEST_F(ParamsTest, BooleansAreTrueOnlyForOne) {
  const std::pair<std::string, bool> cases[] = {{"1", true}, {"1\n", false}, {"true", false},
                                                {"01", false}, {"", false},   {"0", false}};
  for (const auto &[value, expected] : cases) {
    ASSERT_EQ(params.put("IsRHD", value), 0);
    EXPECT_EQ(params.getBool("IsRHD"), expected) << "value '" << value << "'";
  }
  ASSERT_EQ(params.putBool("IsRHD", true), 0);
  EXPECT_EQ(params.get("IsRHD"), "1");
  ASSERT_EQ(params.putBool(std::string("IsRHD"), false), 0);
  EXPECT_EQ(params.get("IsRHD"), "0");
  EXPECT_FALSE(params.getBool("Missing"));
}

TEST_F(ParamsTest, RemoveNeedsAValue) {
  EXPECT_EQ(params.remove("GitBranch"), -1);
  ASSERT_EQ(params.put("GitBranch", "main"), 0);
  EXPECT_EQ(params.remove("GitBranch"), 0);
  EXPECT_EQ(params.get("GitBranch"), "");
  EXPECT_EQ(params.remove(std::string("GitBranch")), -1);
}

TEST_F(ParamsTest, ReadAllIsSortedAndSkipsDirectories) {
  ASSERT_EQ(params.put("b", "2"), 0);
  ASSERT_EQ(params.put("a", "1"), 0);
  ASSERT_EQ(params.put("Zed", ""), 0);
  ASSERT_EQ(mkdir((path + "/d/subdir").c_str(), 0755), 0);
  const std::map<std::string, std::string> expected = {{"Zed", ""}, {"a", "1"}, {"b", "2"}};
  EXPECT_EQ(params.readAll(), expected);
}

TEST_F(ParamsTest, ClearAllRemovesTheKeysWhoseFlagsMeetTheMask) {
  struct MaskCase {
    ParamKeyType mask;
    size_t removed;
  };
  const MaskCase cases[] = {{ALL, 86},
                            {PERSISTENT, 50},
                            {CLEAR_ON_MANAGER_START, 36},
                            {CLEAR_ON_KORVU_DISCONNECT, 9},
                            {CLEAR_ON_IGNITION_ON, 4},
                            {CLEAR_ON_IGNITION_OFF, 4},
                            {DONT_LOG, 2},
                            {ParamKeyType(CLEAR_ON_IGNITION_ON | CLEAR_ON_IGNITION_OFF), 8},
                            {ParamKeyType(1), 0}};
  for (const MaskCase &c : cases) {
    for (const auto &[key, type] : Params::allKeys()) ASSERT_EQ(params.put(key, "v"), 0);
    ASSERT_EQ(params.put("NotAKey", "stays"), 0);
    params.clearAll(c.mask);
    const auto left = params.readAll();
    EXPECT_EQ(87 - left.size(), c.removed) << "mask " << c.mask;
    EXPECT_EQ(left.count("NotAKey"), 1u) << "mask " << c.mask;
    for (const auto &[key, value] : left) {
      EXPECT_EQ(Params::getKeyType(key) & c.mask, 0u) << key << " stayed under mask " << c.mask;
    }
  }
  for (const auto &[key, type] : Params::allKeys()) ASSERT_EQ(params.put(key, "v"), 0);
  params.clearAll(CLEAR_ON_IGNITION_ON);
  for (const char *key : {"CarParams", "CarVin", "ControlsReady", "CurrentRoute"}) EXPECT_EQ(params.get(key), "");
  params.clearAll(CLEAR_ON_IGNITION_OFF);
  for (const char *key : {"BootedOnroad", "JoystickDebugMode", "NavDestination", "KorvuHeartbeatLost"}) {
    EXPECT_EQ(params.get(key), "");
  }
  EXPECT_EQ(params.readAll().size(), 79u);
}

// Keys are file names: those that could reach outside the value directory are refused.
TEST_F(ParamsTest, KeysThatAreNotPlainNamesAreRefused) {
  rz_test::writeFile(path + "/victim", "keep");
  const auto before_root = list(path);
  const auto before_parent = list(dir.path());
  const std::string refused[] = {"", ".", "..", "a/b", "../victim", "../../escape", "/tmp/abs",
                                 std::string("a\0b", 3), "d/"};
  for (const std::string &key : refused) {
    EXPECT_EQ(params.put(key, "x"), -1) << "key '" << key << "'";
    EXPECT_EQ(params.putBool(key, true), -1) << "key '" << key << "'";
    EXPECT_EQ(params.remove(key), -1) << "key '" << key << "'";
    EXPECT_EQ(params.get(key), "") << "key '" << key << "'";
    EXPECT_EQ(params.get(key, true), "") << "a blocking get waited for key '" << key << "'";
    EXPECT_FALSE(params.getBool(key));
  }
  EXPECT_EQ(params.put(nullptr, "x", 1), -1);
  EXPECT_EQ(params.get(static_cast<const char *>(nullptr)), "");
  EXPECT_EQ(rz_test::readFile(path + "/victim"), "keep");
  EXPECT_EQ(list(path), before_root);
  EXPECT_EQ(list(dir.path()), before_parent);
  EXPECT_TRUE(params.readAll().empty());
  // Names that merely look odd are still plain names.
  for (const char *key : {"...", ".hidden", "with space", "ünïcode", "a\\b"}) {
    EXPECT_EQ(params.put(key, "ok"), 0) << key;
    EXPECT_EQ(params.get(key), "ok") << key;
  }
}

// ---- real faults -------------------------------------------------------------------

void mountTmpfs(const std::string &target, const char *options) {
  ASSERT_EQ(mount("tmpfs", target.c_str(), "tmpfs", 0, options), 0) << strerror(errno);
}

TEST(ParamsFaultTest, FullDiskKeepsTheOldValueAndLeavesNoTemporaryFile) {
  TempDir dir;
  rz_test::RunInPrivateMounts({false, {}, ""}, [&] {
    mountTmpfs(dir.path(), "size=64k");
    Params params(dir / "params");
    ASSERT_EQ(params.put("LiveParameters", "old"), 0);
    const std::string big(256 * 1024, 'n');
    EXPECT_EQ(params.put("LiveParameters", big), -20);
    EXPECT_EQ(params.get("LiveParameters"), "old");
    EXPECT_EQ(countWithPrefix(list(dir / "params"), ".tmp_value_"), 0u);
    EXPECT_EQ(params.put("LiveParameters", "new"), 0) << "the space was not given back";
  });
}

TEST(ParamsFaultTest, ReadOnlyStoreStillReadsAndLogsTheLockFailure) {
  TempDir dir;
  rz_test::RunInPrivateMounts({false, {"/tmp"}, ""}, [&] {
    ASSERT_EQ(mkdir(dir.path().c_str(), 0755), 0);  // dir's name, on the private /tmp
    mountTmpfs(dir.path(), nullptr);
    {
      Params params(dir / "params");
      ASSERT_EQ(params.put("GitCommit", "abc"), 0);
      ASSERT_EQ(unlink((dir / "params/.lock").c_str()), 0);
    }
    ASSERT_EQ(mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    rz_test::LogCollector collector;
    testing::internal::CaptureStdout();
    Params params(dir / "params");
    const auto all = params.readAll();
    const std::string echo = testing::internal::GetCapturedStdout();
    EXPECT_EQ(all, (std::map<std::string, std::string>{{"GitCommit", "abc"}}));
    EXPECT_EQ(params.put("GitCommit", "new"), -1);
    const std::string message = "Failed to open lock file " + dir.path() + "/params/.lock, errno=30";
    EXPECT_EQ(echo, "rorizuvad/common/params.cc: " + message + "\n");
    const auto wire = collector.receive();
    ASSERT_TRUE(wire) << "no record reached the collector";
    EXPECT_EQ((*wire)[0], char(40));
    EXPECT_NE(wire->find("\"filename\": \"rorizuvad/common/params.cc\", \"funcname\": \"lock\", \"levelnum\": 40"),
              std::string::npos)
        << *wire;
    EXPECT_NE(wire->find("\"msg\": \"" + message + "\"}"), std::string::npos) << *wire;
  });
}

// A lock held by another process (flock(1)) holds back writers' renames and readAll.
TEST(ParamsFaultTest, HeldLockHoldsBackPutAndReadAll) {
  TempDir dir;
  Params params(dir / "params");
  ASSERT_EQ(params.put("UploadRaw", "old"), 0);
  const std::string lock = dir / "params/.lock";
  // flock(1) on a descriptor that the process keeps through exec, so that ending this one
  // process releases the lock.
  rz_test::Process holder(
      {{"sh", "-c", "exec 9>>\"$0\" && flock -x 9 && exec sleep 60", lock}, {}, "", false, dir / "flock.log"});
  ASSERT_TRUE(rz_test::waitFor([&] {
    const int fd = open(lock.c_str(), O_RDONLY);
    const bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0) close(fd);
    return held;
  })) << "flock(1) did not take the lock";

  auto put = std::async(std::launch::async, [&] { return params.put("UploadRaw", "new"); });
  auto read_all = std::async(std::launch::async, [&] { return params.readAll(); });
  EXPECT_EQ(put.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  EXPECT_EQ(read_all.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
  EXPECT_EQ(params.get("UploadRaw"), "old") << "the rename went ahead of the lock";

  holder.stop(SIGKILL);
  EXPECT_EQ(put.get(), 0);
  const auto all = read_all.get();
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(params.get("UploadRaw"), "new");
}

// ---- blocking get ------------------------------------------------------------------

TEST(ParamsBlockingTest, ReleasedByAPutFromAnotherProcess) {
  TempDir dir;
  Params params(dir / "params");
  ASSERT_EQ(params.put("Ready", "", 0), 0);  // an empty value keeps it waiting
  const pid_t writer = fork();
  if (writer == 0) {
    usleep(300 * 1000);
    _exit(Params(dir / "params").put("Ready", "yes") == 0 ? 0 : 1);
  }
  EXPECT_EQ(params.get("Ready", true), "yes");
  int status;
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(params.get("Ready", true), "yes") << "a value that is there returns at once";
}

void recordingHandler(int) {}

class SignalTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalTest, SignalEndsTheWaitAndTheOldHandlersAreBack) {
  TempDir dir;
  Params params(dir / "params");
  struct sigaction mine = {}, old_int, old_term;
  mine.sa_handler = recordingHandler;
  sigaction(SIGINT, &mine, &old_int);
  sigaction(SIGTERM, &mine, &old_term);

  std::atomic<bool> waiting_done{false};
  std::chrono::steady_clock::time_point sent;
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sent = std::chrono::steady_clock::now();
    kill(getpid(), GetParam());
  });
  const std::string value = params.get("NeverSet", true);
  const auto returned = std::chrono::steady_clock::now();
  waiting_done = true;
  sender.join();
  EXPECT_EQ(value, "");
  EXPECT_LT(returned - sent, std::chrono::milliseconds(600)) << "the wait went on after the signal";

  struct sigaction now_int, now_term;
  sigaction(SIGINT, nullptr, &now_int);
  sigaction(SIGTERM, nullptr, &now_term);
  EXPECT_EQ(now_int.sa_handler, &recordingHandler);
  EXPECT_EQ(now_term.sa_handler, &recordingHandler);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// ---- many processes ----------------------------------------------------------------

// Values that say who wrote them and are whole only if every byte is there.
std::string valueOf(int writer, int round) {
  const std::string head = "w" + std::to_string(writer) + "r" + std::to_string(round) + ":";
  return head + std::string(1000 + 3000 * (writer % 3), char('a' + writer)) + "#";
}

bool wholeValue(const std::string &v) {
  if (v.size() < 4 || v[0] != 'w' || v.back() != '#') return false;
  const int writer = std::stoi(v.substr(1));
  const size_t colon = v.find(':');
  return colon != std::string::npos && v == valueOf(writer, std::stoi(v.substr(v.find('r') + 1)));
}

TEST(ParamsConcurrencyTest, ReadersSeeOnlyWholeValuesWhileWritersRace) {
  TempDir dir;
  const std::string p = dir / "params";
  Params params(p);
  std::vector<pid_t> children;
  for (int w = 0; w < 3; ++w) {
    const pid_t pid = fork();
    if (pid == 0) {
      Params mine(p);
      for (int r = 0; r < 150; ++r) {
        if (mine.put(r % 2 ? "A" : "B", valueOf(w, r)) != 0) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (int reader = 0; reader < 2; ++reader) {
    const pid_t pid = fork();
    if (pid == 0) {
      Params mine(p);
      for (int i = 0; i < 600; ++i) {
        for (const char *key : {"A", "B"}) {
          const std::string v = mine.get(key);
          if (!v.empty() && !wholeValue(v)) _exit(2);
        }
        for (const auto &[key, v] : mine.readAll()) {
          if (!wholeValue(v)) _exit(3);
        }
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child " << pid << " saw a broken value or failed: " << status;
  }
  EXPECT_TRUE(wholeValue(params.get("A")));
  EXPECT_TRUE(wholeValue(params.get("B")));
}

TEST(ParamsConcurrencyTest, WritersKilledAtRandomLeaveOnlyWholeValues) {
  TempDir dir;
  const std::string p = dir / "params";
  Params params(p);
  std::mt19937 rng(99);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int kills = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pid_t> writers;
    for (int w = 0; w < 3; ++w) {
      const pid_t pid = fork();
      if (pid == 0) {
        Params mine(p);
        for (int r = 0;; ++r) mine.put("K" + std::to_string(r % 4), valueOf(w, r));
      }
      writers.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50000));
    for (pid_t pid : writers) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      ++kills;
    }
  }
  const auto all = params.readAll();
  EXPECT_FALSE(all.empty());
  for (const auto &[key, v] : all) EXPECT_TRUE(wholeValue(v)) << key << " holds a broken value of " << v.size() << " bytes";
  EXPECT_GT(kills, 0);
}

}  // namespace
