/*
 * Checks the value types for an address and its connection options: printing, comparison,
 * validity, and the conversions from a protobuf message, a "host:port" text and a target
 * descriptor. Several tests print the endpoint, so that one string comparison covers address,
 * encryption, RDMA flag and QoS settings together. Encryption is a single character: 'E' for on,
 * 'P' for off and '?' for not stated, which leaves the decision to a default given by the caller.
 */
#include "client/rpc/target/service_endpoint.h"

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/rpc/wire/target_descriptor.h"
#include "foundation/RESOLVER.pb.h"

namespace norvane {
namespace {

std::string Print(const ServiceEndpoint& endpoint) {
  std::ostringstream os;
  os << endpoint;
  return os.str();
}

TEST(ServiceEndpointTest, EmptyEndpointPrintsNoAddressAndZeroQos) {
  const ServiceEndpoint empty;
  EXPECT_FALSE(empty.ip_port().IsValid());
  // ":0" is the empty ip followed by port 0.
  EXPECT_EQ(Print(empty),
            "ServiceEndpoint{ip_port=:0, traffic_encryption=?, use_rdma=0, "
            "qos_settings=QosSettings(ib_traffic_class: 0, ib_service_level: 0, roce_dscp: 0)}");
}

TEST(ServiceEndpointTest, PrintsEveryField) {
  resolver::NetworkEndpoint message;
  message.set_ip("10.1.2.3");
  message.set_port(7861);
  message.set_encrypt_traffic(true);
  message.set_connection_type(resolver::RDMA);
  message.mutable_qos_settings()->set_ib_traffic_class(5);
  message.mutable_qos_settings()->set_ib_service_level(2);
  // A negative value has to keep its sign from the message through to the printed text.
  message.mutable_qos_settings()->set_roce_dscp(-26);
  EXPECT_EQ(Print(ServiceEndpoint::FromNetworkEndpoint(message)),
            "ServiceEndpoint{ip_port=10.1.2.3:7861, traffic_encryption=E, use_rdma=1, "
            "qos_settings=QosSettings(ib_traffic_class: 5, ib_service_level: 2, roce_dscp: -26)}");
}

TEST(ServiceEndpointTest, ComparesByAddressOnly) {
  const ServiceEndpoint plain("h", 1, 'P', false);
  const ServiceEndpoint encrypted_rdma("h", 1, 'E', true);
  // Equal in spite of different encryption and RDMA flags, so comparing endpoints says nothing
  // about those fields; check them separately where they matter.
  EXPECT_EQ(plain, encrypted_rdma);
  EXPECT_NE(plain, ServiceEndpoint("h", 2));
  // Hosts are compared as text, with case.
  EXPECT_NE(plain, ServiceEndpoint("H", 1));
  EXPECT_EQ(IpPort("h", 1), IpPort("h", 1));
  EXPECT_NE(IpPort("h", 1), IpPort("h", 2));
}

TEST(ServiceEndpointTest, ValidityNeedsIpAndPort) {
  EXPECT_TRUE(IpPort("h", 1).IsValid());
  EXPECT_FALSE(IpPort("", 1).IsValid());
  EXPECT_FALSE(IpPort("h", 0).IsValid());
  // The largest port that fits into 16 bits.
  IpPort ip_port("h", 65535);
  EXPECT_EQ(ip_port.ToString(), "h:65535");
  ip_port.Clear();
  EXPECT_EQ(ip_port.ToString(), ":0");
  EXPECT_FALSE(ip_port.IsValid());
}

TEST(ServiceEndpointTest, AccessorsAndSetters) {
  ServiceEndpoint endpoint("a", 1);
  EXPECT_EQ(endpoint.traffic_encryption(), '?');
  EXPECT_FALSE(endpoint.use_rdma());
  endpoint.set_ip("b");
  endpoint.set_port(2);
  endpoint.set_traffic_encryption('P');
  EXPECT_EQ(endpoint.ip(), "b");
  EXPECT_EQ(endpoint.port(), 2);
  // 'P' wins over the default of true passed in.
  EXPECT_FALSE(endpoint.UseEncryption(true));
}

TEST(ServiceEndpointTest, TrafficEncryptionToBool) {
  EXPECT_TRUE(traffic_encryption_to_bool('E', false));
  EXPECT_FALSE(traffic_encryption_to_bool('P', true));
  // Only '?' hands back the second argument; 'E' and 'P' ignore it, as the two lines above show.
  EXPECT_TRUE(traffic_encryption_to_bool('?', true));
  EXPECT_FALSE(traffic_encryption_to_bool('?', false));
}

TEST(ServiceEndpointDeathTest, OtherTrafficEncryptionCharacterIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 'X' is none of the three known characters, and the process ends instead of falling back to the
  // default.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        traffic_encryption_to_bool('X', true);
      },
      "Unsupported value: X");
}

