// The test binary's main: GoogleTest with the serial guard (serial_guard.h)
// in place before the first test. It stands for GoogleTest's own main, so
// that no test runs without the guard.
#include <gtest/gtest.h>

#include "serial_guard.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  rjlink::testing::InstallSerialGuard();
  return RUN_ALL_TESTS();
}
