/*
 * Checks the socket helpers, from splitting host and port text through name lookup and the parsing
 * of DNS answers to address matching and keep-alive options. Log output is part of many
 * expectations and is caught by marking a position in the captured lines, running the call and
 * reading what came after. DNS answers are put together field by field, which also allows broken
 * ones, and are parsed from a heap block of exactly their size. Tests that override the hostname,
 * set keep-alive options or expect the process to die run that part in a child process and judge
 * it by its exit, so the other tests see unchanged settings.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "client/net/socket/net.h"
#include "client/net/socket/socket_constants.h"
#include "test/client/log/log_capture.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

using testing::CapturingHook;

// Lines logged while `body` runs.
template <typename Body>
std::vector<std::string> LinesLoggedBy(Body body) {
  // The hook goes on collecting for the whole process; the mark is what separates the lines of
  // this call from those of earlier tests.
  const size_t mark = CapturingHook::Installed().Mark();
  body();
  return CapturingHook::Installed().LinesSince(mark);
}

// Counts lines and not occurrences: a line that holds the text twice counts once.
size_t CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// host and port are compared only where ok is true, error only where it is false.
struct HostPortCase {
  std::string text;
  bool ok;
  std::string host;
  uint16_t port;
  std::string error;
};

TEST(ParseHostPortTest, SplitsAtTheLastColonOrExplains) {
  // The last colon separates, so "fe80::1:80" gives fe80::1 and 80 even without brackets; brackets
  // around the host are removed. A blank or plus sign before the port passes, but everything after
  // the colon must be used up: "80x" stops at position 2 and fails. 65535 is the largest port, and
  // a number too long to convert has its own message.
  const HostPortCase cases[] = {
      {"registry:7861", true, "registry", 7861, ""},
      {"[::1]:80", true, "::1", 80, ""},
      {"fe80::1:80", true, "fe80::1", 80, ""},
      {":80", true, "", 80, ""},
      {"host:0", true, "host", 0, ""},
      {"host: 80", true, "host", 80, ""},
      {"host:+80", true, "host", 80, ""},
      {"host:65535", true, "host", 65535, ""},
      {"[]:1", true, "", 1, ""},
      {"host", false, "", 0, "host doesn't contain a ':'"},
      {"", false, "", 0, " doesn't contain a ':'"},
      {"host:", false, "", 0, "Failed to parse host::Could not parse invalid value : stoul"},
      {"host:65536", false, "", 0, "Failed to parse host:65536:max: 65535 value: 65536"},
      {"host:80x", false, "", 0,
       "Failed to parse host:80x:Could only parse value 80x up to position 2"},
      {"host:99999999999999999999999", false, "", 0,
       "Failed to parse host:99999999999999999999999:Could not parse value "
       "99999999999999999999999: stoul"},
      {"[::1:80", false, "", 0, "Failed to parse [::1:80: Not a valid IPv6 (missing ])"},
      {"[:80", false, "", 0, "Failed to parse [:80: Not a valid IPv6 (missing ])"},
  };
  for (const HostPortCase& c : cases) {
    SCOPED_TRACE(c.text);
    const ValueOrError<HostPort> result = ParseHostPort(c.text);
    ASSERT_EQ(result.has_value(), c.ok) << result.error();
    if (c.ok) {
      EXPECT_EQ(result.value().host, c.host);
      EXPECT_EQ(result.value().port, c.port);
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(ResolveHostnameTest, Ipv4LiteralNeedsNoLookup) {
  EXPECT_EQ(ResolveHostname("10.0.0.1"), std::set<std::string>{"10.0.0.1"});
}

TEST(ResolveHostnameTest, LocalhostResolvesToLoopbackOnce) {
  // Whether localhost also gives an IPv6 address depends on the host's configuration, so only the
  // IPv4 loopback is asked for.
  const std::set<std::string> addresses = ResolveHostname("localhost");
  EXPECT_EQ(addresses.count("127.0.0.1"), 1u);
}

TEST(ResolveHostnameDeathTest, EmptyNameIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is a regular expression, in which the dot stands for any character, so it matches
  // the text of a failed check on hostname.empty.
  EXPECT_DEATH(ResolveHostname(""), "hostname.empty");
}

TEST(LocalHostnameTest, OverrideAnswersAndGivesTheDomain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The override holds for the whole process, so it is set in a child. Logging has to be
  // initialised first, as the override insists on it. The domain is what follows the first dot:
  // gw7.rack3.example.com gives rack3.example.com, and a name without a dot gives an empty one.
  // The exit code carries the result of all comparisons.
  EXPECT_EXIT(
      {
        GetLogging().InitStdoutIfNeeded(kLogWarning);
        SetLocalHostnameOverride("gw7.rack3.example.com");
        const bool override_used = GetLocalHostname() == "gw7.rack3.example.com" &&
                                   GetLocalHostnameOverride() == "gw7.rack3.example.com" &&
                                   GetLocalDomainName() == "rack3.example.com";
        SetLocalHostnameOverride("standalone");
        const bool no_domain = GetLocalDomainName().empty();
        std::exit(override_used && no_domain ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LocalHostnameDeathTest, OverrideNeedsLogging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check can fail only while logging is not initialised, and nothing here undoes an
  // initialisation, so after such a test there is nothing left to see.
  if (GetLogging().IsInitialized()) GTEST_SKIP() << "logging was initialised by another test";
  EXPECT_DEATH(SetLocalHostnameOverride("gw"), "IsInitialized");
}

TEST(LocalInterfaceAddressesTest, ListLoopback) {
  EXPECT_EQ(GetLocalInterfaceAddresses().count("127.0.0.1"), 1u);
}

// Builds DNS answer messages.
class DnsMessage {
 public:
  // Network byte order, high byte first: 7861 is 0x1eb5 and is stored as 1e b5. Returning the
  // object lets the fields be chained in the order in which they stand in the message.
  DnsMessage& U16(uint16_t value) {
    bytes_.push_back(static_cast<unsigned char>(value >> 8));
    bytes_.push_back(static_cast<unsigned char>(value));
    return *this;
  }
  DnsMessage& U32(uint32_t value) { return U16(value >> 16).U16(value & 0xffff); }
  // A name of dotted labels, optionally ended by a compression pointer instead of the root.
  DnsMessage& Name(const std::string& dotted, int pointer = -1) {
    // Each label is written as its length and then its characters, so "reg1" takes five bytes. An
    // empty text writes no label at all: with a pointer only its two bytes remain, which is how
    // the records below refer to the question's name.
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      bytes_.push_back(static_cast<unsigned char>(dot - start));
      bytes_.insert(bytes_.end(), dotted.begin() + start, dotted.begin() + dot);
      start = dot + 1;
    }
    // The two top bits mark a compression pointer and the other 14 hold an offset from the start
    // of the message. A pointer ends the name, so no zero byte follows.
    if (pointer >= 0) return U16(static_cast<uint16_t>(0xc000 | pointer));
    bytes_.push_back(0);
    return *this;
  }
  DnsMessage& Header(uint16_t questions, uint16_t answers) {
    // Identifier, flags and the four section counts, two bytes each. The counts are whatever the
    // caller says and are not compared with what is added later, so a test can announce more than
    // it delivers.
    return U16(0x1234).U16(0x8180).U16(questions).U16(answers).U16(0).U16(0);
  }
  // A record's type, class IN, TTL and data length; the data follows.
  DnsMessage& RecordFields(uint16_t type, uint16_t data_length) {
    // The data length is not checked against the data either, so callers have to add it up
    // themselves.
    return U16(type).U16(1).U32(300).U16(data_length);
  }
  size_t size() const { return bytes_.size(); }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

// The header is six 16-bit fields, so the first name starts at byte 12.
constexpr int kQuestionNameOffset = 12;

// An answer to "_norvane._tcp.example.com": SRV reg1:7861, a CNAME, SRV reg2:7862. The targets
// point into the question's name.
DnsMessage SrvAnswerWithCname() {
  DnsMessage message;
  message.Header(1, 3).Name("_norvane._tcp.example.com").U16(33).U16(1);
  // Each label takes its length byte as well: 1 + 8 for the first and 1 + 4 for the second. The
  // result is 12 + 14 = 26, where the label "example" starts.
  const int example_com = kQuestionNameOffset + 9 + 5;  // Behind "_norvane" and "_tcp".
  // Six bytes for priority, weight and port, five for the label "reg1" and two for the pointer: 13
  // in all. Type 33 is SRV.
  message.Name("", kQuestionNameOffset).RecordFields(33, 6 + 5 + 2);
  message.U16(10).U16(5).U16(7861).Name("reg1", example_com);
  // Type 5 is CNAME. Its data is only a name: a length byte, the eight letters of "registry" and a
  // pointer.
  message.Name("", kQuestionNameOffset).RecordFields(5, 1 + 8 + 2);
  message.Name("registry", example_com);
  message.Name("", kQuestionNameOffset).RecordFields(33, 6 + 5 + 2);
  message.U16(20).U16(5).U16(7862).Name("reg2", example_com);
  return message;
}

std::vector<std::string> ParseSrv(const std::vector<unsigned char>& bytes) {
  // A copy of exactly the bytes given, so that any read beyond them is a sanitizer report.
  std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size()]);
  // An empty vector may give a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return ParseSrvAnswer(copy.get(), bytes.size());
}

TEST(ParseSrvAnswerTest, CollectsSrvRecordsInOrderAndLogsOthers) {
  std::vector<std::string> records;
  const std::vector<std::string> lines =
      LinesLoggedBy([&] { records = ParseSrv(SrvAnswerWithCname().bytes()); });
  // Targets come out with their pointers followed, in the order of the message. Priority and
  // weight do not show in the result, and the CNAME between the two records does not end the list.
  EXPECT_EQ(records, (std::vector<std::string>{"reg1.example.com:7861", "reg2.example.com:7862"}));
  EXPECT_EQ(CountContaining(lines, "Found entry, but not of type SRV record "), 1u);
  // The count before showed that one entry in all was passed over; this one shows that it was the
  // CNAME, logged with its owner and type number.
  EXPECT_EQ(CountContaining(lines,
                            "Found entry, but not of type SRV record "
                            "_norvane._tcp.example.com 5"),
            1u);
}

TEST(ParseSrvAnswerTest, NoAnswersGiveNothing) {
  DnsMessage message;
  message.Header(1, 0).Name("_norvane._tcp.example.com").U16(33).U16(1);
  EXPECT_TRUE(ParseSrv(message.bytes()).empty());
}

TEST(ParseSrvAnswerTest, EveryTruncationStaysWithinTheBytes) {
  const std::vector<unsigned char> full = SrvAnswerWithCname().bytes();
  // Starts with no bytes at all and stops one short of the full message, so cuts fall inside the
  // header, the question and each field of every record.
  for (size_t length = 0; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    const std::vector<std::string> records =
        ParseSrv(std::vector<unsigned char>(full.begin(), full.begin() + length));
    // Even the longest prefix lacks the last byte of the second SRV record, so only the first can
    // be complete.
    EXPECT_LE(records.size(), 1u);
  }
}

TEST(ParseSrvAnswerTest, MoreAnnouncedAnswersThanPresentEndAtTheLastByte) {
  DnsMessage message;
  // 60000 answers are announced and one follows, so the end of the bytes has to stop the loop, not
  // the count. What was read up to then is kept.
  message.Header(1, 60000).Name("_norvane._tcp.example.com").U16(33).U16(1);
  message.Name("", kQuestionNameOffset).RecordFields(33, 6 + 6);
  message.U16(0).U16(0).U16(80).Name("host");
  EXPECT_EQ(ParseSrv(message.bytes()), std::vector<std::string>{"host:80"});
}

TEST(ParseSrvAnswerTest, UnreadableQuestionIsInvalid) {
  DnsMessage message;
  // Two questions are announced but only one is there, so the parser runs out of bytes while
  // skipping the questions and never gets to an answer.
  message.Header(2, 1).Name("_norvane._tcp.example.com").U16(33).U16(1);
  const std::vector<std::string> lines =
      LinesLoggedBy([&] { EXPECT_TRUE(ParseSrv(message.bytes()).empty()); });
  EXPECT_EQ(CountContaining(lines, "Invalid SRV response"), 1u);
}

TEST(ParseSrvAnswerTest, UnexpandableOwnerIsRetriedOnlyAsOftenAsAnnounced) {
  DnsMessage message;
  message.Header(1, 3).Name("_norvane._tcp.example.com").U16(33).U16(1);
  // An owner that cannot be expanded has no known length, so the parser cannot move past it and
  // meets the same bytes again. The announced count of 3 ends this, which gives three log lines.
  message.U16(0xc000 | 0x3fff);  // A pointer far beyond the message.
  std::vector<std::string> records;
  const std::vector<std::string> lines =
      LinesLoggedBy([&] { records = ParseSrv(message.bytes()); });
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(CountContaining(lines, "Could not expand (first) SRV record host"), 3u);
}

TEST(ParseSrvAnswerTest, UnexpandableTargetEndsTheList) {
  DnsMessage broken;
  broken.Header(1, 2).Name("_norvane._tcp.example.com").U16(33).U16(1);
  broken.Name("", kQuestionNameOffset).RecordFields(33, 6 + 2);
  broken.U16(0).U16(0).U16(80).U16(0xc000 | 0x3fff);
  // This second record is well formed. That it is missing from the result shows that the list ends
  // at the broken target and does not skip over it.
  broken.Name("", kQuestionNameOffset).RecordFields(33, 6 + 6);
  broken.U16(0).U16(0).U16(81).Name("host");
  std::vector<std::string> records;
  const std::vector<std::string> lines = LinesLoggedBy([&] { records = ParseSrv(broken.bytes()); });
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(CountContaining(lines, "Could not expand (second) SRV record host"), 1u);
}

TEST(ParseSrvAnswerTest, CompressionLoopIsRejected) {
  DnsMessage message;
  message.Header(1, 1).Name("_norvane._tcp.example.com").U16(33).U16(1);
  // Taken before the pointer is added, so it is the pointer's own offset; following it leads back
  // to the same place for ever unless the parser notices.
  const int self = static_cast<int>(message.size());
  message.U16(static_cast<uint16_t>(0xc000 | self));  // A pointer to itself.
  message.RecordFields(33, 8).U16(0).U16(0).U16(80).U16(0);
  EXPECT_TRUE(ParseSrv(message.bytes()).empty());
}

sockaddr_in Ipv4(const char* text) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  // A mistyped address in a case table is reported here with its text and does not pass as the
  // zero address.
  EXPECT_EQ(inet_pton(AF_INET, text, &address.sin_addr), 1) << text;
  return address;
}

sockaddr_in6 Ipv6(const char* text) {
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  EXPECT_EQ(inet_pton(AF_INET6, text, &address.sin6_addr), 1) << text;
  return address;
}

struct ContainsCase {
  std::string network;
  std::string address;
  bool inside;
};

TEST(NetworkContainsIpTest, MatchesUnderThePrefix) {
  const ContainsCase cases[] = {
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"192.168.1.0/24", "::ffff:192.168.1.5", true},
      {"192.168.1.0/24", "::192.168.1.5", true},
      {"192.168.1.0/24", "::ffff:192.168.2.5", false},
      {"0.0.0.0/0", "::1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/-3", "11.0.0.1", true},
      {"10.0.0.1/40", "10.0.0.1", true},
      {"10.0.0.1/40", "10.0.0.0", false},
      {"2001:db8::/32", "2001:db8:1::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/32", "10.0.0.1", false},
      {"2001:db8::/31", "2001:db9::1", true},
      {"2001:db8::1", "2001:db8::1", true},
      {"2001:db8::1", "2001:db8::2", false},
      {"2001:db8::/-1", "fe80::1", true},
      {"2001:db8::1/200", "2001:db8::1", true},
      {"2001:db8::1/127", "2001:db8::", true},
  };
  for (const ContainsCase& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    // Only IPv6 text contains a colon, which decides the kind of socket address to build.
    if (c.address.find(':') != std::string::npos) {
      const sockaddr_in6 address = Ipv6(c.address.c_str());
      EXPECT_EQ(NetworkContainsIp(c.network, reinterpret_cast<const sockaddr*>(&address)),
                c.inside);
    } else {
      const sockaddr_in address = Ipv4(c.address.c_str());
      EXPECT_EQ(NetworkContainsIp(c.network, reinterpret_cast<const sockaddr*>(&address)),
                c.inside);
    }
  }
}

TEST(NetworkContainsIpTest, TextThatIsNoAddressContainsNothing) {
  const sockaddr_in address = Ipv4("10.0.0.1");
  for (const std::string network : {"foo/8", "", "/8"}) {
    SCOPED_TRACE(network);
    // Starts as true, so that the false expected below can only come from the call.
    bool inside = true;
    const std::vector<std::string> lines = LinesLoggedBy(
        [&] { inside = NetworkContainsIp(network, reinterpret_cast<const sockaddr*>(&address)); });
    EXPECT_FALSE(inside);
    EXPECT_EQ(CountContaining(lines, "Unknown network address family: " + network), 1u);
  }
}

TEST(NetworkContainsIpTest, PrefixThatIsNoNumberThrows) {
  const sockaddr_in address = Ipv4("10.0.0.1");
  const sockaddr* raw = reinterpret_cast<const sockaddr*>(&address);
  // The address before the slash is valid in all three, so it is the prefix that fails: no digits,
  // a letter, and a number beyond the range of a 32-bit int. The exceptions of the standard
  // conversion reach the caller.
  EXPECT_THROW(NetworkContainsIp("10.0.0.0/", raw), std::invalid_argument);
  EXPECT_THROW(NetworkContainsIp("10.0.0.0/x", raw), std::invalid_argument);
  EXPECT_THROW(NetworkContainsIp("10.0.0.0/99999999999", raw), std::out_of_range);
}

TEST(NetworkContainsIpTest, OtherAddressFamilyIsOutside) {
  sockaddr address = {};
  // The log line gives the family as a number; AF_UNIX is 1.
  address.sa_family = AF_UNIX;
  const std::vector<std::string> lines =
      LinesLoggedBy([&] { EXPECT_FALSE(NetworkContainsIp("10.0.0.0/8", &address)); });
  EXPECT_EQ(CountContaining(lines, "Unsupported network address family: 1"), 1u);
}

TEST(SocketAddressToStringTest, GivesTheNumericAddress) {
  const sockaddr_in v4 = Ipv4("192.0.2.33");
  const sockaddr_in6 v6 = Ipv6("2001:db8::ff");
  EXPECT_EQ(SocketAddressToString(reinterpret_cast<const sockaddr*>(&v4)), "192.0.2.33");
  EXPECT_EQ(SocketAddressToString(reinterpret_cast<const sockaddr*>(&v6)), "2001:db8::ff");
  // A family without a numeric form gives an empty text and a log line, not an exception.
  sockaddr other = {};
  other.sa_family = AF_UNIX;
  const std::vector<std::string> lines =
      LinesLoggedBy([&] { EXPECT_EQ(SocketAddressToString(&other), ""); });
  EXPECT_EQ(CountContaining(lines,
                            "Error converting socket address: Unsupported protocol "
                            "familiy 1"),
            1u);
}

int GetIntOption(int fd, int level, int option) {
  // A failed query gives -2 and an untouched value would be -1. No test expects either, so both
  // make the comparison fail.
  int value = -1;
  socklen_t size = sizeof(value);
  if (getsockopt(fd, level, option, &value, &size) != 0) return -2;
  return value;
}

// The keep-alive settings are read once per process, so every case runs in a child of its own.
// Children run as fresh processes ("threadsafe"): forking a process whose other tests left
// threads behind could inherit a held lock.
TEST(SetTcpKeepAliveTest, DisabledTouchesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A new TCP socket has keep-alive switched off, so reading 0 after the call shows that it was
  // left alone.
  EXPECT_EXIT(
      {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        SetTcpKeepAlive(fd);
        std::exit(GetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SetTcpKeepAliveTest, EnabledAppliesTheConfiguredValues) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The options must be set before the first SetTcpKeepAlive call, which reads them for good. The
  // second socket therefore still gets a count of 3 although the option says 9 by then. All
  // comparisons go into the exit code, which is what the parent process checks.
  EXPECT_EXIT(
      {
        netTcpKeepalive.SetFromString("true");
        netTcpKeepcnt.SetFromString("3");
        netTcpKeepidle.SetFromString("11");
        netTcpKeepintvl.SetFromString("5");
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        SetTcpKeepAlive(fd);
        // Read once: a later change has no effect.
        netTcpKeepcnt.SetFromString("9");
        const int second = socket(AF_INET, SOCK_STREAM, 0);
        SetTcpKeepAlive(second);
        const bool applied = GetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE) == 1 &&
                             GetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT) == 3 &&
                             GetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE) == 11 &&
                             GetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL) == 5 &&
                             GetIntOption(second, IPPROTO_TCP, TCP_KEEPCNT) == 3;
        std::exit(applied ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SetTcpKeepAliveTest, ClosedSocketLogsOnceAndReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Keep-alive must be enabled here, or the call would return without touching the descriptor. -1
  // is never a valid one, so setting an option fails. Exactly one line in all shows that the
  // failure is reported once and not again for each option.
  EXPECT_EXIT(
      {
        netTcpKeepalive.SetFromString("true");
        const std::vector<std::string> lines = LinesLoggedBy([] { SetTcpKeepAlive(-1); });
        const size_t failures =
            CountContaining(lines,
                            "Setting up TCP Keep Alive Socket options failed: set_option: Bad file "
                            "descriptor");
        std::exit(failures == 1 && lines.size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norvane
