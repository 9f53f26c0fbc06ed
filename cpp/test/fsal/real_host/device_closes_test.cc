// The closes of files on a storage device that holds its write-backs, through the real
// NFS-Ganesha with NFSv4.1 clients: ten files of that device are written and closed at once, and
// their closes wait on in the background for the device's answers, more of them than the close
// pools have threads. Meanwhile files of the other devices are written and closed, then opened
// again and asked for their attributes: each answer comes within a second (their closes had
// queued behind the held device's, and an OPEN or GETATTR of such a file waited for its close
// until the bound and answered "later", for as long as the device held its answers). Once the
// device answers, every file reads back what was written.
//
// The program runs norvane-testcluster (volume "volume", three storage devices, each file on one)
// and the real host with the module exporting it with a short request bound, in namespaces of
// their own where the machine allows it.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/main/beside_program.h"
#include "testing/main/test_watchdog.h"
#include "testing/process/cluster_process.h"
#include "testing/real_host/host_test_main.h"
#include "testing/real_host/nfs4_client.h"
#include "testing/real_host/real_host.h"

namespace norvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The export's bound (its max_request_wait_s).
constexpr int64_t kBoundMs = kShortRequestWaitS * 1000;
// Files of the held device: more than the threads of each close pool.
constexpr int kHeldFiles = 10;
// Files made in all, spread over the three devices in turn.
constexpr int kFiles = 3 * kHeldFiles + 3;
// How long an OPEN or GETATTR of a file of another device may take.
constexpr int64_t kAnswerMs = 1000;
// NFSv4's size attribute.
constexpr uint32_t kSizeAttribute = 4;

bool private_namespace = false;

class DeviceClosesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    ASSERT_TRUE(StartHostWithOneVolume(
        "/tmp/norvane-device-closes.XXXXXX", BuiltPrograms(), 3, private_namespace, &run_dir_,
        &cluster_, &host_, &why,
        {.export_items = {"max_request_wait_s = " + std::to_string(kShortRequestWaitS) + ";"}}))
        << why;
  }

  static void TearDownTestSuite() { StopHostAndCluster(&host_, &cluster_); }

  void SetUp() override {
    ASSERT_NE(host_, nullptr);
    ASSERT_TRUE(host_->running());
  }

  // The hold is ended before its held answers go: a write sent again in between would be held
  // anew, for good.
  void TearDown() override {
    EXPECT_EQ(cluster_->Command("clear-scripts"), "ok");
    EXPECT_EQ(cluster_->Command("release-held"), "ok");
  }

  // The file id of each path of the volume ("/name"), from the metadata service's namespace.
  static std::map<std::string, int64_t> FileIds() {
    std::map<std::string, int64_t> ids;
    std::vector<std::string> lines;
    if (!cluster_->CommandWithLines("namespace volume", &lines)) return ids;
    for (const std::string& line : lines) {
      std::istringstream words(line);
      std::string entry;
      std::string mode;
      int64_t id = 0;
      int64_t size = 0;
      std::string path;
      if (words >> entry >> id >> mode >> size >> path && entry == "entry") ids[path] = id;
    }
    return ids;
  }

  // The device that stores the data of each file id ("files <device>" names its stripe files
  // "<volume>:<id>#<segment>,<stripe>").
  static std::map<int64_t, std::string> DevicesOfFiles() {
    std::map<int64_t, std::string> devices;
    for (const std::string& device : cluster_->devices()) {
      std::istringstream words(cluster_->Command("files " + device));
      std::string word;
      words >> word;  // "ok"
      while (words >> word) {
        const size_t colon = word.find(':');
        const size_t hash = word.find('#');
        if (colon == std::string::npos || hash == std::string::npos || hash < colon) continue;
        devices[std::stoll(word.substr(colon + 1, hash - colon - 1))] = device;
      }
    }
    return devices;
  }

  // Writes `data` into `path` of a client of its own and closes the file: the status of the
  // close, or of the step before it that failed.
  static uint32_t WriteAndClose(const std::string& path, const std::string& data) {
    Nfs4Client client(1, 0, 0);
    if (client.Connect(host_->nfs_port()) != Nfs4Client::kOk) return Nfs4Client::kTransportError;
    Nfs4Client::File file;
    uint32_t status = client.Open(path, false, &file);
    if (status != Nfs4Client::kOk) return status;
    uint32_t written = 0;
    status = client.Write(file, 0, data, &written);
    if (status != Nfs4Client::kOk) return status;
    status = client.CloseFile(&file);
    // A close answered "later" is sent again, as an NFS client does.
    for (int i = 0; i < 20 && status == Nfs4Client::kDelay; ++i) status = client.CloseFile(&file);
    return status;
  }

  static inline std::string run_dir_;
  static inline TestClusterProcess* cluster_ = nullptr;
  static inline RealHost* host_ = nullptr;
};

