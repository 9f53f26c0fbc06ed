#include "process/ha/ganesha_grace.h"

#include <dbus/dbus.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/client/log/logged_messages.h"
#include "test/process/ha/private_system_bus.h"

namespace norvane {
namespace {

using ::testing::ElementsAre;
using testing::GraceResponder;
using ::testing::IsEmpty;
using testing::LoggedMessages;
using testing::PrivateSystemBus;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;
using Answer = GraceResponder::Answer;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One private bus and one responder for the whole program: libdbus keeps the process's shared
// system-bus connection once it has made it.
class GaneshaGraceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new PrivateSystemBus();
    responder_ = new GraceResponder();
    failure_ = bus_->Start();
    if (failure_.empty()) failure_ = responder_->Start(bus_->address());
  }

  static void TearDownTestSuite() {
    delete responder_;
    delete bus_;
    responder_ = nullptr;
    bus_ = nullptr;
  }

  void SetUp() override {
    if (!failure_.empty()) GTEST_SKIP() << "no private system bus: " << failure_;
    responder_->set_answer(Answer::kTrue);
    responder_->TakeArguments();
  }

  static PrivateSystemBus* bus_;
  static GraceResponder* responder_;
  static std::string failure_;
};

PrivateSystemBus* GaneshaGraceTest::bus_ = nullptr;
GraceResponder* GaneshaGraceTest::responder_ = nullptr;
std::string GaneshaGraceTest::failure_;

TEST_F(GaneshaGraceTest, ArgumentIsEventColonAddress) {
  struct Case {
    std::string address;
    int32_t event;
    std::string argument;
  };
  for (const Case& c : std::vector<Case>{{"", 0, "0:"},
                                         {"10.1.2.3", 5, "5:10.1.2.3"},
                                         {"10.1.2.3", -1, "-1:10.1.2.3"},
                                         {"fd00::5", 2, "2:fd00::5"}}) {
    SCOPED_TRACE(c.argument);
    LoggedMessages logged;
    EXPECT_TRUE(CallGaneshaGrace(c.address, c.event));
    EXPECT_THAT(responder_->TakeArguments(), ElementsAre(c.argument));
    EXPECT_THAT(logged.GetWithLevels(),
                ElementsAre("I NFS DBus: Grace call finished 1 with msg: ok"));
  }
}

TEST_F(GaneshaGraceTest, RepliesOtherThanSuccessGiveFalse) {
  struct Case {
    Answer answer;
    std::string line_start;
    double min_seconds;
  };
  const std::vector<Case> cases = {
      {Answer::kFalse, "I NFS DBus: Grace call finished 0 with msg: not now", 0},
      {Answer::kWrongTypes, "E NFS DBus: Error getting message args: ", 0},
      // libdbus completes the call with its own time-out error after 1000 ms.
      {Answer::kSilent, "E NFS DBus: Error getting message args: ", 0.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line_start);
    responder_->set_answer(c.answer);
    LoggedMessages logged;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(CallGaneshaGrace("10.1.2.3", 5));
    const double seconds = SecondsSince(start);
    EXPECT_GE(seconds, c.min_seconds);
    EXPECT_LT(seconds, 2.5);
    EXPECT_THAT(responder_->TakeArguments(), ElementsAre("5:10.1.2.3"));
    EXPECT_THAT(logged.GetWithLevels(), ElementsAre(StartsWith(c.line_start)));
  }
}

