#pragma once

// Log lines for the benchmarks, shaped as a kernel log's: every line led by its timestamp.

#include <cstdio>
#include <string>

namespace rz_bench {

// Whole lines, at least `bytes` of them.
inline std::string kernelLog(size_t bytes) {
  std::string m;
  char line[160];
  for (int i = 1; m.size() < bytes; ++i) {
    std::snprintf(line, sizeof(line), "[%5d.%06d] usb 1-1: new high-speed USB device number %d using xhci_hcd\n", i / 1000,
                  (i * 7919) % 1000000, i % 128);
    m += line;
  }
  return m;
}

}  // namespace rz_bench
