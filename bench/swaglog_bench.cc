// The logger: nanoseconds per cloudlog_e, with a receiver attached and with none, beside
// the floor (the vasprintf of the message and a raw zmq_send of a prebuilt record of the
// same size) and beside the same record built and dumped by a JSON library (jansson).
// The collector's endpoint lives in /tmp, so the program first moves into a private
// mount namespace with its own /tmp (root is needed).
#include <jansson.h>
#include <sched.h>
#include <sys/mount.h>
#include <zmq.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/ratio_report.h"
#include "rorizuvad/common/swaglog.h"
#include "rorizuvad/common/timing.h"

namespace {

constexpr const char *kEndpoint = "ipc:///tmp/logmessage";
constexpr const char *kFile = "rorizuvad/common/params.cc";
constexpr const char *kFunc = "lock";
constexpr const char *kFormat = "Failed to open lock file %s, errno=%d";
constexpr const char *kArg = "/data/params/.lock";

void *zctx = nullptr;

// A PUSH socket of its own for the baselines, like the logger's.
void *pushSocket() {
  void *sock = zmq_socket(zctx, ZMQ_PUSH);
  const int linger = 100;
  zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof(linger));
  zmq_connect(sock, kEndpoint);
  return sock;
}

std::string formatted(const char *fmt, ...) {
  char *buf = nullptr;
  va_list args;
  va_start(args, fmt);
  const int n = vasprintf(&buf, fmt, args);
  va_end(args);
  std::string s(buf, n);
  std::free(buf);
  return s;
}

// A record like the logger's, for the floor's send.
std::string prebuiltRecord() {
  return std::string(1, char(LOG_LEVEL_ERROR)) +
         "{\"created\": 1765769700.1234567, \"ctx\": {\"device\": \"lumo\", \"dirty\": true, \"version\": "
         "\"0.8.10\"}, \"filename\": \"" + kFile + "\", \"funcname\": \"" + kFunc +
         "\", \"levelnum\": 40, \"lineno\": 123, \"msg\": \"" + formatted(kFormat, kArg, 13) + "\"}";
}

void cloudlogCall(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) cloudlog_e(LOG_LEVEL_DEBUG, kFile, 123, kFunc, kFormat, kArg, i++);
  state.SetItemsProcessed(state.iterations());
}

void floorCall(benchmark::State &state) {
  void *sock = pushSocket();
  const std::string record = prebuiltRecord();
  int i = 0;
  for (auto _ : state) {
    char *msg = nullptr;
    if (asprintf(&msg, kFormat, kArg, i++) < 0) break;
    benchmark::DoNotOptimize(msg);
    zmq_send(sock, record.data(), record.size(), ZMQ_DONTWAIT);
    std::free(msg);
  }
  zmq_close(sock);
  state.SetItemsProcessed(state.iterations());
}

// The same record built with a JSON library's objects and dumped in the same text form.
void janssonCall(benchmark::State &state) {
  void *sock = pushSocket();
  int i = 0;
  for (auto _ : state) {
    char *msg = nullptr;
    if (asprintf(&msg, kFormat, kArg, i++) < 0) break;
    json_t *ctx = json_object();
    json_object_set_new(ctx, "device", json_string("lumo"));
    json_object_set_new(ctx, "dirty", json_true());
    json_object_set_new(ctx, "version", json_string("0.8.10"));
    json_t *rec = json_object();
    json_object_set_new(rec, "created", json_real(seconds_since_epoch()));
    json_object_set_new(rec, "ctx", ctx);
    json_object_set_new(rec, "filename", json_string(kFile));
    json_object_set_new(rec, "funcname", json_string(kFunc));
    json_object_set_new(rec, "levelnum", json_integer(LOG_LEVEL_DEBUG));
    json_object_set_new(rec, "lineno", json_integer(123));
    json_object_set_new(rec, "msg", json_string(msg));
    char *text = json_dumps(rec, JSON_SORT_KEYS | JSON_REAL_PRECISION(17));
    std::string wire(1, char(LOG_LEVEL_DEBUG));
    wire += text;
    zmq_send(sock, wire.data(), wire.size(), ZMQ_DONTWAIT);
    std::free(text);
    json_decref(rec);
    std::free(msg);
  }
  zmq_close(sock);
  state.SetItemsProcessed(state.iterations());
}

void BM_Cloudlog_NoReceiver(benchmark::State &state) { cloudlogCall(state); }
void BM_Floor_NoReceiver(benchmark::State &state) { floorCall(state); }
void BM_Jansson_NoReceiver(benchmark::State &state) { janssonCall(state); }
void BM_Cloudlog_WithReceiver(benchmark::State &state) { cloudlogCall(state); }
void BM_Floor_WithReceiver(benchmark::State &state) { floorCall(state); }
void BM_Jansson_WithReceiver(benchmark::State &state) { janssonCall(state); }
BENCHMARK(BM_Cloudlog_NoReceiver);
BENCHMARK(BM_Floor_NoReceiver);
BENCHMARK(BM_Jansson_NoReceiver);
BENCHMARK(BM_Cloudlog_WithReceiver);
BENCHMARK(BM_Floor_WithReceiver);
BENCHMARK(BM_Jansson_WithReceiver);

std::atomic<bool> receiving{true};

// Binds the collector's endpoint and drains it on a thread of its own until the end; waits
// until the logger's socket has connected, so that no figure includes the reconnection.
void attachReceiver() {
  void *pull = zmq_socket(zctx, ZMQ_PULL);
  zmq_bind(pull, kEndpoint);
  const int timeout = 50;
  zmq_setsockopt(pull, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
  std::atomic<bool> connected{false};
  std::thread([pull, &connected] {
    char buf[4096];
    while (receiving) {
      if (zmq_recv(pull, buf, sizeof(buf), 0) > 0 && !connected) connected = true;
    }
    zmq_close(pull);
  }).detach();
  while (!connected) {
    cloudlog_e(LOG_LEVEL_DEBUG, kFile, 1, kFunc, "connecting");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool enterPrivateTmp() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0) {
    std::perror("swaglog_bench: a private /tmp is needed (run as root)");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (!enterPrivateTmp()) return 0;
  unsetenv("LOGPRINT");
  zctx = zmq_ctx_new();
  return rz_bench::runPhasesWithRatios(
      argc, argv,
      {{"cloudlog_e, no receiver, vs floor", "BM_Cloudlog_NoReceiver", "BM_Floor_NoReceiver"},
       {"cloudlog_e, no receiver, vs jansson record", "BM_Cloudlog_NoReceiver", "BM_Jansson_NoReceiver"},
       {"cloudlog_e, receiver attached, vs floor", "BM_Cloudlog_WithReceiver", "BM_Floor_WithReceiver"},
       {"cloudlog_e, receiver attached, vs jansson record", "BM_Cloudlog_WithReceiver", "BM_Jansson_WithReceiver"}},
      {{"NoReceiver", nullptr}, {"WithReceiver", attachReceiver}});
}
