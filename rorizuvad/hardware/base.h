#pragma once

#include <string>

// The hardware operations that every kind of device names. All members are static and the
// class holds no data; a device class hides these with its own of the same names (nothing
// is virtual). The defaults do nothing and report "no such capability".
class HardwareNone {
 public:
  static constexpr float MAX_VOLUME = 0.0;
  static constexpr float MIN_VOLUME = 0.0;

  static std::string get_os_version() { return ""; }
  static void reboot() {}
  static void poweroff() {}
  static void set_brightness(int) {}
  static void set_display_power(bool) {}

  static bool get_ssh_enabled() { return false; }
  static void set_ssh_enabled(bool) {}

  static bool PC() { return false; }
  static bool LUMO() { return false; }
  static bool BRIX() { return false; }
};
