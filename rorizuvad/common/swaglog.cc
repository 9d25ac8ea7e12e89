#include "rorizuvad/common/swaglog.h"

#include <zmq.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "rorizuvad/common/json_writer.h"
#include "rorizuvad/common/timing.h"
#include "rorizuvad/common/util.h"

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

  // Guards everything below: the lazy set-up, the context, the print level, the echo and
  // the socket (a ZeroMQ socket serves one thread at a time).
  std::mutex lock;
  bool inited = false;
  json_writer::Object ctx_j;
  void *zctx = nullptr;
  void *sock = nullptr;
  int print_level = 0;
  FILE *echo = nullptr;  // null: standard output
  // ctx_j as JSON text, made again whenever it changes; records share it.
  std::shared_ptr<const std::string> ctx_text = std::make_shared<const std::string>("{}");
};

LogState s;

void cloudlog_bind_locked(const char *k, const char *v) {
  s.ctx_j[k] = std::string(v);
  s.ctx_text = std::make_shared<const std::string>(json_writer::dump(s.ctx_j));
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

  if (const char *dongle_id = std::getenv("DONGLE_ID")) cloudlog_bind_locked("dongle_id", dongle_id);
  cloudlog_bind_locked("version", "0.8.10");
  s.ctx_j["dirty"] = std::getenv("CLEAN") == nullptr;
  cloudlog_bind_locked("device", "lumo");
  s.inited = true;
}

// Echoes and sends one record. `wire` is the whole message: the level byte, then the JSON.
void log(int levelnum, const char *filename, const char *msg, const std::string &wire) {
  std::lock_guard<std::mutex> guard(s.lock);
  cloudlog_init();
  if (levelnum >= s.print_level) {
    std::fprintf(s.echo ? s.echo : stdout, "%s: %s\n", filename, msg);
  }
  zmq_send(s.sock, wire.data(), wire.size(), ZMQ_DONTWAIT);
}

struct FreeDeleter {
  void operator()(char *p) const { std::free(p); }
};

}  // namespace

void cloudlog_e(int levelnum, const char *filename, int lineno, const char *func, const char *fmt, ...) {
  if (!fmt) return;
  if (!filename) filename = "";
  if (!func) func = "";

  char *msg_buf = nullptr;
  va_list args;
  va_start(args, fmt);
  const int len = vasprintf(&msg_buf, fmt, args);
  va_end(args);
  if (len < 0 || !msg_buf) return;
  const std::unique_ptr<char, FreeDeleter> msg(msg_buf);

  // The standard context is bound before the first record copies it.
  std::shared_ptr<const std::string> ctx;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    cloudlog_init();
    ctx = s.ctx_text;
  }

  try {
    // Each thread reuses its own buffer, so a record costs no allocation once warm.
    thread_local std::string wire;
    wire.clear();
    wire += char(levelnum & 0xff);
    wire += "{\"created\": ";
    json_writer::append_double(wire, seconds_since_epoch());
    wire += ", \"ctx\": ";
    wire += *ctx;
    wire += ", \"filename\": ";
    json_writer::append_string(wire, filename, strlen(filename));
    wire += ", \"funcname\": ";
    json_writer::append_string(wire, func, strlen(func));
    wire += ", \"levelnum\": ";
    json_writer::append_int(wire, levelnum);
    wire += ", \"lineno\": ";
    json_writer::append_int(wire, lineno);
    wire += ", \"msg\": ";
    json_writer::append_string(wire, msg.get(), size_t(len));
    wire += '}';
    log(levelnum, filename, msg.get(), wire);
  } catch (...) {
    // Out of memory while building the record: the record is dropped.
  }
}

void cloudlog_bind(const char *k, const char *v) {
  if (!k || !v) return;
  std::lock_guard<std::mutex> guard(s.lock);
  cloudlog_init();
  cloudlog_bind_locked(k, v);
}

void cloudlog_echo_to(FILE *stream) {
  std::lock_guard<std::mutex> guard(s.lock);
  s.echo = stream;
}
