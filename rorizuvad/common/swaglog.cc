#include "rorizuvad/common/swaglog.h"

#include <linux/sockios.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "rorizuvad/common/json_writer.h"
#include "rorizuvad/common/timing.h"

namespace {

// The most the logger holds queued for the collector, in bytes of records.
constexpr size_t kQueuedBytes = size_t(4) << 20;
// A report has reached the collector's side once this many bytes of later records have
// left the queue, beyond the kernel's send buffer of the socket (read at start-up):
// ZeroMQ's batch being written (8 KB), one write past the buffer's limit and the
// collector's own batch being read (8 KB), with room to spare.
constexpr size_t kDeliveredAfterBytes = 32 << 10;
// ZeroMQ copies small records into a batch (8 KB) and takes the next only once the whole
// batch is written: at the end of the process, a record let go of within the last batch's
// bytes (twice that, to spare) may still be in ZeroMQ's hands when the socket closes.
constexpr size_t kLastBatchBytes = 16 << 10;
// How long a report that found the queue full waits before it is offered again.
constexpr double kReportRetrySeconds = 50e-6;
// The kernel's send buffer of a local socket when it cannot be read (Linux's default), and
// the most of it that a report waits behind: a machine's owner may raise the default to
// many megabytes, and a report must be confirmed or given up while records still flow.
constexpr size_t kDefaultSocketBuffer = 212992;
constexpr size_t kMostSocketBuffer = size_t(4) << 20;
// How many reports may wait to be known delivered, each with its own mark; a new report
// past them gives up the oldest (its count is then no longer counted again should the
// connection be lost).
constexpr size_t kUnconfirmedReports = 32;
// A thread's message buffer larger than this is given back after its record.
constexpr size_t kKeptMessageBytes = size_t(64) << 10;
// How long the end of the process waits for queued records to go to the collector: while
// they keep leaving, up to kExitWait; once none has left for kExitStall, no longer.
constexpr auto kExitWait = std::chrono::seconds(2);
constexpr auto kExitStall = std::chrono::milliseconds(100);
// Then, within the same kExitWait, how long the collector may read nothing of what was
// written to it before it is no longer waited for.
constexpr auto kExitReadStall = std::chrono::milliseconds(500);
// Each record's buffer starts with how many records it stands for (1, or the count a
// report carries), so that what is discarded unsent can be counted.
constexpr size_t kHeader = sizeof(uint64_t);

// How long the end of the process waits for the logger's lock, which a thread that was
// interrupted inside a call (exit() from a signal handler) may hold for ever.
constexpr auto kExitLockWait = std::chrono::milliseconds(500);

class LogState {
 public:
  // Guards everything below but the atomics and `echo`: the lazy set-up, the context, the
  // print level, the socket (a ZeroMQ socket serves one thread at a time, and the end of
  // the process closes it under this lock too) and the changes of the count of dropped
  // records. The end of the process waits for it a bounded time (lock_for_exit).
  std::mutex lock;
  // Guards `echo` and the writing of each echo, apart from `lock`: a standard output that
  // nobody reads holds up the threads that echo to it, and no other.
  std::mutex echo_lock;
  bool inited = false;
  // Set at the end of the process once the socket is closed: nothing is sent any more.
  bool closed = false;
  json_writer::Object ctx_j;
  void *zctx = nullptr;
  void *sock = nullptr;
  void *monitor = nullptr;  // receives the socket's connections made and lost
  // ZeroMQ's descriptor of the connection to the collector, as its last event told it, or
  // -1: only asked how much of what was written the collector has not read yet.
  int connection_fd = -1;
  int print_level = 0;
  FILE *echo = nullptr;  // null: standard output; guarded by echo_lock
  // ctx_j as JSON text, made again whenever it changes.
  std::string ctx_text = "{}";
  // Records that could not be queued since the last report of them. Changed under the lock;
  // read without it by record builders (whether records are being dropped) and by an end
  // of the process that cannot take the lock.
  std::atomic<unsigned long long> dropped{0};
  // Reports that may not have reached the collector yet, oldest first: the records each
  // counts, the count of bytes `released_bytes` reaches once it has left the queue, and the
  // count it must reach for the report to have reached the collector.
  struct Unconfirmed {
    unsigned long long records;
    size_t left_at;
    size_t delivered_at;
  };
  std::array<Unconfirmed, kUnconfirmedReports> unconfirmed;
  size_t unconfirmed_size = 0;
  double reports_checked = 0;  // when they were last looked at, in seconds
  double retry_report_at = 0;  // a report that found the queue full waits until then
  // What may lie between the queue and the collector's reading: kDeliveredAfterBytes and
  // the kernel's send buffer (ZeroMQ sets none of its own on a local socket).
  size_t in_flight_bytes = kDeliveredAfterBytes + kDefaultSocketBuffer;
  // Set in a child process made by fork(): the socket is the parent's, and the child makes
  // its own before its first record.
  bool forked = false;

