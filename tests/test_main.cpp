#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "program/runtime_services_install.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // A test that starts this program again as a helper (--quorlin-child=<mode>, with a
  // filter naming its helper test) wants that one test run once, whatever share of the
  // tests, order or repetition its own run was given through the environment.
  // GoogleTest reads its shuffle and repeat settings from the environment before main
  // runs, so those are set back after it has read the command line; the shard is read
  // when the tests start.
  bool child = false;
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--quorlin-child=", 16) == 0) {
      for (const char* name : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHUFFLE", "GTEST_REPEAT"})
        unsetenv(name);
      child = true;
      break;
    }
  }
  // Contexts that tests build on their own get the same services as the program's.
  InstallRuntimeServices();
  ::testing::InitGoogleTest(&argc, argv);
  if (child) {
    GTEST_FLAG_SET(shuffle, false);
    GTEST_FLAG_SET(repeat, 1);
  }
  return RUN_ALL_TESTS();
}
