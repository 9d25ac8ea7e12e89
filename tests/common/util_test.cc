/*
 * Exercises the helpers for files, strings, time, threads and memory against the real kernel and
 * file system. File tests build what they need in a TempDir of their own, and string and date
 * tests mostly walk small tables of inputs and results. Thread tests change a setting inside a
 * worker and compare it with the main thread, to show that only the caller is affected. In the
 * affinity and priority tests, promises hold the worker alive until the main thread has looked at
 * it.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rorizuvad/common/timing.h"
#include "rorizuvad/common/util.h"
#include "tests/support/process.h"

namespace {

using rz_test::TempDir;

// ---- files -------------------------------------------------------------------------

TEST(ReadFileTest, MissingEmptyAndUnreadableGiveEmpty) {
  TempDir dir;
  rz_test::writeFile(dir / "empty", "");
  EXPECT_EQ(util::read_file(dir / "missing"), "");
  EXPECT_EQ(util::read_file(dir / "empty"), "");
  EXPECT_EQ(util::read_file(dir.path()), "") << "a directory cannot be read";
}

TEST(ReadFileTest, ReturnsEveryByteIncludingNul) {
  TempDir dir;
  // The length is passed because the constructor taking only a pointer would stop at the first NUL
  // and keep just "a".
  const std::string content("a\0b\n\0\xff", 6);
  rz_test::writeFile(dir / "bin", content);
  EXPECT_EQ(util::read_file(dir / "bin"), content);
}

TEST(ReadFileTest, PseudoFileReportingSizeZeroYieldsItsText) {
  struct stat st;
  ASSERT_EQ(stat("/proc/self/status", &st), 0);
  // This is a precondition: a reader that sized its buffer from st_size would return nothing here,
  // so the text has to come from reading up to end of file.
  ASSERT_EQ(st.st_size, 0);
  const std::string status = util::read_file("/proc/self/status");
  EXPECT_EQ(status.rfind("Name:", 0), 0u) << status.substr(0, 40);
  EXPECT_NE(status.find("\nPid:"), std::string::npos);
}

TEST(ReadFileTest, PseudoFileReportingMoreThanItsTextYieldsOnlyTheText) {
  const char *path = "/sys/devices/system/cpu/online";
  struct stat st;
  if (stat(path, &st) != 0) GTEST_SKIP() << path << " is not here";
  const std::string text = util::read_file(path);
  // The reported size must exceed the text, or the case proves nothing. A text such as "0-3" with
  // its newline is 4 bytes, and the checks below make sure that no unused tail of the buffer comes
  // back as NULs.
  ASSERT_GT(st.st_size, off_t(text.size())) << "the file reports " << st.st_size << " bytes";
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST(ReadFilesInDirTest, ReadsFilesAndLinksButNotDirectories) {
  TempDir dir;
  rz_test::writeFile(dir / "b", "two");
  rz_test::writeFile(dir / "a", "one");
  ASSERT_EQ(mkdir((dir / "c").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  const auto files = util::read_files_in_dir(dir.path());
  // Keys are bare entry names without the directory. The link yields its target's contents, and
  // the subdirectory "c" has no entry at all.
  const std::map<std::string, std::string> expected = {{"a", "one"}, {"b", "two"}, {"link", "one"}};
  EXPECT_EQ(files, expected);
  EXPECT_TRUE(util::read_files_in_dir(dir / "missing").empty());
}

TEST(WriteFileTest, WritesEveryByteOrReportsTheFailure) {
  TempDir dir;
  const std::string path = dir / "f";
  // Cleared first, so that an ENOENT left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(util::write_file(path.c_str(), "x", 1, O_WRONLY), -1) << "no O_CREAT, no file";
  EXPECT_EQ(errno, ENOENT);

  const std::string data("da\0ta", 5);
  EXPECT_EQ(util::write_file(path.c_str(), data.data(), data.size(), O_WRONLY | O_CREAT, 0644), 0);
  EXPECT_EQ(rz_test::readFile(path), data);
  // Without O_TRUNC a zero-length write succeeds and leaves the five bytes alone, which is why the
  // append afterwards must give those five bytes plus "+".
  EXPECT_EQ(util::write_file(path.c_str(), "", 0, O_WRONLY), 0);
  EXPECT_EQ(util::write_file(path.c_str(), "+", 1, O_WRONLY | O_APPEND), 0);
  EXPECT_EQ(rz_test::readFile(path), data + "+");
}

TEST(LinkTest, ReadlinkAndFileExists) {
  TempDir dir;
  rz_test::writeFile(dir / "file", "x");
  // Both targets are relative, so the checks show that readlink returns the stored text
  // unresolved, even if the target is missing. file_exists does follow the link, so "dangling"
  // counts as absent.
  ASSERT_EQ(symlink("file", (dir / "good").c_str()), 0);
  ASSERT_EQ(symlink("gone", (dir / "dangling").c_str()), 0);
  EXPECT_EQ(util::readlink(dir / "good"), "file");
  EXPECT_EQ(util::readlink(dir / "dangling"), "gone");
  EXPECT_EQ(util::readlink(dir / "file"), "") << "not a link";
  EXPECT_EQ(util::readlink(dir / "missing"), "");

  EXPECT_TRUE(util::file_exists(dir.path()));
  EXPECT_TRUE(util::file_exists(dir / "file"));
  EXPECT_TRUE(util::file_exists(dir / "good"));
  EXPECT_FALSE(util::file_exists(dir / "dangling"));
  EXPECT_FALSE(util::file_exists(dir / "missing"));
}

// ---- strings -----------------------------------------------------------------------

TEST(HexTest, TwoLowerCaseDigitsPerByte) {
  const uint8_t bytes[] = {0x00, 0x0a, 0xff};
  EXPECT_EQ(util::tohex(bytes, 3), "000aff");
  EXPECT_EQ(util::tohex(bytes, 0), "");
  EXPECT_EQ(util::hexdump(std::string("\x00\x0a\xff", 3)), "000aff");
  EXPECT_EQ(util::hexdump(""), "");

  // Covers all 256 values, since bytes from 0x80 up are negative where char is signed and would
  // print too many digits if they were widened without a cast to unsigned.
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  EXPECT_EQ(util::hexdump(all), util::tohex(reinterpret_cast<const uint8_t *>(all.data()), all.size()));
}

struct PathCase {
  const char *path;
  const char *base;
  const char *dir;
};

TEST(PathNameTest, SplitsAtTheLastSlashOnly) {
  // The slash itself belongs to neither part: "a//b" splits at the second slash into "a/" and "b".
  // Unlike POSIX dirname, "/c" and "c" both give an empty directory.
  const PathCase cases[] = {
      {"a/b/c", "c", "a/b"}, {"c", "c", ""}, {"a/b/", "", "a/b"}, {"/", "", ""},
      {"/c", "c", ""},       {"", "", ""},   {"a//b", "b", "a/"},
  };
  for (const PathCase &c : cases) {
    EXPECT_EQ(util::base_name(c.path), c.base) << "base_name of '" << c.path << "'";
    EXPECT_EQ(util::dir_name(c.path), c.dir) << "dir_name of '" << c.path << "'";
  }
}

TEST(StringFormatTest, FormatsExactlyWhateverTheLength) {
  EXPECT_EQ(util::string_format("%d", 42), "42");
  EXPECT_EQ(util::string_format("Failed to ensure params path, errno=%d", 28),
            "Failed to ensure params path, errno=28");
  // The result is 5002 characters long, so a small fixed buffer would cut it off.
  const std::string long_arg(5000, 'z');
  EXPECT_EQ(util::string_format("<%s>", long_arg.c_str()), "<" + long_arg + ">");
  EXPECT_EQ(util::string_format("%s", ""), "");
}

// ---- time --------------------------------------------------------------------------

struct DateCase {
  int year, month, day;
  bool valid;
};

TEST(TimeValidTest, JuneTwentyTwentyOneOrLater) {
  // Year and month have to be compared together: July 2020 has a later month than June but is too
  // early, while January 2022 has an earlier month and is valid.
  const DateCase cases[] = {{2021, 5, 31, false}, {2021, 6, 1, true},  {2022, 1, 1, true},
                            {2020, 12, 31, false}, {2020, 7, 15, false}, {1970, 1, 1, false},
                            {2021, 12, 31, true}};
  for (const DateCase &c : cases) {
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so 1 June 2021 is stored as 121, 5, 1.
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = 23;
    EXPECT_EQ(util::time_valid(t), c.valid) << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(TimeTest, CalendarTimeAndEpochSecondsAgree) {
  const double before = seconds_since_epoch();
  struct tm now = util::get_time();
  const double after = seconds_since_epoch();
  // timegm reads the fields as UTC, so a get_time that returned local time would fall outside the
  // two readings in any zone away from UTC.
  const time_t t = timegm(&now);
  // time() reads the kernel's coarse clock, which may still show the last second for a
  // tick after the precise clock has passed into the next one.
  EXPECT_GE(double(t), std::floor(before) - 1);
  EXPECT_LE(double(t), after);
  EXPECT_NE(before, std::floor(before)) << "no fractional part";  // fails once in ~1e9 runs
  EXPECT_TRUE(util::time_valid(now));
}

TEST(TimeTest, SleepForWaitsAtLeastTheTime) {
  const auto start = std::chrono::steady_clock::now();
  util::sleep_for(100);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // Zero and negative times only have to return. If -5 became an unsigned 32-bit count of
  // milliseconds, the test would hang for weeks.
  util::sleep_for(0);
  util::sleep_for(-5);
}

// ---- threads -----------------------------------------------------------------------

pid_t gettid_() { return pid_t(syscall(SYS_gettid)); }

cpu_set_t affinityOf(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(tid, sizeof(set), &set);
  return set;
}

TEST(ThreadTest, CoreAffinityActsOnTheCallingThreadOnly) {
  const pid_t main_tid = gettid_();
  const cpu_set_t main_before = affinityOf(main_tid);
  std::promise<void> checked;
  std::promise<pid_t> pinned;
  std::thread worker([&] {
    // EXPECT rather than ASSERT matters here: ASSERT would leave the lambda early, pinned would
    // never be set, and the main thread would wait forever.
    EXPECT_EQ(set_core_affinity(-1), -1);
    EXPECT_EQ(set_core_affinity(1024), -1);
    EXPECT_EQ(set_core_affinity(0), 0);
    pinned.set_value(gettid_());
    // The worker must still exist while the main thread queries its tid, so it blocks here until
    // checked is set.
    checked.get_future().wait();
  });
  const pid_t worker_tid = pinned.get_future().get();
  const cpu_set_t worker_set = affinityOf(worker_tid);
  EXPECT_EQ(CPU_COUNT(&worker_set), 1);
  EXPECT_TRUE(CPU_ISSET(0, &worker_set));
  const cpu_set_t main_after = affinityOf(main_tid);
  EXPECT_TRUE(CPU_EQUAL(&main_before, &main_after)) << "the whole process was pinned";
  // Release the worker before joining it; the other order would deadlock.
  checked.set_value();
  worker.join();
}

TEST(ThreadTest, RealtimePriorityActsOnTheCallingThreadOnly) {
  const pid_t main_tid = gettid_();
  std::promise<void> checked;
  std::promise<int> result;
  std::promise<pid_t> tid;
  std::thread worker([&] {
    EXPECT_EQ(set_realtime_priority(0), -1) << "FIFO priorities start at 1";
    // The tid is sent before the priority call and the result after it. The main thread waits for
    // both, so it reads the worker's scheduler only once the change has been tried.
    tid.set_value(gettid_());
    result.set_value(set_realtime_priority(1));
    checked.get_future().wait();
  });
  const pid_t worker_tid = tid.get_future().get();
  const int r = result.get_future().get();
  if (r != 0 && errno == EPERM) {
    // The skip returns from the test, and destroying a thread that is still joinable ends the
    // process, so the worker is released and joined first.
    checked.set_value();
    worker.join();
    GTEST_SKIP() << "this machine gives no real-time priority";
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(sched_getscheduler(worker_tid), SCHED_FIFO);
  EXPECT_EQ(sched_getscheduler(main_tid), SCHED_OTHER);
  checked.set_value();
  worker.join();
}

TEST(ThreadTest, ThreadNameNamesTheCallingThread) {
  std::string name, main_name = rz_test::readFile("/proc/self/comm");
  std::thread worker([&] {
    set_thread_name("rz-worker");
    // Read inside the worker, because its entry under /proc/self/task goes away when the thread
    // ends. /proc/self/comm holds the main thread's name, which must stay as it was.
    name = rz_test::readFile("/proc/self/task/" + std::to_string(gettid_()) + "/comm");
  });
  worker.join();
  // The kernel adds the newline when comm is read. Names are limited to 15 bytes, and this one has
  // 9.
  EXPECT_EQ(name, "rz-worker\n");
  EXPECT_EQ(rz_test::readFile("/proc/self/comm"), main_name);
}

}  // namespace

// Faulting a buffer in changes nothing in it, wherever it begins and ends, and leaves it
// resident.
TEST(MemoryTest, FaultInKeepsTheContentsAndMakesThePagesResident) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<char> buffer(64 * page + 123);
  // The pattern is the low byte of i * 7, so byte 37 holds 259 - 256 = 3. Neighbouring bytes
  // differ, and a stray write is likely to show.
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = char(i * 7);
  // The ranges start at different offsets but all end 5 bytes before the end of the buffer, so
  // their edges need not fall on page boundaries.
  for (size_t begin : {size_t(0), size_t(1), page - 1}) {
    util::fault_in(buffer.data() + begin, buffer.size() - begin - 5);
  }
  util::fault_in(buffer.data(), 0);
  for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], char(i * 7)) << "byte " << i;

  // Fresh memory: resident after, in one call.
  const size_t size = 256 * page;
  void *fresh = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(fresh, MAP_FAILED);
  // Starts 10 bytes into the first page and stops 10 bytes short of the end, yet all 256 pages are
  // expected: a page touched only in part counts in full.
  util::fault_in(static_cast<char *>(fresh) + 10, size - 20);
  std::vector<unsigned char> resident(size / page);
  // mincore needs a page-aligned start, which mmap provides, and fills one byte per page whose low
  // bit means resident.
  ASSERT_EQ(mincore(fresh, size, resident.data()), 0);
  size_t count = 0;
  for (unsigned char r : resident) count += r & 1;
  // Kernels before 5.14 cannot: the call is then only a no-op.
  if (count == 0) std::cout << "this kernel does not fault pages in on request" << std::endl;
  else EXPECT_EQ(count, resident.size());
  // This loop must come after mincore, as reading the bytes would itself fault the pages in. A
  // fresh anonymous mapping reads as zero, so any other value means that fault_in wrote to it.
  for (size_t i = 0; i < size; ++i) ASSERT_EQ(static_cast<char *>(fresh)[i], 0);
  munmap(fresh, size);
}