TEST_F(DeviceClosesTest, FilesOfOtherDevicesOpenAndAnswerWhileOneDeviceHoldsItsWriteBacks) {
  std::unique_ptr<Nfs4Client> client = ConnectNfs41Client(*host_);
  ASSERT_NE(client, nullptr);
  // The files, each written once so that its device stores it.
  for (int i = 0; i < kFiles; ++i) {
    Nfs4Client::File file;
    const std::string path = "/volume/file-" + std::to_string(i);
    ASSERT_EQ(client->Open(path, true, &file), Nfs4Client::kOk) << path << ": " << client->error();
    uint32_t written = 0;
    ASSERT_EQ(client->Write(file, 0, "x", &written), Nfs4Client::kOk) << client->error();
    ASSERT_EQ(client->CloseFile(&file), Nfs4Client::kOk) << client->error();
  }
  const std::map<std::string, int64_t> ids = FileIds();
  const std::map<int64_t, std::string> devices = DevicesOfFiles();
  const std::string held_device = cluster_->devices().front();
  std::vector<std::string> held_paths;
  std::vector<std::string> other_paths;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "/file-" + std::to_string(i);
    ASSERT_EQ(ids.count(name), 1u) << name;
    const auto device = devices.find(ids.at(name));
    ASSERT_NE(device, devices.end()) << name << " is stored on no device";
    (device->second == held_device ? held_paths : other_paths).push_back("/volume" + name);
  }
  ASSERT_GE(held_paths.size(), static_cast<size_t>(kHeldFiles));
  held_paths.resize(kHeldFiles);
  ASSERT_GE(other_paths.size(), 4u);
  other_paths.resize(4);
  std::vector<std::string> other_handles(other_paths.size());
  for (size_t i = 0; i < other_paths.size(); ++i) {
    ASSERT_EQ(client->LookupHandle(other_paths[i], &other_handles[i]), Nfs4Client::kOk)
        << client->error();
  }

  // The held device keeps every write-back's answer until the test lets them go. Its files are
  // written and closed at once: each close is answered within the bound, and the closes of the
  // files' I/O objects and records go on behind the held answers.
  ASSERT_EQ(cluster_->Command("hold storage:" + held_device + " " +
                              std::to_string(kStorageService) + " " +
                              std::to_string(kStorageWrite) + " 1000"),
            "ok");
  std::vector<std::future<uint32_t>> held_closes;
  for (int i = 0; i < kHeldFiles; ++i) {
    held_closes.push_back(std::async(std::launch::async, [path = held_paths[i], i] {
      return WriteAndClose(path, Pattern(4096, i));
    }));
  }
  std::vector<uint32_t> held_statuses;
  for (std::future<uint32_t>& close : held_closes) {
    ASSERT_EQ(close.wait_for(std::chrono::milliseconds(30 * kBoundMs)), std::future_status::ready)
        << "a close waited for the held device past its bound";
    held_statuses.push_back(close.get());
  }
  ASSERT_NE(cluster_->Command("held"), "ok 0") << "no write-back waits for the held device";

  // The files of the other devices, written and closed meanwhile, open again and answer at once.
  std::vector<std::string> failures;
  for (size_t i = 0; i < other_paths.size(); ++i) {
    const std::string& path = other_paths[i];
    EXPECT_EQ(WriteAndClose(path, Pattern(4096, 100 + static_cast<int>(i))), Nfs4Client::kOk)
        << path;
    const std::string& handle = other_handles[i];
    Clock::time_point sent = Clock::now();
    Nfs4Client::Attributes attributes;
    const uint32_t got = client->GetAttrs(handle, Nfs4Client::Mask({kSizeAttribute}), &attributes);
    const int64_t getattr_ms = MillisecondsSince(sent);
    sent = Clock::now();
    Nfs4Client::File file;
    Nfs4Client::OpenHow how;
    const uint32_t opened = client->Open(path, how, &file);
    const int64_t open_ms = MillisecondsSince(sent);
    printf("%s: GETATTR %s after %lld ms, OPEN %s after %lld ms\n", path.c_str(),
           Nfs4Client::StatusName(got).c_str(), static_cast<long long>(getattr_ms),
           Nfs4Client::StatusName(opened).c_str(), static_cast<long long>(open_ms));
    fflush(stdout);
    EXPECT_EQ(opened, Nfs4Client::kOk) << path;
    EXPECT_LE(open_ms, kAnswerMs) << path;
    EXPECT_EQ(got, Nfs4Client::kOk) << path;
    EXPECT_LE(getattr_ms, kAnswerMs) << path;
    if (got == Nfs4Client::kOk) EXPECT_EQ(attributes.Number(0), 4096u) << path;
    if (opened == Nfs4Client::kOk) EXPECT_EQ(client->CloseFile(&file), Nfs4Client::kOk) << path;
  }

  // The device answers again: every file reads back what was written. The hold ends before the
  // held answers go, or a write-back sent again in between is held anew and its close waits for
  // that answer until the storage call's own time-out (minutes).
  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  ASSERT_EQ(cluster_->Command("release-held"), "ok");
  for (uint32_t status : held_statuses) {
    EXPECT_TRUE(status == Nfs4Client::kOk || status == Nfs4Client::kDelay) << status;
  }
  const auto read_back = [&](const std::string& path, const std::string& data) {
    Nfs4Client::File file;
    uint32_t opened = Nfs4Client::kDelay;
    // An open of a file whose close still ends answers "later" until it has. The closes held
    // behind the device end after their writes' retries, which on a loaded machine (or under the
    // thread checker) take minutes for ten files: the open is sent again until they have.
    const Clock::time_point until = Clock::now() + std::chrono::minutes(4);
    while (opened == Nfs4Client::kDelay && Clock::now() < until) {
      opened = client->Open(path, Nfs4Client::OpenHow(), &file);
    }
    ASSERT_EQ(opened, Nfs4Client::kOk) << path << ": " << client->error();
    std::string read;
    bool eof = false;
    EXPECT_EQ(client->Read(file, 0, static_cast<uint32_t>(data.size()), &read, &eof),
              Nfs4Client::kOk);
    EXPECT_TRUE(read == data) << path << ": " << read.size() << " bytes read back";
    EXPECT_EQ(client->CloseFile(&file), Nfs4Client::kOk);
  };
  for (int i = 0; i < kHeldFiles; ++i) read_back(held_paths[i], Pattern(4096, i));
  for (size_t i = 0; i < other_paths.size(); ++i) {
    read_back(other_paths[i], Pattern(4096, 100 + static_cast<int>(i)));
  }
  EXPECT_TRUE(host_->running());
}

}  // namespace
}  // namespace norvane::testing

int main(int argc, char** argv) {
  return norvane::testing::RunRealHostTestProgram(argc, argv, &norvane::testing::private_namespace);
}
