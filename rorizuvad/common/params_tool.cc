// params: reads and changes the parameter store from a shell.
//
//   params [--dir DIR] get KEY [--block]   the raw value on standard output
//   params [--dir DIR] put KEY [VALUE]     VALUE, or standard input byte for byte
//   params [--dir DIR] rm KEY
//   params [--dir DIR] ls [--show-secrets] every key and value, one a line
//   params [--dir DIR] clear FLAG[,FLAG...]
//   params [--dir DIR] keys                the known keys with their flags
//
// Exit status: 0 done; 1 the key has no value; 2 bad usage; 3 the store failed.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "rorizuvad/common/params.h"
#include "rorizuvad/common/util.h"
#include "rorizuvad/hardware/hw.h"

namespace {

constexpr int kOk = 0, kNoValue = 1, kUsage = 2, kFailure = 3;

const std::pair<const char *, ParamKeyType> kFlagNames[] = {
    {"PERSISTENT", PERSISTENT},
    {"CLEAR_ON_MANAGER_START", CLEAR_ON_MANAGER_START},
    {"CLEAR_ON_KORVU_DISCONNECT", CLEAR_ON_KORVU_DISCONNECT},
    {"CLEAR_ON_IGNITION_ON", CLEAR_ON_IGNITION_ON},
    {"CLEAR_ON_IGNITION_OFF", CLEAR_ON_IGNITION_OFF},
    {"DONT_LOG", DONT_LOG},
};

int usage(const std::string &why) {
  std::fprintf(stderr,
               "params: %s\n"
               "usage: params [--dir DIR] get KEY [--block]\n"
               "       params [--dir DIR] put KEY [VALUE]   (VALUE from standard input when not given)\n"
               "       params [--dir DIR] rm KEY\n"
               "       params [--dir DIR] ls [--show-secrets]\n"
               "       params [--dir DIR] clear FLAG[,FLAG...]   (%s, or ALL)\n"
               "       params [--dir DIR] keys\n",
               why.c_str(),
               "PERSISTENT, CLEAR_ON_MANAGER_START, CLEAR_ON_KORVU_DISCONNECT, CLEAR_ON_IGNITION_ON, "
               "CLEAR_ON_IGNITION_OFF, DONT_LOG");
  return kUsage;
}

// Printable ASCII as it is; backslash and everything else as C escapes.
std::string escaped(const std::string &s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c >= 0x20 && c < 0x7f) out += char(c);
    else out += util::string_format("\\x%02x", c);
  }
  return out;
}

std::string flagText(ParamKeyType type) {
  std::string out;
  for (const auto &[name, flag] : kFlagNames) {
    if (type & flag) out += (out.empty() ? "" : "|") + std::string(name);
  }
  return out;
}

bool validKey(const std::string &key) {
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos;
}

int run(const std::string &dir, const std::vector<std::string> &args) {
  const std::string &command = args[0];
  const size_t n = args.size();

  if (command == "keys") {
    if (n != 1) return usage("keys takes no arguments");
    for (const auto &[key, type] : Params::allKeys()) std::printf("%s %s\n", key.c_str(), flagText(type).c_str());
    return kOk;
  }

  int clear_mask = 0;
  if (command == "clear") {
    if (n != 2) return usage("clear needs one list of flags");
    std::istringstream names(args[1]);
    std::string name;
    while (std::getline(names, name, ',')) {
      bool known = false;
      for (const auto &[flag_name, flag] : kFlagNames) {
        if (name == flag_name) clear_mask |= flag, known = true;
      }
      if (name == "ALL") clear_mask = int(ALL), known = true;
      if (!known) return usage("unknown flag '" + name + "'");
    }
    if (clear_mask == 0) return usage("clear needs at least one flag");
  } else if (command == "get") {
    if (n < 2 || n > 3 || (n == 3 && args[2] != "--block")) return usage("get takes KEY [--block]");
  } else if (command == "put") {
    if (n < 2 || n > 3) return usage("put takes KEY [VALUE]");
  } else if (command == "rm") {
    if (n != 2) return usage("rm takes KEY");
  } else if (command == "ls") {
    if (n > 2 || (n == 2 && args[1] != "--show-secrets")) return usage("ls takes [--show-secrets]");
  } else {
    return usage("unknown command '" + command + "'");
  }
  if (command != "ls" && command != "clear" && !validKey(args[1])) {
    return usage("a key is a plain file name: not empty, '.' or '..', without '/'");
  }

  Params params(dir);
  if (command == "get") {
    const std::string value = params.get(args[1], n == 3);
    if (value.empty()) {
      std::fprintf(stderr, "params: %s has no value\n", args[1].c_str());
      return kNoValue;
    }
    std::fwrite(value.data(), 1, value.size(), stdout);
    return kOk;
  }
  if (command == "put") {
    std::string value;
    if (n == 3) {
      value = args[2];
    } else {
      std::cin >> std::noskipws;
      value.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    const int r = params.put(args[1], value);
    if (r != 0) {
      std::fprintf(stderr, "params: cannot store %s in %s (%d)\n", args[1].c_str(), dir.c_str(), r);
      return kFailure;
    }
    return kOk;
  }
  if (command == "rm") {
    if (!util::file_exists(params.getParamPath(args[1]))) {
      std::fprintf(stderr, "params: %s has no value\n", args[1].c_str());
      return kNoValue;
    }
    if (params.remove(args[1]) != 0) {
      std::fprintf(stderr, "params: cannot remove %s from %s: %s\n", args[1].c_str(), dir.c_str(), strerror(errno));
      return kFailure;
    }
    return kOk;
  }
  if (command == "ls") {
    const bool show_secrets = n == 2;
    for (const auto &[key, value] : params.readAll()) {
      if (!show_secrets && (Params::getKeyType(key) & DONT_LOG)) {
        std::printf("%s (hidden)\n", escaped(key).c_str());
      } else {
        std::printf("%s=%s\n", escaped(key).c_str(), escaped(value).c_str());
      }
    }
    return kOk;
  }
  params.clearAll(ParamKeyType(clear_mask));
  return kOk;
}

}  // namespace

int main(int argc, char *argv[]) {
  std::string dir = Path::params();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--dir") {
    if (args.size() < 2) return usage("--dir needs a directory");
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage("no command");
  try {
    const int status = run(dir, args);
    std::fflush(stdout);
    return std::ferror(stdout) ? kFailure : status;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "params: %s: %s\n", dir.c_str(), e.what());
    return kFailure;
  }
}
