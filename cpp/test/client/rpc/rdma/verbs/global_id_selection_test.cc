/*
 * Checks how one device, port and GID are picked from a device list and a config, which error
 * results when no pick is possible, and how the text report explains the outcome. The selection
 * runs in the Selection constructor; the tests then read its result through accessors. Most tests
 * pass plain structs assembled by the short builder functions, while the last one goes through a
 * fake verbs table and a temporary sysfs tree. Device ids and GID indices count from 0, port
 * numbers from 1.
 */
#include "client/rpc/rdma/verbs/global_id_selection.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/rpc/rdma/verbs/ib_verbs.h"
#include "test/client/log/logged_messages.h"
#include "testing/verbs/fake_verbs_devices.h"

namespace norvane {
namespace {

using Selection = GlobalIDSelection;

// IPv4-mapped layout: ten zero bytes, two 0xff bytes, then the address. Ipv4Gid(10, 0, 0, 1)
// therefore ends in ffff:0a00:0001, the form the report test expects next to 10.0.0.1.
GidBytes Ipv4Gid(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
// The fe80 prefix makes the address link-local. The argument fills only the low byte of the last
// group, so LinkLocalGid(1) ends in 4401.
GidBytes LinkLocalGid(uint8_t last) {
  return {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, last};
}
// The first argument lands in the second byte and so outweighs the last one in a numeric
// comparison: (2, 1) is 2002:0db8::1, which is larger than (1, 9), 2001:0db8::9.
GidBytes GlobalIpv6Gid(uint8_t first, uint8_t last) {
  return {0x20, first, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
}

Selection::Gid G(const GidBytes& value, bool roce_v2 = false) {
  Selection::Gid gid;
  gid.value = value;
  gid.is_roce_v2 = roce_v2;
  return gid;
}

// A GID's index is its position in the vector, so the order of the arguments matters to the
// expected results.
Selection::Port P(int link_layer, std::vector<Selection::Gid> gids, bool active = true) {
  Selection::Port port;
  port.link_layer = link_layer;
  port.active = active;
  port.gids = std::move(gids);
  return port;
}

// Ports are numbered by position starting at 1: the first element is port 1.
Selection::Device D(const std::string& name, std::vector<Selection::Port> ports) {
  Selection::Device device;
  device.name = name;
  device.ports = std::move(ports);
  return device;
}

// The defaults leave device, port and GID index unconfigured, so a plain Config() asks for a fully
// automatic choice.
RdmaConfig Config(const std::string& device = "", int port = -1, int gid_index = -1) {
  RdmaConfig config;
  config.enabled_ = true;
  config.device_ = device;
  config.port_ = port;
  config.gid_index_ = gid_index;
  return config;
}

// Same values as IBV_LINK_LAYER_INFINIBAND and IBV_LINK_LAYER_ETHERNET in the verbs API.
constexpr int kIb = 1;
constexpr int kEth = 2;

// Index 0 is link-local v1, 1 is link-local v2, 2 is IPv4 v1 and 3 is IPv4 v2. Several tests
// depend on this order and on index 3 being the automatic choice.
Selection::Device RoceDeviceWithFourGids(const std::string& name) {
  return D(name, {P(kEth, {G(LinkLocalGid(1)), G(LinkLocalGid(1), true), G(Ipv4Gid(10, 0, 0, 1)),
                           G(Ipv4Gid(10, 0, 0, 1), true)})});
}

// The winner is last in the list and leads in both respects, so taking the first entry, or looking
// at only one of the two properties and keeping the first match, would not give index 3.
TEST(GlobalIDSelectionTest, RoceV2BeatsV1AndRoutableBeatsLinkLocal) {
  Selection selection({RoceDeviceWithFourGids("roce0")}, Config());
  ASSERT_TRUE(selection.success()) << selection.error();
  EXPECT_EQ(selection.chosen_device_id(), 0);
  EXPECT_EQ(selection.chosen_port(), 1);
  EXPECT_EQ(selection.chosen_gid_index(), 3);
}

// Each row isolates one rule by keeping the stronger criteria equal between its two GIDs.
TEST(GlobalIDSelectionTest, EthernetTieBreaks) {
  struct Case {
    std::vector<Selection::Gid> gids;
    int expected;
  };
  const std::vector<Case> cases = {
      // IPv4-mapped beats IPv6 global.
      {{G(GlobalIpv6Gid(1, 1), true), G(Ipv4Gid(10, 0, 0, 1), true)}, 1},
      // Of two IPv6 globals the numerically smaller.
      {{G(GlobalIpv6Gid(2, 1), true), G(GlobalIpv6Gid(1, 9), true)}, 1},
      {{G(GlobalIpv6Gid(1, 1), true), G(GlobalIpv6Gid(2, 0), true)}, 0},
      // Equal values on consecutive indices: the later one.
      {{G(Ipv4Gid(10, 0, 0, 1)), G(Ipv4Gid(10, 0, 0, 1))}, 1},
      // Null entries are never chosen automatically.
      {{G(GidBytes{}), G(LinkLocalGid(5))}, 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Selection selection({D("eth0", {P(kEth, cases[i].gids)})}, Config());
    ASSERT_TRUE(selection.success()) << i;
    // The row number is printed on failure, since the rows have no names.
    EXPECT_EQ(selection.chosen_gid_index(), cases[i].expected) << i;
  }
}

TEST(GlobalIDSelectionTest, InfiniBandIsTheDefaultEvenWhenListedAfterRoce) {
  // Index 1 holds the numerically smaller address (ending in 1 against 7), yet index 0 is
  // expected: the Ethernet tie-breaks do not apply to InfiniBand.
  Selection selection({RoceDeviceWithFourGids("roce0"),
                       D("ib0", {P(kIb, {G(GlobalIpv6Gid(0x80, 7)), G(GlobalIpv6Gid(0x80, 1))})})},
                      Config());
  ASSERT_TRUE(selection.success());
  EXPECT_EQ(selection.chosen_device_id(), 1);
  // On InfiniBand the first usable GID wins.
  EXPECT_EQ(selection.chosen_gid_index(), 0);
}

TEST(GlobalIDSelectionTest, ConfiguredChoicesAndTheirFailures) {
  // ib0 has two active ports with one and two GIDs, the last of them null; the only port of ib1 is
  // down. The error texts below quote these counts, so changing the devices means changing the
  // messages too.
  const std::vector<Selection::Device> devices = {
      D("ib0", {P(kIb, {G(GlobalIpv6Gid(1, 1))}), P(kIb, {G(GlobalIpv6Gid(1, 2)), G(GidBytes{})})}),
      D("ib1", {P(kIb, {G(GlobalIpv6Gid(1, 3))}, false)}),
  };
  struct Case {
    RdmaConfig config;
    std::string error;  // empty: success with the port and index below
    int device = 0;
    int port = 0;
    int gid_index = 0;
  };
  // Rows that set a port without a device are resolved against the default device ib0. That is why
  // port 3 fails with a message about ib0 having only 2 ports.
  const std::vector<Case> cases = {
      {Config(), "", 0, 1, 0},
      {Config("ib0", 2), "", 0, 2, 0},
      // A configured index may name a null entry.
      {Config("", 2, 1), "", 0, 2, 1},
      {Config("nope"), "Device nope specified in config was not found."},
      {Config("ib1"), "There is no active port on the device ib1 specified in config."},
      {Config("", 3), "Port 3 was specified in config, but device ib0 has only 2 ports."},
      {Config("", 1, 1),
       "GID index 1 was specified in config, but device ib0 port 1 has only 1 GIDs."},
  };
  for (const Case& c : cases) {
    Selection selection(devices, c.config);
    if (c.error.empty()) {
      ASSERT_TRUE(selection.success()) << selection.error();
      EXPECT_EQ(selection.chosen_device_id(), c.device);
      EXPECT_EQ(selection.chosen_port(), c.port);
      EXPECT_EQ(selection.chosen_gid_index(), c.gid_index);
    } else {
      EXPECT_FALSE(selection.success());
      EXPECT_EQ(selection.error(), c.error);
      // Searching backwards from position 0 can only match at the very start, so this is a prefix
      // test. What the report says after the error is left open.
      EXPECT_EQ(selection.DebugString().rfind("Failed to select a usable GID: " + c.error, 0), 0u);
    }
  }
}

// Each input gets one stage further than the one before: no device at all, then a device without
// an active port, then an active port whose only GID is null.
TEST(GlobalIDSelectionTest, NothingUsable) {
  // The vector type is spelled out because bare braces could also initialise the device-list
  // pointer that the enumeration test passes.
  EXPECT_EQ(Selection(std::vector<Selection::Device>{}, Config()).error(),
            "No ibverbs device found.");
  EXPECT_EQ(Selection({D("ib0", {P(kIb, {G(GlobalIpv6Gid(1, 1))}, false)})}, Config()).error(),
            "There is no active port on any ibverbs device.");
  EXPECT_EQ(Selection({D("ib0", {P(kIb, {G(GidBytes{})})})}, Config()).error(),
            "There is no non-null GID on an active port.");
}

// Hints name only the settings that differ from the defaults. Index 3 of roce0 needs just
// rdma.device, being the default there, index 2 needs rdma.gid_index as well, and index 1 of ib0
// needs only rdma.gid_index. The chosen GID gets no hint.
TEST(GlobalIDSelectionTest, ReportMarksTheChoiceAndTellsHowToPinTheOthers) {
  // Port 2 of ib0 is down and has no GIDs, which shows that unusable ports are still listed.
  Selection selection(
      {D("ib0", {P(kIb, {G(GlobalIpv6Gid(1, 1)), G(GlobalIpv6Gid(1, 2))}), P(kIb, {}, false)}),
       RoceDeviceWithFourGids("roce0")},
      Config());
  ASSERT_TRUE(selection.success());
  const std::string expected =
      "Selected device ib0 port 1 GID index 0 value 2001:0db8:0000:0000:0000:0000:0000:0001\n"
      "\n"
      "Considered devices, ports and GIDs:\n"
      "\n"
      " * [Chosen][Default]Device ib0\n"
      "\n"
      "    * [Chosen][Default]Port 1\n"
      "      active, LID: 0, link layer: Infiniband\n"
      "\n"
      "       - [Chosen][Default]GID index 0\n"
      "         2001:0db8:0000:0000:0000:0000:0000:0001\n"
      "         InfiniBand\n"
      "\n"
      "       - GID index 1\n"
      "         2001:0db8:0000:0000:0000:0000:0000:0002\n"
      "         InfiniBand\n"
      "         use the following settings in config file to choose this GID:\n"
      "           rdma.gid_index=1\n"
      "\n"
      "    * Port 2\n"
      "      not active, LID: 0, link layer: Infiniband\n"
      "\n"
      " * Device roce0\n"
      "\n"
      "    * [Default for device roce0]Port 1\n"
      "      active, LID: 0, link layer: Ethernet\n"
      "\n"
      "       - GID index 0\n"
      "         fe80:0000:0000:0000:0211:22ff:fe33:4401\n"
      "         Link-Local\n"
      "         use the following settings in config file to choose this GID:\n"
      "           rdma.device=roce0\n"
      "           rdma.gid_index=0\n"
      "\n"
      "       - GID index 1\n"
      "         fe80:0000:0000:0000:0211:22ff:fe33:4401\n"
      "         RoCEv2, Link-Local\n"
      "         use the following settings in config file to choose this GID:\n"
      "           rdma.device=roce0\n"
      "           rdma.gid_index=1\n"
      "\n"
      "       - GID index 2\n"
      "         0000:0000:0000:0000:0000:ffff:0a00:0001(10.0.0.1)\n"
      "         IPv4\n"
      "         use the following settings in config file to choose this GID:\n"
      "           rdma.device=roce0\n"
      "           rdma.gid_index=2\n"
      "\n"
      "       - [Default for port 1]GID index 3\n"
      "         0000:0000:0000:0000:0000:ffff:0a00:0001(10.0.0.1)\n"
      "         RoCEv2, IPv4\n"
      "         use the following settings in config file to choose this GID:\n"
      "           rdma.device=roce0\n"
      "\n";
  // The whole text is compared, so indentation and blank lines are part of the expectation.
  EXPECT_EQ(selection.DebugString(), expected);
}

TEST(GlobalIDSelectionTest, ConfiguredChoiceIsMarkedFromConfig) {
  // The configured index 2 differs from the automatic choice 3. Device and port thus carry both
  // the config and the default mark, while the GID carries only the config mark.
  Selection selection({RoceDeviceWithFourGids("roce0")}, Config("roce0", 1, 2));
  ASSERT_TRUE(selection.success());
  const std::string report = selection.DebugString();
  EXPECT_NE(report.find(" * [Chosen][From Config][Default]Device roce0\n"), std::string::npos);
  EXPECT_NE(report.find("    * [Chosen][From Config][Default]Port 1\n"), std::string::npos);
  // The blank line directly after the IPv4 line shows that no settings hint follows for the GID
  // already in use.
  EXPECT_NE(report.find("       - [Chosen][From Config]GID index 2\n"
                        "         0000:0000:0000:0000:0000:ffff:0a00:0001(10.0.0.1)\n"
                        "         IPv4\n\n"),
            std::string::npos)
      << report;
}

// Enumeration through the verbs table: described devices, with the RoCE types in a sysfs tree.
class GlobalIDSelectionEnumerationTest : public ::testing::Test {
 protected:
  // The process id keeps parallel test processes apart, and the removal clears whatever an earlier
  // process with the same id left behind. The root has to be switched before a Selection reads GID
  // types.
  GlobalIDSelectionEnumerationTest()
      : root_(std::filesystem::path(::testing::TempDir()) /
              ("gid_selection_sysfs-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(root_);
    SetInfinibandSysfsRootForTest(root_.string());
  }
  // The root is set through a free function and so outlives the fixture object unless it is put
  // back here.
  ~GlobalIDSelectionEnumerationTest() override {
    SetInfinibandSysfsRootForTest("");
    std::filesystem::remove_all(root_);
  }
  // Mirrors the sysfs layout <device>/ports/<port>/gid_attrs/types/<index>. The temporary stream
  // is closed at the end of its statement, so the content is complete when the function returns.
  void WriteGidType(const std::string& device, int port, int index, const std::string& type) {
    const auto dir = root_ / device / "ports" / std::to_string(port) / "gid_attrs" / "types";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / std::to_string(index)) << type << "\n";
  }

  std::filesystem::path root_;
};

TEST_F(GlobalIDSelectionEnumerationTest, ReadsTypesFromSysfsAndClosesEveryDevice) {
  testing::FakePort roce;
  roce.link_layer = IBV_LINK_LAYER_ETHERNET;
  // The addresses come in equal pairs, so only the type files can tell the members of a pair
  // apart.
  roce.gids = {LinkLocalGid(1), LinkLocalGid(1), Ipv4Gid(10, 0, 0, 1), Ipv4Gid(10, 0, 0, 1)};
  testing::FakePort down;
  down.active = false;
  testing::FakePort broken;
  broken.query_error = EIO;
  testing::FakeDevice unopenable;
  unopenable.name = "bad0";
  unopenable.fails_to_open = true;
  // bad0 comes first and cannot be opened, but it still occupies id 0, which is why roce0 is
  // expected as device 1. Its ports become 1 (usable), 2 (down) and 3 (query fails).
  testing::FakeVerbsDevices fake({unopenable, {"roce0", {roce, down, broken}}});
  // Installs the fake for the whole process; the Get() calls below return this table.
  IbVerbs::Set(fake.CreateTable());
  WriteGidType("roce0", 1, 0, "IB/RoCE v1");
  WriteGidType("roce0", 1, 1, "RoCE v2");
  WriteGidType("roce0", 1, 2, "IB/RoCE v1");
  // Index 3 has no type file: it counts as v1, so the v2 link-local address wins over it.

  testing::LoggedMessages logged;
  // The count is not needed: the list ends with a null pointer, and the selection receives only
  // the list.
  ibv_device** list = IbVerbs::Get()->ibv_get_device_list(nullptr);
  {
    // The inner scope destroys the selection before the device list is freed.
    Selection selection(list, Config());
    ASSERT_TRUE(selection.success()) << selection.error();
    EXPECT_EQ(selection.chosen_device_id(), 1);
    EXPECT_EQ(selection.chosen_port(), 1);
    // The v2 link-local address also beats the v1 IPv4 address at index 2, so the RoCE version
    // outranks the address kind.
    EXPECT_EQ(selection.chosen_gid_index(), 1);
  }
  IbVerbs::Get()->ibv_free_device_list(list);
  EXPECT_EQ(fake.open_contexts(), 0);
  // The exact list shows that an inactive port is passed over silently, while a failed open or
  // port query logs an error and enumeration goes on. 5 is EIO, set above.
  EXPECT_EQ(logged.GetWithLevels(),
            (std::vector<std::string>{"E Couldn't get context for bad0",
                                      "E Could not query port 3: 5: Input/output error, "
                                      "trying next"}));
}

}  // namespace
}  // namespace norvane
