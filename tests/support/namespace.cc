/*
 * Runs a test body in a forked child that has its own mount namespace, so mounts over fixed system
 * paths vanish with the child. The child detaches its mounts from the host's, optionally enters an
 * overlay root, lays the requested tmpfs mounts and only then calls the body. Setup errors end the
 * child at once through die(), and the parent turns a bad exit status into a test failure.
 */
#include "tests/support/namespace.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

namespace rz_test {
namespace {

// Called in the child only. _exit skips the exit handlers copied from the parent, which is why
// stderr is flushed by hand; status 3 tells a setup failure from a failed body (1) or an exception
// (2).
[[noreturn]] void die(const char *what, const std::string &path) {
  std::fprintf(stderr, "private mount namespace: %s %s failed: %s\n", what, path.c_str(), std::strerror(errno));
  std::fflush(stderr);
  _exit(3);
}

void mountOrDie(const char *source, const std::string &target, const char *type, unsigned long flags,
                const char *options) {
  if (mount(source, target.c_str(), type, flags, options) != 0) die("mount", target);
}

// Creates each missing level of an absolute path: "/data/params" yields "/data" at pos 5 and the
// whole path at pos 12. Levels that already exist are accepted.
void makeDirs(const std::string &path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      const std::string prefix = path.substr(0, pos);
      if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir", prefix);
    }
  }
}

// Moves the process into a root that is "/" seen through an overlay held in `scratch`.
void enterOverlayRoot(const std::string &scratch) {
  // Overlayfs needs upper and work on one filesystem, and this tmpfs provides it while keeping
  // changes in memory.
  mountOrDie("tmpfs", scratch, "tmpfs", 0, "mode=0755");
  const std::string upper = scratch + "/upper", work = scratch + "/work", root = scratch + "/root";
  for (const std::string &d : {upper, work, root}) makeDirs(d);
  const std::string options = "lowerdir=/,upperdir=" + upper + ",workdir=" + work;
  mountOrDie("overlay", root, "overlay", 0, options.c_str());
  // The overlay shows the root filesystem without what is mounted on it, so these trees are bound
  // in recursively, before chroot puts their old paths out of reach.
  for (const char *sub : {"/proc", "/dev", "/sys", "/tmp", "/run"}) {
    struct stat st;
    if (stat(sub, &st) == 0) mountOrDie(sub, root + sub, nullptr, MS_BIND | MS_REC, nullptr);
  }
  char cwd[4096];
  const bool have_cwd = getcwd(cwd, sizeof(cwd)) != nullptr;
  if (chroot(root.c_str()) != 0) die("chroot", root);
  // chroot leaves the working directory in the old root; entering the same path again moves it
  // into the new one, with "/" as the fallback.
  if (chdir(have_cwd ? cwd : "/") != 0 && chdir("/") != 0) die("chdir", "/");
}

// The test's own directories: its program's, the built programs', the sources' and the
// working directory, each as its real path.
std::vector<std::string> ownDirectories() {
  std::vector<std::string> dirs;
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n > 0) {
    const std::string exe(buf, size_t(n));
    dirs.push_back(exe.substr(0, exe.rfind('/')));
  }
  for (const char *var : {"RZ_BIN_DIR", "RZ_SOURCE_DIR"}) {
    if (const char *dir = std::getenv(var)) dirs.push_back(dir);
  }
  if (getcwd(buf, sizeof(buf)) != nullptr) dirs.push_back(buf);
  // Callers compare these paths as text, so symbolic links are resolved first; a path that cannot
  // be resolved stays as it is.
  for (std::string &dir : dirs) {
    if (realpath(dir.c_str(), buf) != nullptr) dir = buf;
  }
  return dirs;
}

// True only for paths strictly below dir. "/tmp/a" is within "/tmp", but "/tmp" itself and
// "/tmpfoo" are not, because a slash must follow the prefix.
bool within(const std::string &path, const std::string &dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && (dir == "/" || path[dir.size()] == '/');
}

// A fresh tmpfs on `dir`, through which the test's own directories under it (a checkout in
// /tmp) still show: each is held open across the mount and bound back at its path.
void mountTmpfsKeepingOwn(const std::string &dir, const char *options) {
  char buf[PATH_MAX];
  const std::string real = realpath(dir.c_str(), buf) != nullptr ? std::string(buf) : dir;
  std::vector<std::string> own = ownDirectories();
  // Shortest first puts parents before children. Once /tmp/src is kept, /tmp/src/build is skipped,
  // since the recursive bind of the parent brings it back too.
  std::sort(own.begin(), own.end(), [](const std::string &a, const std::string &b) { return a.size() < b.size(); });
  std::vector<std::pair<std::string, int>> kept;
  for (const std::string &path : own) {
    if (!within(path, real)) continue;
    bool covered = false;
    for (const auto &k : kept) covered = covered || path == k.first || within(path, k.first);
    if (covered) continue;
    // Must happen before the tmpfs is mounted, as the path leads to the new empty mount
    // afterwards.
    const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) die("open", path);
    kept.emplace_back(path, fd);
  }
  mountOrDie("tmpfs", real, "tmpfs", 0, options);
  for (const auto &k : kept) {
    makeDirs(k.first);
    // The /proc link still leads to the directory opened earlier, although its path is now hidden.
    // The bind holds the directory by itself, so the descriptor can be closed next.
    mountOrDie(("/proc/self/fd/" + std::to_string(k.second)).c_str(), k.first, nullptr, MS_BIND | MS_REC, nullptr);
    close(k.second);
  }
}

}  // namespace

// The body works on a copy of the process, so variables it changes keep their old values in the
// caller; only files outside the private mounts and the exit status carry over.
void RunInPrivateMounts(const PrivateMounts &mounts, const std::function<void()> &body) {
  std::string scratch;
  if (mounts.overlay_root) {
    char tmpl[] = "/tmp/rz-root-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr) << std::strerror(errno);
    scratch = tmpl;
  }
  // Output still buffered at the fork would otherwise be printed by both processes.
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) die("unshare(CLONE_NEWNS) (root is needed)", "");
    // Where mounts are shared, as is common for "/", new ones would spread to the host's namespace
    // without this step.
    mountOrDie(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (mounts.overlay_root) enterOverlayRoot(scratch);
    for (const std::string &dir : mounts.tmpfs) {
      // Missing directories are made only under the overlay; without it this would create them on
      // the real machine.
      if (mounts.overlay_root) makeDirs(dir);
      mountTmpfsKeepingOwn(dir, mounts.tmpfs_options.empty() ? nullptr : mounts.tmpfs_options.c_str());
    }
    int status = 0;
    try {
      body();
      status = ::testing::Test::HasFailure() ? 1 : 0;
    } catch (const std::exception &e) {
      std::fprintf(stderr, "exception in private mount namespace: %s\n", e.what());
      status = 2;
    } catch (...) {
      std::fprintf(stderr, "unknown exception in private mount namespace\n");
      status = 2;
    }
    std::fflush(nullptr);
    _exit(status);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The tmpfs on scratch existed in the child's namespace alone, so the parent finds an empty
  // directory to remove.
  if (!scratch.empty()) rmdir(scratch.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the part of the test inside the private mount namespace failed ("
      << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status)))
      << "); its messages are above";
}

}  // namespace rz_test