  // Read without the lock by record builders: set once `inited` is (and with it
  // print_level, which never changes after); bumped with every change of ctx_text, so that
  // a builder copies the context only when it changed.
  std::atomic<bool> ready{false};
  std::atomic<uint64_t> ctx_version{0};
  // Bytes of records handed to ZeroMQ and not yet sent or discarded by it, and how many
  // records they stand for: raised by the sender, lowered by ZeroMQ's own thread as it lets
  // each one go.
  std::atomic<size_t> queued_bytes{0};
  std::atomic<uint64_t> queued_records{0};
  // Bytes of records ZeroMQ has let go of, ever: raised by ZeroMQ's own thread.
  std::atomic<size_t> released_bytes{0};
  // Set when the socket is closed at exit: from then on, what ZeroMQ lets go was discarded
  // unsent, and is counted in `discarded`.
  std::atomic<bool> closing{false};
  std::atomic<uint64_t> discarded{0};
  // Set when the process starts to end: records emitted from then on are counted in
  // `late` without touching anything else, whatever thread emits them.
  std::atomic<bool> ending{false};
  std::atomic<uint64_t> late{0};
  // What the end of the process counted and has not told yet, and how many of the `late`
  // records a count already holds: told once everything else has ended (tell_at_end).
  std::atomic<uint64_t> untold{0};
  std::atomic<uint64_t> late_counted{0};
};

// Never destroyed: other threads may log until the process is gone, and a logger torn down
// under them would be used after its end. The end of the process is handled by ExitReport.
LogState &s = *new LogState;

// The caller holds s.lock.
void render_context_locked() {
  s.ctx_text = json_writer::dump(s.ctx_j);
  s.ctx_version.fetch_add(1, std::memory_order_release);
}

// A fork() while another thread holds the lock would leave it held for ever in the child:
// the lock is taken around the fork, and the child marks that its socket is the parent's.
void before_fork() { s.lock.lock(); }
void after_fork_in_parent() { s.lock.unlock(); }
void after_fork_in_child() {
  // A thread of the parent may have been writing an echo: the child, which has no such
  // thread, starts with the echo's lock free.
  new (&s.echo_lock) std::mutex;
  // The parent's drops and queue are the parent's to report.
  s.forked = true;
  s.dropped.store(0, std::memory_order_relaxed);
  s.unconfirmed_size = 0;
  s.queued_bytes.store(0, std::memory_order_relaxed);
  s.queued_records.store(0, std::memory_order_relaxed);
  s.lock.unlock();
}

// The caller holds s.lock. The child of a fork() leaves the parent's context and socket
// alone (closing them could disturb the parent's queue) and makes its own: what it logs is
// its own to deliver or count.
void open_socket_locked() {
  s.zctx = zmq_ctx_new();
  s.sock = zmq_socket(s.zctx, ZMQ_PUSH);
  const int timeout = 100;  // ms
  zmq_setsockopt(s.sock, ZMQ_LINGER, &timeout, sizeof(timeout));
  // Each connection made and lost is told on a socket of the logger's own: a report that may
  // have gone down with a lost one is counted again (see confirm_reports_locked), and the
  // end of the process asks the live one whether the collector read everything.
  s.connection_fd = -1;
  zmq_socket_monitor(s.sock, "inproc://swaglog-monitor", ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED);
  s.monitor = zmq_socket(s.zctx, ZMQ_PAIR);
  zmq_setsockopt(s.monitor, ZMQ_LINGER, &timeout, sizeof(timeout));
  zmq_connect(s.monitor, "inproc://swaglog-monitor");
  zmq_connect(s.sock, "ipc:///tmp/logmessage");
}

void prepare_report_locked();

// The caller holds s.lock.
void cloudlog_init() {
  if (s.inited) return;
  s.ctx_j = json_writer::Object();
  open_socket_locked();
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

  if (FILE *f = std::fopen("/proc/sys/net/core/wmem_default", "re")) {
    unsigned long bytes = 0;
    if (std::fscanf(f, "%lu", &bytes) == 1 && bytes > 0) {
      s.in_flight_bytes = kDeliveredAfterBytes + std::min<size_t>(bytes, kMostSocketBuffer);
    }
    std::fclose(f);
  }

  s.print_level = LOG_LEVEL_WARNING;
  if (const char *print_log = std::getenv("LOGPRINT")) {
    if (strcmp(print_log, "debug") == 0) s.print_level = LOG_LEVEL_DEBUG;
    else if (strcmp(print_log, "info") == 0) s.print_level = LOG_LEVEL_INFO;
    else if (strcmp(print_log, "warning") == 0) s.print_level = LOG_LEVEL_WARNING;
  }

  if (const char *dongle_id = std::getenv("DONGLE_ID")) s.ctx_j["dongle_id"] = std::string(dongle_id);
  s.ctx_j["version"] = std::string("0.8.10");
  s.ctx_j["dirty"] = std::getenv("CLEAN") == nullptr;
  s.ctx_j["device"] = std::string("lumo");
  render_context_locked();
  prepare_report_locked();
  s.inited = true;
  s.ready.store(true, std::memory_order_release);
}

void ensure_inited() {
  if (s.ready.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(s.lock);
  cloudlog_init();
}

// One thread's buffers for building records, reused so that a record costs no allocation
// once they have grown to its size.
struct RecordBuilder {
  std::string msg;        // the formatted message, NUL-terminated
  std::string ctx;        // this thread's copy of the context text
  uint64_t ctx_version = 0;
  std::unique_ptr<char[]> wire;  // kHeader bytes, then the message
  size_t wire_capacity = 0;
  size_t wire_size = 0;

  // Brings the copy of the context up to date; takes the lock only when it changed.
  void refresh_context() {
    if (s.ctx_version.load(std::memory_order_acquire) == ctx_version) return;
    std::lock_guard<std::mutex> guard(s.lock);
    ctx = s.ctx_text;
    ctx_version = s.ctx_version.load(std::memory_order_relaxed);
  }

  // Room for a record of these sizes, made now unless there is enough.
  void reserve(size_t context_len, size_t filename_len, size_t func_len, size_t len) {
    const size_t bound = 128 + context_len + 3 * json_writer::kNumberBound + json_writer::string_bound(filename_len) +
                         json_writer::string_bound(func_len) + json_writer::string_bound(len);
    if (!wire || bound > wire_capacity) {
      wire.reset(new char[kHeader + bound]);
      wire_capacity = bound;
    }
  }

  // The whole message: the level byte, then the record's JSON with its members in key order.
  void build(int levelnum, double created, const std::string &context, const char *filename, const char *func,
             int lineno, const char *text, size_t len) {
    const size_t filename_len = strlen(filename), func_len = strlen(func);
    reserve(context.size(), filename_len, func_len, len);
    char *out = wire.get() + kHeader;
    auto put = [&out](const char *literal, size_t n) {
      std::memcpy(out, literal, n);
      out += n;
    };
#define PUT(literal) put(literal, sizeof(literal) - 1)
    *out++ = char(levelnum & 0xff);
    PUT("{\"created\": ");
    out = json_writer::write_double(out, created);
    PUT(", \"ctx\": ");
    put(context.data(), context.size());
    PUT(", \"filename\": ");
    out = json_writer::write_string(out, filename, filename_len);
    PUT(", \"funcname\": ");
    out = json_writer::write_string(out, func, func_len);
    PUT(", \"levelnum\": ");
    out = json_writer::write_int(out, levelnum);
    PUT(", \"lineno\": ");
    out = json_writer::write_int(out, lineno);
    PUT(", \"msg\": ");
    out = json_writer::write_string(out, text, len);
    *out++ = '}';
#undef PUT
    wire_size = size_t(out - wire.get()) - kHeader;
    this->created = created;
  }
  double created = 0;
};

// The record that counts dropped records; built under s.lock, into buffers kept here for
// the life of the process.
RecordBuilder &report = *new RecordBuilder;

// A thread's own state, plain data with no destructor, so that it can be read at any
// moment of the thread's end or the process's, whatever was destroyed before:
// - whether its builder was made (1) and destroyed (2): a thread's thread_local objects are
//   destroyed as it ends, and the thread that calls exit() has them destroyed before the
//   atexit handlers and the static destructors run, which may log;
// - whether it is inside a call of the logger, which an exit() from a signal handler that
//   interrupted the call must know: the lock, the allocator's and ZeroMQ's may be held by
//   that very call.
thread_local unsigned char builder_state = 0;
thread_local volatile sig_atomic_t inside_logger = 0;

struct ThreadBuilder {
  ThreadBuilder() : builder(new RecordBuilder) { builder_state = 1; }
  ~ThreadBuilder() {
    builder_state = 2;
    // An exit() on this thread from a handler that interrupted the logger comes here
    // first: the allocator may be held by that call, and the process is ending anyway.
    if (inside_logger == 0) delete builder;
  }
  RecordBuilder *const builder;
};

// This thread's builder, or null once it is gone.
RecordBuilder *thread_builder() {
  if (builder_state == 2) return nullptr;
  thread_local ThreadBuilder mine;
  return mine.builder;
}

// Marks the calls of the logger on this thread.
struct InsideLogger {
  InsideLogger() { inside_logger = inside_logger + 1; }
  ~InsideLogger() { inside_logger = inside_logger - 1; }
};

// ZeroMQ is done with a record's bytes (sent, or discarded with its socket).
void release_record(void *data, void *hint) {
  char *buffer = static_cast<char *>(data) - kHeader;
  uint64_t records;
  std::memcpy(&records, buffer, sizeof(records));
  delete[] buffer;
  s.queued_bytes.fetch_sub(reinterpret_cast<size_t>(hint), std::memory_order_relaxed);
  s.released_bytes.fetch_add(reinterpret_cast<size_t>(hint), std::memory_order_release);
  s.queued_records.fetch_sub(records, std::memory_order_release);
  if (s.closing.load(std::memory_order_acquire)) s.discarded.fetch_add(records, std::memory_order_relaxed);
}

// Queues the record in `builder`, which stands for `records` records, without waiting,
// unless the bytes queued would pass kQueuedBytes (a record alone in the queue may be
// larger). The record's buffer goes to ZeroMQ, which lets it go when it is sent or
// discarded: what the logger holds is bounded in bytes, whatever the records' sizes. The
// caller holds s.lock; false when dropped.
bool send_locked(RecordBuilder &builder, uint64_t records = 1) {
  const size_t size = builder.wire_size;
  const size_t queued = s.queued_bytes.load(std::memory_order_relaxed);
  if (queued > 0 && queued + size > kQueuedBytes) return false;
  zmq_msg_t message;
  std::memcpy(builder.wire.get(), &records, sizeof(records));
  char *data = builder.wire.get() + kHeader;
  if (zmq_msg_init_data(&message, data, size, release_record, reinterpret_cast<void *>(size)) != 0) return false;
  s.queued_bytes.fetch_add(size, std::memory_order_relaxed);
  s.queued_records.fetch_add(records, std::memory_order_relaxed);
  builder.wire.release();  // ZeroMQ's now, whatever the send gives
  builder.wire_capacity = 0;
  if (zmq_msg_send(&message, s.sock, ZMQ_DONTWAIT) < 0) {
    zmq_msg_close(&message);  // lets the bytes go
    return false;
  }
  return true;
}

// Writes the echo of a record. Not under s.lock: it may block on its stream.
void echo(const char *filename, const char *msg) {
  std::lock_guard<std::mutex> guard(s.echo_lock);
  std::fprintf(s.echo ? s.echo : stdout, "%s: %s\n", filename, msg);
}

// Whether the socket lost a connection since this was last asked; reads every event
// waiting, and keeps the descriptor of the connection made last. The caller holds s.lock.
bool connection_lost_locked() {
  bool lost = false;
  zmq_msg_t frame;
  zmq_msg_init(&frame);
  while (zmq_msg_recv(&frame, s.monitor, ZMQ_DONTWAIT) >= 0) {
    // An event is two frames: its number and value, then the endpoint.
    if (zmq_msg_more(&frame) && zmq_msg_size(&frame) >= sizeof(uint16_t) + sizeof(uint32_t)) {
      uint16_t event;
      uint32_t value;
      std::memcpy(&event, zmq_msg_data(&frame), sizeof(event));
      std::memcpy(&value, static_cast<const char *>(zmq_msg_data(&frame)) + sizeof(event), sizeof(value));
      if (event == ZMQ_EVENT_DISCONNECTED) {
        lost = true;
        s.connection_fd = -1;
      } else if (event == ZMQ_EVENT_CONNECTED) {
        s.connection_fd = int(value);
      }
    }
  }
  zmq_msg_close(&frame);
  return lost;
}

// When the socket lost a connection, the reports not yet known delivered are counted again.
// The caller holds s.lock; whether a connection was lost.
bool recount_if_connection_lost_locked() {
  if (!connection_lost_locked()) return false;
  if (s.unconfirmed_size == 0) return true;
  for (size_t i = 0; i < s.unconfirmed_size; ++i) s.dropped.fetch_add(s.unconfirmed[i].records, std::memory_order_relaxed);
  s.unconfirmed_size = 0;
  return true;
}

// A report sent to a collector that then died unread would take its count with it: until
// enough later records have left to show it reached the collector's side, its count is
// kept, and counted again should the connection be lost first (a record is counted twice
// rather than lost). Reading the events costs a system call: a record looks at them at most
// once a millisecond (`now` in seconds; 0 looks at once). The caller holds s.lock.
void confirm_reports_locked(double now = 0) {
  if (s.unconfirmed_size == 0) return;
  if (now != 0 && now - s.reports_checked < 0.001) return;
  s.reports_checked = now;
  // Read before the events: a connection lost and made again is told before anything
  // leaves on the new one.
  const size_t released = s.released_bytes.load(std::memory_order_acquire);
  if (recount_if_connection_lost_locked()) return;
  size_t delivered = 0;
  while (delivered < s.unconfirmed_size && released >= s.unconfirmed[delivered].delivered_at) ++delivered;
  if (delivered == 0) return;
  std::copy(s.unconfirmed.begin() + long(delivered), s.unconfirmed.begin() + long(s.unconfirmed_size),
            s.unconfirmed.begin());
  s.unconfirmed_size -= delivered;
}

// Makes the report's buffer ready for a report with the current context, so that the end
// of the process builds its last report without allocating. The caller holds s.lock.
void prepare_report_locked() {
  try {
    report.reserve(s.ctx_text.size(), strlen(__FILE__), strlen("cloudlog_e"), 64);
  } catch (...) {
    // No memory now: the report makes its buffer when it is built.
  }
}

// After a gap, a record that counts it goes first; the caller's record follows only when
// that could be queued. Trying the count's own send is the test whether the queue has room
// again (asking the socket costs a system call, more than the send). The caller holds
// s.lock; false while the gap goes on.
bool report_dropped_locked(double created) {
  const unsigned long long dropped = s.dropped.load(std::memory_order_relaxed);
  if (dropped == 0) return true;
  if (created < s.retry_report_at) return false;
  char msg[64] = "dropped ";
  char *end = std::to_chars(msg + 8, msg + 40, dropped).ptr;
  static constexpr char kTail[] = " log records";
  std::memcpy(end, kTail, sizeof(kTail));
  report.build(LOG_LEVEL_WARNING, created, s.ctx_text, __FILE__, "cloudlog_e", __LINE__, msg,
               size_t(end - msg) + sizeof(kTail) - 1);
  // Not echoed: every dropped record was echoed when it was emitted.
  if (!send_locked(report, dropped)) {
    // The queue is full: it is tried again a moment later, not by every record meanwhile
    // (building and offering the report costs more than the record it stands for).
    s.retry_report_at = created + kReportRetrySeconds;
    return false;
  }
  // Connections lost until now were lost before this report left the queue: they concern
  // the reports before it alone.
  recount_if_connection_lost_locked();
  if (s.unconfirmed_size == kUnconfirmedReports) {
    // The oldest is given up: taken as delivered, so that reports never stop records.
    std::copy(s.unconfirmed.begin() + 1, s.unconfirmed.end(), s.unconfirmed.begin());
    --s.unconfirmed_size;
  }
  // Delivered once every record queued up to it and the bytes that may lie between the
  // queue and the collector after it have left.
  const size_t left_at = s.released_bytes.load(std::memory_order_acquire) + s.queued_bytes.load(std::memory_order_relaxed);
  s.unconfirmed[s.unconfirmed_size++] = {dropped, left_at, left_at + s.in_flight_bytes};
  s.dropped.store(0, std::memory_order_relaxed);
  prepare_report_locked();
  return true;
}

void count_dropped_locked() { s.dropped.fetch_add(1, std::memory_order_relaxed); }

// Takes s.lock into `guard`, waiting at most kExitLockWait. Tried again and again rather than
// waited for with a deadline, which not every tool that checks locks can follow.
bool lock_for_exit(std::unique_lock<std::mutex> &guard) {
  const auto deadline = std::chrono::steady_clock::now() + kExitLockWait;
  while (!guard.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The records of the reports that may have been in ZeroMQ's last batch, still unwritten,
// when the socket closed: counted again rather than lost. `released` is released_bytes as
// the socket began to close (a report that had not left the queue by then is counted as it
// is discarded). None when the collector was seen to read everything. The caller holds
// s.lock, and the socket is closed.
unsigned long long unsent_reports_at_exit(size_t released, bool all_read) {
  unsigned long long records = 0;
  for (size_t i = 0; !all_read && i < s.unconfirmed_size; ++i) {
    const auto &report = s.unconfirmed[i];
    if (released >= report.left_at && released - report.left_at < kLastBatchBytes) records += report.records;
  }
  s.unconfirmed_size = 0;
  return records;
}

// Once the queue is empty at the end of the process: whether the collector has read
// everything written to it, which the kernel tells as the connection's unread bytes. Waits
// while they go down, at most until `deadline` and no longer once they have not for
// kExitReadStall; the lock is free between looks. Nothing waits when no connection is known
// or it is lost meanwhile. The caller holds s.lock in `guard`; false also when the lock
// could not be had again.
bool collector_read_everything(std::unique_lock<std::mutex> &guard,
                               std::chrono::steady_clock::time_point deadline) {
  int last_unread = -1;
  auto last_progress = std::chrono::steady_clock::now();
  for (;;) {
    recount_if_connection_lost_locked();
    int unread = 0;
    if (s.connection_fd < 0 || ioctl(s.connection_fd, SIOCOUTQ, &unread) != 0) return false;
    if (unread == 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (last_unread < 0 || unread < last_unread) last_progress = now;
    last_unread = unread;
    if (now - last_progress >= kExitReadStall || now >= deadline) return false;
    guard.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!lock_for_exit(guard)) return false;
    if (s.closed) return false;
  }
}

// Tells on standard error that `count` records were dropped, with write(2) alone: the end
// of the process may have interrupted any call, the allocator's included.
void tell_dropped(unsigned long long count) {
  if (count == 0) return;
  char line[64] = "swaglog: dropped ";
  static constexpr char kTail[] = " log records\n";
  char *end = std::to_chars(line + 17, line + 40, count).ptr;
  std::memcpy(end, kTail, sizeof(kTail) - 1);
  end += sizeof(kTail) - 1;
  for (const char *at = line; at < end;) {
    const ssize_t n = write(STDERR_FILENO, at, size_t(end - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
  }
}

// Counts `count` records (and the late ones so far) to be told once everything else has
// ended, and returns nothing to tell now.
void count_at_end(unsigned long long count) {
  const uint64_t late = s.late.load(std::memory_order_relaxed);
  s.untold.fetch_add(count + late - s.late_counted.exchange(late, std::memory_order_relaxed), std::memory_order_relaxed);
}

// What the logger holds and has not told, read without its lock.
unsigned long long held_without_lock() {
  return s.queued_records.load(std::memory_order_acquire) + s.dropped.load(std::memory_order_relaxed);
}

// The end of the process (static destruction), whatever other threads are doing: from
// `ending` on, records are counted, not sent. Records dropped since the last report go to
// the collector in one more report, once the queue has room for it; the queue has as long
// as records keep leaving (kExitStall without, kExitWait in all) to go to the collector.
// Then the socket is closed under the lock, so that no thread is inside a call on it. What
// is still queued is discarded and, with the drops no report carried, told on standard
// error. A lock that cannot be had (held by a thread that exit() interrupted) leaves the
// socket as it is: what it holds is told as dropped, and the process ends all the same.
// When this very thread was interrupted inside the logger, nothing is taken or sent.
void report_dropped_at_exit() {
  s.ending.store(true, std::memory_order_seq_cst);
  std::unique_lock<std::mutex> guard(s.lock, std::defer_lock);
  if (inside_logger != 0 || !lock_for_exit(guard)) {
    count_at_end(held_without_lock());
    return;
  }
  // A child that never logged: the context and socket are the parent's, left alone.
  if (s.forked || s.closed) return;
  size_t released_at_close = 0;
  bool all_read = false, written_at_close = false;
  if (s.sock) {
    // The report is tried until the queue has room for it or the wait is over; between
    // tries the lock is free, for the threads that were already inside a call.
    const auto start = std::chrono::steady_clock::now();
    auto last_left = start;
    uint64_t queued = s.queued_records.load(std::memory_order_acquire);
    for (;;) {
      try {
        report_dropped_locked(seconds_since_epoch());
      } catch (...) {
        // No memory for the report: the count goes to standard error.
      }
      const uint64_t now_queued = s.queued_records.load(std::memory_order_acquire);
      const auto now = std::chrono::steady_clock::now();
      if (now_queued < queued) last_left = now;
      queued = now_queued;
      // A collector that is connected is given longer between records leaving than none
      // (whose connection may be on its way).
      recount_if_connection_lost_locked();
      const auto stall = s.connection_fd >= 0 ? kExitReadStall : kExitStall;
      if ((s.dropped.load(std::memory_order_relaxed) == 0 && queued == 0) || now - last_left >= stall ||
          now - start >= kExitWait) {
        break;
      }
      guard.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!lock_for_exit(guard)) {
        count_at_end(held_without_lock());
        return;
      }
    }
    // With nothing queued and everything read, the collector has every record.
    all_read = queued == 0 && s.dropped.load(std::memory_order_relaxed) == 0 &&
               collector_read_everything(guard, start + kExitWait);
    if (!guard.owns_lock()) {
      count_at_end(held_without_lock());
      return;
    }
    confirm_reports_locked();
    released_at_close = s.released_bytes.load(std::memory_order_acquire);
    s.closing.store(true, std::memory_order_release);
    // To a connected collector, ZeroMQ writes what it still holds (records it took from the
    // queue and has not let go of yet, those still queued) while the socket closes, for
    // what is left of the wait: when the close ends before that, all of it was written.
    // To none, the socket closes at once, discarding what is queued.
    const bool connected = s.connection_fd >= 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + kExitWait -
                                                                            std::chrono::steady_clock::now());
    const int linger = connected ? int(std::max<long long>(left.count(), 100)) : 0;
    zmq_setsockopt(s.sock, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_socket_monitor(s.sock, nullptr, 0);
    zmq_close(s.sock);
    zmq_setsockopt(s.monitor, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_close(s.monitor);
    s.monitor = nullptr;
    const auto closing_from = std::chrono::steady_clock::now();
    zmq_ctx_destroy(s.zctx);  // returns once ZeroMQ let every record go
    written_at_close = connected && std::chrono::steady_clock::now() - closing_from < std::chrono::milliseconds(linger);
    s.sock = nullptr;
    s.zctx = nullptr;
  }
  s.closed = true;
  // What ZeroMQ let go of as it closed was written, when it closed within its time.
  count_at_end(s.dropped.load(std::memory_order_relaxed) +
               (written_at_close ? 0 : s.discarded.load(std::memory_order_relaxed)) +
               unsent_reports_at_exit(released_at_close, all_read || written_at_close));
  s.dropped.store(0, std::memory_order_relaxed);
}

// Tells what the end of the process counted, with the records logged since (by atexit
// handlers and static destructors that ran after it, or other threads): a function the
// loader runs once every atexit handler and static destructor has. Threads that log after
// this are not told.
__attribute__((destructor)) void tell_at_end() {
  if (!s.ending.load(std::memory_order_seq_cst)) return;  // unloaded, not ending: nothing counted
  count_at_end(0);
  tell_dropped(s.untold.exchange(0, std::memory_order_relaxed));
}

// Destroyed with the other statics of this file, when the process ends.
struct ExitReport {
  ~ExitReport() { report_dropped_at_exit(); }
} exit_report;

}  // namespace

void cloudlog_e(int levelnum, const char *filename, int lineno, const char *func, const char *fmt, ...) {
  InsideLogger inside;
  if (!fmt) return;
  if (!filename) filename = "";
  if (!func) func = "";
  // The process is ending: nothing of the logger's is touched but this count.
  if (s.ending.load(std::memory_order_relaxed)) {
    s.late.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  try {
    ensure_inited();
    // Once this thread's builder is gone (the thread or the process is ending), a record
    // has one of its own.
    RecordBuilder *builder = thread_builder();
    std::unique_ptr<RecordBuilder> own;
    if (builder == nullptr) {
      own.reset(new RecordBuilder);
      builder = own.get();
    }
    builder->refresh_context();

    // Formatted into this thread's buffer, grown and formatted again when too small.
    std::string &msg = builder->msg;
    if (msg.size() < 256) msg.resize(256);
    va_list args, again;
    va_start(args, fmt);
    va_copy(again, args);
    int len = std::vsnprintf(&msg[0], msg.size(), fmt, args);
    if (len >= 0 && size_t(len) >= msg.size()) {
      msg.resize(size_t(len) + 1);
      len = std::vsnprintf(&msg[0], msg.size(), fmt, again);
    }
    va_end(again);
    va_end(args);
    if (len < 0) return;  // a format that cannot be formatted: the record is dropped

    if (levelnum >= s.print_level) echo(filename, msg.data());

    // The record is built before the lock is taken, except while records are being
    // dropped: then it is built only if the queue turns out to have room again.
    const double created = seconds_since_epoch();
    // A record the queue has no room for is not built at all: a large one would hold its
    // size twice meanwhile.
    auto fits = [len] {
      const size_t queued = s.queued_bytes.load(std::memory_order_relaxed);
      return queued == 0 || queued + size_t(len) <= kQueuedBytes;
    };
    const bool built = s.dropped.load(std::memory_order_relaxed) == 0 && fits();
    if (built) builder->build(levelnum, created, builder->ctx, filename, func, lineno, msg.data(), size_t(len));

    // A large message's buffer is not kept for the next record.
    struct KeepSmall {
      std::string &msg;
      ~KeepSmall() {
        if (msg.size() > kKeptMessageBytes) std::string().swap(msg);
      }
    } keep_small{msg};
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.closed) {
      // The end of the process closed the socket while this record was being built.
      s.late.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (s.forked) {
      // The first record of a forked child: a socket of its own, and nothing to report of
      // the parent's drops.
      s.forked = false;
      open_socket_locked();
    }
    confirm_reports_locked(created);
    if ((!built && !fits()) || !report_dropped_locked(created)) {
      count_dropped_locked();
      return;
    }
    if (!built) builder->build(levelnum, created, s.ctx_text, filename, func, lineno, msg.data(), size_t(len));
    if (!send_locked(*builder)) count_dropped_locked();
  } catch (...) {
    // Out of memory while building the record: the record is dropped.
  }
}

void cloudlog_bind(const char *k, const char *v) {
  InsideLogger inside;
  if (!k || !v) return;
  try {
    std::lock_guard<std::mutex> guard(s.lock);
    cloudlog_init();
    s.ctx_j[k] = std::string(v);
    render_context_locked();
    prepare_report_locked();
  } catch (...) {
    // Out of memory: the binding is lost.
  }
}

void cloudlog_echo_to(FILE *stream) {
  InsideLogger inside;
  std::lock_guard<std::mutex> guard(s.echo_lock);
  s.echo = stream;
}