TEST(ServiceEndpointTest, FromNetworkEndpointDefaultsAndTruncation) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*fill)(resolver::NetworkEndpoint*);
    std::string ip;
    uint16_t port;
    char encryption;
    bool rdma;
  };
  // A message that does not set encryption gives 'P', not '?', so the caller's default no longer
  // applies. Ports are cut to 16 bits without an error: 65536 + 7861 = 73397 becomes 7861, and -1
  // becomes 65535.
  const Case cases[] = {
      {"nothing set", [](resolver::NetworkEndpoint*) {}, "", 0, 'P', false},
      {"tcp stated",
       [](resolver::NetworkEndpoint* m) {
         m->set_ip("h");
         m->set_port(1);
         m->set_connection_type(resolver::TCP);
         m->set_encrypt_traffic(false);
       },
       "h", 1, 'P', false},
      {"rdma without qos",
       [](resolver::NetworkEndpoint* m) {
         m->set_connection_type(resolver::RDMA);
         m->set_encrypt_traffic(true);
       },
       "", 0, 'E', true},
      {"port above 16 bits keeps the low ones",
       [](resolver::NetworkEndpoint* m) { m->set_port(65536 + 7861); }, "", 7861, 'P', false},
      {"negative port", [](resolver::NetworkEndpoint* m) { m->set_port(-1); }, "", 65535, 'P',
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resolver::NetworkEndpoint message;
    c.fill(&message);
    const ServiceEndpoint endpoint = ServiceEndpoint::FromNetworkEndpoint(message);
    EXPECT_EQ(endpoint.ip(), c.ip);
    EXPECT_EQ(endpoint.port(), c.port);
    EXPECT_EQ(endpoint.traffic_encryption(), c.encryption);
    EXPECT_EQ(endpoint.use_rdma(), c.rdma);
    // No case sets QoS, so the default has to come out, for RDMA too.
    EXPECT_EQ(endpoint.qos_settings().ToString(), QosSettings().ToString());
  }
}

TEST(ServiceEndpointTest, IncompleteQosFromAPeerReadsZeroForTheMissingField) {
  resolver::NetworkEndpoint message;
  message.set_ip("h");
  message.set_port(1);
  message.mutable_qos_settings()->set_ib_service_level(3);
  // Copied by value, because the endpoint is a temporary that ends with this statement.
  const QosSettings qos = ServiceEndpoint::FromNetworkEndpoint(message).qos_settings();
  EXPECT_EQ(qos.ib_traffic_class, 0);
  EXPECT_EQ(qos.ib_service_level, 3);
  EXPECT_EQ(qos.roce_dscp, 0);
}

TEST(ServiceEndpointTest, FromString) {
  // The brackets separate the colons of the IPv6 address from the one before the port and are not
  // part of the resulting ip.
  ValueOrError<ServiceEndpoint> parsed = ServiceEndpoint::FromString("[fd00::1]:7861");
  ASSERT_TRUE(parsed.has_value());
  // Refers into parsed, so its checks have to come before parsed is assigned again below.
  const ServiceEndpoint& endpoint = parsed.value();
  EXPECT_EQ(endpoint.ip(), "fd00::1");
  EXPECT_EQ(endpoint.port(), 7861);
  EXPECT_EQ(endpoint.traffic_encryption(), '?');
  EXPECT_FALSE(endpoint.use_rdma());

  parsed = ServiceEndpoint::FromString("host");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "host doesn't contain a ':'");
}

TEST(ServiceEndpointTest, FromTargetDescriptor) {
  // The descriptor holds plain flags, so the result is 'E' or 'P' and never '?'. The QoS values
  // are carried over as they are.
  const ServiceEndpoint encrypted_rdma(
      rpc::TargetDescriptor("10.0.0.7", 7861, "t", true, true, QosSettings(1, 2, 3)));
  EXPECT_EQ(Print(encrypted_rdma),
            "ServiceEndpoint{ip_port=10.0.0.7:7861, traffic_encryption=E, use_rdma=1, "
            "qos_settings=QosSettings(ib_traffic_class: 1, ib_service_level: 2, roce_dscp: 3)}");
  const ServiceEndpoint plain(rpc::TargetDescriptor("h", 1, "t", false, false));
  EXPECT_EQ(plain.traffic_encryption(), 'P');
  EXPECT_FALSE(plain.use_rdma());
}

TEST(ServiceEndpointTest, IpPortsToStringJoinsAddresses) {
  // The second endpoint has encryption and RDMA set to show that neither gets into the joined
  // text.
  const std::vector<ServiceEndpoint> endpoints = {ServiceEndpoint("a", 1),
                                                  ServiceEndpoint("b", 2, 'E', true)};
  EXPECT_EQ(IpPortsToString(endpoints, ","), "a:1,b:2");
  EXPECT_EQ(IpPortsToString(endpoints, ", "), "a:1, b:2");
  // An empty list gives an empty text, without a separator.
  EXPECT_EQ(IpPortsToString({}, ","), "");
}

}  // namespace
}  // namespace norvane
