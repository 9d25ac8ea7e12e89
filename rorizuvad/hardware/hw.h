#pragma once

#include <string>

#include "rorizuvad/common/util.h"

// The device's standard directories.
namespace Path {

// The environment's HOME at start-up, or "" when it is not set. Each including unit has its
// own copy, filled during static initialisation and only read afterwards.
static const std::string HOME = util::getenv("HOME", "");

// The parameter store's directory; it does not depend on HOME.
inline std::string params() { return "/data/params"; }

}  // namespace Path
