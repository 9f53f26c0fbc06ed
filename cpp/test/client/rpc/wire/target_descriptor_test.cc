/*
 * Pins the value semantics and printed forms of the types that name a connection's peer and
 * describe its security. A descriptor is built from its parts, from a host:port string or from a
 * parsed HostPort, and is then compared, hashed and printed. Parsing reports failure through a
 * value-or-error result, whose own contract is tested at the end. Much of the file guards the use
 * of descriptors as keys in hashed containers, where equality and hash must agree.
 */
#include "client/rpc/wire/target_descriptor.h"

#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/net/socket/channel_security.h"
#include "gtest/gtest.h"

namespace norvane {
namespace {

using rpc::TargetDescriptor;

// The letter in parentheses follows the fourth argument, E when true and P when false, and RDMA is
// added for the fifth. QoS marks are not printed, so two unequal descriptors can show the same
// text.
TEST(TargetDescriptorTest, PrintsTargetServerPortAndFlags) {
  const std::pair<TargetDescriptor, std::string> cases[] = {
      {TargetDescriptor("h", 65535, "t", true, true), "t@h:65535(E, RDMA)"},
      {TargetDescriptor("10.0.0.1", 32001, "mrc", false, false), "mrc@10.0.0.1:32001(P)"},
      {TargetDescriptor("h", 1, "t", true, false), "t@h:1(E)"},
      {TargetDescriptor("h", 1, "t", false, true, QosSettings(1, 2, 3)), "t@h:1(P, RDMA)"},
      {TargetDescriptor(), "@:0(P)"},
  };
  for (const auto& [descriptor, text] : cases) {
    EXPECT_EQ(descriptor.ToString(), text);
    std::ostringstream stream;
    stream << descriptor;
    EXPECT_EQ(stream.str(), text);
  }
  EXPECT_EQ(TargetDescriptor("h", 65535, "t", true, true).GetAddress(), "h:65535");
}

// Starts from a valid descriptor and blanks one part at a time: an empty target, an empty server
// or port 0 is each enough to make it invalid.
TEST(TargetDescriptorTest, Validity) {
  EXPECT_TRUE(TargetDescriptor("h", 1, "t", false, false).IsValid());
  EXPECT_FALSE(TargetDescriptor().IsValid());
  EXPECT_FALSE(TargetDescriptor("h", 1, "", false, false).IsValid());
  EXPECT_FALSE(TargetDescriptor("", 1, "t", false, false).IsValid());
  EXPECT_FALSE(TargetDescriptor("h", 0, "t", false, false).IsValid());
}

TEST(TargetDescriptorTest, FromHostPortParsesOrReportsTheError) {
  // The brackets only delimit the IPv6 address and are not part of the server name. FromHostPort
  // is given no RDMA flag or QoS marks here, so they come out as false and zeros.
  const ValueOrError<TargetDescriptor> parsed =
      TargetDescriptor::FromHostPort("[fd00::7]:7861", "registry", true);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed.value(), TargetDescriptor("fd00::7", 7861, "registry", true, false));
  EXPECT_EQ(parsed.value().qos_settings().ToString(),
            "QosSettings(ib_traffic_class: 0, ib_service_level: 0, roce_dscp: 0)");

