// Puts a value into a store, reads it back and logs a record, through the installed
// libraries. Usage: consumer STORE_DIR
#include <cstdio>

#include "rorizuvad/common/params.h"
#include "rorizuvad/common/swaglog.h"

int main(int argc, char *argv[]) {
  if (argc != 2) return 2;
  Params params(argv[1]);
  if (params.put("Version", "from a consumer") != 0) return 3;
  std::printf("%s\n", params.get("Version").c_str());
  LOGW("a record from a consumer");
  return 0;
}
