/*
 * Runs the virtual IP commands against real network interfaces and checks three things together:
 * the command line built, the state `ip` reports afterwards and the log lines written. The fixture
 * moves the thread into a fresh network namespace, and its helpers cut the output of `ip -o addr
 * show` into lines, pick those of one address and read the lifetimes from them. Tests of the
 * command runners and of the pure value check need no namespace and use plain TEST. Table-driven
 * tests make a new LoggedMessages inside the loop, so each case is judged by its own log lines.
 */
#include "process/ha/virtual_ip_commands.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/client/log/logged_messages.h"
#include "test/process/ha/network_namespace.h"

namespace norvane {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LoggedMessages;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Puts a space before each part once some text exists, so there is none at the front or the end.
// Parts are not quoted: {"a b"} and {"a", "b"} give the same text.
std::string Joined(const std::vector<std::string>& command) {
  std::string text;
  for (const std::string& part : command) text += (text.empty() ? "" : " ") + part;
  return text;
}

// Every test runs its commands in a network namespace of its own with the veth pair ve0/ve1.
class VirtualIpCommandsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no address or interface carries over
  // from one test to the next. A skip here also keeps the test body from running, which matters
  // because the body would otherwise change the interfaces of whatever namespace the thread is in.
  void SetUp() override {
    if (const std::string reason = namespace_.Enter(); !reason.empty()) {
      GTEST_SKIP() << "no network namespace of the test's own: " << reason;
    }
  }