  // 65536 is one above the highest port, 65535. The error text holds the whole input as well as
  // the limit and the value.
  const ValueOrError<TargetDescriptor> failed =
      TargetDescriptor::FromHostPort("registry:65536", "registry", false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to parse registry:65536:max: 65535 value: 65536");

  ValueOrError<HostPort> host_port = ParseHostPort("h:80");
  // The HostPort is given up to the descriptor here, so host_port is not read again.
  const TargetDescriptor moved(std::move(host_port).value(), "t", false, true,
                               QosSettings(4, 5, 6));
  EXPECT_EQ(moved, TargetDescriptor("h", 80, "t", false, true, QosSettings(4, 5, 6)));
}

// Every variant is a connection key of its own: encryption, RDMA and QoS marks decide which
// connection a request may use, and host names compare exactly.
TEST(TargetDescriptorTest, EveryMemberDistinguishesConnectionKeys) {
  // Each variant after the first differs from base in one member only, so a member forgotten in
  // operator== shows up as two variants that compare equal.
  const TargetDescriptor base("storage-1", 32640, "osd", false, false, QosSettings(1, 2, 3));
  const std::vector<TargetDescriptor> variants = {
      base,
      TargetDescriptor("storage-1", 32640, "osd", true, false, QosSettings(1, 2, 3)),
      TargetDescriptor("storage-1", 32640, "osd", false, true, QosSettings(1, 2, 3)),
      TargetDescriptor("storage-1", 32640, "osd", false, false, QosSettings(1, 2, 4)),
      TargetDescriptor("storage-1", 32640, "osd", false, false, QosSettings(-1, 2, 3)),
      TargetDescriptor("Storage-1", 32640, "osd", false, false, QosSettings(1, 2, 3)),
      TargetDescriptor("storage-1", 32641, "osd", false, false, QosSettings(1, 2, 3)),
      TargetDescriptor("storage-1", 32640, "mrc", false, false, QosSettings(1, 2, 3)),
  };
  // Runs over all ordered pairs, so equality must hold on the diagonal alone and give the same
  // answer with the operands swapped.
  for (size_t i = 0; i < variants.size(); ++i) {
    for (size_t j = 0; j < variants.size(); ++j) {
      EXPECT_EQ(variants[i] == variants[j], i == j) << variants[i] << " " << variants[j];
    }
  }
  std::unordered_set<TargetDescriptor> keys(variants.begin(), variants.end());
  // This descriptor equals base but is built separately. The set must find the existing entry and
  // stay at 8 keys.
  keys.insert(TargetDescriptor("storage-1", 32640, "osd", false, false, QosSettings(1, 2, 3)));
  EXPECT_EQ(keys.size(), variants.size());

  const std::hash<TargetDescriptor> hash;
  EXPECT_EQ(hash(base), hash(TargetDescriptor(base)));
  // Unequal keys may share a hash, so the set would work without this. The three checks make sure
  // that encryption, RDMA and QoS marks take part in the hash.
  EXPECT_NE(hash(variants[0]), hash(variants[1]));
  EXPECT_NE(hash(variants[0]), hash(variants[2]));
  EXPECT_NE(hash(variants[0]), hash(variants[3]));
}

// Copies share the fields, so they must behave as independent values: reassigning one leaves
// the others as they were, and a copy still equals a descriptor built apart.
TEST(TargetDescriptorTest, CopiesAreIndependentValues) {
  TargetDescriptor original("storage-1", 32640, "osd", true, false, QosSettings(1, 2, 3));
  const TargetDescriptor copy = original;
  // The assignment must give original other fields instead of writing through the shared ones,
  // which would change copy too.
  original = TargetDescriptor("other", 1, "mrc", false, true);
  EXPECT_EQ(copy.ToString(), "osd@storage-1:32640(E)");
  EXPECT_EQ(copy.text(), "osd@storage-1:32640(E)");
  EXPECT_EQ(original.ToString(), "mrc@other:1(P, RDMA)");
  const TargetDescriptor apart("storage-1", 32640, "osd", true, false, QosSettings(1, 2, 3));
  EXPECT_EQ(copy, apart);
  EXPECT_EQ(copy.hash(), apart.hash());
  TargetDescriptor moved = std::move(original);
  EXPECT_EQ(moved.server(), "other");
  // A default descriptor is an ordinary value: it hashes the same each time and equals one built
  // from empty strings, port 0 and no flags.
  EXPECT_EQ(TargetDescriptor().hash(), TargetDescriptor().hash());
  EXPECT_EQ(TargetDescriptor(), TargetDescriptor("", 0, "", false, false));
}

TEST(QosSettingsTest, PrintsSignedValues) {
  // The lowest 32-bit value is written as -2147483647 - 1 because 2147483648, which the minus sign
  // would apply to, does not fit an int.
  EXPECT_EQ(QosSettings(-1, 7, -2147483647 - 1).ToString(),
            "QosSettings(ib_traffic_class: -1, ib_service_level: 7, roce_dscp: -2147483648)");
  EXPECT_EQ(QosSettings().ToString(),
            "QosSettings(ib_traffic_class: 0, ib_service_level: 0, roce_dscp: 0)");
}

template <typename T>
std::string Printed(const T& value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

TEST(ChannelSecurityPrintersTest, PrintedForms) {
  EXPECT_EQ(Printed(ChannelSecurityMode::UNKNOWN), "Unknown");
  EXPECT_EQ(Printed(ChannelSecurityMode::PLAINTEXT), "Plaintext");
  EXPECT_EQ(Printed(ChannelSecurityMode::AUTHENTICATE), "Authenticate");
  EXPECT_EQ(Printed(ChannelSecurityMode::NEGOTIATE), "Negotiate");
  // A value that matches none of the names above prints as nothing.
  EXPECT_EQ(Printed(static_cast<ChannelSecurityMode>('x')), "");

  EXPECT_EQ(Printed(TransportSecurity()), "TransportSecurity{}");
  // One set field is enough to print both, so the empty cipher still shows. Quotes inside the
  // certificate text are not escaped, which gives the doubled quote.
  EXPECT_EQ(Printed(TransportSecurity{"", "\"CN = s\":SHA-256/00"}),
            "TransportSecurity{cipher=, peer_cert=\"\"CN = s\":SHA-256/00\"}");

  ChannelSecurityInformation information;
  information.mode = ChannelSecurityMode::NEGOTIATE;
  information.transport_security = {"NULL-SHA256 (TLSv1.2)", "cert"};
  information.data_encryption = false;
  EXPECT_EQ(Printed(information),
            "ChannelSecurityInformation{mode=Negotiate, transport_security=TransportSecurity{"
            "cipher=NULL-SHA256 (TLSv1.2), peer_cert=\"cert\"}, data_encryption=0}");
  // Assigning empty braces resets the nested struct, so it shrinks back to its short form. The
  // bool prints as 0 or 1, not as a word.
  information.mode = ChannelSecurityMode::PLAINTEXT;
  information.transport_security = {};
  information.data_encryption = true;
  EXPECT_EQ(Printed(information),
            "ChannelSecurityInformation{mode=Plaintext, transport_security=TransportSecurity{}, "
            "data_encryption=1}");
}

TEST(ValueOrErrorTest, HoldsOneOfTheTwo) {
  const ValueOrError<std::string> value = ValueOrError<std::string>::Value("v");
  const ValueOrError<std::string> error = ValueOrError<std::string>::Error("e");
  EXPECT_TRUE(value.has_value());
  EXPECT_EQ(value.value(), "v");
  // Reading error() from a result that holds a value is allowed and gives an empty string. The
  // reverse, value() on an error, ends the process.
  EXPECT_EQ(value.error(), "");
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(error.error(), "e");
}

TEST(ValueOrErrorDeathTest, ValueOfAnErrorIsAProgrammingError) {
  // In this style the death statement runs in a freshly executed copy of the test binary, not
  // directly in a forked child, where locks held by other threads would stay locked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ValueOrError<int> error = ValueOrError<int>::Error("remote_endpoint: not connected");
  EXPECT_DEATH(error.value(), "remote_endpoint: not connected");
}

}  // namespace
}  // namespace norvane