// Many calls overlap on the one connection: each thread's reply may arrive while another thread
// is taking a call of its own, reading the connection or waiting for its own reply.
TEST_F(GaneshaGraceTest, CallsFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 25;
  std::vector<std::string> expected;
  std::atomic<int> successes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    const std::string address = "10.1.2." + std::to_string(i);
    for (int call = 0; call < kCallsPerThread; ++call) expected.push_back("5:" + address);
    threads.emplace_back([address, &successes] {
      for (int call = 0; call < kCallsPerThread; ++call) {
        if (CallGaneshaGrace(address, 5)) ++successes;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(successes.load(), kThreads * kCallsPerThread);
  EXPECT_THAT(responder_->TakeArguments(), UnorderedElementsAreArray(expected));
}

// Another thread of the process dispatching libdbus's shared system-bus connection (as the
// host's own bus thread does) does not disturb the calls: each ends with its own result and one
// line.
TEST_F(GaneshaGraceTest, AnotherThreadDispatchingTheSharedConnection) {
  DBusConnection* shared = dbus_bus_get(DBUS_BUS_SYSTEM, nullptr);
  ASSERT_NE(shared, nullptr);
  dbus_connection_set_exit_on_disconnect(shared, FALSE);
  std::atomic<bool> running{true};
  std::thread dispatcher([shared, &running] {
    while (running && dbus_connection_read_write_dispatch(shared, 5)) {
    }
  });
  for (int i = 0; i < 20; ++i) {
    const bool success = i % 2 == 0;
    responder_->set_answer(success ? Answer::kTrue : Answer::kFalse);
    LoggedMessages logged;
    EXPECT_EQ(CallGaneshaGrace("10.1.2.3", i), success);
    EXPECT_THAT(logged.GetWithLevels(),
                ElementsAre(success ? "I NFS DBus: Grace call finished 1 with msg: ok"
                                    : "I NFS DBus: Grace call finished 0 with msg: not now"));
  }
  running = false;
  dispatcher.join();
  dbus_connection_unref(shared);
  EXPECT_THAT(responder_->TakeArguments(), ::testing::SizeIs(20));
}

// libdbus ends the process on a string argument that is not UTF-8; the address comes from the
// registry or the configuration.
TEST_F(GaneshaGraceTest, AddressThatIsNotUtf8IsRefused) {
  LoggedMessages logged;
  EXPECT_FALSE(CallGaneshaGrace("10.1.2.\xff", 5));
  EXPECT_FALSE(CallGaneshaGrace(std::string("10.1.2.3\0x", 10), 5));
  EXPECT_THAT(logged.GetWithLevels(), ElementsAre(StartsWith("E NFS DBus: Refusing grace call"),
                                                  StartsWith("E NFS DBus: Refusing grace call")));
  EXPECT_TRUE(CallGaneshaGrace("10.1.2.3", 5));
  EXPECT_THAT(responder_->TakeArguments(), ElementsAre("5:10.1.2.3"));
}

// A restart of the system bus loses the connection. The first call after the bus came back
// notices it and connects again; a call while the bus is down fails at once, and the next one
// after the bus is back succeeds.
TEST_F(GaneshaGraceTest, TheConnectionIsMadeAgainAfterTheBusRestarts) {
  EXPECT_TRUE(CallGaneshaGrace("10.1.2.3", 5));
  const auto restart = [this] {
    responder_->Stop();
    bus_->StopDaemon();
  };
  restart();
  ASSERT_EQ(bus_->StartAgain(), "");
  ASSERT_EQ(responder_->Start(bus_->address()), "");
  {
    LoggedMessages logged;
    EXPECT_TRUE(CallGaneshaGrace("10.1.2.4", 2));
    EXPECT_THAT(logged.GetWithLevels(),
                ElementsAre("W NFS DBus: connection to system bus lost, connecting again",
                            "I NFS DBus: Grace call finished 1 with msg: ok"));
  }

  restart();
  {
    LoggedMessages logged;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(CallGaneshaGrace("10.1.2.5", 5));
    EXPECT_LT(SecondsSince(start), 0.5);
    EXPECT_THAT(logged.GetWithLevels(),
                ElementsAre("W NFS DBus: connection to system bus lost, connecting again",
                            StartsWith("E NFS DBus: connection error ")));
  }
  ASSERT_EQ(bus_->StartAgain(), "");
  ASSERT_EQ(responder_->Start(bus_->address()), "");
  {
    LoggedMessages logged;
    EXPECT_TRUE(CallGaneshaGrace("10.1.2.6", 5));
    EXPECT_THAT(logged.GetWithLevels(),
                ElementsAre("I NFS DBus: Grace call finished 1 with msg: ok"));
  }
  EXPECT_THAT(responder_->TakeArguments(),
              ElementsAre("5:10.1.2.3", "2:10.1.2.4", "5:10.1.2.6"));
}

// Runs in a fresh process (the threadsafe death-test style re-executes the program), because
// libdbus reads the bus address and keeps the shared connection once per process.
TEST(GaneshaGraceWithoutBusTest, MissingBusSocketFailsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/norvane_test_bus_socket", 1);
        LoggedMessages logged;
        const auto start = std::chrono::steady_clock::now();
        const bool result = CallGaneshaGrace("10.1.2.3", 5);
        const double seconds = SecondsSince(start);
        for (const std::string& line : logged.GetWithLevels()) {
          fprintf(stderr, "logged: %s\n", line.c_str());
        }
        const std::vector<std::string> lines = logged.GetWithLevels();
        const bool one_line = lines.size() == 1;
        fprintf(stderr, "result %d after %.3f s\n", result, seconds);
        fflush(stderr);
        _exit(!result && seconds < 0.5 && one_line ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "logged: E NFS DBus: connection error [^\n]*socket");
}

}  // namespace
}  // namespace norvane
