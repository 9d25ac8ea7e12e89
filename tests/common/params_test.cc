/*
 * Runs the parameter store on real directories, processes, locks and signals, and compares what
 * its methods return with what plain file calls see. On disk a store is a directory whose link "d"
 * names a value directory ".tmp_" plus six characters; ".lock" orders the writers, and
 * ".tmp_value_" files hold values not yet in place. Tests that need other processes fork children,
 * which end with _exit and a number that the parent checks, because a failure recorded in a child
 * would not reach the parent's results. Faults such as a full or read-only disk are made with
 * mounts inside a private mount namespace.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rorizuvad/common/params.h"
#include "rorizuvad/common/util.h"
#include "tests/common/log_collector.h"
#include "tests/support/namespace.h"
#include "tests/support/process.h"

namespace {

using rz_test::TempDir;

// Names in a directory, "." and ".." left out, sorted.
std::vector<std::string> list(const std::string &dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, the same as one with no entries.
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  // readdir promises no order. Sorted, "." comes before letters, so a ".tmp_" name stands ahead of
  // "d", which the layout test relies on.
  std::sort(names.begin(), names.end());
  return names;
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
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
  // One of these names is a prefix of the other, so a lookup that compared just the shorter length
  // would confuse them.
  EXPECT_TRUE(Params::checkKey("DisableRadar"));
  EXPECT_TRUE(Params::checkKey("DisableRadar_Allow"));
  EXPECT_EQ(Params::getKeyType("DisableRadar"), 2u);
  EXPECT_EQ(Params::getKeyType("DisableRadar_Allow"), 2u);
  EXPECT_EQ(Params::getKeyType("AccessToken"), 68u);
  EXPECT_EQ(Params::getKeyType("MapboxToken"), 66u);
  EXPECT_EQ(Params::getKeyType("CarVin"), 28u);
  // The type is asked for before checkKey: a lookup that inserts, as std::map's operator[] does,
  // would make the next line find the name.
  EXPECT_EQ(Params::getKeyType("NoSuchKey"), 0u);
  EXPECT_FALSE(Params::checkKey("NoSuchKey")) << "a lookup entered the name into the table";
}

TEST(ParamKeysTest, TableHasItsEightySixKeysAndFlagCounts) {
  const auto &keys = Params::allKeys();
  ASSERT_EQ(keys.size(), 86u);
  std::set<std::string> names;
  for (const auto &[name, type] : keys) {
    names.insert(name);
    // Comparing the two bools with "not equal" is an exclusive or, so a key with both flags fails
    // as well as one with neither.
    EXPECT_NE(bool(type & PERSISTENT), bool(type & CLEAR_ON_MANAGER_START)) << name << " needs exactly one";
  }
  // The set drops repeated names, so its size matches the table's only when they all differ.
  EXPECT_EQ(names.size(), 86u) << "a key occurs twice";
  EXPECT_EQ(keys.front().first, "AccessToken");
  EXPECT_EQ(keys.back().first, "Offroad_UpdateFailed");
  EXPECT_EQ(countWithPrefix({names.begin(), names.end()}, "Offroad_"), 12u);
  EXPECT_EQ(countWithPrefix({names.begin(), names.end()}, "ApiCache_"), 4u);
}

// ---- layout ------------------------------------------------------------------------

TEST(ParamsLayoutTest, FirstConstructionMakesTheLayoutAndASecondChangesNothing) {
  TempDir dir;
  // Neither "a" nor "a/b" exists yet, so the constructor has to make the parents too.
  const std::string p = dir / "a/b/params";
  Params params(p);
  const auto names = list(p);
  // Two names also means that opening alone leaves no ".lock" behind.
  ASSERT_EQ(names.size(), 2u) << "expected d and one .tmp_ directory";
  // Equal only if the name begins with ".tmp_"; written this way, a failure prints the whole name.
  // The length of 11 below is those five characters and six more.
  EXPECT_EQ(names[0], ".tmp_" + names[0].substr(5));
  EXPECT_EQ(names[0].size(), 11u);
  EXPECT_EQ(names[1], "d");
  char target[4096] = {};
  // readlink writes no terminator. The zeroed buffer, with its last byte kept out of reach,
  // supplies one.
  ASSERT_GT(readlink((p + "/d").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_EQ(std::string(target), names[0]) << "the link names the value directory relative to the store";
  struct stat st;
  ASSERT_EQ(stat((p + "/" + names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Opening a store that is already in order must keep the same value directory; a new one would
  // hide the values put so far.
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
  // rmdir takes only an empty directory, so the value goes first. After both calls "d" still
  // exists but leads nowhere.
  ASSERT_EQ(unlink((p + "/" + old_dir + "/Version").c_str()), 0);
  ASSERT_EQ(rmdir((p + "/" + old_dir).c_str()), 0);

  Params second(p);
  const auto names = list(p);
  ASSERT_EQ(countWithPrefix(names, ".tmp_"), 1u);
  // The replacement must have a new name and not be the old directory made again.
  EXPECT_EQ(std::count(names.begin(), names.end(), old_dir), 0);
  EXPECT_EQ(second.get("Version"), "");
  EXPECT_EQ(second.put("Version", "2"), 0);
  EXPECT_EQ(second.get("Version"), "2");
}

TEST(ParamsLayoutTest, DirectoryThatCannotBeMadeThrows) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so making the path fails with
  // ENOTDIR, which is the 20 in the message.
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
  // A default-constructed Params takes no path, so its directory can be kept off the real /data
  // only by mounting over it.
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
  // Members are built in this order and destroyed in reverse: the directory exists before the path
  // is formed from it, and the store goes before its directory is removed.
  TempDir dir;
  std::string path = dir / "params";
  Params params{path};
};

TEST_F(ParamsTest, ValuesComeBackByteForByte) {
  // Covers an embedded and a trailing NUL, a final newline, a long value and bytes that are not
  // UTF-8. The explicit length 4 is needed because the literal alone would end at its first NUL.
  const std::string values[] = {"1", std::string("a\0b\0", 4), "line\n", std::string(100000, 'x'), "\xff\xfe"};
  for (const std::string &v : values) {
    ASSERT_EQ(params.put("CarParams", v), 0);
    EXPECT_EQ(params.get("CarParams"), v);
    // Read straight from the file, so a terminator or length added by put and taken off again by
    // get would show here.
    EXPECT_EQ(rz_test::readFile(path + "/d/CarParams"), v);
  }
  // put takes a name that is missing from the key table; the table matters to clearAll, not to
  // storing.
  ASSERT_EQ(params.put("NotInTheTable", "free"), 0);
  EXPECT_EQ(params.get("NotInTheTable"), "free");
  EXPECT_EQ(params.get("NeverPut"), "");
  EXPECT_EQ(countWithPrefix(list(path), ".tmp_value_"), 0u);
}

TEST_F(ParamsTest, EmptyValueIsAnEmptyFileThatReadsAsNone) {
  ASSERT_EQ(params.put("IsMetric", "", 0), 0);
  struct stat st;
  // The file does exist, so get returns the same empty string for an empty value as for a missing
  // one.
  ASSERT_EQ(stat((path + "/d/IsMetric").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(params.get("IsMetric"), "");
}

TEST_F(ParamsTest, BooleansAreTrueOnlyForOne) {
  // Only the exact text "1" counts as true: a trailing newline or a leading zero already makes it
  // false.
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
  // Nothing is stored yet, so there is nothing to remove and the call fails; the last line repeats
  // this after a successful removal.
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
  // The order is by byte, so "Zed" comes before "a". An empty value is listed here, although get
  // cannot tell it from a missing one.
  const std::map<std::string, std::string> expected = {{"Zed", ""}, {"a", "1"}, {"b", "2"}};
  EXPECT_EQ(params.readAll(), expected);
}

TEST_F(ParamsTest, ClearAllRemovesTheKeysWhoseFlagsMeetTheMask) {
  struct MaskCase {
    ParamKeyType mask;
    size_t removed;
  };
  // The counts fit together: 50 persistent and 36 cleared at manager start make the 86 keys. The
  // two ignition masks take 4 each and 8 together, so no key carries both flags.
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
    // A name outside the table has type 0, which meets no mask, so it must outlive every clearAll
    // here.
    ASSERT_EQ(params.put("NotAKey", "stays"), 0);
    params.clearAll(c.mask);
    const auto left = params.readAll();
    // 87 is the 86 table keys and "NotAKey". With PERSISTENT, 50 go and 37 are left.
    EXPECT_EQ(87 - left.size(), c.removed) << "mask " << c.mask;
    EXPECT_EQ(left.count("NotAKey"), 1u) << "mask " << c.mask;
    // The count alone would pass if the wrong keys had gone, so the flags of those left are
    // checked too.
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
  // "NotAKey" is still there from the loop above: 87 less 4 for ignition on and 4 for ignition off
  // leaves 79.
  EXPECT_EQ(params.readAll().size(), 79u);
}

// Keys are file names: those that could reach outside the value directory are refused.
TEST_F(ParamsTest, KeysThatAreNotPlainNamesAreRefused) {
  // The file lies in the store's root, one level above the value directory, exactly where the key
  // "../victim" would lead if it were used as a path.
  rz_test::writeFile(path + "/victim", "keep");
  // Both listings are taken after the victim is written, so at the end any difference comes from
  // the refused keys.
  const auto before_root = list(path);
  const auto before_parent = list(dir.path());
  // The key with an embedded NUL is built with its length. Passed on as a C string it would shrink
  // to "a" and look like a plain name.
  const std::string refused[] = {"", ".", "..", "a/b", "../victim", "../../escape", "/tmp/abs",
                                 std::string("a\0b", 3), "d/"};
  for (const std::string &key : refused) {
    EXPECT_EQ(params.put(key, "x"), -1) << "key '" << key << "'";
    EXPECT_EQ(params.putBool(key, true), -1) << "key '" << key << "'";
    EXPECT_EQ(params.remove(key), -1) << "key '" << key << "'";
    EXPECT_EQ(params.get(key), "") << "key '" << key << "'";
    // No put can ever supply a value for a refused key, so a blocking get must return at once or
    // it would wait for ever.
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
  // Call it only inside a private mount namespace, or the mount reaches the whole system. A failed
  // ASSERT returns from this helper alone, not from the calling test.
  ASSERT_EQ(mount("tmpfs", target.c_str(), "tmpfs", 0, options), 0) << strerror(errno);
}

TEST(ParamsFaultTest, FullDiskKeepsTheOldValueAndLeavesNoTemporaryFile) {
  TempDir dir;
  rz_test::RunInPrivateMounts({false, {}, ""}, [&] {
    mountTmpfs(dir.path(), "size=64k");
    Params params(dir / "params");
    ASSERT_EQ(params.put("LiveParameters", "old"), 0);
    // Four times the size of the file system, so the write must run out of space part of the way
    // through.
    const std::string big(256 * 1024, 'n');
    // Cleared first, so that the value tested below was set by this put and is not left from an
    // earlier call.
    errno = 0;
    EXPECT_EQ(params.put("LiveParameters", big), -20);
    EXPECT_EQ(errno, ENOSPC) << strerror(errno);
    // The old value survives because the new one is written to a file of its own, and takes the
    // key's place only when it is complete.
    EXPECT_EQ(params.get("LiveParameters"), "old");
    EXPECT_EQ(countWithPrefix(list(dir / "params"), ".tmp_value_"), 0u);
    // This put finds room only if the partly written file was deleted after the failure.
    EXPECT_EQ(params.put("LiveParameters", "new"), 0) << "the space was not given back";
  });
}

TEST(ParamsFaultTest, ReadOnlyStoreStillReadsAndLogsTheLockFailure) {
  TempDir dir;
  rz_test::RunInPrivateMounts({false, {"/tmp"}, ""}, [&] {
    ASSERT_EQ(mkdir(dir.path().c_str(), 0755), 0);  // dir's name, on the private /tmp
    mountTmpfs(dir.path(), nullptr);
    {
      // Linux refuses to remount a file system read-only while a file on it is open for writing,
      // so this store goes out of scope before the remount.
      Params params(dir / "params");
      ASSERT_EQ(params.put("GitCommit", "abc"), 0);
      // With ".lock" gone, taking the lock means creating the file, which the read-only mount
      // refuses with EROFS, the 30 in the expected message.
      ASSERT_EQ(unlink((dir / "params/.lock").c_str()), 0);
    }
    ASSERT_EQ(mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    rz_test::LogCollector collector;
    // Captures the opening and readAll together. The echo must be exactly one line, so the opening
    // itself reports nothing about the lock it could not take.
    testing::internal::CaptureStdout();
    Params params(dir / "params");
    const auto all = params.readAll();
    const std::string echo = testing::internal::GetCapturedStdout();
    // readAll goes on without the lock and still returns the values; the failure is only logged.
    EXPECT_EQ(all, (std::map<std::string, std::string>{{"GitCommit", "abc"}}));
    errno = 0;
    EXPECT_EQ(params.put("GitCommit", "new"), -1);
    EXPECT_EQ(errno, EROFS) << strerror(errno);
    errno = 0;
    EXPECT_EQ(params.remove("GitCommit"), -1);
    EXPECT_EQ(errno, EROFS) << "the failure's errno was overwritten by the clean-up: " << strerror(errno);
    const std::string message = "Failed to open lock file " + dir.path() + "/params/.lock, errno=30";
    EXPECT_EQ(echo, "rorizuvad/common/params.cc: " + message + "\n");
    const auto wire = collector.receive();
    ASSERT_TRUE(wire) << "no record reached the collector";
    // The record starts with one byte that holds the level, 40, and the JSON text follows it.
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
  // flock ties a lock to the open file description, so a descriptor opened here conflicts with the
  // holder's. If the probe does get the lock, closing the descriptor gives it back and the wait
  // goes on.
  ASSERT_TRUE(rz_test::waitFor([&] {
    const int fd = open(lock.c_str(), O_RDONLY);
    const bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0) close(fd);
    return held;
  })) << "flock(1) did not take the lock";

  // Without the async policy the call might be deferred until get(), and wait_for would then never
  // report a timeout.
  auto put = std::async(std::launch::async, [&] { return params.put("UploadRaw", "new"); });
  auto read_all = std::async(std::launch::async, [&] { return params.readAll(); });
  EXPECT_EQ(put.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  // One millisecond is enough, since this call was started before the 400 ms wait above.
  EXPECT_EQ(read_all.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
  // A plain get does not wait for the lock, and it still finds the old value.
  EXPECT_EQ(params.get("UploadRaw"), "old") << "the rename went ahead of the lock";

  // SIGKILL closes the holder's descriptor, and the kernel drops the lock with it.
  holder.stop(SIGKILL);
  EXPECT_EQ(put.get(), 0);
  const auto all = read_all.get();
  // Once the lock is free, put and readAll may run in either order, so "UploadRaw" may be old or
  // new here and only the number of entries is certain.
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(params.get("UploadRaw"), "new");
}

// ---- opening a store ---------------------------------------------------------------

// Starts `n` forked children that wait at one gate, released together, each running
// `body(i)` and exiting with its result. Returns their wait statuses.
std::vector<int> runAtOnce(int n, const std::function<int(int)> &body) {
  int gate[2];
  EXPECT_EQ(pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // The read below sees the end of the pipe only when no write end is open. A child that kept
      // its inherited copy would hold the gate shut for itself and the others, and for the same
      // reason nobody starts before the last child has got this far.
      close(gate[1]);
      char c;
      // Only an interrupted read is repeated; the end of the pipe returns 0 and lets the child go.
      while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      // _exit skips the destructors and buffered output copied from the parent, which would
      // otherwise run or be printed a second time.
      _exit(body(i));
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // every child's read returns now
  std::vector<int> statuses;
  // Waits in the order of starting, not of ending, so that statuses[i] belongs to the child that
  // ran body(i).
  for (const pid_t pid : pids) {
    int status = -1;
    waitpid(pid, &status, 0);
    statuses.push_back(status);
  }
  return statuses;
}

// False as well for a child ended by a signal, whose status holds no exit code.
bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Value directories in a store: ".tmp_" names that are not temporary value files.
std::vector<std::string> valueDirs(const std::string &p) {
  std::vector<std::string> dirs;
  for (const std::string &n : list(p)) {
    // Matches by name alone, so a leftover ".tmp_....link" counts too and fails a test that
    // expects a single directory.
    if (startsWith(n, ".tmp_") && !startsWith(n, ".tmp_value_")) dirs.push_back(n);
  }
  return dirs;
}

// A store in the older form, whose link names its value directory by an absolute path,
// then moved to `to`: the link now leads nowhere.
void makeMovedStore(const std::string &from, const std::string &to) {
  ASSERT_EQ(mkdir(from.c_str(), 0775), 0);
  ASSERT_EQ(mkdir((from + "/.tmp_abc123").c_str(), 0700), 0);
  ASSERT_EQ(symlink((from + "/.tmp_abc123").c_str(), (from + "/d").c_str()), 0);
  rz_test::writeFile(from + "/.tmp_abc123/Kept", "old value");
  // The rename leaves the text of the link as it was: "d" still names a path under `from`, which
  // no longer exists.
  ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
}

struct OpenRace {
  const char *name;
  // Prepares the store at P (inside the directory `root`) before the race.
  void (*setup)(const std::string &root, const std::string &p);
  // True when the setup stored "Kept", whose value must then still be readable after the race.
  bool keeps_old_value;
};

void PrintTo(const OpenRace &race, std::ostream *os) { *os << race.name; }

class ParamsOpenRaceTest : public ::testing::TestWithParam<OpenRace> {};

// Many processes opening one store at the same moment and putting at once: every put that
// returned 0 is there afterwards, on the one value directory they all share.
TEST_P(ParamsOpenRaceTest, EveryAcknowledgedPutSurvivesOnOneValueDirectory) {
  // A lost race shows only with some timings, so it is run 25 times, each on a store made anew.
  constexpr int kRounds = 25, kProcesses = 24;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    const std::string p = dir / "store/params";
    GetParam().setup(dir.path(), p);
    const auto statuses = runAtOnce(kProcesses, [&](int i) {
      try {
        // Each process has a key of its own, so no put overwrites another and every acknowledged
        // one can be looked up. The child exits with 0 for success, 1 for a refused put and 2 for
        // an exception; in the raw status printed below these show as 0, 256 and 512.
        return Params(p).put("Key" + std::to_string(i), "v" + std::to_string(i)) == 0 ? 0 : 1;
      } catch (const std::exception &) {
        return 2;
      }
    });
    // Opened after the children have been waited for, so the checks look at a store that nobody
    // else is changing.
    Params params(p);
    for (int i = 0; i < kProcesses; ++i) {
      ASSERT_TRUE(exitedWith(statuses[i], 0)) << "round " << round << ", process " << i << ": " << statuses[i];
      ASSERT_EQ(params.get("Key" + std::to_string(i)), "v" + std::to_string(i))
          << "round " << round << ": an acknowledged put was lost";
    }
    const auto dirs = valueDirs(p);
    ASSERT_EQ(dirs.size(), 1u) << "round " << round << ": losers left their directories behind";
    // If "d" named any other directory, values put through it would be lost to later readers.
    ASSERT_EQ(util::readlink(p + "/d"), dirs[0]);
    if (GetParam().keeps_old_value) {
      ASSERT_EQ(params.get("Kept"), "old value");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, ParamsOpenRaceTest,
    ::testing::Values(
        OpenRace{"NewDirectory", [](const std::string &, const std::string &) {}, false},
        OpenRace{"LinkToAGoneDirectory",
                 [](const std::string &, const std::string &p) {
                   ASSERT_EQ(std::system(("mkdir -p '" + p + "'").c_str()), 0);
                   // The target is a name that never existed, so the racing processes must all
                   // agree on one replacement.
                   ASSERT_EQ(symlink(".tmp_gone00", (p + "/d").c_str()), 0);
                 },
                 false},
        OpenRace{"MovedStoreWithAnAbsoluteLink",
                 [](const std::string &root, const std::string &p) {
                   // rename does not create parent directories, so "store" must exist before the
                   // old store is moved into it.
                   ASSERT_EQ(mkdir((root + "/store").c_str(), 0775), 0);
                   makeMovedStore(root + "/old", p);
                 },
                 true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ParamsLayoutTest, StoreReachedByAnotherPathKeepsItsValues) {
  TempDir dir;
  makeMovedStore(dir / "before", dir / "after");
  Params params(dir / "after");
  EXPECT_EQ(params.get("Kept"), "old value");
  EXPECT_EQ(util::readlink(dir / "after/d"), ".tmp_abc123") << "the link was not pointed back at its directory";
  EXPECT_EQ(valueDirs(dir / "after"), std::vector<std::string>{".tmp_abc123"});
  // The mended store works from a new path again.
  ASSERT_EQ(rename((dir / "after").c_str(), (dir / "again").c_str()), 0);
  // Works only because the repaired link is relative; another absolute one would have been broken
  // by this second move.
  EXPECT_EQ(Params(dir / "again").get("Kept"), "old value");
}

// Writers killed at random while other processes keep opening (and so cleaning) the store:
// a temporary file is removed only when its writer is gone.
TEST(ParamsCleanupTest, KilledWritersFilesGoAndLiveWritersLoseNothing) {
  TempDir dir;
  const std::string p = dir / "params";
  Params params(p);
  int acks[2];
  ASSERT_EQ(pipe2(acks, O_CLOEXEC), 0);
  // The read end must not block: this process and the cleaners keep the write end open, so the
  // pipe never reports its end. An empty pipe makes read fail, and that ends the loop that drains
  // it.
  ASSERT_EQ(fcntl(acks[0], F_SETFL, O_NONBLOCK), 0);

  std::vector<pid_t> cleaners;
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Every opening also cleans the store, so these two children keep trying to delete the
      // writers' temporary files until they are killed.
      for (;;) Params reopened(p);
    }
    cleaners.push_back(pid);
  }

  constexpr int kWriters = 3;
  std::mt19937 rng(7);
  int rounds = 0, acknowledged = 0, failed_puts = 0, lost = 0;
  std::string leftover;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
      const pid_t pid = fork();
      if (pid == 0) {
        Params mine(p);
        // Counts from 1, so that 0 can mean "nothing acknowledged" and a minus sign can mark a
        // failed put.
        for (int r = 1;; ++r) {
          const int rc = mine.put("W" + std::to_string(w), std::to_string(rounds) + ":" + std::to_string(r));
          // Writer 2 reports its put 17 as "2 17", or "2 -17" if it failed. Writes this short to a
          // pipe are atomic, so lines from different writers never mix.
          const std::string ack = std::to_string(w) + " " + std::to_string(rc == 0 ? r : -r) + "\n";
          if (write(acks[1], ack.data(), ack.size()) < 0) _exit(1);
        }
      }
      writers.push_back(pid);
    }
    // A random pause of up to 30 ms makes the kills land at different points inside put.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    for (const pid_t pid : writers) {
      kill(pid, SIGKILL);
      // Each writer is reaped before the pipe is read, so whatever it acknowledged in this round
      // is already in there.
      waitpid(pid, nullptr, 0);
    }
    // The last put each writer acknowledged in this round.
    std::vector<int> last(kWriters, 0);
    char buf[4096];
    ssize_t n;
    while ((n = read(acks[0], buf, sizeof(buf))) > 0) leftover.append(buf, size_t(n));
    size_t end;
    while ((end = leftover.find('\n')) != std::string::npos) {
      // stoi stops at the first character that is not part of the number: from "2 17" it takes 2
      // here, and 17 from the text after the space.
      const int w = std::stoi(leftover);
      const int r = std::stoi(leftover.substr(leftover.find(' ') + 1));
      leftover.erase(0, end + 1);
      if (r < 0) {
        ++failed_puts;
      } else {
        ++acknowledged;
        last[w] = std::max(last[w], r);
      }
    }
    for (int w = 0; w < kWriters; ++w) {
      // Killed before its first acknowledgement, so no particular value is owed.
      if (last[w] == 0) continue;
      const std::string value = params.get("W" + std::to_string(w));
      // The round number tells this round's values from earlier ones. In round 3 with put 17
      // acknowledged, "3:17" and "3:18" pass, while "3:16" or anything from round 2 counts as
      // lost.
      const std::string prefix = std::to_string(rounds) + ":";
      // The last acknowledged put, or the one after it when the kill came after its rename.
      const bool kept = startsWith(value, prefix) && std::stoi(value.substr(prefix.size())) >= last[w] &&
                        std::stoi(value.substr(prefix.size())) <= last[w] + 1;
      if (!kept) ++lost;
    }
  }
  for (const pid_t pid : cleaners) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // Only printed, never tested, because how many files the kills leave depends on timing. The
  // opening on the next line must remove them all.
  const size_t stale = countWithPrefix(list(p), ".tmp_value_");
  Params last_open(p);
  std::printf("%d rounds, %d writers killed, %d puts acknowledged, %zu stale files before the last opening\n",
              rounds, rounds * kWriters, acknowledged, stale);
  EXPECT_EQ(failed_puts, 0) << "puts failed while the store was being cleaned";
  EXPECT_EQ(lost, 0) << "acknowledged values lost in " << rounds << " rounds";
  EXPECT_EQ(countWithPrefix(list(p), ".tmp_value_"), 0u) << "temporary files outlived their writers";
  // Guards against an empty success: with hardly any rounds, the zero counts above would prove
  // little.
  EXPECT_GT(rounds, 5);
  close(acks[0]);
  close(acks[1]);
}

// A process that died between making a value directory and linking "d" to it left an
// empty one; the next opening removes it, and never a directory that holds anything or
// that "d" leads to.
TEST(ParamsCleanupTest, EmptyValueDirectoriesOfDeadOpenersAreRemoved) {
  TempDir dir;
  const std::string p = dir / "params";
  Params params(p);
  ASSERT_EQ(params.put("Version", "1"), 0);
  // Only the last part of the target is kept, to compare with the plain names that valueDirs
  // returns.
  const std::string linked = util::base_name(util::readlink(p + "/d"));
  ASSERT_EQ(mkdir((p + "/.tmp_Dead01").c_str(), 0775), 0);
  ASSERT_EQ(mkdir((p + "/.tmp_Dead02").c_str(), 0775), 0);
  ASSERT_EQ(mkdir((p + "/.tmp_Full01").c_str(), 0775), 0);
  rz_test::writeFile(p + "/.tmp_Full01/Kept", "not ours to drop");
  Params reopened(p);
  std::vector<std::string> expected = {linked, ".tmp_Full01"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(valueDirs(p), expected);
  EXPECT_EQ(reopened.get("Version"), "1");
  // The directory "d" leads to stays even when it is empty.
  ASSERT_EQ(reopened.remove("Version"), 0);
  // The linked directory is now as empty as the dead ones were. Only the fact that "d" leads to it
  // protects it.
  Params again(p);
  EXPECT_EQ(util::base_name(util::readlink(p + "/d")), linked);
  EXPECT_EQ(valueDirs(p), expected);
}

// A process killed between making a new link beside "d" and moving it over "d" left the
// link; it goes at the next opening, with the empty directory it leads to, and the store
// keeps its own link and values.
TEST(ParamsCleanupTest, NewLinkOfADeadRepairGoesWithItsDirectory) {
  TempDir dir;
  const std::string p = dir / "params";
  Params params(p);
  ASSERT_EQ(params.put("Version", "1"), 0);
  const std::string linked = util::base_name(util::readlink(p + "/d"));
  ASSERT_EQ(mkdir((p + "/.tmp_Dead03").c_str(), 0775), 0);
  // The leftover link has the name of its directory with ".link" added.
  ASSERT_EQ(symlink(".tmp_Dead03", (p + "/.tmp_Dead03.link").c_str()), 0);
  Params reopened(p);
  std::vector<std::string> names = list(p);
  // The put above created ".lock", which is no leftover, so it is taken out before the names are
  // compared.
  names.erase(std::remove(names.begin(), names.end(), ".lock"), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{linked, "d"}));
  EXPECT_EQ(util::base_name(util::readlink(p + "/d")), linked);
  EXPECT_EQ(reopened.get("Version"), "1");
}

// Opening the store never waits for its lock: a reader behind a slow writer (or a shared
// holder) reads at once, whatever stray directories there are; what it could not clean
// goes at an opening that finds the lock free.
TEST(ParamsCleanupTest, OpeningNeverWaitsForTheLock) {
  TempDir dir;
  const std::string p = dir / "params";
  Params params(p);
  ASSERT_EQ(params.put("Version", "1"), 0);
  ASSERT_EQ(mkdir((p + "/.tmp_Full02").c_str(), 0775), 0);
  rz_test::writeFile(p + "/.tmp_Full02/Kept", "not ours to drop");
  ASSERT_EQ(mkdir((p + "/.tmp_Dead04").c_str(), 0775), 0);
  // Both kinds are tried because an exclusive request is refused while someone holds a shared lock
  // as well.
  for (int op : {LOCK_SH, LOCK_EX}) {
    SCOPED_TRACE(op == LOCK_SH ? "shared holder" : "exclusive holder");
    // The put above has made ".lock"; opening the store would not have. The lock belongs to this
    // descriptor, so it holds back the Params opened below even though that is in the same
    // process.
    const int held = open((p + "/.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, op), 0);
    auto reading = std::async(std::launch::async, [&] { return Params(p).get("Version"); });
    // The limit is generous, so a slow machine does not fail the test; an opening that really
    // waits for the lock would still be stuck after it.
    const bool done = reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(done) << "opening the store waited for its lock";
    close(held);  // lets a waiting opening go on, so that the test ends either way
    EXPECT_EQ(reading.get(), "1");
    // Cleaning is skipped while the lock is taken, so the stray directory must still be there
    // after both rounds.
    EXPECT_EQ(access((p + "/.tmp_Dead04").c_str(), F_OK), 0) << "removed without the lock";
  }
  Params again(p);
  EXPECT_NE(access((p + "/.tmp_Dead04").c_str(), F_OK), 0) << "not removed once the lock was free";
  EXPECT_EQ(rz_test::readFile(p + "/.tmp_Full02/Kept"), "not ours to drop");
}

TEST(ParamsCleanupTest, TemporaryFileOfALiveWriterStays) {
  TempDir dir;
  const std::string p = dir / "params";
  Params params(p);
  // The two files differ only in the lock taken below, and that lock is what marks a writer as
  // alive.
  const std::string held = p + "/.tmp_value_Held00", dead = p + "/.tmp_value_Dead00";
  rz_test::writeFile(held, "half");
  rz_test::writeFile(dead, "half");
  const int fd = open(held.c_str(), O_RDONLY);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  Params reopened(p);
  EXPECT_TRUE(rz_test::waitFor([&] { return access(dead.c_str(), F_OK) != 0; }, std::chrono::seconds(0)))
      << "the file of a dead writer stayed";
  EXPECT_EQ(rz_test::readFile(held), "half") << "the file of a live writer was removed";
  // Closing the descriptor drops the lock, so the next opening sees the writer as gone and removes
  // this file too.
  close(fd);
  Params again(p);
  EXPECT_EQ(countWithPrefix(list(p), ".tmp_value_"), 0u);
}

// ---- entries the store did not write --------------------------------------------------

struct OddEntry {
  const char *name;
  // Makes the entry at `path`; `outside` is a file beyond the store that an entry may point to.
  void (*make)(const std::string &path, const std::string &outside);
  // The errno expected from tryGet. EISDIR also selects the directory branch of the test.
  int error;  // of tryGet
};

void PrintTo(const OddEntry &entry, std::ostream *os) { *os << entry.name; }

class ParamsOddEntryTest : public ::testing::TestWithParam<OddEntry> {};

// Such an entry is never followed, never blocks and is never read without bound: it is
// reported for its key, the other values still read, and remove takes the entry itself.
TEST_P(ParamsOddEntryTest, IsReportedForItsKeyAndRemovable) {
  TempDir dir;
  const std::string p = dir / "params", outside = dir / "outside";
  rz_test::writeFile(outside, "not a value");
  rz_test::RunInPrivateMounts({false, {}, ""}, [&] {
    alarm(60);  // a read that blocks ends the test instead of hanging it
    Params params(p);
    ASSERT_EQ(params.put("Good", "ok"), 0);
    GetParam().make(p + "/d/Odd", outside);

    // Filled beforehand to show that a failed tryGet empties the caller's string and leaves no old
    // text in it.
    std::string value = "stale";
    errno = 0;
    EXPECT_EQ(params.tryGet("Odd", value), -1);
    EXPECT_EQ(errno, GetParam().error) << strerror(errno);
    EXPECT_EQ(value, "");
    EXPECT_EQ(params.get("Odd"), "");

    std::vector<ParamsFailure> failures;
    EXPECT_EQ(params.readAll(&failures), (std::map<std::string, std::string>{{"Good", "ok"}}));
    // readAll skips a directory without reporting it, although asking for it by name fails with
    // EISDIR.
    if (GetParam().error == EISDIR) {
      EXPECT_TRUE(failures.empty()) << "subdirectories are skipped";
      rz_test::writeFile(p + "/d/Odd/inside", "x");
      // remove treats a directory as rmdir does: refused while it holds something, taken once it
      // is empty.
      EXPECT_EQ(params.remove("Odd"), -1) << "a directory that is not empty went";
      EXPECT_EQ(errno, ENOTEMPTY);
      ASSERT_EQ(unlink((p + "/d/Odd/inside").c_str()), 0);
      EXPECT_EQ(params.remove("Odd"), 0) << "an empty directory entry stays";
      struct stat st;
      EXPECT_NE(lstat((p + "/d/Odd").c_str(), &st), 0) << "the entry is still there";
    } else {
      EXPECT_EQ(failures, (std::vector<ParamsFailure>{{"Odd", GetParam().error}}));
      EXPECT_EQ(params.remove("Odd"), 0);
      struct stat st;
      // lstat looks at the entry itself. stat would fail on a dangling link even if the link were
      // still there.
      EXPECT_NE(lstat((p + "/d/Odd").c_str(), &st), 0) << "the entry is still there";
    }
    // Neither reading nor removing the entry may touch the file that a link points to.
    EXPECT_EQ(rz_test::readFile(outside), "not a value");
  });
}

// Links give ELOOP whatever they point to, as open does with O_NOFOLLOW. The pipe and the device
// are not links, so their type has to be noticed, and that is reported as EINVAL.
INSTANTIATE_TEST_SUITE_P(
    Entries, ParamsOddEntryTest,
    ::testing::Values(
        OddEntry{"LinkOutOfTheStore",
                 [](const std::string &path, const std::string &outside) {
                   ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
                 },
                 ELOOP},
        OddEntry{"LinkToDevZero",
                 [](const std::string &path, const std::string &) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); },
                 ELOOP},
        OddEntry{"DanglingLink",
                 [](const std::string &path, const std::string &) { ASSERT_EQ(symlink("nowhere", path.c_str()), 0); },
                 ELOOP},
        OddEntry{"Fifo", [](const std::string &path, const std::string &) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
                 EINVAL},
        OddEntry{"EndlessDevice",
                 [](const std::string &path, const std::string &) {
                   ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0) << strerror(errno);
                 },
                 EINVAL},
        OddEntry{"Directory", [](const std::string &path, const std::string &) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
                 EISDIR}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ParamsFailureTest, UnreadableStoreIsReportedNotEmpty) {
  TempDir dir;
  const std::string p = dir / "params";
  Params params(p);
  ASSERT_EQ(params.put("Version", "1"), 0);
  // "d" a regular file: nothing can be listed or cleared.
  ASSERT_EQ(rename((p + "/d").c_str(), (p + "/d.old").c_str()), 0);
  rz_test::writeFile(p + "/d", "");
  std::vector<ParamsFailure> failures;
  EXPECT_TRUE(params.readAll(&failures).empty());
  // An empty key stands for the value directory as a whole: no single value failed, the listing
  // did.
  EXPECT_EQ(failures, (std::vector<ParamsFailure>{{"", ENOTDIR}}));
  // Emptied so that the next comparison sees only what clearAll reports.
  failures.clear();
  errno = 0;
  EXPECT_EQ(params.clearAll(ALL, &failures), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(failures, (std::vector<ParamsFailure>{{"", ENOTDIR}}));
  std::string value;
  EXPECT_EQ(params.tryGet("Version", value), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(params.put("Version", "2"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  // A key that never existed fails as well, since with "d" unusable nothing can be said about it.
  EXPECT_EQ(params.tryGet("Missing", value), -1);
}

// ---- blocking get ------------------------------------------------------------------

TEST(ParamsBlockingTest, ReleasedByAPutFromAnotherProcess) {
  TempDir dir;
  Params params(dir / "params");
  ASSERT_EQ(params.put("Ready", "", 0), 0);  // an empty value keeps it waiting
  const pid_t writer = fork();
  if (writer == 0) {
    // Gives the parent time to enter the wait first, so that the put has to wake it.
    usleep(300 * 1000);
    _exit(Params(dir / "params").put("Ready", "yes") == 0 ? 0 : 1);
  }
  EXPECT_EQ(params.get("Ready", true), "yes");
  int status;
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(params.get("Ready", true), "yes") << "a value that is there returns at once";
}

// The wait is woken by the change itself, not by reading again: with the reread period
// set to a minute, a value put by another process still ends the wait at once.
TEST(ParamsBlockingTest, WokenByTheChangeNotByRereading) {
  TempDir dir;
  const std::string p = dir / "params";
  Params params(p);
  // The setting is shared by the whole process, so it goes back to 100 right after the wait,
  // before any check.
  Params::setRereadInterval(60000);
  const pid_t writer = fork();
  if (writer == 0) {
    usleep(300 * 1000);
    _exit(Params(p).put("Woken", "by inotify") == 0 ? 0 : 1);
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string value = params.get("Woken", true);
  const auto waited = std::chrono::steady_clock::now() - start;
  Params::setRereadInterval(100);
  int status;
  waitpid(writer, &status, 0);
  EXPECT_EQ(value, "by inotify");
  // Lies well between the two outcomes: about 0.3 s when the change wakes the reader, and a minute
  // when only the reread does.
  EXPECT_LT(waited, std::chrono::seconds(30)) << "the wait ended only when it read again";
}

// The reader waits on the value directory that "d" names; when another process replaces
// the link (here: the directory went, and opening the store made a new one), the value put
// through the new link still ends the wait.
TEST(ParamsBlockingTest, ReleasedThroughALinkThatWasReplaced) {
  TempDir dir;
  const std::string p = dir / "params";
  Params params(p);
  // The link holds a name relative to the store, so the store's path is put in front before the
  // directory can be removed.
  const std::string old_dir = p + "/" + util::readlink(p + "/d");
  const pid_t writer = fork();
  if (writer == 0) {
    usleep(200 * 1000);
    // Works because nothing has been put yet and the directory is empty. The separate code 2 tells
    // a failure here from a failed put.
    if (rmdir(old_dir.c_str()) != 0) _exit(2);
    _exit(Params(p).put("Ready", "through the new link") == 0 ? 0 : 1);
  }
  EXPECT_EQ(params.get("Ready", true), "through the new link");
  int status;
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(p + "/" + util::readlink(p + "/d"), old_dir);
}

// Does nothing when called. It keeps the signal from ending the process, and its address shows
// later whether the caller's handler was put back.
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
    // The signal goes to the process and not to one thread, so the wait must end whichever thread
    // the kernel picks to run the handler.
    kill(getpid(), GetParam());
  });
  const std::string value = params.get("NeverSet", true);
  const auto returned = std::chrono::steady_clock::now();
  waiting_done = true;
  // Joining first also makes it valid to read `sent`, which the other thread wrote.
  sender.join();
  EXPECT_EQ(value, "");
  EXPECT_LT(returned - sent, std::chrono::milliseconds(600)) << "the wait went on after the signal";

  struct sigaction now_int, now_term;
  sigaction(SIGINT, nullptr, &now_int);
  sigaction(SIGTERM, nullptr, &now_term);
  EXPECT_EQ(now_int.sa_handler, &recordingHandler);
  EXPECT_EQ(now_term.sa_handler, &recordingHandler);
  // Undone before the test returns, so that the tests after it run with the handlers they had.
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// volatile sig_atomic_t is the plain type that a signal handler may write. 0 means that no siginfo
// has arrived.
volatile sig_atomic_t info_pid = 0;
void infoHandler(int, siginfo_t *info, void *) { info_pid = info->si_pid; }

// The caller's dispositions come back whole, whatever ends the wait: an SA_SIGINFO handler
// with its flags and mask, and a signal the caller ignores stays ignored (and does not end
// the wait). The wait is in a child process: its dispositions are its own.
TEST(ParamsSignalTest, CallersDispositionsComeBackWhole) {
  TempDir dir;
  const std::string p = dir / "params";
  Params(p).put("Set", "later");
  const pid_t child = fork();
  if (child == 0) {
    struct sigaction mine = {};
    mine.sa_sigaction = infoHandler;
    // The flags and the extra signal in the mask are there to be lost: putting back only the
    // function would drop them, and the checks below would notice.
    mine.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&mine.sa_mask);
    sigaddset(&mine.sa_mask, SIGUSR1);
    sigaction(SIGTERM, &mine, nullptr);
    signal(SIGINT, SIG_IGN);
    std::string value;
    Params params(p);
    // An ignored SIGINT does not end the wait; SIGTERM does. Both are sent once the wait
    // has its handler in place.
    std::thread sender([] {
      // Loops while SIGTERM still has the caller's handler. Once it differs, the wait has
      // installed its own and the signals can be sent.
      for (struct sigaction now = {}; sigaction(SIGTERM, nullptr, &now) == 0 && now.sa_sigaction == infoHandler;) {
        usleep(10 * 1000);
      }
      // If SIGINT ended the wait, the result would not be SIGTERM and the child would exit with
      // 10. The pause before SIGTERM leaves time for that to show.
      kill(getpid(), SIGINT);
      usleep(300 * 1000);
      kill(getpid(), SIGTERM);
    });
    const int waited = params.waitForValue("NeverSet", &value);
    sender.join();
    if (waited != SIGTERM) _exit(10);
    struct sigaction now = {};
    sigaction(SIGTERM, nullptr, &now);
    if (!(now.sa_flags & SA_SIGINFO) || now.sa_sigaction != infoHandler) _exit(11);
    // Tests two flags at once: SA_NODEFER must still be set, and SA_RESTART, which the caller
    // never asked for, must not have been added.
    if ((now.sa_flags & (SA_NODEFER | SA_RESTART)) != SA_NODEFER) _exit(12);
    if (!sigismember(&now.sa_mask, SIGUSR1)) _exit(13);
    sigaction(SIGINT, nullptr, &now);
    if (now.sa_handler != SIG_IGN) _exit(14);
    // The handler reads its siginfo_t again.
    kill(getpid(), SIGTERM);
    // The sender has been joined, so a single thread is left, and the signal it sends itself is
    // handled before kill returns.
    _exit(info_pid == getpid() ? 0 : 15);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the wait's result, 11-13: SIGTERM's handler, flags or mask, 14: SIGINT "
                                       "not ignored, 15: siginfo not passed";
}

// A wait whose read throws (a value larger than memory) gives the handlers back all the
// same: SIGTERM then ends the process as the caller had it.
TEST(ParamsSignalTest, HandlersComeBackWhenTheWaitThrows) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator ends the process instead of throwing";
#endif
  TempDir dir;
  const std::string p = dir / "params";
  Params(p).put("Huge", "x");
  const pid_t child = fork();
  if (child == 0) {
    Params params(p);
    // A sparse value of 4 TiB: reading it asks more memory than there is.
    if (truncate((p + "/d/Huge").c_str(), off_t(4) << 40) != 0) _exit(20);
    std::string value;
    try {
      params.waitForValue("Huge", &value);
      _exit(21);
    } catch (const std::bad_alloc &) {
    }
    struct sigaction now = {};
    sigaction(SIGTERM, nullptr, &now);
    // The child installs no handler of its own, so the default action is what must be back after
    // the exception.
    _exit(now.sa_handler == SIG_DFL ? 0 : 22);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20: no sparse file here, 21: no exception, 22: the store's handler stayed";
}

// ---- many processes ----------------------------------------------------------------

// Values that say who wrote them and are whole only if every byte is there.
std::string valueOf(int writer, int round) {
  const std::string head = "w" + std::to_string(writer) + "r" + std::to_string(round) + ":";
  // Writers 0, 1 and 2 use 1000, 4000 and 7000 bytes of "a", "b" and "c", so a mixture of two
  // values shows in its length or its letters. valueOf(1, 5) is "w1r5:", 4000 times "b", then "#".
  return head + std::string(1000 + 3000 * (writer % 3), char('a' + writer)) + "#";
}

bool wholeValue(const std::string &v) {
  // Rejects the shortest and the cut-off values first, so that the parsing below has a "w" and
  // some text to work on.
  if (v.size() < 4 || v[0] != 'w' || v.back() != '#') return false;
  const int writer = std::stoi(v.substr(1));
  const size_t colon = v.find(':');
  // Builds the value again from the writer and round in its head and compares each byte, so a
  // damaged middle is found as well as a missing end.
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
        // The writers share two keys, taking "B" in even rounds and "A" in odd ones, so their puts
        // keep replacing each other's values.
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
          // Empty is accepted because a reader may come before the first put of that key. readAll
          // below has no such excuse: a listed file must already be whole.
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
    // The exit code tells what went wrong: 1 for a failed put, 2 for a broken value from get, 3
    // for one from readAll.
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
        // Runs until killed, with the three writers sharing four keys. The results of put are
        // ignored, since only the state left behind matters here.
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
  // Every writer has been reaped by now, so what is read is exactly what the kills left.
  const auto all = params.readAll();
  EXPECT_FALSE(all.empty());
  for (const auto &[key, v] : all) EXPECT_TRUE(wholeValue(v)) << key << " holds a broken value of " << v.size() << " bytes";
  EXPECT_GT(kills, 0);
}

}  // namespace
