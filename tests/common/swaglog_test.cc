// The logger against a real ZeroMQ receiver at the collector's endpoint. Every case runs
// in a forked child with its own /tmp, so each starts with a logger that was never used
// and reads the environment that the case sets.
#include <dirent.h>
#include <fcntl.h>
#include <jansson.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <optional>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rorizuvad/common/swaglog.h"
#include "rorizuvad/common/timing.h"
#include "tests/common/log_collector.h"
#include "tests/support/namespace.h"
#include "tests/support/process.h"

namespace {

using rz_test::LogCollector;
using rz_test::setOrUnset;

void inPrivateTmp(const std::function<void()> &body) { rz_test::RunInPrivateMounts({false, {"/tmp"}, ""}, body); }

// Standard output of the calling process, captured into a file until stop().
class StdoutCapture {
 public:
  StdoutCapture() : saved_(dup(1)), file_(open("/tmp/stdout", O_RDWR | O_CREAT | O_TRUNC, 0644)) {
    std::fflush(stdout);
    dup2(file_, 1);
  }
  std::string stop() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    close(file_);
    return rz_test::readFile("/tmp/stdout");
  }

 private:
  int saved_, file_;
};

// A received record split into its level byte, its "created" value and the rest of the
// JSON with "created" replaced by 0; also checked with an independent parser.
struct Record {
  unsigned char level_byte = 0;
  double created = 0;
  std::string json_without_time;
};

Record parse(const std::string &wire) {
  Record r;
  EXPECT_GE(wire.size(), 2u);
  if (wire.size() < 2) return r;
  r.level_byte = static_cast<unsigned char>(wire[0]);
  const std::string json = wire.substr(1);

  json_error_t error;
  json_t *root = json_loadb(json.data(), json.size(), 0, &error);
  EXPECT_NE(root, nullptr) << "not valid JSON: " << error.text << " in " << json;
  if (root) {
    EXPECT_EQ(json_object_size(root), 7u) << json;
    EXPECT_TRUE(json_is_real(json_object_get(root, "created"))) << json;
    EXPECT_TRUE(json_is_object(json_object_get(root, "ctx"))) << json;
    EXPECT_TRUE(json_is_integer(json_object_get(root, "levelnum"))) << json;
    EXPECT_TRUE(json_is_integer(json_object_get(root, "lineno"))) << json;
    for (const char *key : {"filename", "funcname", "msg"}) {
      EXPECT_TRUE(json_is_string(json_object_get(root, key))) << key << " in " << json;
    }
    json_decref(root);
  }

  static const std::regex created(R"(^\{"created": (-?[0-9]+(\.[0-9]+)?(e[-+][0-9]+)?), )");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(json, m, created)) << json;
  if (!m.empty()) {
    r.created = std::stod(m[1]);
    r.json_without_time = "{\"created\": 0, " + m.suffix().str();
  }
  return r;
}

const std::string kStdCtx = R"({"device": "lumo", "dirty": true, "version": "0.8.10"})";

TEST(SwaglogTest, FirstRecordIsExactAndCarriesTheStandardContext) {
  inPrivateTmp([] {
    unsetenv("DONGLE_ID");
    unsetenv("CLEAN");
    unsetenv("LOGPRINT");
    LogCollector collector;
    ASSERT_TRUE(collector.bound);
    StdoutCapture out;
    const double before = seconds_since_epoch();
    cloudlog_e(LOG_LEVEL_WARNING, "rorizuvad/common/params.cc", 123, "lock", "Failed to open lock file %s, errno=%d",
               "/data/params/.lock", 30);
    const double after = seconds_since_epoch();
    EXPECT_EQ(out.stop(), "rorizuvad/common/params.cc: Failed to open lock file /data/params/.lock, errno=30\n");

    const auto wire = collector.receive();
    ASSERT_TRUE(wire) << "no record arrived";
    const Record r = parse(*wire);
    EXPECT_EQ(r.level_byte, 30);
    EXPECT_GE(r.created, before - 1e-6);
    EXPECT_LE(r.created, after + 1e-6);
    EXPECT_EQ(r.json_without_time,
              "{\"created\": 0, \"ctx\": " + kStdCtx +
                  ", \"filename\": \"rorizuvad/common/params.cc\", \"funcname\": \"lock\", \"levelnum\": 30, "
                  "\"lineno\": 123, \"msg\": \"Failed to open lock file /data/params/.lock, errno=30\"}");
  });
}

struct ContextCase {
  const char *name;
  std::optional<std::string> dongle_id;
  std::optional<std::string> clean;
  std::string ctx;
  friend void PrintTo(const ContextCase &c, std::ostream *os) { *os << c.name; }
};

class ContextTest : public ::testing::TestWithParam<ContextCase> {};

TEST_P(ContextTest, StandardContextFollowsTheEnvironment) {
  inPrivateTmp([] {
    const ContextCase &c = GetParam();
    setOrUnset("DONGLE_ID", c.dongle_id);
    setOrUnset("CLEAN", c.clean);
    LogCollector collector;
    cloudlog_e(LOG_LEVEL_DEBUG, "f", 1, "g", "m");
    const auto wire = collector.receive();
    ASSERT_TRUE(wire);
    EXPECT_EQ(parse(*wire).json_without_time,
              "{\"created\": 0, \"ctx\": " + c.ctx +
                  ", \"filename\": \"f\", \"funcname\": \"g\", \"levelnum\": 10, \"lineno\": 1, \"msg\": \"m\"}");
  });
}

