// The logger: nanoseconds per cloudlog_e, with a receiver attached and with none, beside
// the floor (the vasprintf of the message and a raw zmq_send of a prebuilt record of the
// same size) and beside the same record built and dumped by a JSON library (jansson).
// The collector's endpoint lives in /tmp, so the program first moves into a private
// mount namespace with its own /tmp (root is needed).
#include <jansson.h>
#include <sched.h>
#include <sys/mount.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// The receiver's context; the baselines' sockets have one of their own, as the logger has,
// so that each sender's records cross the same threads.
void *zctx = nullptr;
void *sender_ctx = nullptr;

// A PUSH socket of its own for the baselines, like the logger's.
void *pushSocket() {
  void *sock = zmq_socket(sender_ctx, ZMQ_PUSH);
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

std::atomic<long> received{0};
bool receiver_attached = false;

// Runs `send_one` for each iteration. With a receiver attached, every 400 calls the clock
// stops until the receiver has caught up, and a little longer: a sending socket learns
// what its peer has taken only when it next looks at its commands, which ZeroMQ does at
// most about once a millisecond, and until then counts the taken records against its
// queue of 1000. So every side delivers all it sends: the figure is the sender's cost of
// a delivered record, and no side can look fast by having its records dropped. The share
// that arrived is reported as "delivered".
template <typename Send>
void pacedLoop(benchmark::State &state, Send send_one) {
  const long before = received.load();
  long sent = 0;
  auto catch_up = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (received.load() - before < sent && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  for (auto _ : state) {
    send_one();
    if (++sent % 400 == 0 && receiver_attached) {
      state.PauseTiming();
      catch_up();
      state.ResumeTiming();
    }
  }
  if (receiver_attached) {
    catch_up();
    state.counters["delivered"] = double(received.load() - before) / double(std::max(1L, sent));
  }
  state.SetItemsProcessed(state.iterations());
}

void cloudlogCall(benchmark::State &state) {
  int i = 0;
  pacedLoop(state, [&] { cloudlog_e(LOG_LEVEL_DEBUG, kFile, 123, kFunc, kFormat, kArg, i++); });
}

void floorCall(benchmark::State &state) {
  void *sock = pushSocket();
  const std::string record = prebuiltRecord();
  int i = 0;
  pacedLoop(state, [&] {
    char *msg = nullptr;
    if (asprintf(&msg, kFormat, kArg, i++) < 0) return;
    benchmark::DoNotOptimize(msg);
    zmq_send(sock, record.data(), record.size(), ZMQ_DONTWAIT);
    std::free(msg);
  });
  zmq_close(sock);
}

// The same record built with a JSON library's objects and dumped in the same text form.
void janssonCall(benchmark::State &state) {
  void *sock = pushSocket();
  int i = 0;
  pacedLoop(state, [&] {
    char *msg = nullptr;
    if (asprintf(&msg, kFormat, kArg, i++) < 0) return;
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
  });
  zmq_close(sock);
}

void BM_Cloudlog_NoReceiver(benchmark::State &state) { cloudlogCall(state); }
void BM_Floor_NoReceiver(benchmark::State &state) { floorCall(state); }
void BM_Jansson_NoReceiver(benchmark::State &state) { janssonCall(state); }
void BM_Cloudlog_WithReceiver(benchmark::State &state) { cloudlogCall(state); }
void BM_Floor_WithReceiver(benchmark::State &state) { floorCall(state); }
void BM_Jansson_WithReceiver(benchmark::State &state) { janssonCall(state); }
// Medians of three repetitions each; a fixed count of calls keeps the paced runs short.
BENCHMARK(BM_Cloudlog_NoReceiver)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_Floor_NoReceiver)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_Jansson_NoReceiver)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_Cloudlog_WithReceiver)->Iterations(200000)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_Floor_WithReceiver)->Iterations(200000)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_Jansson_WithReceiver)->Iterations(50000)->Repetitions(3)->ReportAggregatesOnly(true);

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
      if (zmq_recv(pull, buf, sizeof(buf), 0) > 0) {
        if (!connected) connected = true;
        received.fetch_add(1, std::memory_order_relaxed);
      }
    }
    zmq_close(pull);
  }).detach();
  while (!connected) {
    cloudlog_e(LOG_LEVEL_DEBUG, kFile, 1, kFunc, "connecting");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The records queued before the receiver came (and the count of those dropped) arrive
  // first; the figures start after them.
  long last = -1;
  while (received.load() != last) {
    last = received.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  receiver_attached = true;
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
  sender_ctx = zmq_ctx_new();
  return rz_bench::runPhasesWithRatios(
      argc, argv,
      {{"cloudlog_e, no receiver, vs floor", "BM_Cloudlog_NoReceiver", "BM_Floor_NoReceiver"},
       {"cloudlog_e, no receiver, vs jansson record", "BM_Cloudlog_NoReceiver", "BM_Jansson_NoReceiver"},
       {"cloudlog_e, receiver attached, vs floor", "BM_Cloudlog_WithReceiver", "BM_Floor_WithReceiver"},
       {"cloudlog_e, receiver attached, vs jansson record", "BM_Cloudlog_WithReceiver", "BM_Jansson_WithReceiver"}},
      {{"NoReceiver", nullptr}, {"WithReceiver", attachReceiver}});
}
