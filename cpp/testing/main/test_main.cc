// The main function of every test program.
//
// Death tests run in a freshly started copy of the program ("threadsafe" style) rather than in a
// fork of the running one: many fixtures run threads (RPC pools, timers, pollers), and a forked
// child inherits only the forking thread, so a lock another thread held at the fork stays locked
// for ever and the death test hangs.

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
