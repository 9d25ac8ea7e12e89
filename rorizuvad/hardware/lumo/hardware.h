#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rorizuvad/hardware/base.h"
#include "rorizuvad/hardware/display_service.h"

// The device these programs run on. Display power, backlight and reboot are real; the
// other operations keep the base's harmless defaults. None of them reports failure.
class HardwareLumo : public HardwareNone {
 public:
  static constexpr float MAX_VOLUME = 1.0;
  static constexpr float MIN_VOLUME = 0.5;

  static bool LUMO() { return true; }
  static std::string get_os_version() { return ""; }

  // Runs the shell command "reboot"; its status is ignored and the caller carries on.
  static void reboot() {
    const int status = std::system("reboot");
    (void)status;
  }
  static void poweroff() {}

  // Writes percent * 2.55, truncated toward zero, as decimal text and "\n" (65 gives
  // "165\n", 100 gives "254\n"); the level is not limited to 0..255. When the attribute
  // is missing nothing is written anywhere: the file is never created.
  static void set_brightness(int percent) {
    const int brightness_control =
        open("/sys/class/leds/lcd-backlight/brightness", O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (brightness_control < 0) return;
    // In long long, so that no int percent can overflow the conversion.
    const long long level = static_cast<long long>(percent * 2.55);
    char text[32];
    const int len = std::snprintf(text, sizeof(text), "%lld\n", level);
    const ssize_t written = write(brightness_control, text, len);
    (void)written;
    close(brightness_control);
  }

  // Power mode 2 (normal) or 0 (off) for the built-in display 0.
  static void set_display_power(bool on) {
    android::sp<android::IBinder> dtoken = android::SurfaceComposerClient::getBuiltInDisplay(0);
    android::SurfaceComposerClient::setDisplayPowerMode(dtoken, on ? 2 : 0);
  }

  static bool get_ssh_enabled() { return false; }
  static void set_ssh_enabled(bool) {}

  inline static bool launched_activity = false;
  static void check_activity() {}
  static void close_activities() {}
  static void launch_activity(std::string, std::string) {}
  static void launch_wifi() {}
  static void launch_tethering() {}
};