INSTANTIATE_TEST_SUITE_P(
    Environment, ContextTest,
    ::testing::Values(
        ContextCase{"both_unset", std::nullopt, std::nullopt, kStdCtx},
        ContextCase{"both_empty", "", "", R"({"device": "lumo", "dirty": false, "dongle_id": "", "version": "0.8.10"})"},
        ContextCase{"both_set", "0123abcd", "1",
                    R"({"device": "lumo", "dirty": false, "dongle_id": "0123abcd", "version": "0.8.10"})"},
        ContextCase{"hostile_dongle_id", "a\"b\xff", std::nullopt,
                    "{\"device\": \"lumo\", \"dirty\": true, \"dongle_id\": \"a\\\"b\xef\xbf\xbd\", \"version\": \"0.8.10\"}"}),
    [](const auto &info) { return std::string(info.param.name); });

struct PrintCase {
  const char *name;
  std::optional<std::string> logprint;
  int print_level;
  friend void PrintTo(const PrintCase &c, std::ostream *os) { *os << c.name; }
};

class PrintLevelTest : public ::testing::TestWithParam<PrintCase> {};

TEST_P(PrintLevelTest, EchoesFromThePrintLevelAndSendsEverything) {
  inPrivateTmp([] {
    const PrintCase &c = GetParam();
    setOrUnset("LOGPRINT", c.logprint);
    LogCollector collector;
    StdoutCapture out;
    std::string expected_echo;
    const int levels[] = {5, 10, 20, 30, 40, 50};
    for (int level : levels) {
      cloudlog_e(level, "src.cc", 7, "fn", "level %d", level);
      if (level >= c.print_level) expected_echo += "src.cc: level " + std::to_string(level) + "\n";
    }
    EXPECT_EQ(out.stop(), expected_echo);
    for (int level : levels) {
      const auto wire = collector.receive();
      ASSERT_TRUE(wire) << "record of level " << level << " was not sent";
      EXPECT_EQ(static_cast<unsigned char>((*wire)[0]), level);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Logprint, PrintLevelTest,
                         ::testing::Values(PrintCase{"unset", std::nullopt, 30}, PrintCase{"empty", "", 30},
                                           PrintCase{"capitals", "DEBUG", 30}, PrintCase{"unknown", "error", 30},
                                           PrintCase{"debug", "debug", 10}, PrintCase{"info", "info", 20},
                                           PrintCase{"warning", "warning", 30}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SwaglogTest, LevelByteIsTheLowEightBits) {
  inPrivateTmp([] {
    LogCollector collector;
    StdoutCapture out;
    cloudlog_e(300, "f", 1, "g", "x");
    cloudlog_e(-1, "f", 1, "g", "x");
    EXPECT_EQ(out.stop(), "f: x\n");
    const Record big = parse(*collector.receive());
    EXPECT_EQ(big.level_byte, 44);
    EXPECT_NE(big.json_without_time.find("\"levelnum\": 300,"), std::string::npos);
    const Record negative = parse(*collector.receive());
    EXPECT_EQ(negative.level_byte, 0xff);
    EXPECT_NE(negative.json_without_time.find("\"levelnum\": -1,"), std::string::npos);
  });
}

TEST(SwaglogTest, BindingAddsOrReplacesContextKeys) {
  inPrivateTmp([] {
    unsetenv("DONGLE_ID");
    unsetenv("CLEAN");
    LogCollector collector;
    cloudlog_bind("device", "bench");
    cloudlog_bind("app", "text");
    cloudlog_bind("dirty", "maybe");
    cloudlog_bind("app", "spinner");
    cloudlog_e(LOG_LEVEL_INFO, "f", 1, "g", "after binding");
    const Record r = parse(*collector.receive());
    EXPECT_NE(r.json_without_time.find(
                  R"("ctx": {"app": "spinner", "device": "bench", "dirty": "maybe", "version": "0.8.10"})"),
              std::string::npos)
        << r.json_without_time;
  });
}

TEST(SwaglogTest, OddMessagesStillGiveValidRecords) {
  inPrivateTmp([] {
    LogCollector collector;
    StdoutCapture out;
    cloudlog_e(LOG_LEVEL_INFO, "f", 1, "g", "%s", "");
    cloudlog_e(LOG_LEVEL_INFO, "f", 1, "g", "%s", "bad \xc3( utf8 \"quoted\"\n\t\x01");
    cloudlog_e(LOG_LEVEL_INFO, nullptr, 2, nullptr, "no file");
    const char *no_format = nullptr;
    cloudlog_e(LOG_LEVEL_INFO, "f", 3, "g", no_format);  // dropped, nothing else happens
    cloudlog_e(LOG_LEVEL_INFO, "f", 4, "g", "after the dropped one");
    out.stop();
    EXPECT_NE(parse(*collector.receive()).json_without_time.find("\"msg\": \"\"}"), std::string::npos);
    EXPECT_NE(parse(*collector.receive()).json_without_time.find(
                  "\"msg\": \"bad \xef\xbf\xbd( utf8 \\\"quoted\\\"\\n\\t\\u0001\"}"),
              std::string::npos);
    EXPECT_NE(parse(*collector.receive()).json_without_time.find("\"filename\": \"\", \"funcname\": \"\""),
              std::string::npos);
    EXPECT_NE(parse(*collector.receive()).json_without_time.find("\"msg\": \"after the dropped one\"}"),
              std::string::npos);
  });
}

TEST(SwaglogTest, ShorthandsFillInTheCallSite) {
  inPrivateTmp([] {
    LogCollector collector;
    StdoutCapture out;
    const int line = __LINE__ + 1;
    LOGE("shorthand %d", 1);
    out.stop();
    const Record r = parse(*collector.receive());
    EXPECT_EQ(r.level_byte, LOG_LEVEL_ERROR);
    EXPECT_NE(r.json_without_time.find("\"filename\": \"" + std::string(__FILE__) + "\""), std::string::npos);
    EXPECT_NE(r.json_without_time.find("\"funcname\": \"operator()\", \"levelnum\": 40, \"lineno\": " +
                                       std::to_string(line)),
              std::string::npos)
        << r.json_without_time;
  });
}

TEST(SwaglogTest, EightThreadsLoggingAtOnceGiveWholeRecords) {
  inPrivateTmp([] {
    LogCollector collector;
    constexpr int kThreads = 8, kEach = 100;  // below the queue's high-water mark
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) cloudlog_e(LOG_LEVEL_DEBUG, "f", t, "g", "thread %d record %d", t, i);
      });
    }
    for (auto &th : threads) th.join();
    std::set<std::string> messages;
    for (int i = 0; i < kThreads * kEach; ++i) {
      const auto wire = collector.receive();
      ASSERT_TRUE(wire) << "only " << i << " records arrived";
      const Record r = parse(*wire);
      const auto at = r.json_without_time.find("\"msg\": \"");
      ASSERT_NE(at, std::string::npos);
      messages.insert(r.json_without_time.substr(at));
    }
    EXPECT_EQ(messages.size(), size_t(kThreads * kEach)) << "records were repeated or mixed";
  });
}

