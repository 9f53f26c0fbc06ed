#include "client/options/pbrpc_url.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"

namespace norvane {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr uint16_t kPort = 7861;
const char kDifferentProtocols[] =
    "The current client does not support to connect to replicas with different protocols. "
    "Different protocols seen are: ";

struct AddressCase {
  std::string text;
  std::vector<std::string> addresses;  // expected, when `error` is empty
  std::string error;                   // expected message of InvalidURLException
};

class PbrpcUrlAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(PbrpcUrlAddressTest, ParsesOrRejects) {
  const AddressCase& c = GetParam();
  PbrpcUrl url;
  if (c.error.empty()) {
    url.ParseAddresses(c.text, kSchemePbrpc, kPort);
    EXPECT_THAT(url.GetAddresses(), ElementsAreArray(c.addresses));
    EXPECT_EQ(url.GetServers().size(), url.GetPorts().size());
  } else {
    try {
      url.ParseAddresses(c.text, kSchemePbrpc, kPort);
      FAIL() << "no exception for " << c.text;
    } catch (const InvalidURLException& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, PbrpcUrlAddressTest,
    ::testing::Values(
        AddressCase{"r1", {"r1:7861"}, ""}, AddressCase{"  r1  ", {"r1:7861"}, ""},
        AddressCase{"\t\nr1:7000\n", {"r1:7000"}, ""},
        // The blank after the comma stays part of the second host.
        AddressCase{"r1:7862, r2", {"r1:7862", " r2:7861"}, ""},
        AddressCase{"r1,,r2", {"r1:7861", "r2:7861"}, ""},
        AddressCase{"pbrpcs://r1,pbrpcs://r2", {"r1:7861", "r2:7861"}, ""},
        AddressCase{"pbrpcg://r1:1", {"r1:1"}, ""},
        AddressCase{"pbrpcu://r1:65535", {"r1:65535"}, ""}, AddressCase{"r1:0", {"r1:0"}, ""},
        AddressCase{"r1:7000 ,r2", {"r1:7000", "r2:7861"}, ""},
        AddressCase{"r1: +7000", {"r1:7000"}, ""}, AddressCase{"[::1]:7000", {"::1:7000"}, ""},
        AddressCase{"::1", {"::1:7861"}, ""}, AddressCase{"fe80::1%1", {"fe80::1%1:7861"}, ""},
        AddressCase{"[fe80::1%eth0]:9", {"fe80::1%eth0:9"}, ""},
        AddressCase{"pbrpcs://[2001:db8::7]:7000", {"2001:db8::7:7000"}, ""},
        AddressCase{":7000", {}, ""}, AddressCase{"", {}, ""}, AddressCase{"pbrpcs://", {}, ""},
        AddressCase{",", {}, ""},
        AddressCase{
            "pbrpcs://r1,,pbrpcs://r2", {}, std::string(kDifferentProtocols) + "pbrpcs and: pbrpc"},
        AddressCase{"pbrpcs://r1,r2", {}, std::string(kDifferentProtocols) + "pbrpcs and: pbrpc"},
        AddressCase{"r1,pbrpcs://r2", {}, std::string(kDifferentProtocols) + "pbrpc and: pbrpcs"},
        AddressCase{"tcp://r1", {}, "tcp is not a valid scheme"},
        AddressCase{"://r1", {}, " is not a valid scheme"},
        AddressCase{"[::1]", {}, "Invalid address: [::1]"},
        AddressCase{"host:1:2", {}, "Invalid address: host:1:2"},
        AddressCase{"[10.0.0.1]:1:2", {}, "Invalid address: [10.0.0.1]:1:2"},
        AddressCase{"[::1]:", {}, "Invalid port: [::1]:"},
        AddressCase{"r1:", {}, "Invalid port: r1:"},
        AddressCase{"pbrpcs://r1:x", {}, "Invalid port: r1:x"},
        AddressCase{"r1:99999999999", {}, "Invalid port: r1:99999999999"},
        // Ports beyond 16 bits are refused rather than wrapped (70000 would become 4464).
        AddressCase{"r1:70000", {}, "Invalid port: r1:70000"},
        AddressCase{"r1:65536", {}, "Invalid port: r1:65536"},
        AddressCase{"r1:-1", {}, "Invalid port: r1:-1"}));

TEST(PbrpcUrlTest, AddressesAccumulateAndSchemeFollowsFirstItem) {
  PbrpcUrl url;
  url.ParseAddresses("r1:1", kSchemePbrpc, kPort);
  url.ParseAddresses("pbrpcs://r2", kSchemePbrpc, kPort);
  EXPECT_THAT(url.GetAddresses(), ElementsAre("r1:1", "r2:7861"));
  EXPECT_THAT(url.GetServers(), ElementsAre("r1", "r2"));
  EXPECT_THAT(url.GetPorts(), ElementsAre(1, 7861));
  EXPECT_EQ(url.GetScheme(), "pbrpcs");
  url.ParseAddresses("", kSchemePbrpcg, kPort);
  EXPECT_EQ(url.GetScheme(), "pbrpcg");
  EXPECT_EQ(url.GetAddresses().size(), 2u);
}

TEST(PbrpcUrlTest, FailingItemKeepsTheHostsBeforeIt) {
  PbrpcUrl url;
  EXPECT_THROW(url.ParseAddresses("r1,r2,r3:x,r4", kSchemePbrpc, kPort), InvalidURLException);
  EXPECT_THAT(url.GetAddresses(), ElementsAre("r1:7861", "r2:7861"));
}

struct VolumeUrlCase {
  std::string url;
  std::vector<std::string> addresses;
  std::string volume;
  std::string path;
  std::string error;
};

class PbrpcUrlVolumeTest : public ::testing::TestWithParam<VolumeUrlCase> {};

TEST_P(PbrpcUrlVolumeTest, ParsesOrRejects) {
  const VolumeUrlCase& c = GetParam();
  PbrpcUrl url;
  if (!c.error.empty()) {
    try {
      url.ParseUrl(c.url, kSchemePbrpc, kPort);
      FAIL() << "no exception for " << c.url;
    } catch (const InvalidURLException& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    return;
  }
  url.ParseUrl(c.url, kSchemePbrpc, kPort);
  EXPECT_THAT(url.GetAddresses(), ElementsAreArray(c.addresses));
  EXPECT_EQ(url.GetVolume(), c.volume);
  EXPECT_EQ(url.GetPath(), c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, PbrpcUrlVolumeTest,
    ::testing::Values(
        VolumeUrlCase{"vol", {}, "vol", "", ""},
        VolumeUrlCase{"r1/vol/a/b", {"r1:7861"}, "vol", "/a/b", ""},
        VolumeUrlCase{"r1/vol", {"r1:7861"}, "vol", "", ""},
        VolumeUrlCase{"pbrpc://r1:7861,r2:7861/vol/dir", {"r1:7861", "r2:7861"}, "vol", "/dir", ""},
        // The last "://" decides where the volume begins.
        VolumeUrlCase{"pbrpcs://r1,pbrpcs://r2/vol", {"r1:7861", "r2:7861"}, "vol", "", ""},
        VolumeUrlCase{"pbrpc://r1", {"r1:7861"}, "", "", ""},
        VolumeUrlCase{"/vol", {}, "vol", "", ""},
        VolumeUrlCase{"[::1]:7000/vol/x", {"::1:7000"}, "vol", "/x", ""},
        VolumeUrlCase{"r1/", {"r1:7861"}, "", "", ""},
        VolumeUrlCase{"a/vol", {}, "", "", "URL must not start with '/': a/vol"},
        VolumeUrlCase{"pbrpcs://r1,r2/vol",
                      {},
                      "",
                      "",
                      std::string(kDifferentProtocols) + "pbrpcs and: pbrpc"},
        VolumeUrlCase{"r1:x/vol", {}, "", "", "Invalid port: r1:x"}));

}  // namespace
}  // namespace norvane
