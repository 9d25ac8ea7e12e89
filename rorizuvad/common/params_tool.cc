// params: reads and changes the parameter store from a shell.
//
//   params [--dir DIR] get KEY [--block]   the raw value on standard output
//   params [--dir DIR] put KEY [VALUE]     VALUE, or standard input byte for byte
//   params [--dir DIR] rm KEY
//   params [--dir DIR] ls [--show-secrets] every key and value, one a line
//   params [--dir DIR] clear FLAG[,FLAG...]
//   params [--dir DIR] keys                the known keys with their flags
//
// Exit status: 0 done; 1 the key has no value; 2 bad usage; 3 the store failed, with the
// system's reason on standard error; 128 + N a wait of get --block ended by signal N
// (SIGINT 130, SIGTERM 143). Standard output carries only results: messages and the
// logger's echoes go to standard error. get --block waits for the store too when there is
// none yet, making nothing.
//
// get, ls, rm and clear make nothing when there is no store at DIR: get and rm report
// that the key has no value (exit 1), ls lists nothing and clear clears nothing (exit 0),
// each with a note on standard error.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "rorizuvad/common/eintr.h"
#include "rorizuvad/common/params.h"
#include "rorizuvad/common/swaglog.h"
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

// Why an entry could not be read, in words a person can act on.
std::string reason(int error) {
  switch (error) {
    case ELOOP: return "a symbolic link, not a regular file";
    case EINVAL: return "not a regular file";
    default: return std::strerror(error);
  }
}

int failure(const std::string &what, int error) {
  std::fprintf(stderr, "params: %s: %s\n", what.c_str(), reason(error).c_str());
  return kFailure;
}

// Whether there is a store at `dir` (its link "d" exists, working or not): 1 yes, 0 no,
// -1 with errno when that cannot be told. Looks only: read-only commands make nothing.
// A wait ended by a signal: said so, with the shell's status for that signal.
int interrupted(const std::string &key, int signal) {
  std::fprintf(stderr, "params: the wait for %s was interrupted by %s\n", key.c_str(),
               signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal");
  return 128 + signal;
}

int storeExists(const std::string &dir) {
  struct stat st;
  if (lstat((dir + "/d").c_str(), &st) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

// The whole of standard input; false with errno when it cannot be read (closed, a
// directory, an I/O error), so that a failed read never stores an empty value.
bool readInput(std::string &value) {
  char buf[65536];
  for (;;) {
    const ssize_t n = util::retry_on_eintr([&] { return read(STDIN_FILENO, buf, sizeof(buf)); });
    if (n < 0) return false;
    if (n == 0) return true;
    value.append(buf, size_t(n));
  }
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
  if (command != "ls" && command != "clear" && !Params::validKey(args[1])) {
    return usage("a key is a plain file name: not empty, '.' or '..', without '/'");
  }
  const std::string key = command == "ls" || command == "clear" ? "" : args[1];

  std::string value;
  if (command == "put") {
    // Read before the store opens anything, and fail rather than store a value that was
    // never read.
    if (n == 3) {
      value = args[2];
    } else if (!readInput(value)) {
      return failure("cannot read the value of " + key + " from standard input", errno);
    }
  } else {
    int exists = storeExists(dir);
    if (exists < 0) return failure("cannot open the store " + dir, errno);
    if (exists == 0 && command == "get" && n == 3) {
      // Waiting for a value includes waiting for the store that will hold it.
      if (const int signal = Params::waitForStore(dir)) return interrupted(key, signal);
      exists = 1;
    }
    if (exists == 0) {
      if (command == "get" || command == "rm") {
        std::fprintf(stderr, "params: %s has no value (there is no store at %s)\n", key.c_str(), dir.c_str());
        return kNoValue;
      }
      std::fprintf(stderr, "params: there is no store at %s\n", dir.c_str());
      return kOk;
    }
  }

  Params params(dir);
  if (command == "get") {
    if (params.tryGet(key, value) != 0 && errno != ENOENT) {
      return failure("cannot read " + key + " in " + dir, errno);
    }
    if (value.empty() && n == 3) {
      const int waited = params.waitForValue(key, &value);
      if (waited > 0) return interrupted(key, waited);
      if (waited < 0) return failure("cannot wait for " + key + " in " + dir, errno);
    }
    if (value.empty()) {
      std::fprintf(stderr, "params: %s has no value\n", key.c_str());
      return kNoValue;
    }
    std::fwrite(value.data(), 1, value.size(), stdout);
    return kOk;
  }
  if (command == "put") {
    if (params.put(key, value) != 0) return failure("cannot store " + key + " in " + dir, errno);
    return kOk;
  }
  if (command == "rm") {
    if (params.remove(key) != 0) {
      if (errno != ENOENT) return failure("cannot remove " + key + " from " + dir, errno);
      std::fprintf(stderr, "params: %s has no value\n", key.c_str());
      return kNoValue;
    }
    return kOk;
  }

  std::vector<ParamsFailure> failures;
  if (command == "ls") {
    const bool show_secrets = n == 2;
    for (const auto &[k, v] : params.readAll(&failures)) {
      if (!show_secrets && (Params::getKeyType(k) & DONT_LOG)) {
        std::printf("%s (hidden)\n", escaped(k).c_str());
      } else {
        std::printf("%s=%s\n", escaped(k).c_str(), escaped(v).c_str());
      }
    }
    for (const ParamsFailure &f : failures) {
      failure(f.key.empty() ? "cannot list " + dir : "cannot read " + escaped(f.key) + " in " + dir, f.error);
    }
  } else {
    params.clearAll(ParamKeyType(clear_mask), &failures);
    for (const ParamsFailure &f : failures) {
      failure(f.key.empty() ? "cannot clear values in " + dir : "cannot clear " + f.key + " in " + dir, f.error);
    }
  }
  return failures.empty() ? kOk : kFailure;
}

}  // namespace

int main(int argc, char *argv[]) {
  // A standard descriptor that the caller closed must not become a store file's number.
  util::hold_closed_standard_descriptors();
  cloudlog_echo_to(stderr);
  std::string dir = Path::params();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--dir") {
    if (args.size() < 2) return usage("--dir needs a directory");
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage("no command");
  int status;
  try {
    status = run(dir, args);
  } catch (const ParamsPathError &e) {
    return failure("cannot open the store " + dir, e.error());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "params: %s: %s\n", dir.c_str(), e.what());
    return kFailure;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return failure("cannot write to standard output", errno);
  return status;
}