// Nobody listens: logging keeps returning, and the process still exits within about the
// linger time, dropping what is queued.
TEST(SwaglogTest, WithoutCollectorLoggingNeverBlocksAndExitIsPrompt) {
  inPrivateTmp([] {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      for (int i = 0; i < 100000; ++i) cloudlog_e(LOG_LEVEL_DEBUG, "f", 1, "g", "record %d", i);
      const char done = 'd';
      if (write(fds[1], &done, 1) != 1) _exit(3);
      std::exit(0);  // runs the static destructors, which close the socket
    }
    close(fds[1]);
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1) << "the logging child did not get through its records";
    const auto logged = std::chrono::steady_clock::now();
    int status = 0;
    waitpid(pid, &status, 0);
    const auto exit_time = std::chrono::steady_clock::now() - logged;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_LT(exit_time, std::chrono::seconds(2)) << "exit waited for the absent collector";
  });
}

// Without a collector the queue fills and records are dropped; once one can be queued
// again, a warning that counts them goes first. Every record is either delivered or
// counted, with several threads logging at once too.
class DropReportTest : public ::testing::TestWithParam<int> {};

TEST_P(DropReportTest, EveryRecordIsDeliveredOrCounted) {
  inPrivateTmp([] {
    const int threads = GetParam(), each = 3000 / threads;
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t) {
      loggers.emplace_back([t, each] {
        for (int i = 0; i < each; ++i) cloudlog_e(LOG_LEVEL_INFO, "f", 1, "g", "early %d.%d", t, i);
      });
    }
    for (auto &th : loggers) th.join();

    LogCollector collector;
    ASSERT_TRUE(collector.bound);
    static const std::regex report(R"(^\{"created": [0-9.e+]+, "ctx": \{[^}]*\}, "filename": "rorizuvad/common/swaglog.cc", "funcname": "cloudlog_e", "levelnum": 30, "lineno": [0-9]+, "msg": "dropped ([0-9]+) log records"\}$)");
    long delivered = 0, counted = 0, reports = 0, emitted = threads * each;
    bool after_arrived = false;
    std::string previous_msg;
    // Records logged after the collector came; the socket reconnects within a moment.
    for (int k = 0; k < 200 && !after_arrived; ++k) {
      cloudlog_e(LOG_LEVEL_INFO, "f", 1, "g", "after %d", k);
      ++emitted;
      while (const auto wire = collector.receive(50)) {
        const std::string json = wire->substr(1);
        std::smatch m;
        if (std::regex_match(json, m, report)) {
          EXPECT_EQ((*wire)[0], char(LOG_LEVEL_WARNING));
          parse(*wire);
          counted += std::stol(m[1]);
          ++reports;
        } else {
          ++delivered;
          after_arrived = json.find("\"msg\": \"after ") != std::string::npos;
          if (after_arrived) {
            EXPECT_GT(reports, 0) << "the first record after the gap came before its count";
          }
        }
      }
    }
    ASSERT_TRUE(after_arrived) << "no record arrived after the collector came";
    EXPECT_GT(counted, 0) << "nothing was dropped: the test did not fill the queue";
    EXPECT_EQ(delivered + counted, emitted) << delivered << " delivered, " << counted << " counted in " << reports
                                            << " reports";
  });
}

INSTANTIATE_TEST_SUITE_P(Threads, DropReportTest, ::testing::Values(1, 4),
                         [](const auto &info) { return std::to_string(info.param) + "Threads"; });

