#include <gtest/gtest.h>
#include <signal.h>

#include "control/runtime_services_install.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // Contexts that tests build on their own get the same services as the program's.
  InstallRuntimeServices();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
