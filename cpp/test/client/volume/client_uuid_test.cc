// The deterministic client UUID: the hash and the generator against fixed vectors, and the
// choice of inputs from fixture files and injected host facts.

#include "client/volume/client_uuid.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "client/base/strong_type.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "test/client/log/log_capture.h"

namespace norvane {
namespace {

using ::norvane::testing::TempDir;

std::string MetricText(const std::string& name) {
  auto metrics = MetricRegistry::GetInstance()->GetMetrics();
  auto it = metrics.find(name);
  if (it == metrics.end()) return "<missing>";
  const auto values = it->second->ToKeyValue();
  return values.empty() ? "" : values[0].second;
}

TEST(ClientUuidTest, StringHashAndHashCombineMatchTheReferenceValues) {
  EXPECT_EQ(StringHash(""), 0x553e93901e462a6eULL);
  EXPECT_EQ(StringHash("abc"), 0x32d82bf8ed3dba39ULL);
  // Whole 8-byte blocks with and without a tail agree with the library's own hash.
  for (const std::string text : {"01234567", "0123456789abcdef0123456789abcdef", "node1"}) {
    EXPECT_EQ(StringHash(text), std::hash<std::string>()(text)) << text;
  }
  uint64_t seed = 0;
  HashCombine(seed, StringHash("abc"));
  EXPECT_EQ(seed, 16344398509491675876ULL);
}

TEST(ClientUuidTest, RandomUuidTextVectors) {
  EXPECT_EQ(RandomUuidText(0), "IKS0L1H0-AMOx-Bs3d-7qxD-XYGDJy5ZeufO");
  EXPECT_EQ(RandomUuidText(1), "z9S5ahs9-jofy-lyvP-y6H0-ztQGmB2obHP4");
  EXPECT_EQ(RandomUuidText(4294967296ULL), RandomUuidText(0));
}

class ClientUuidSourcesTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  // The worked example's machine: every input present, no Kubernetes.
  ClientUuidSources Machine() {
    ClientUuidSources sources;
    sources.machine_id_paths = {Write("machine-id", "0123456789abcdef0123456789abcdef\n"),
                                dir_.path() + "/dbus-machine-id"};
    sources.cpuset_path = Write("cpuset", "/\n");
    sources.hostname = [] { return std::string("node1"); };
    sources.resolve = [this](const std::string& host) {
      ++resolved_;
      return addresses_;
    };
    sources.in_kubernetes = [this] { return kubernetes_; };
    sources.now_s = [] { return int64_t{1700000000}; };
    return sources;
  }

  TempDir dir_;
  std::set<std::string> addresses_ = {"10.0.0.2", "10.0.0.10"};
  bool kubernetes_ = false;
  int resolved_ = 0;
};

TEST_F(ClientUuidSourcesTest, WorkedExample) {
  ClientUuidSources sources = Machine();
  const std::string machine_id_path = sources.machine_id_paths[0];
  const std::string cpuset_path = sources.cpuset_path;
  EXPECT_EQ(GenerateDeterministicClientUuid("/mnt/data", sources),
            "2qo7JrY5-4JiU-vDEM-O8tQ-VzEusBnKRz4c");
  EXPECT_EQ(MetricText("/client/service/uuid_seed"), "14964809215494797057");
  EXPECT_EQ(MetricText("/client/service/uuid_generation_base"),
            machine_id_path + ": 0123456789abcdef0123456789abcdef; " + cpuset_path +
                ": /; Hostname: node1; Mountpoint: /mnt/data; ");
  EXPECT_EQ(resolved_, 0);
}

TEST_F(ClientUuidSourcesTest, MissingInputsMixInTheSortedAddressesThenTheTime) {
  // Kubernetes always adds the addresses, in ascending text order.
  kubernetes_ = true;
  const std::string with_addresses = GenerateDeterministicClientUuid("/mnt/data", Machine());
  EXPECT_NE(with_addresses, "2qo7JrY5-4JiU-vDEM-O8tQ-VzEusBnKRz4c");
  const std::string base = MetricText("/client/service/uuid_generation_base");
  EXPECT_NE(base.find("Mountpoint: /mnt/data; ip: 10.0.0.10, 10.0.0.2; "), std::string::npos)
      << base;

  // An empty machine id file counts as missing, and the second file is not read.
  kubernetes_ = false;
  ClientUuidSources sources = Machine();
  Write("machine-id", "\n");
  Write("dbus-machine-id", "fedcba");
  const std::string without_machine = GenerateDeterministicClientUuid("", sources);
  EXPECT_EQ(GenerateDeterministicClientUuid("", sources), without_machine) << "deterministic";
  const std::string no_machine = MetricText("/client/service/uuid_generation_base");
  EXPECT_EQ(no_machine.find("machine-id"), std::string::npos) << no_machine;
  EXPECT_EQ(no_machine.find("Mountpoint"), std::string::npos) << no_machine;
  EXPECT_NE(no_machine.find("ip: 10.0.0.10, 10.0.0.2; "), std::string::npos) << no_machine;

  // No addresses either: the time, shown as the seed after mixing it in.
  addresses_.clear();
  GenerateDeterministicClientUuid("", sources);
  const std::string seed = MetricText("/client/service/uuid_seed");
  EXPECT_NE(MetricText("/client/service/uuid_generation_base").find("time: " + seed + "; "),
            std::string::npos);
}

TEST_F(ClientUuidSourcesTest, TrailingNewlinesDoNotChangeTheUuid) {
  ClientUuidSources sources = Machine();
  const std::string with_newline = GenerateDeterministicClientUuid("/m", sources);
  Write("machine-id", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(GenerateDeterministicClientUuid("/m", sources), with_newline);
  // The dbus file stands in only when /etc/machine-id cannot be opened.
  std::remove(sources.machine_id_paths[0].c_str());
  Write("dbus-machine-id", "0123456789abcdef0123456789abcdef");
  GenerateDeterministicClientUuid("/m", sources);
  EXPECT_NE(MetricText("/client/service/uuid_generation_base").find("dbus-machine-id: 0123"),
            std::string::npos);
}

}  // namespace
}  // namespace norvane