TEST(SwaglogTest, NoCountIsSentWhenNothingWasDropped) {
  inPrivateTmp([] {
    LogCollector collector;
    for (int i = 0; i < 50; ++i) cloudlog_e(LOG_LEVEL_INFO, "f", 1, "g", "record %d", i);
    for (int i = 0; i < 50; ++i) {
      const auto wire = collector.receive();
      ASSERT_TRUE(wire);
      EXPECT_NE(wire->find("\"msg\": \"record " + std::to_string(i) + "\"}"), std::string::npos) << *wire;
    }
    EXPECT_FALSE(collector.receive(200)) << "an extra record arrived";
  });
}

// A child made by fork() logs through a socket of its own: its records arrive, and the
// parent's go on arriving too.
TEST(SwaglogTest, ForkedChildsRecordsArrive) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer ends a child of a threaded process that starts a thread";
#endif
  if (std::getenv("RZ_EMULATOR")) {
    GTEST_SKIP() << "the user-mode emulator aborts a child of a threaded process that starts a thread";
  }
  inPrivateTmp([] {
    LogCollector collector;
    ASSERT_TRUE(collector.bound);
    cloudlog_e(LOG_LEVEL_INFO, "f", 1, "g", "parent before");
    ASSERT_TRUE(collector.receive());
    const pid_t child = fork();
    if (child == 0) {
      for (int i = 0; i < 10; ++i) cloudlog_e(LOG_LEVEL_INFO, "f", 1, "g", "child %d", i);
      std::exit(0);  // the socket closes, waiting at most its linger time
    }
    int status = 0;
    waitpid(child, &status, 0);
    cloudlog_e(LOG_LEVEL_INFO, "f", 1, "g", "parent after");
    int from_child = 0, counted = 0;
    bool parent_after = false;
    while (const auto wire = collector.receive(2000)) {
      std::smatch m;
      const std::string json = wire->substr(1);
      static const std::regex count(R"("msg": "dropped ([0-9]+) log records")");
      if (json.find("\"msg\": \"child ") != std::string::npos) ++from_child;
      else if (std::regex_search(json, m, count)) counted += std::stoi(m[1]);
      else if (json.find("\"msg\": \"parent after\"") != std::string::npos) parent_after = true;
      if (from_child + counted == 10 && parent_after) break;
    }
    EXPECT_EQ(from_child + counted, 10) << from_child << " of the child's records arrived, " << counted << " counted";
    EXPECT_TRUE(parent_after) << "the parent's record after the fork did not arrive";
  });
}

// The parent's drops are the parent's to report: a child that exits without logging tells
// none of them.
TEST(SwaglogTest, ForkedChildLeavesTheParentsDropsAlone) {
  inPrivateTmp([] {
    for (int i = 0; i < 3000; ++i) cloudlog_e(LOG_LEVEL_DEBUG, "f", 1, "g", "record %d", i);
    const pid_t child = fork();
    if (child == 0) {
      const int err = open("/tmp/stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      std::exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string err = rz_test::readFile("/tmp/stderr");
    EXPECT_EQ(err.find("swaglog:"), std::string::npos) << err;
  });
}

// Peak memory of a process that logs `count` records of `size` bytes with no collector.
long peakGrowthKb(size_t size, int count) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string text(size, 'x');
    auto peak = [] {
      std::ifstream status("/proc/self/status");
      long kb = 0;
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) kb = std::stol(line.substr(6));
      }
      return kb;
    };
    cloudlog_e(LOG_LEVEL_DEBUG, "f", 1, "g", "%s", "warm up");
    const long before = peak();
    for (int i = 0; i < count; ++i) cloudlog_e(LOG_LEVEL_DEBUG, "f", 1, "g", "%s", text.c_str());
    const long growth = peak() - before;
    if (write(fds[1], &growth, sizeof(growth)) != sizeof(growth)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  long growth = -1;
  EXPECT_EQ(read(fds[0], &growth, sizeof(growth)), ssize_t(sizeof(growth)));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return growth;
}

// With no collector, what the logger holds is bounded in bytes, not in records: large
// records cost at most the bound (4 MiB) and the record being made, beside the one that
// holds the text to log.
TEST(SwaglogTest, MemoryIsBoundedInBytesWithoutACollector) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory: the peak says nothing of the logger's";
#endif
  inPrivateTmp([] {
    struct Case {
      size_t size;
      int count;
    } cases[] = {{size_t(1) << 20, 100}, {size_t(10) << 20, 12}};
    for (const Case &c : cases) {
      const long growth_kb = peakGrowthKb(c.size, c.count);
      const long bound_kb = long((size_t(4) << 20) + 2 * c.size) / 1024 + 4096;
      EXPECT_LT(growth_kb, bound_kb) << c.count << " records of " << c.size << " bytes";
    }
  });
}

