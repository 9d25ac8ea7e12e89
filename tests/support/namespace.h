#pragma once

#include <functional>
#include <string>
#include <vector>

namespace rz_test {

// Mounts for a test that must touch the device's fixed paths without touching the
// machine's own.
struct PrivateMounts {
  // A writable copy-on-write view of "/" (an overlay whose changes live in memory), for
  // paths whose parent does not exist on this machine, such as /data.
  bool overlay_root = false;
  // Directories that get a fresh tmpfs; with overlay_root they are made first if missing.
  // The test's own directories under them (its programs, its sources, its working
  // directory: a checkout in /tmp) still show through.
  std::vector<std::string> tmpfs;
  // Options of those tmpfs mounts, e.g. "size=64k".
  std::string tmpfs_options;
};

// Runs `body` in a forked child inside a private mount namespace with `mounts` in place,
// and waits for it. GoogleTest failures in the child, an exception, a crash or a namespace
// that cannot be had (with a message saying so) fail the calling test.
// Call it from a single-threaded test program only.
void RunInPrivateMounts(const PrivateMounts &mounts, const std::function<void()> &body);

}  // namespace rz_test
