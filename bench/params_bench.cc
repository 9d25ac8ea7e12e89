// The parameter store beside the bare system calls that any durable rename-based write
// needs (the floor), and beside SQLite doing the same work with the same durability
// (synchronous=FULL), with a write-ahead log and with a rollback journal. Each store
// lives in a fresh directory on the same file system.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_report.h"
#include "rorizuvad/common/params.h"

namespace {

// One 64-byte value for all the stores, so that they write the same amount. It lives as long as
// the program, which the SQLite binding below relies on, and it fits whole into the 256-byte
// buffers of FloorStore.
const std::string kValue(64, 'v');

// mkdtemp writes the chosen name over the X's, so the template is a local array and not a literal.
// The caller owns the directory and removes it with removeTree.
std::string freshDir() {
  char tmpl[] = "/var/tmp/rz-bench-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  return tmpl;
}

void removeTree(const std::string &dir) {
  const std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::perror("rm");
}

std::vector<std::string> keyNames() {
  std::vector<std::string> names;
  for (const auto &[key, type] : Params::allKeys()) names.push_back(key);
  return names;
}

// The benchmark templates call put, get, readAll and clearAll by name, with no base class, so a
// further store has to offer the same four and a constructor that makeStore can call.
struct ParamsStore {
  explicit ParamsStore(const std::string &dir) : params(dir + "/params") {}
  void put(const std::string &k) { params.put(k, kValue); }
  void get(const std::string &k) { benchmark::DoNotOptimize(params.get(k)); }
  void readAll() { benchmark::DoNotOptimize(params.readAll()); }
  void clearAll() { params.clearAll(ALL); }
  Params params;
};

// The least that a durable, atomic, lock-serialised file-per-key store must do.
struct FloorStore {
  // Temporary files go into the root and values into its subdirectory d: both are on one file
  // system, so the rename is atomic, and readAll never lists a half-written file.
  explicit FloorStore(const std::string &dir) : root(dir), values(dir + "/d"), lock(dir + "/.lock") {
    mkdir(values.c_str(), 0755);
  }
  // Flushing a file does not flush its name: the directory has to be flushed as well before a
  // rename or an unlink is sure to outlast a power cut.
  void fsyncDir() {
    const int fd = open(values.c_str(), O_RDONLY);
    fsync(fd);
    close(fd);
  }
  // The order carries the durability: the data is flushed before the rename, so the key's name
  // never leads to partial contents after a crash, and the directory after it. The lock is taken
  // only once the data is flushed, so writers queue for the rename and the directory flush, not
  // for each other's data.
  void put(const std::string &k) {
    std::string tmp = root + "/.tmp_XXXXXX";
    const int fd = mkstemp(&tmp[0]);
    if (write(fd, kValue.data(), kValue.size()) != ssize_t(kValue.size())) std::abort();
    fsync(fd);
    const int lk = open(lock.c_str(), O_CREAT | O_RDONLY, 0644);
    flock(lk, LOCK_EX);
    rename(tmp.c_str(), (values + "/" + k).c_str());
    fsyncDir();
    // Closing the only descriptor of this open file releases the flock, so no explicit unlock is
    // needed.
    close(lk);
    close(fd);
  }
  void get(const std::string &k) {
    char buf[256];
    const int fd = open((values + "/" + k).c_str(), O_RDONLY);
    benchmark::DoNotOptimize(read(fd, buf, sizeof(buf)));
    close(fd);
  }
  // The shared lock lets readers overlap but keeps out put and clearAll, so the values read belong
  // to one state of the store.
  void readAll() {
    const int lk = open(lock.c_str(), O_CREAT | O_RDONLY, 0644);
    flock(lk, LOCK_SH);
    DIR *d = opendir(values.c_str());
    char buf[256];
    while (const dirent *e = readdir(d)) {
      if (e->d_type == DT_DIR) continue;
      const int fd = open((values + "/" + e->d_name).c_str(), O_RDONLY);
      benchmark::DoNotOptimize(read(fd, buf, sizeof(buf)));
      close(fd);
    }
    closedir(d);
    close(lk);
  }
  // One lock and one directory flush cover all the keys, however many there are. Unlinking a key
  // that has no file fails without effect.
  void clearAll() {
    const int lk = open(lock.c_str(), O_CREAT | O_RDONLY, 0644);
    flock(lk, LOCK_EX);
    for (const std::string &k : keyNames()) unlink((values + "/" + k).c_str());
    fsyncDir();
    close(lk);
  }
  std::string root, values, lock;
};

struct SqliteStore {
  SqliteStore(const std::string &dir, bool wal) {
    sqlite3_open((dir + "/params.db").c_str(), &db);
    // A connection that finds the database locked retries for up to 60 seconds instead of failing
    // at once, which the four competing writers need.
    sqlite3_busy_timeout(db, 60000);
    exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    // The synchronous setting belongs to the connection, not to the database file, so every
    // process that opens the store sets it again here.
    exec("PRAGMA synchronous=FULL");
    // The table has to exist before the statements are prepared, as preparing compiles them
    // against the schema.
    exec("CREATE TABLE IF NOT EXISTS params (key TEXT PRIMARY KEY, value BLOB) WITHOUT ROWID");
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO params VALUES (?, ?)", -1, &put_stmt, nullptr);
    sqlite3_prepare_v2(db, "SELECT value FROM params WHERE key = ?", -1, &get_stmt, nullptr);
    sqlite3_prepare_v2(db, "SELECT key, value FROM params ORDER BY key", -1, &all_stmt, nullptr);
  }
  // Statements are finalized first: sqlite3_close refuses to close a connection that still has
  // some.
  ~SqliteStore() {
    sqlite3_finalize(put_stmt);
    sqlite3_finalize(get_stmt);
    sqlite3_finalize(all_stmt);
    sqlite3_close(db);
  }
  void exec(const char *sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  // SQLITE_STATIC makes SQLite keep the pointers without copying, which holds because the step
  // runs before k can go away and the next call binds anew. With no transaction open, each step
  // commits by itself, so every put pays for its own flush.
  void put(const std::string &k) {
    sqlite3_bind_text(put_stmt, 1, k.data(), int(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put_stmt, 2, kValue.data(), int(kValue.size()), SQLITE_STATIC);
    sqlite3_step(put_stmt);
    sqlite3_reset(put_stmt);
  }
  void get(const std::string &k) {
    sqlite3_bind_text(get_stmt, 1, k.data(), int(k.size()), SQLITE_STATIC);
    if (sqlite3_step(get_stmt) == SQLITE_ROW) {
      // The column's memory is valid only until the statement is stepped or reset, so the copy is
      // made before the reset below.
      benchmark::DoNotOptimize(std::string(static_cast<const char *>(sqlite3_column_blob(get_stmt, 0)),
                                           sqlite3_column_bytes(get_stmt, 0)));
    }
    // A SELECT left on a row keeps its read transaction open; the reset ends it and lets the
    // statement be bound again.
    sqlite3_reset(get_stmt);
  }
  void readAll() {
    std::map<std::string, std::string> all;
    while (sqlite3_step(all_stmt) == SQLITE_ROW) {
      all[reinterpret_cast<const char *>(sqlite3_column_text(all_stmt, 0))] =
          std::string(static_cast<const char *>(sqlite3_column_blob(all_stmt, 1)), sqlite3_column_bytes(all_stmt, 1));
    }
    sqlite3_reset(all_stmt);
    benchmark::DoNotOptimize(all);
  }
  void clearAll() { exec("DELETE FROM params"); }
  sqlite3 *db = nullptr;
  sqlite3_stmt *put_stmt = nullptr, *get_stmt = nullptr, *all_stmt = nullptr;
};

// The branch not taken is discarded at compile time, so only SqliteStore needs the two-argument
// constructor; for the others `wal` has no effect.
template <typename Store>
std::unique_ptr<Store> makeStore(const std::string &dir, bool wal) {
  if constexpr (std::is_same_v<Store, SqliteStore>) return std::make_unique<Store>(dir, wal);
  else return std::make_unique<Store>(dir);
}

// A store in a fresh directory, removed with it at the end of the benchmark.
template <typename Store, bool Wal>
struct ScratchStore {
  ~ScratchStore() {
    // Members are destroyed only after this body has run, so the store is closed by hand before
    // its directory is deleted.
    store.reset();
    removeTree(dir);
  }
  Store *operator->() { return store.get(); }
  // Declared before `store`, whose initialiser uses it: members are initialised in the order of
  // their declaration.
  const std::string dir = freshDir();
  std::unique_ptr<Store> store = makeStore<Store>(dir, Wal);
};

template <typename Store, bool Wal = false>
void BM_Put(benchmark::State &state) {
  ScratchStore<Store, Wal> store;
  for (auto _ : state) store->put("CarParams");
}

template <typename Store, bool Wal = false>
void BM_Get(benchmark::State &state) {
  ScratchStore<Store, Wal> store;
  store->put("CarParams");
  for (auto _ : state) store->get("CarParams");
}

template <typename Store, bool Wal = false>
void BM_ReadAll86(benchmark::State &state) {
  ScratchStore<Store, Wal> store;
  for (const std::string &k : keyNames()) store->put(k);
  for (auto _ : state) store->readAll();
}

template <typename Store, bool Wal = false>
void BM_ClearAll86(benchmark::State &state) {
  ScratchStore<Store, Wal> store;
  for (auto _ : state) {
    // Each clearAll leaves the store empty, so it is filled again before the next one, outside the
    // measured time.
    state.PauseTiming();
    for (const std::string &k : keyNames()) store->put(k);
    state.ResumeTiming();
    store->clearAll();
  }
}

// Four processes putting at once; the time is per put, all processes together.
template <typename Store, bool Wal = false>
void BM_Put4Writers(benchmark::State &state) {
  constexpr int kWriters = 4, kPuts = 25;
  ScratchStore<Store, Wal> scratch;  // the layout or schema, before the writers race for it
  const std::string &dir = scratch.dir;
  for (auto _ : state) {
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
      const pid_t pid = fork();
      if (pid == 0) {
        // Each writer opens its own store after the fork, as an SQLite connection must not be
        // carried into a child process.
        auto store = makeStore<Store>(dir, Wal);
        // The writers contend for the same two names: of 25 puts, the even i from 0 to 24 give 13
        // to CarVin and the odd ones 12 to CarParams.
        for (int i = 0; i < kPuts; ++i) store->put(i % 2 ? "CarParams" : "CarVin");
        store.reset();
        // _exit runs no destructors, so the child's copy of `scratch` does not delete the
        // directory the others still use; that is also why the store is reset by hand.
        _exit(0);
      }
      pids.push_back(pid);
    }
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
  // One iteration counts as 4 * 25 = 100 items.
  state.SetItemsProcessed(state.iterations() * kWriters * kPuts);
}

// ---- waking a blocking get ----------------------------------------------------------

double monotonicSeconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The store's blocking get.
struct ParamsWaiter {
  static void wait(const std::string &p) { benchmark::DoNotOptimize(Params(p).get("DongleId", true)); }
};

// The least a waiter needs: an inotify watch on the value directory, then read, and wait
// for a rename into it until the value is there.
struct FloorWaiter {
  static void wait(const std::string &p) {
    const int in = inotify_init1(IN_CLOEXEC);
    // The watch is set before the first look at the file: a rename that falls between the look and
    // the blocking read is queued as an event, so the wake-up is not lost.
    inotify_add_watch(in, (p + "/d").c_str(), IN_MOVED_TO);
    const std::string path = p + "/d/DongleId";
    char buf[4096];
    for (;;) {
      const int fd = open(path.c_str(), O_RDONLY);
      const ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf)) : 0;
      if (fd >= 0) close(fd);
      if (n > 0) break;
      // The event itself is not examined: a rename of any key just leads to another look at the
      // path.
      if (read(in, buf, sizeof(buf)) < 0) break;  // blocks until a rename
    }
    close(in);
  }
};

// The time from the start of a put in one process to the return of a reader waiting for
// that value in another, the median of 31 wake-ups; "after_put_us" is the median time from
// the put's return (0 when the reader was back first: it wakes at the rename, before the
// put has flushed the directory).
template <typename Waiter>
void BM_BlockingGetWake(benchmark::State &state) {
  // The writing side is ParamsStore for both waiters, so the two results differ only by how the
  // reader waits.
  ScratchStore<ParamsStore, false> scratch;
  const std::string p = scratch.dir + "/params";
  std::vector<double> from_start, from_return;
  for (auto _ : state) {
    for (int i = 0; i < 31; ++i) {
      // With a value left from the round before, the reader would return without waiting.
      scratch->params.remove("DongleId");
      int ready[2], done[2];
      if (pipe(ready) != 0 || pipe(done) != 0) std::abort();
      const pid_t pid = fork();
      if (pid == 0) {
        char c = 'r';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        Waiter::wait(p);
        // Taken before the result is sent, so the way back through the pipe is not counted.
        const double back = monotonicSeconds();
        _exit(write(done[1], &back, sizeof(back)) == sizeof(back) ? 0 : 1);
      }
      char c;
      if (read(ready[0], &c, 1) != 1) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reader is waiting by now
      const double start = monotonicSeconds();
      scratch->params.put("DongleId", std::string("abc"));
      const double returned = monotonicSeconds();
      double back = 0;
      if (read(done[0], &back, sizeof(back)) != sizeof(back)) std::abort();
      waitpid(pid, nullptr, 0);
      for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
      from_start.push_back(back - start);
      // If the put starts at 0 ms, the reader is back at 1 ms and the put returns at 3 ms, this
      // records 0 and not -2.
      from_return.push_back(std::max(0.0, back - returned));
    }
    auto median = [](std::vector<double> v) {
      // Of 31 values, index 15 has 15 on either side. The vector is taken by value, so the
      // caller's order stays as it was.
      std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
      return v[v.size() / 2];
    };
    state.SetIterationTime(median(from_start));
    state.counters["after_put_us"] = median(from_return) * 1e6;
    from_start.clear();
    from_return.clear();
  }
}

BENCHMARK_TEMPLATE(BM_BlockingGetWake, ParamsWaiter)->Name("BM_BlockingGetWake/params")->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_BlockingGetWake, FloorWaiter)->Name("BM_BlockingGetWake/floor")->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Reads are short and noisy: they count by the median of three repetitions.
#define STORES(bm, iterations, repetitions)                                                              \
  BENCHMARK_TEMPLATE(bm, ParamsStore)->Name(#bm "/params")->Iterations(iterations)->Repetitions(repetitions)->UseRealTime(); \
  BENCHMARK_TEMPLATE(bm, FloorStore)->Name(#bm "/floor")->Iterations(iterations)->Repetitions(repetitions)->UseRealTime();   \
  BENCHMARK_TEMPLATE(bm, SqliteStore, true)->Name(#bm "/sqlite_wal")->Iterations(iterations)->Repetitions(repetitions)->UseRealTime(); \
  BENCHMARK_TEMPLATE(bm, SqliteStore, false)->Name(#bm "/sqlite_rollback")->Iterations(iterations)->Repetitions(repetitions)->UseRealTime();

// Each use registers four benchmarks, one per store. They go by real time, since waiting for the
// disk and the work of forked writers do not show in this process's own processor time.
STORES(BM_Put, 300, 1)
STORES(BM_Get, 100000, 3)
STORES(BM_ReadAll86, 2000, 3)
STORES(BM_ClearAll86, 30, 1)
STORES(BM_Put4Writers, 5, 1)

}  // namespace

int main(int argc, char **argv) {
  std::vector<rz_bench::Ratio> ratios;
  ratios.push_back({"BM_BlockingGetWake: params vs floor (median, from the put's start)", "BM_BlockingGetWake/params",
                    "BM_BlockingGetWake/floor"});
  for (const char *bm : {"BM_Put", "BM_Get", "BM_ReadAll86", "BM_ClearAll86", "BM_Put4Writers"}) {
    for (const char *peer : {"floor", "sqlite_wal", "sqlite_rollback"}) {
      // The library appends parts such as /iterations:300 to a registered name, so the closing
      // slash marks where the store's name ends, as in BM_Put/params/ against BM_Put/floor/.
      ratios.push_back({std::string(bm) + ": params vs " + peer, std::string(bm) + "/params/",
                        std::string(bm) + "/" + peer + "/"});
    }
  }
  return rz_bench::runWithRatios(argc, argv, ratios);
}