// A logging process that the test drives through a pipe, while the test decides when the
// collector is there: every record it logs is delivered, counted in a report that arrives,
// or told on its standard error at exit.
class Logger {
 public:
  Logger() {
    int commands[2], done[2];
    EXPECT_EQ(pipe(commands), 0);
    EXPECT_EQ(pipe(done), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(commands[1]);
      close(done[0]);
      const int err = open("/tmp/stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      int count;
      while (read(commands[0], &count, sizeof(count)) == sizeof(count) && count > 0) {
        for (int i = 0; i < count; ++i) cloudlog_e(LOG_LEVEL_DEBUG, "f", 1, "g", "record %d", i);
        const char ack = 'a';
        if (write(done[1], &ack, 1) != 1) _exit(3);
      }
      std::exit(0);  // static destruction: the logger's last report and the exit wait
    }
    close(commands[0]);
    close(done[1]);
    commands_ = commands[1];
    done_ = done[0];
  }
  ~Logger() {
    close(commands_);
    close(done_);
  }
  void log(int count) {
    emitted += count;
    ASSERT_EQ(write(commands_, &count, sizeof(count)), ssize_t(sizeof(count)));
    char ack;
    ASSERT_EQ(read(done_, &ack, 1), 1) << "the logging process did not get through its records";
  }
  // Ends the process and waits for it; returns its status.
  int exit() {
    const int stop = 0;
    EXPECT_EQ(write(commands_, &stop, sizeof(stop)), ssize_t(sizeof(stop)));
    int status = 0;
    waitpid(pid_, &status, 0);
    return status;
  }
  // The count the ended process told on standard error.
  long told() {
    const std::string err = rz_test::readFile("/tmp/stderr");
    static const std::regex told(R"(^swaglog: dropped ([0-9]+) log records\n$)");
    std::smatch m;
    if (err.empty()) return 0;
    EXPECT_TRUE(std::regex_match(err, m, told)) << err;
    return m.empty() ? 0 : std::stol(m[1]);
  }
  long emitted = 0;

 private:
  pid_t pid_ = -1;
  int commands_ = -1, done_ = -1;
};

struct Received {
  long delivered = 0, counted = 0, reports = 0;
  // Takes in what arrives until at least `at_least` messages came and, once `ended` is
  // set (if given), nothing more has for a second; at most a minute. Read first and looked
  // at after, so that the collector keeps up with the logger.
  void drain(LogCollector &collector, size_t at_least, const std::atomic<bool> *ended = nullptr) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::string> wires;
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    auto last = Clock::now();
    while (Clock::now() < deadline) {
      if (auto wire = collector.receive(100)) {
        wires.push_back(std::move(*wire));
        last = Clock::now();
      } else if (wires.size() >= at_least && (!ended || *ended) && Clock::now() - last >= std::chrono::seconds(1)) {
        break;
      }
    }
    static const std::regex report(R"("msg": "dropped ([0-9]+) log records"\}$)");
    for (const std::string &wire : wires) {
      std::smatch m;
      const std::string json = wire.substr(1);
      if (std::regex_search(json, m, report)) {
        counted += std::stol(m[1]);
        ++reports;
      } else {
        ++delivered;
      }
    }
  }
};

enum class Collector { NeverThere, AppearsAndStays, ComesAndGoes, GoesAndComesBack };

class CollectorComesAndGoesTest : public ::testing::TestWithParam<Collector> {};

TEST_P(CollectorComesAndGoesTest, EveryRecordIsDeliveredReportedOrTold) {
  inPrivateTmp([] {
    const Collector scenario = GetParam();
    Logger logger;
    Received received;
    std::optional<LogCollector> collector;
    if (scenario == Collector::ComesAndGoes || scenario == Collector::GoesAndComesBack) {
      collector.emplace();
      ASSERT_TRUE(collector->bound);
      logger.log(500);
      received.drain(*collector, 500);
      EXPECT_EQ(received.delivered, 500) << "with the collector there, records were lost";
      collector.reset();
      // The logger's side sees the collector gone before it logs again.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    logger.log(3000);  // more than the queue holds: some are dropped
    if (scenario == Collector::AppearsAndStays || scenario == Collector::GoesAndComesBack) {
      collector.emplace();
      ASSERT_TRUE(collector->bound);
      // The queued records start to arrive once the logger has reconnected.
      const auto first = collector->receive(30000);
      ASSERT_TRUE(first) << "nothing arrived at the collector";
      ++received.delivered;
    }
    // The collector keeps reading while the logger ends.
    int status = 0;
    std::atomic<bool> ended{false};
    std::thread ending([&] {
      status = logger.exit();
      ended = true;
    });
    if (collector) received.drain(*collector, 0, &ended);
    ending.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const long told = logger.told();
    const long accounted = received.delivered + received.counted + told;
    const auto counts = [&] {
      return std::to_string(received.delivered) + " delivered, " + std::to_string(received.counted) + " counted in " +
             std::to_string(received.reports) + " reports, " + std::to_string(told) + " told at exit";
    };
    // With a collector that lives to the end, and with none, every record is delivered,
    // counted in a report or told, once.
    EXPECT_EQ(accounted, logger.emitted) << counts();
  });
}

INSTANTIATE_TEST_SUITE_P(Exit, CollectorComesAndGoesTest,
                         ::testing::Values(Collector::NeverThere, Collector::AppearsAndStays, Collector::ComesAndGoes,
                                           Collector::GoesAndComesBack),
                         [](const auto &info) {
                           switch (info.param) {
                             case Collector::NeverThere: return "NeverThere";
                             case Collector::AppearsAndStays: return "AppearsAndStays";
                             case Collector::ComesAndGoes: return "ComesAndGoes";
                             default: return "GoesAndComesBack";
                           }
                         });

}  // namespace

