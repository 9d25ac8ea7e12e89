#include "rorizuvad/common/swaglog.h"

#include <zmq.h>

#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "rorizuvad/common/json_writer.h"
#include "rorizuvad/common/timing.h"

namespace {

class LogState {
 public:
  LogState() = default;
  ~LogState() {
    // Static destruction: no other thread may log any more. Closing waits at most the
    // linger time for queued records.
    if (sock) zmq_close(sock);
    if (zctx) zmq_ctx_destroy(zctx);
  }

  // Guards everything below but the two atomics: the lazy set-up, the context, the print
  // level, the echo, the socket (a ZeroMQ socket serves one thread at a time) and the count
  // of dropped records.
  std::mutex lock;
  bool inited = false;
  json_writer::Object ctx_j;
  void *zctx = nullptr;
  void *sock = nullptr;
  int print_level = 0;
  FILE *echo = nullptr;  // null: standard output
  // ctx_j as JSON text, made again whenever it changes.
  std::string ctx_text = "{}";
  // Records that could not be queued since the last report of them.
  unsigned long long dropped = 0;

  // Read without the lock by record builders: set once `inited` is; bumped with every
  // change of ctx_text, so that a builder copies the context only when it changed; whether
  // `dropped` is above 0.
  std::atomic<bool> ready{false};
  std::atomic<uint64_t> ctx_version{0};
  std::atomic<bool> dropping{false};
};

LogState s;

// The caller holds s.lock.
void render_context_locked() {
  s.ctx_text = json_writer::dump(s.ctx_j);
  s.ctx_version.fetch_add(1, std::memory_order_release);
}

// The caller holds s.lock.
void cloudlog_init() {
  if (s.inited) return;
  s.ctx_j = json_writer::Object();

  s.zctx = zmq_ctx_new();
  s.sock = zmq_socket(s.zctx, ZMQ_PUSH);
  const int timeout = 100;  // ms
  zmq_setsockopt(s.sock, ZMQ_LINGER, &timeout, sizeof(timeout));
  zmq_connect(s.sock, "ipc:///tmp/logmessage");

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
  std::unique_ptr<char[]> wire;
  size_t wire_capacity = 0;
  size_t wire_size = 0;

  // Brings the copy of the context up to date; takes the lock only when it changed.
  void refresh_context() {
    if (s.ctx_version.load(std::memory_order_acquire) == ctx_version) return;
    std::lock_guard<std::mutex> guard(s.lock);
    ctx = s.ctx_text;
    ctx_version = s.ctx_version.load(std::memory_order_relaxed);
  }

  // The whole message: the level byte, then the record's JSON with its members in key order.
  void build(int levelnum, double created, const std::string &context, const char *filename, const char *func,
             int lineno, const char *text, size_t len) {
    const size_t filename_len = strlen(filename), func_len = strlen(func);
    const size_t bound = 128 + context.size() + 3 * json_writer::kNumberBound + json_writer::string_bound(filename_len) +
                         json_writer::string_bound(func_len) + json_writer::string_bound(len);
    if (bound > wire_capacity) {
      wire.reset(new char[bound]);
      wire_capacity = bound;
    }
    char *out = wire.get();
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
    wire_size = size_t(out - wire.get());
    this->created = created;
  }
  double created = 0;
};

// The record that counts dropped records; built under s.lock, into buffers kept here.
RecordBuilder report;

void echo_locked(int levelnum, const char *filename, const char *msg) {
  if (levelnum >= s.print_level) std::fprintf(s.echo ? s.echo : stdout, "%s: %s\n", filename, msg);
}

// After a gap, a record that counts it goes first; the caller's record follows only when
// that could be queued. Trying the count's own send is the test whether the queue has room
// again (asking the socket costs a system call, more than the send). The caller holds
// s.lock; false while the gap goes on.
bool report_dropped_locked(double created) {
  if (s.dropped == 0) return true;
  char msg[64] = "dropped ";
  char *end = std::to_chars(msg + 8, msg + 40, s.dropped).ptr;
  static constexpr char kTail[] = " log records";
  std::memcpy(end, kTail, sizeof(kTail));
  report.build(LOG_LEVEL_WARNING, created, s.ctx_text, __FILE__, "cloudlog_e", __LINE__, msg,
               size_t(end - msg) + sizeof(kTail) - 1);
  // Not echoed: every dropped record was echoed when it was emitted.
  if (zmq_send(s.sock, report.wire.get(), report.wire_size, ZMQ_DONTWAIT) < 0) return false;
  s.dropped = 0;
  s.dropping.store(false, std::memory_order_relaxed);
  return true;
}

void count_dropped_locked() {
  if (s.dropped++ == 0) s.dropping.store(true, std::memory_order_relaxed);
}

}  // namespace

void cloudlog_e(int levelnum, const char *filename, int lineno, const char *func, const char *fmt, ...) {
  if (!fmt) return;
  if (!filename) filename = "";
  if (!func) func = "";
  try {
    ensure_inited();
    thread_local RecordBuilder builder;
    builder.refresh_context();

    // Formatted into this thread's buffer, grown and formatted again when too small.
    std::string &msg = builder.msg;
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

    // The record is built before the lock is taken, except while records are being
    // dropped: then it is built only if the queue turns out to have room again.
    const double created = seconds_since_epoch();
    const bool built = !s.dropping.load(std::memory_order_relaxed);
    if (built) builder.build(levelnum, created, builder.ctx, filename, func, lineno, msg.data(), size_t(len));

    std::lock_guard<std::mutex> guard(s.lock);
    echo_locked(levelnum, filename, msg.data());
    if (!report_dropped_locked(created)) {
      count_dropped_locked();
      return;
    }
    if (!built) builder.build(levelnum, created, s.ctx_text, filename, func, lineno, msg.data(), size_t(len));
    if (zmq_send(s.sock, builder.wire.get(), builder.wire_size, ZMQ_DONTWAIT) < 0) count_dropped_locked();
  } catch (...) {
    // Out of memory while building the record: the record is dropped.
  }
}

void cloudlog_bind(const char *k, const char *v) {
  if (!k || !v) return;
  try {
    std::lock_guard<std::mutex> guard(s.lock);
    cloudlog_init();
    s.ctx_j[k] = std::string(v);
    render_context_locked();
  } catch (...) {
    // Out of memory: the binding is lost.
  }
}

void cloudlog_echo_to(FILE *stream) {
  std::lock_guard<std::mutex> guard(s.lock);
  s.echo = stream;
}
