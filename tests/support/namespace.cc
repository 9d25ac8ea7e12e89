#include "tests/support/namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace rz_test {
namespace {

[[noreturn]] void die(const char *what, const std::string &path) {
  std::fprintf(stderr, "private mount namespace: %s %s failed: %s\n", what, path.c_str(), std::strerror(errno));
  std::fflush(stderr);
  _exit(3);
}

void mountOrDie(const char *source, const std::string &target, const char *type, unsigned long flags,
                const char *options) {
  if (mount(source, target.c_str(), type, flags, options) != 0) die("mount", target);
}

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
  mountOrDie("tmpfs", scratch, "tmpfs", 0, "mode=0755");
  const std::string upper = scratch + "/upper", work = scratch + "/work", root = scratch + "/root";
  for (const std::string &d : {upper, work, root}) makeDirs(d);
  const std::string options = "lowerdir=/,upperdir=" + upper + ",workdir=" + work;
  mountOrDie("overlay", root, "overlay", 0, options.c_str());
  for (const char *sub : {"/proc", "/dev", "/sys", "/tmp", "/run"}) {
    struct stat st;
    if (stat(sub, &st) == 0) mountOrDie(sub, root + sub, nullptr, MS_BIND | MS_REC, nullptr);
  }
  char cwd[4096];
  const bool have_cwd = getcwd(cwd, sizeof(cwd)) != nullptr;
  if (chroot(root.c_str()) != 0) die("chroot", root);
  if (chdir(have_cwd ? cwd : "/") != 0 && chdir("/") != 0) die("chdir", "/");
}

}  // namespace

void RunInPrivateMounts(const PrivateMounts &mounts, const std::function<void()> &body) {
  std::string scratch;
  if (mounts.overlay_root) {
    char tmpl[] = "/tmp/rz-root-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr) << std::strerror(errno);
    scratch = tmpl;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) die("unshare(CLONE_NEWNS) (root is needed)", "");
    mountOrDie(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (mounts.overlay_root) enterOverlayRoot(scratch);
    for (const std::string &dir : mounts.tmpfs) {
      if (mounts.overlay_root) makeDirs(dir);
      mountOrDie("tmpfs", dir, "tmpfs", 0, mounts.tmpfs_options.empty() ? nullptr : mounts.tmpfs_options.c_str());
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
  if (!scratch.empty()) rmdir(scratch.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the part of the test inside the private mount namespace failed ("
      << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status)))
      << "); its messages are above";
}

}  // namespace rz_test
