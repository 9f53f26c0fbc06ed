/*
 * Checks the names that threads get by setting them on short-lived threads and reading them back
 * through pthread, which leaves the test runner's own name alone.
 */
#include "client/threads/system.h"

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace norvane {
namespace {

std::string CurrentThreadName() {
  // Larger than the 15 characters a name can have here, so any cut seen comes from setting the
  // name, not from reading it.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Names a fresh thread and reads the name back.
std::string NameOnFreshThread(const std::string& prefix, const std::string& name,
                              const std::string& suffix) {
  std::string result;
  std::thread thread([&] {
    EXPECT_EQ(MaybeSetThreadName(prefix, name, suffix), 0);
    result = CurrentThreadName();
  });
  // The join must come before result is read, since the thread writes it.
  thread.join();
  return result;
}

// Prefix and suffix stay whole and the name gets what is left of 15: "N-tp-" and "12" take 7,
// leaving 8 for "abcdefgh".
TEST(ThreadNameTest, CutsTheNamePartOnly) {
  const struct {
    const char* prefix;
    const char* name;
    const char* suffix;
    const char* expected;
  } cases[] = {
      {"N-tp-", "default", "0", "N-tp-default0"},
      {"N-tp-", "abcdefghijklmnop", "12", "N-tp-abcdefgh12"},
      {"N-tp-", "async_rpc_callback", "11", "N-tp-async_rp11"},
      {"", "exactly15charsx", "", "exactly15charsx"},
      {"", "sixteen_chars_xy", "", "sixteen_chars_x"},
      {"abcdefghijklmn", "name", "", "abcdefghijklmnn"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NameOnFreshThread(c.prefix, c.name, c.suffix), c.expected) << c.name;
  }
}

TEST(ThreadNameTest, SetCurrentThreadName) {
  std::string result;
  std::thread thread([&] {
    SetCurrentThreadName("N-asio-0");
    result = CurrentThreadName();
  });
  thread.join();
  EXPECT_EQ(result, "N-asio-0");
}

TEST(ThreadNameDeathTest, PrefixAndSuffixWithoutRoomAreFatal) {
  // 10 + 5 characters fill all 15, which is already fatal even with an empty name; the
  // 14-character prefix above still passes.
  EXPECT_DEATH(MaybeSetThreadName("abcdefghij", "", "klmno"),
               "Assertion has failed prefix_suffix_len < kMaxThreadNameLen");
}

}  // namespace
}  // namespace norvane