namespace {

// ---- the end of a process whose threads still log --------------------------------------

struct ExitRaceCase {
  const char *name;
  const char *how;  // how the program ends: "return", "exit" or "signal" (see the program)
  bool collector;
  friend void PrintTo(const ExitRaceCase &c, std::ostream *os) { *os << c.name; }
};

class ExitRaceTest : public ::testing::TestWithParam<ExitRaceCase> {};

// Where each thread of a process that does not end stands: its stacks through the debugger
// where there is one, else the kernel's view of each thread.
std::string threadsOf(pid_t pid) {
  std::string out;
  const std::string command = "timeout 60 gdb -batch -nx -p " + std::to_string(pid) + " -ex 'thread apply all bt' 2>&1";
  if (std::system("command -v gdb >/dev/null 2>&1") == 0) {
    if (FILE *gdb = popen(command.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), gdb)) > 0 && out.size() < 32768) out.append(buf, n);
      pclose(gdb);
    }
  }
  if (out.empty()) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *dir = opendir(tasks.c_str())) {
      while (const dirent *task = readdir(dir)) {
        if (task->d_name[0] == '.') continue;
        const std::string at = tasks + "/" + task->d_name;
        out += std::string(task->d_name) + ": " + rz_test::readFile(at + "/wchan") + " syscall " +
               rz_test::readFile(at + "/syscall");
      }
      closedir(dir);
    }
  }
  return out;
}

// Threads that log until the process is gone are normal in a program on the device: its
// end must neither crash (nor corrupt the heap, which the sanitizer build sees) nor hang,
// whether the collector is there or not. Run many times with ends at 1 to 30 ms.
TEST_P(ExitRaceTest, EndsCleanlyWhileThreadsLog) {
  inPrivateTmp([] {
    const ExitRaceCase &c = GetParam();
#if defined(__SANITIZE_THREAD__)
    // The thread checker rightly calls exit() in a handler unsafe, whatever the logger does.
    if (std::strcmp(c.how, "signal") == 0) GTEST_SKIP() << "the thread checker reports exit() in a signal handler";
    const int runs = 10;  // each run is slow under the checker
#else
    const int runs = std::getenv("RZ_EMULATOR") ? 6 : 40;
#endif
    std::optional<LogCollector> collector;
    std::atomic<bool> draining{true};
    std::thread drain;
    if (c.collector) {
      collector.emplace();
      ASSERT_TRUE(collector->bound);
      drain = std::thread([&] {
        while (draining) collector->receive(50);
      });
    }
    // The user-mode emulator now and then trips its own assertions (glib's "Bail out!" from
    // its TCG and plugin code) when a thread starts while the process ends, and then hangs.
    // Such a run says nothing of the logger: it is stopped and another made in its place.
    const bool emulated = std::getenv("RZ_EMULATOR") != nullptr;
    auto emulatorFault = [&] {
      return emulated && rz_test::readFile("/tmp/race.out").find("Bail out! ERROR:") != std::string::npos;
    };
    int failed = 0, emulator_faults = 0;
    std::string first_failure;
    for (int run = 0; run < runs; ++run) {
      const std::string ms = std::to_string(1 + (run * 7) % 30);
      std::vector<std::string> argv = rz_test::ownProgram(std::string(std::getenv("RZ_BIN_DIR")) + "/swaglog_exit_race");
      argv.insert(argv.end(), {c.how, ms});
      std::remove("/tmp/race.out");
      rz_test::Process p({argv, {}, "", false, "/tmp/race.out"});
      std::optional<int> status;
      for (int second = 0; second < 60 && !status && !emulatorFault(); ++second) {
        status = p.wait(std::chrono::seconds(1));
      }
      const bool clean = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
      const std::string threads = status || emulatorFault() ? std::string() : threadsOf(p.pid());
      if (!clean && emulatorFault() && emulator_faults < 3 * runs) {
        if (!status) p.stop(SIGKILL);
        ++emulator_faults;
        --run;
        continue;
      }
      if (!clean && failed++ == 0) {
        first_failure = "after " + ms + " ms: " +
                        (status ? "status " + std::to_string(*status) : std::string("still running after 60 s")) +
                        "\n" + rz_test::readFile("/tmp/race.out").substr(0, 4000) + threads;
      }
    }
    draining = false;
    if (drain.joinable()) drain.join();
    if (emulator_faults > 0) {
      std::fprintf(stderr, "%d runs that the emulator's own fault ended were made again\n", emulator_faults);
    }
    EXPECT_EQ(failed, 0) << failed << " of " << runs << " runs did not end cleanly; the first "
                         << first_failure;
  });
}

