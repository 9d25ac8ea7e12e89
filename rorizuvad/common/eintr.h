#pragma once

#include <cerrno>

namespace util {

// Calls `call` again while it fails with EINTR, at most 100 more times (101 calls in all);
// the last result counts. Never use it for close(): after EINTR the descriptor may be gone.
template <typename Call>
auto retry_on_eintr(Call call) {
  auto result = call();
  for (int i = 0; i < 100 && result == -1 && errno == EINTR; ++i) {
    result = call();
  }
  return result;
}

}  // namespace util
