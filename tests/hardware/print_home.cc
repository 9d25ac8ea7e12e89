// Prints Path::HOME as its unit saw it at static initialisation, between brackets.
#include <cstdio>

#include "rorizuvad/hardware/hw.h"

int main() {
  std::printf("[%s]", Path::HOME.c_str());
  return 0;
}
