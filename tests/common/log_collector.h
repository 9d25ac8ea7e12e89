#pragma once

#include <zmq.h>

#include <optional>
#include <string>

namespace rz_test {

// The receiving end of the log: a ZeroMQ PULL socket bound at the collector's endpoint.
// Bind it inside a private mount namespace with its own /tmp.
class LogCollector {
 public:
  LogCollector() : ctx_(zmq_ctx_new()), sock_(zmq_socket(ctx_, ZMQ_PULL)) {
    bound = zmq_bind(sock_, "ipc:///tmp/logmessage") == 0;
  }
  ~LogCollector() {
    zmq_close(sock_);
    zmq_ctx_destroy(ctx_);
  }
  // The next message, or nothing within `timeout_ms`.
  std::optional<std::string> receive(int timeout_ms = 5000) {
    zmq_setsockopt(sock_, ZMQ_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    std::optional<std::string> result;
    if (zmq_msg_recv(&msg, sock_, 0) >= 0) {
      result = std::string(static_cast<const char *>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    }
    zmq_msg_close(&msg);
    return result;
  }
  bool bound = false;

 private:
  void *ctx_;
  void *sock_;
};

}  // namespace rz_test