  // The `ip -o addr show` lines that carry `address_with_prefix`.
  std::vector<std::string> AddressLines(const std::string& address_with_prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(namespace_.Addresses())) {
      if (line.find(" " + address_with_prefix + " ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // The valid and preferred lifetimes of an `ip -o addr show` line in seconds; -1 when absent
  // or not a number of seconds ("forever").
  static std::pair<int, int> Lifetimes(const std::string& line) {
    return {SecondsAfter(line, "valid_lft "), SecondsAfter(line, "preferred_lft ")};
  }

  // Reads the digits right after `key` and accepts them only when "sec" follows. With "valid_lft
  // 20sec preferred_lft 0sec" and the key "valid_lft ", the rest starts with "20sec", `digits` is
  // 2 and the result is 20. With "forever" `digits` is 0 and the result is -1.
  static int SecondsAfter(const std::string& line, const std::string& key) {
    const size_t start = line.find(key);
    if (start == std::string::npos) return -1;
    const std::string rest = line.substr(start + key.size());
    const size_t digits = rest.find_first_not_of("0123456789");
    // The order matters: compare() throws when its position lies past the end, so npos has to be
    // ruled out first. Ruling out 0 keeps std::stoi below from getting an empty string, on which
    // it throws.
    if (digits == 0 || digits == std::string::npos || rest.compare(digits, 3, "sec") != 0) {
      return -1;
    }
    return std::stoi(rest.substr(0, digits));
  }

  // A newline ends a line rather than separating two, so "a\nb\n" gives "a" and "b" with no empty
  // string at the end. Empty lines in the middle are kept, and empty text gives no lines.
  static std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // A last line without a newline still counts; `start` then moves past the end and stops the
      // loop.
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // Destroyed with the fixture after the test body, on the thread that entered, which is the one
  // that has to be returned to its old namespace.
  testing::TestNetworkNamespace namespace_;
};

TEST_F(VirtualIpCommandsTest, ActivateRenewAnnounceAndRemove) {
  EXPECT_EQ(Joined(VirtualIpActivationCommand("10.0.0.5", 24, "ve0", 20000)),
            "ip addr replace 10.0.0.5/24 dev ve0 label ve0:nv valid_lft 20 preferred_lft 0");
  EXPECT_EQ(Joined(VirtualIpDeactivationCommand("10.0.0.5", 24, "ve0")),
            "ip addr del 10.0.0.5/24 dev ve0");
  EXPECT_EQ(Joined(VirtualIpAnnouncementCommand("10.0.0.5", "ve0")),
            "arping -q -U -c 3 -I ve0 10.0.0.5");

  LoggedMessages logged;
  ASSERT_TRUE(ActivateVirtualIp("10.0.0.5", 24, "ve0", 20000));
  std::vector<std::string> lines = AddressLines("10.0.0.5/24");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr(" ve0:nv"));
  auto [valid, preferred] = Lifetimes(lines[0]);
  // The kernel counts the lifetime down, so a second may have passed since the command and exactly
  // 20 cannot be expected. The lower bound also rules out the -1 that stands for "forever" or an
  // absent value.
  EXPECT_GT(valid, 0);
  EXPECT_LE(valid, 20);
  // A preferred lifetime of 0 marks the address as deprecated: it still receives traffic, but the
  // kernel avoids it as the source address of new connections.
  EXPECT_EQ(preferred, 0);

  // A renewal is the same command: the address stays single and gets the new lifetime.
  ASSERT_TRUE(ActivateVirtualIp("10.0.0.5", 24, "ve0", 60000));
  lines = AddressLines("10.0.0.5/24");
  ASSERT_THAT(lines, SizeIs(1));
  // The first activation allowed 20 seconds at most, so a larger value can only come from the
  // renewal.
  EXPECT_GT(Lifetimes(lines[0]).first, 20);

  EXPECT_TRUE(AnnounceVirtualIp("10.0.0.5", "ve0"));
  EXPECT_TRUE(DeactivateVirtualIp("10.0.0.5", 24, "ve0"));
  EXPECT_THAT(AddressLines("10.0.0.5/24"), IsEmpty());
  EXPECT_THAT(logged.Get(), IsEmpty());

  // Removing it again fails in `ip`, which the one Error line shows with its outputs.
  EXPECT_FALSE(DeactivateVirtualIp("10.0.0.5", 24, "ve0"));
  EXPECT_THAT(logged.GetWithLevels(),
              ElementsAre(StartsWith("E failed to run: \"ip addr del 10.0.0.5/24 dev ve0\". "
                                     "Return code: 2. stdout: \"\". stderr: \"")));
}

// The division drops the fraction toward zero: 1500 ms gives 1, 999 ms gives 0 and -1500 ms gives
// -1, where rounding down would give -2.
TEST_F(VirtualIpCommandsTest, LeasePeriodBecomesWholeSecondsOfValidLifetime) {
  struct Case {
    int64_t lease_period_ms;
    std::string seconds;
    bool accepted;  // `ip` refuses a valid lifetime of 0 and a negative one
  };
  for (const Case& c : std::vector<Case>{
           {20000, "20", true}, {1500, "1", true}, {999, "0", false}, {-1500, "-1", false}}) {
    SCOPED_TRACE(c.lease_period_ms);
    const std::string text = "ip addr replace 10.0.0.5/24 dev ve0 label ve0:nv valid_lft " +
                             c.seconds + " preferred_lft 0";
    // The command text is checked for the refused periods too: the builder passes 0 and -1 on, and
    // the refusal shows only when the command is run.
    EXPECT_EQ(Joined(VirtualIpActivationCommand("10.0.0.5", 24, "ve0", c.lease_period_ms)), text);
    LoggedMessages logged;
    EXPECT_EQ(ActivateVirtualIp("10.0.0.5", 24, "ve0", c.lease_period_ms), c.accepted);
    const std::vector<std::string> lines = AddressLines("10.0.0.5/24");
    if (c.accepted) {
      ASSERT_THAT(lines, SizeIs(1));
      const int valid = Lifetimes(lines[0]).first;
      EXPECT_LE(valid, std::stoi(c.seconds));
      // Allows one second of countdown between the command and the listing; for 1500 ms both 0 and
      // 1 pass.
      EXPECT_GE(valid, std::stoi(c.seconds) - 1);
      EXPECT_THAT(logged.Get(), IsEmpty());
      // The refused cases that follow expect no address at all, so an accepted one has to be gone
      // before the next round.
      EXPECT_TRUE(DeactivateVirtualIp("10.0.0.5", 24, "ve0"));
    } else {
      EXPECT_THAT(lines, IsEmpty());
      EXPECT_THAT(logged.GetWithLevels(),
                  ElementsAre(AllOf(StartsWith("E failed to run: \"" + text + "\". Return code: "),
                                    Not(HasSubstr("Return code: 0.")))));
    }
  }
}

TEST_F(VirtualIpCommandsTest, Ipv6Address) {
  ASSERT_TRUE(ActivateVirtualIp("fd00::5", 64, "ve0", 20000));
  const std::vector<std::string> lines = AddressLines("fd00::5/64");
  ASSERT_THAT(lines, SizeIs(1));
  // Looks for the device name only, since Linux keeps address labels for IPv4 alone.
  EXPECT_THAT(lines[0], HasSubstr("ve0"));
  EXPECT_LE(Lifetimes(lines[0]).first, 20);
  EXPECT_TRUE(DeactivateVirtualIp("fd00::5", 64, "ve0"));
  EXPECT_THAT(AddressLines("fd00::5/64"), IsEmpty());
}

// Values that the tools would misread or refuse are refused before any child starts: false and
// one Error line that names the value (never "failed to run").
TEST_F(VirtualIpCommandsTest, ValuesAreCheckedBeforeAnyChildStarts) {
  // Both exist: the kernel takes a 13-character interface name, but its label would not fit.
  ASSERT_EQ(
      namespace_.Run({"ip", "link", "add", "abcdefghijklm", "type", "veth", "peer", "name", "p13"}),
      "");
  // Twelve characters and ":nv" make 15, the longest name Linux takes (IFNAMSIZ is 16 with the
  // closing NUL); thirteen would make 16.
  ASSERT_EQ(
      namespace_.Run({"ip", "link", "add", "abcdefghijkl", "type", "veth", "peer", "name", "p12"}),
      "");
  ASSERT_EQ(namespace_.Run({"ip", "link", "set", "abcdefghijkl", "up"}), "");

  struct Case {
    std::string name;
    // Held as a function so that the call happens in the loop, after that round's LoggedMessages
    // exists.
    std::function<bool()> operation;
    std::string named;  // what the Error line must name
  };
  const std::vector<Case> cases = {
      // `arping` would take "-V" for an option and exit 0.
      {"option as address", [] { return AnnounceVirtualIp("-V", "ve0"); }, "\"-V\""},
      {"bad octet", [] { return ActivateVirtualIp("10.0.0.300", 24, "ve0", 20000); },
       "\"10.0.0.300\""},
      {"empty address", [] { return DeactivateVirtualIp("", 24, "ve0"); }, "\"\""},
      {"address with prefix", [] { return ActivateVirtualIp("10.0.0.5/8", 24, "ve0", 20000); },
       "\"10.0.0.5/8\""},
      {"address with NUL", [] { return AnnounceVirtualIp(std::string("10.0.0.5\0x", 10), "ve0"); },
       "\"10.0.0.5\\0x\""},
      {"IPv4 prefix 33", [] { return ActivateVirtualIp("10.0.0.5", 33, "ve0", 20000); },
       "prefix length 33"},
      {"IPv6 prefix 129", [] { return DeactivateVirtualIp("fd00::5", 129, "ve0"); },
       "prefix length 129"},
      {"loopback", [] { return ActivateVirtualIp("10.0.0.5", 24, "lo", 20000); }, "\"lo\""},
      {"missing interface", [] { return AnnounceVirtualIp("10.0.0.5", "nosuch0"); }, "\"nosuch0\""},
      {"empty interface", [] { return ActivateVirtualIp("10.0.0.5", 24, "", 20000); }, "\"\""},
      {"13 characters", [] { return ActivateVirtualIp("10.0.0.5", 24, "abcdefghijklm", 20000); },
       "\"abcdefghijklm\""},
      {"option as interface", [] { return AnnounceVirtualIp("10.0.0.5", "-V"); }, "\"-V\""},
      {"interface with NUL", [] { return AnnounceVirtualIp("10.0.0.5", std::string("ve0\0x", 5)); },
       "\"ve0\\0x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedMessages logged;
    EXPECT_FALSE(c.operation());
    EXPECT_THAT(logged.GetWithLevels(),
                ElementsAre(AllOf(StartsWith("E Refusing "), HasSubstr(c.named))));
  }
  // The listing covers all interfaces of the namespace, so an address that a refused case had put
  // on `lo` or on the 13-character interface would show up here.
  EXPECT_THAT(AddressLines("10.0.0.5/24"), IsEmpty());

  // The longest name that is taken, and the largest prefixes.
  EXPECT_TRUE(ActivateVirtualIp("10.0.0.5", 32, "abcdefghijkl", 20000));
  const std::vector<std::string> lines = AddressLines("10.0.0.5/32");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr(" abcdefghijkl:nv"));
  EXPECT_TRUE(ActivateVirtualIp("fd00::5", 128, "abcdefghijkl", 20000));
  EXPECT_THAT(AddressLines("fd00::5/128"), SizeIs(1));
}

TEST(RunCommandTest, ResultAndFailureLine) {
  struct Case {
    std::vector<std::string> command;
    bool result;
    std::vector<std::string> lines;
  };
  // The log joins the arguments without quotes and escapes newlines in the outputs. A program that
  // cannot be started also gives code 2, the same as the script that exits with 2, so only the
  // stderr text tells the two apart.
  const std::vector<Case> cases = {
      {{"true"}, true, {}},
      {{"sh", "-c", "echo a >&2; printf b >&2; exit 2"},
       false,
       {"E failed to run: \"sh -c echo a >&2; printf b >&2; exit 2\". Return code: 2. "
        "stdout: \"\". stderr: \"a\\nb\""}},
      {{"sh", "-c", "echo one; echo two; exit 1"},
       false,
       {"E failed to run: \"sh -c echo one; echo two; exit 1\". Return code: 1. "
        "stdout: \"one\\ntwo\\n\". stderr: \"\""}},
      {{"no-such-program-77", "x"},
       false,
       {"E failed to run: \"no-such-program-77 x\". Return code: 2. stdout: \"\". stderr: "
        "\"Failed executing command no-such-program-77 x: 2: No such file or directory\\n\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.command));
    LoggedMessages logged;
    EXPECT_EQ(RunCommand(c.command), c.result);
    EXPECT_EQ(logged.GetWithLevels(), c.lines);
  }
}

TEST(RunCommandTest, ChildRunningPastTenSecondsFailsWithCode110) {
  LoggedMessages logged;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunCommand({"sleep", "11"}));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // At least 10 seconds shows that the child was given its full time; less than 11 shows that the
  // call did not wait for `sleep` to end by itself.
  EXPECT_GE(elapsed, std::chrono::seconds(10));
  EXPECT_LT(elapsed, std::chrono::seconds(11));
  EXPECT_THAT(logged.GetWithLevels(),
              ElementsAre("E failed to run: \"sleep 11\". Return code: 110. stdout: \"\". "
                          "stderr: \"\""));
}

TEST(RunShellCommandTest, ExitStatusDecides) {
  struct Case {
    std::string command_line;
    bool result;
    std::vector<std::string> lines;
  };
  // The failure line carries the exit code but none of the output. The long case writes 100000
  // characters on one line, more than a Linux pipe holds by default (64 KiB), so it can finish
  // only if the output is read while the command runs. Here the shell reports an unknown program,
  // with its usual 127.
  const std::vector<Case> cases = {
      {"true", true, {}},
      {"exit 3", false, {"E popen process failed, exit code 3"}},
      {"echo output is dropped; exit 4", false, {"E popen process failed, exit code 4"}},
      // Lines longer than one read, and many of them.
      {"head -c 100000 /dev/zero | tr '\\0' x; echo; seq 1 10000", true, {}},
      {"no-such-program-77", false, {"E popen process failed, exit code 127"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command_line);
    LoggedMessages logged;
    EXPECT_EQ(RunShellCommand(c.command_line), c.result);
    EXPECT_EQ(logged.GetWithLevels(), c.lines);
  }
}

// Values from outside are judged by their form alone; nothing is looked up or logged.
TEST(VirtualIpValuesErrorTest, FormOfAddressPrefixAndInterface) {
  struct Case {
    std::string address;
    int64_t prefix_length;
    std::string interface;
    std::string error;  // a part of the answer; "" for none
  };
  // "nosuch0" passes here although the commands refuse a missing interface. The prefix 1 << 40
  // would become 0, a valid length, if it were cut to 32 bits, so the message must show the full
  // number. "../ve0" has only six characters and is refused for its form, not its length.
  const std::vector<Case> cases = {
      {"10.0.0.5", 24, "eth0", ""},
      {"10.0.0.5", 0, "nosuch0", ""},
      {"10.0.0.5", 32, "abcdefghijkl", ""},
      {"fd00::5", 128, "ve0", ""},
      {"10.0.0.300", 24, "ve0", "\"10.0.0.300\" is not an IPv4 or IPv6 address"},
      {"-V", 24, "ve0", "\"-V\" is not"},
      {std::string("10.0.0.5\0x", 10), 24, "ve0", "\"10.0.0.5\\0x\" is not"},
      {"10.0.0.5", 33, "ve0", "prefix length 33 does not fit 10.0.0.5 (0 to 32)"},
      {"fd00::5", 129, "ve0", "prefix length 129"},
      {"10.0.0.5", -1, "ve0", "prefix length -1"},
      {"10.0.0.5", int64_t{1} << 40, "ve0", "prefix length 1099511627776"},
      {"10.0.0.5", 24, "", "interface \"\" is not a name of 1 to 12 characters"},
      {"10.0.0.5", 24, "abcdefghijklm", "interface \"abcdefghijklm\""},
      {"10.0.0.5", 24, "../ve0", "interface \"../ve0\""},
      {"10.0.0.5", 24, std::string("ve0\0x", 5), "interface \"ve0\\0x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " " + std::to_string(c.prefix_length) + " " + c.interface);
    LoggedMessages logged;
    const std::string error = VirtualIpValuesError(c.address, c.prefix_length, c.interface);
    // An empty expectation needs its own branch, because HasSubstr("") matches any text and would
    // let an unexpected error pass.
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_THAT(error, HasSubstr(c.error));
    }
    EXPECT_THAT(logged.Get(), IsEmpty());
  }
}

}  // namespace
}  // namespace norvane
