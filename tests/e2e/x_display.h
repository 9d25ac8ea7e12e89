#pragma once

#include <QImage>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/process.h"

namespace rz_test {

// A private Xvfb server on a free display number, stopped by its PID on destruction.
class XDisplay {
 public:
  XDisplay(int width, int height);
  ~XDisplay();
  // ":N", for DISPLAY.
  const std::string &name() const { return name_; }
  // A screenshot of the whole screen; a null image when it cannot be taken.
  QImage grab() const;

 private:
  std::unique_ptr<Process> server_;
  std::string name_;
  TempDir dir_;
};

// Whether a screenshot pixel is (near) white.
inline bool isWhite(QRgb c) { return qRed(c) > 200 && qGreen(c) > 200 && qBlue(c) > 200; }

// The directory of the built programs (build/bin).
std::string binDir();

// A test suite sharing one Xvfb screen of the device's wide size.
class XDisplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display = new XDisplay(2160, 1080); }
  static void TearDownTestSuite() {
    delete display;
    display = nullptr;
  }
  static inline XDisplay *display = nullptr;
};

}  // namespace rz_test