INSTANTIATE_TEST_SUITE_P(Ends, ExitRaceTest,
                         ::testing::Values(ExitRaceCase{"ReturnWithoutCollector", "return", false},
                                           ExitRaceCase{"ReturnWithCollector", "return", true},
                                           ExitRaceCase{"ExitFromASignalHandler", "signal", false},
                                           ExitRaceCase{"ExitWithCollector", "exit", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ---- the edges of a program's life -------------------------------------------------------

// Runs swaglog_exit_logs with `args`; its status, or nothing when it still ran after
// `deadline` (then its threads are in `*threads`).
std::optional<int> runExitLogs(const std::vector<std::string> &args, std::chrono::seconds deadline,
                               const std::string &output, std::string *threads = nullptr,
                               const std::map<std::string, std::optional<std::string>> &env = {}) {
  std::vector<std::string> argv = rz_test::ownProgram(std::string(std::getenv("RZ_BIN_DIR")) + "/swaglog_exit_logs");
  argv.insert(argv.end(), args.begin(), args.end());
  std::remove(output.c_str());
  rz_test::Process p({argv, env, "", false, output});
  std::optional<int> status;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!status && std::chrono::steady_clock::now() < end) status = p.wait(std::chrono::seconds(1));
  if (!status && threads) *threads = threadsOf(p.pid());
  return status;
}

// A global object that logs in its destructor, an atexit handler and a thread's
// thread_local destructor are ordinary: what they log at the end of the program, after
// the thread's own objects are gone, is sent or told, each record whole.
TEST(SwaglogTest, RecordsFromAtexitAndDestructorsAreSentOrTold) {
  inPrivateTmp([] {
    LogCollector collector;
    ASSERT_TRUE(collector.bound);
    const int runs = std::getenv("RZ_EMULATOR") ? 3 : 10;
    for (int run = 0; run < runs; ++run) {
      const auto status = runExitLogs({"late"}, std::chrono::seconds(60), "/tmp/late.out");
      ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
          << "run " << run << ": " << (status ? "status " + std::to_string(*status) : "still running after 60 s")
          << "\n" << rz_test::readFile("/tmp/late.out");
      long delivered = 0;
      while (const auto wire = collector.receive(500)) {
        parse(*wire);  // valid JSON, each member as it must be
        ++delivered;
      }
      long told = 0;
      std::smatch m;
      const std::string out = rz_test::readFile("/tmp/late.out");
      static const std::regex told_re(R"(swaglog: dropped ([0-9]+) log records)");
      if (std::regex_search(out, m, told_re)) told = std::stol(m[1]);
      // (A collector whose connection is still on its way as the program ends may get
      // records that were told too: a record is counted twice rather than lost.)
      EXPECT_LE(delivered, 62) << "run " << run;
      EXPECT_GE(delivered + told, 62) << "run " << run << ": " << delivered << " delivered, " << told << " told";
    }
  });
}

// exit() from a signal handler that interrupted a logging thread (inside the allocator,
// often: every record takes a buffer) must not be held up by the logger: its end takes
// nothing that call may hold. Many runs, each stopped at another moment.
TEST(SwaglogTest, ExitFromAHandlerThatInterruptedTheLoggerEnds) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread checker reports exit() in a signal handler";
#endif
  inPrivateTmp([] {
    const int runs = std::getenv("RZ_EMULATOR") ? 10 : 100;
    // The leak check at a sanitizer's exit stops the threads and takes the allocator's
    // lock: that is the sanitizer's own wait, not the logger's.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::map<std::string, std::optional<std::string>> env = {
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
    for (int run = 0; run < runs; ++run) {
      const std::string ms = std::to_string(1 + (run * 7) % 20);
      std::string threads;
      const auto status = runExitLogs({"signal", ms}, std::chrono::seconds(30), "/tmp/signal.out", &threads, env);
      ASSERT_TRUE(status) << "run " << run << " (" << ms << " ms) still ran after 30 s:\n"
                          << rz_test::readFile("/tmp/signal.out").substr(0, 4000) << threads;
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
          << "run " << run << ": status " << *status << "\n" << rz_test::readFile("/tmp/signal.out").substr(0, 4000);
    }
  });
}

// A standard output that nobody reads holds up the threads that echo to it, never the
// others.
TEST(SwaglogTest, BlockedStandardOutputStopsOnlyTheEchoingThread) {
  inPrivateTmp([] {
    const auto status = runExitLogs({"echo"}, std::chrono::seconds(120), "/tmp/echo.out");
    ASSERT_TRUE(status) << "still running after 120 s";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "status " << *status << ": " << rz_test::readFile("/tmp/echo.out");
  });
}

// A machine whose owner raised the kernel's default socket buffer (64 MiB here; tuned
// systems use 16 MiB and more) still has its records delivered after bursts that the
// collector could not take at once: reports are confirmed or given up while records flow.
TEST(SwaglogTest, LargeKernelSocketBufferNeverStopsLogging) {
  rz_test::RunInPrivateMounts({false, {"/tmp"}, ""}, [] {
    rz_test::writeFile("/tmp/wmem_default", "67108864\n");
    ASSERT_EQ(mount("/tmp/wmem_default", "/proc/sys/net/core/wmem_default", nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    ASSERT_EQ(rz_test::readFile("/proc/sys/net/core/wmem_default"), "67108864\n");
    LogCollector collector;
    ASSERT_TRUE(collector.bound);
    long reports = 0;
    // Bursts the collector does not read until they are over: ZeroMQ's queue fills and
    // records are dropped; then everything is taken in, and the next record carries a
    // report. Each burst moves far less than the socket buffer the logger was told of.
    for (int burst = 0; burst < 40; ++burst) {
      for (int i = 0; i < 6000; ++i) cloudlog_e(LOG_LEVEL_INFO, "f", 1, "g", "b");
      while (const auto wire = collector.receive(100)) {
        if (wire->find("\"msg\": \"dropped ") != std::string::npos) ++reports;
      }
      cloudlog_e(LOG_LEVEL_INFO, "f", 1, "g", "after burst %d", burst);
    }
    // Everything still on its way is taken in (a second without anything arriving).
    while (const auto wire = collector.receive(1000)) {
      if (wire->find("\"msg\": \"dropped ") != std::string::npos) ++reports;
    }
    // A collector that keeps up receives every later record: each is waited for before the
    // next is logged, and the first that does not come ends the test.
    int delivered = 0;
    for (int i = 0; i < 114 && delivered == i; ++i) {
      cloudlog_e(LOG_LEVEL_INFO, "f", 1, "g", "later %d", i);
      while (const auto wire = collector.receive(10000)) {
        if (wire->find("\"msg\": \"later ") != std::string::npos) {
          ++delivered;
          break;
        }
      }
    }
    EXPECT_EQ(delivered, 114) << "of the records after the bursts, with a collector that keeps up (" << reports
                              << " reports came)";
  });
}

}  // namespace

namespace {

// ---- a collector that dies --------------------------------------------------------------

// A collector in a process of its own, so that it can be killed: each message it takes is
// written at once, whole, to `out` (a pipe the test reads), as its length and its bytes. It
// holds at most kCollectorQueue messages it has not taken yet.
constexpr int kCollectorQueue = 16;

pid_t startCollector(int out) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  void *ctx = zmq_ctx_new();
  void *sock = zmq_socket(ctx, ZMQ_PULL);
  zmq_setsockopt(sock, ZMQ_RCVHWM, &kCollectorQueue, sizeof(kCollectorQueue));
  if (zmq_bind(sock, "ipc:///tmp/logmessage") != 0) _exit(3);
  char frame[4096];
  for (;;) {
    const int n = zmq_recv(sock, frame + sizeof(uint32_t), sizeof(frame) - sizeof(uint32_t), 0);
    if (n < 0) continue;
    const uint32_t size = uint32_t(n);
    std::memcpy(frame, &size, sizeof(size));
    if (write(out, frame, sizeof(size) + size_t(n)) < 0) _exit(4);
  }
}

// Records that a collector which is killed again and again had not read are lost to the
// logger, which cannot see them: at most what lies between its queue and the collector's
// reading (ZeroMQ's batch, the socket's kernel buffer, the collector's own batch: the
// kernel's buffer and 32 KB) and what the collector itself had taken in (its queue of 16).
// A report that counts dropped records is not lost with them: it is counted again when the
// connection is lost before it is known to have arrived. Records of about 1 KB, so that
// the bound is a few hundred records a death while a lost report takes thousands.
TEST(SwaglogTest, ACollectorThatDiesTakesLittleUncounted) {
  inPrivateTmp([] {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The logging process: 8 threads logging in bursts, then the end of the process,
    // which tells on standard error what it still counted.
    constexpr int kThreads = 8, kEach = 20000;
    static const std::string kPadding(900, 'x');
    constexpr long kRecordBytes = 1000;  // a little more, with the context and the call site
    long kernel_buffer = 212992;
    std::ifstream("/proc/sys/net/core/wmem_default") >> kernel_buffer;
    const long bound_per_death = (kernel_buffer + 32768) / kRecordBytes + kCollectorQueue;
    const pid_t logger = fork();
    if (logger == 0) {
      close(pipe_fds[0]);
      const int err = open("/tmp/stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
          for (int i = 0; i < kEach; ++i) {
            cloudlog_e(LOG_LEVEL_DEBUG, "rorizuvad/common/params.cc", 123, "lock", "record %d.%d: %s", t, i,
                       kPadding.c_str());
            if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        });
      }
      for (auto &thread : threads) thread.join();
      std::exit(0);
    }
    // What the collectors took, read as it comes.
    std::set<std::string> delivered;
    long counted = 0;
    std::thread reader([&] {
      static const std::regex report(R"("msg": "dropped ([0-9]+) log records"\}$)");
      static const std::regex record(R"("msg": "record ([0-9]+\.[0-9]+):)");
      std::string buffer;
      char chunk[65536];
      ssize_t n;
      while ((n = read(pipe_fds[0], chunk, sizeof(chunk))) > 0) {
        buffer.append(chunk, size_t(n));
        size_t at = 0;
        while (buffer.size() - at >= sizeof(uint32_t)) {
          uint32_t size;
          std::memcpy(&size, buffer.data() + at, sizeof(size));
          if (buffer.size() - at - sizeof(size) < size) break;
          const std::string wire = buffer.substr(at + sizeof(size), size);
          at += sizeof(size) + size;
          std::smatch m;
          if (std::regex_search(wire, m, report)) {
            counted += std::stol(m[1]);
          } else if (std::regex_search(wire, m, record)) {
            delivered.insert(m[1]);
          }
        }
        buffer.erase(0, at);
      }
    });
    // The collector is killed every 150 ms and back 50 ms later, while the logger runs (for
    // about 2 s).
    int deaths = 0;
    pid_t collector = startCollector(pipe_fds[1]);
    int status = 0;
    while (waitpid(logger, &status, WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (waitpid(logger, &status, WNOHANG) != 0) break;
      kill(collector, SIGKILL);
      waitpid(collector, nullptr, 0);
      ++deaths;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      collector = startCollector(pipe_fds[1]);
    }
    // The last collector takes what the end of the logger sent it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    kill(collector, SIGKILL);
    waitpid(collector, nullptr, 0);
    close(pipe_fds[1]);
    reader.join();
    close(pipe_fds[0]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    long told = 0;
    const std::string err = rz_test::readFile("/tmp/stderr");
    std::smatch m;
    static const std::regex told_re(R"(swaglog: dropped ([0-9]+) log records)");
    if (std::regex_search(err, m, told_re)) told = std::stol(m[1]);
    const long emitted = long(kThreads) * kEach;
    const long uncounted = emitted - long(delivered.size()) - counted - told;
    std::printf("%d collector deaths: %zu delivered, %ld counted, %ld told at exit, %ld uncounted (%.1f a death)\n",
                deaths, delivered.size(), counted, told, uncounted, double(uncounted) / std::max(1, deaths));
    ASSERT_GT(deaths, 2) << "the logger ended before the collector died often enough";
    EXPECT_LE(uncounted, long(deaths + 1) * bound_per_death)
        << "more uncounted than the bound of " << bound_per_death << " a death";
  });
}

}  // namespace
