// The store where the C library is Android's. This program's faccessat() answers as that
// library's does: any flag (AT_EACCESS, AT_SYMLINK_NOFOLLOW) is refused with EINVAL. The
// store's code is linked into this program, so its calls reach this definition.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rorizuvad/common/params.h"
#include "rorizuvad/common/util.h"
#include "tests/support/process.h"

extern "C" int faccessat(int dirfd, const char *path, int mode, int flags) {
  if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return int(syscall(SYS_faccessat, dirfd, path, mode));
}

namespace {

std::vector<std::string> valueDirs(const std::string &store) {
  std::vector<std::string> names;
  if (DIR *d = opendir(store.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() == 11 && n.rfind(".tmp_", 0) == 0) names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ParamsDeviceLibcTest, FlagsOfFaccessatAreRefusedHere) {
  errno = 0;
  EXPECT_EQ(faccessat(AT_FDCWD, "/", F_OK, AT_EACCESS), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(faccessat(AT_FDCWD, "/", F_OK, 0), 0);
}

// Opening the store removes the empty value directories of openers that died before linking
// one, with this C library as with any other.
TEST(ParamsDeviceLibcTest, EmptyValueDirectoriesOfDeadOpenersAreRemoved) {
  rz_test::TempDir dir;
  const std::string p = dir / "params";
  Params params(p);
  ASSERT_EQ(params.put("Version", "1"), 0);
  const std::string linked = util::base_name(util::readlink(p + "/d"));
  ASSERT_EQ(mkdir((p + "/.tmp_Dead01").c_str(), 0775), 0);
  ASSERT_EQ(mkdir((p + "/.tmp_Full01").c_str(), 0775), 0);
  rz_test::writeFile(p + "/.tmp_Full01/Kept", "not ours to drop");
  Params reopened(p);
  std::vector<std::string> expected = {linked, ".tmp_Full01"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(valueDirs(p), expected);
  EXPECT_EQ(reopened.get("Version"), "1");
}

}  // namespace
