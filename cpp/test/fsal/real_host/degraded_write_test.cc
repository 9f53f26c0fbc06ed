// What a write to an erasure-coded (4+2) file acknowledged while one storage device refuses its
// writes leaves behind, through the real NFS-Ganesha: the gateway commits the rows without that
// device's pieces and does not rewrite them itself. The metadata service learns from the file's
// size update that the segment is to be caught up, "norvane.health" answers DEGRADED, and the
// data reads back with that device down and one more device gone: the file survives one more
// failure. Once the cluster's maintenance catches the segment up ("norvane.ec_catchup"), the
// file is healthy again and the metadata service hears so.
//
// The program runs norvane-testcluster (volume "volume", erasure coded 4+2 over six storage
// devices) and the real host with the module exporting it, in namespaces of its own where the
// machine allows it. Clients: the NFSv4.2 client of testing/real_host.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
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

bool private_namespace = false;

constexpr uint32_t kAttrFileId = 20;
// Two coding rows of the volume's layout: four data stripes of 128-KiB objects each.
constexpr size_t kWritten = 1 << 20;
constexpr uint32_t kPiece = 256 * 1024;

class DegradedWriteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    ASSERT_TRUE(StartHostWithOneVolume(
        "/tmp/norvane-degraded-write.XXXXXX", BuiltPrograms(), 6, private_namespace, &run_dir_,
        &cluster_, &host_, &why,
        {.export_items = {"max_request_wait_s = " + std::to_string(kShortRequestWaitS) + ";"},
         .cluster_arguments = {"--erasure-coding", "4+2@volume"}}))
        << why;
  }

  static void TearDownTestSuite() { StopHostAndCluster(&host_, &cluster_); }

  void TearDown() override {
    if (cluster_ == nullptr) return;
    EXPECT_EQ(cluster_->Command("clear-scripts"), "ok");
    for (const std::string& device : cluster_->devices()) {
      EXPECT_EQ(cluster_->Command("start-storage " + device), "ok");
    }
  }

  // The device that holds stripe `stripe` of the first segment of the file `file_id`; empty when
  // none does.
  static std::string DeviceOfStripe(uint64_t file_id, int stripe) {
    const std::string name = ":" + std::to_string(file_id) + "#0," + std::to_string(stripe);
    for (const std::string& device : cluster_->devices()) {
      const std::string files = cluster_->Command("files " + device) + " ";
      if (files.find(name + " ") != std::string::npos) return device;
    }
    return "";
  }

  // The value of the last "status" of the health document `report` (the file's own: the
  // segments' come before it).
  static std::string HealthStatus(const std::string& report) {
    const std::string key = "\"status\": \"";
    const size_t at = report.rfind(key);
    if (at == std::string::npos) return "";
    const size_t begin = at + key.size();
    return report.substr(begin, report.find('"', begin) - begin);
  }

  static inline std::string run_dir_;
  static inline TestClusterProcess* cluster_ = nullptr;
  static inline RealHost* host_ = nullptr;
};

// How the data reaches the file: one FILE_SYNC WRITE, whose commit is the write's own, or
// UNSTABLE WRITEs that a COMMIT writes back and commits.
struct WritePath {
  const char* name;
  bool file_sync;
};

// Stripe 1's device takes the first write the file's stripe sends it and refuses every later one
// (an internal error, which the write-back gives up on after its retries): the rows are written
// back and committed with five of their six pieces, and the write is acknowledged. The commit
// that left the stripe out names the segment in the file's size update (the catch-up record the
// metadata service keeps), the file's health is DEGRADED, and with the refusing device and the
// device of stripe 2 down (two data stripes gone) the data still reads back, decoded from the
// parity. Once the devices are back, the catch-up that the cluster's maintenance asks for
// ("norvane.ec_catchup") rewrites the missing pieces: the file is healthy, and its close tells
// the metadata service that the segment has caught up.
TEST_F(DegradedWriteTest, AWriteAcknowledgedWhileADeviceRefusesItsPiecesIsRecordedForTheCatchUp) {
  const WritePath paths[] = {{"FILE_SYNC WRITE", true}, {"UNSTABLE WRITEs and COMMIT", false}};
  int seed = 0;
  for (const WritePath& write_path : paths) {
    SCOPED_TRACE(write_path.name);
    ++seed;
    const std::string path = "/volume/degraded-" + std::to_string(seed);
    const std::string data = Pattern(kWritten, seed);
    std::unique_ptr<Nfs4Client> client = ConnectNfs41Client(*host_, 2);
    ASSERT_NE(client, nullptr);
    Nfs4Client::File file;
    ASSERT_EQ(UntilAnswered([&] { return client->Open(path, true, &file); }), Nfs4Client::kOk)
        << client->error();
    Nfs4Client::Attributes attributes;
    ASSERT_EQ(client->GetAttrs(file.handle, Nfs4Client::Mask({kAttrFileId}), &attributes),
              Nfs4Client::kOk);
    const uint64_t file_id = attributes.Number(0);
    // The stripes' files exist once the file has data: a first block, FILE_SYNC.
    uint32_t written = 0;
    ASSERT_EQ(UntilAnswered([&] {
                return client->Write(file, 0, data.substr(0, 4096), &written, true);
              }),
              Nfs4Client::kOk);
    const std::string refusing = DeviceOfStripe(file_id, 1);
    const std::string also_down = DeviceOfStripe(file_id, 2);
    ASSERT_FALSE(refusing.empty());
    ASSERT_FALSE(also_down.empty());
    ASSERT_NE(refusing, also_down);
    const std::string writes = std::to_string(kStorageService) + " " + std::to_string(kStorageWrite);
    ASSERT_EQ(cluster_->Command("delay storage:" + refusing + " " + writes + " 0 1"), "ok");
    ASSERT_EQ(cluster_->Command("error storage:" + refusing + " " + writes +
                                " INTERNAL_SERVER_ERROR 1000000"),
              "ok");
    const Clock::time_point start = Clock::now();
    if (write_path.file_sync) {
      const uint32_t status = client->Write(file, 0, data, &written, true);
      printf("FILE_SYNC WRITE of %zu bytes while device %s refuses writes: %s after %lld ms\n",
             data.size(), refusing.c_str(), Nfs4Client::StatusName(status).c_str(),
             static_cast<long long>(MillisecondsSince(start)));
      ASSERT_EQ(status, Nfs4Client::kOk) << client->error();
    } else {
      for (size_t offset = 0; offset < data.size(); offset += kPiece) {
        ASSERT_EQ(client->Write(file, offset, data.substr(offset, kPiece), &written),
                  Nfs4Client::kOk)
            << client->error();
      }
      const uint32_t status = UntilAnswered([&] { return client->Commit(file); });
      printf("UNSTABLE WRITEs and COMMIT of %zu bytes while device %s refuses writes: %s after "
             "%lld ms\n",
             data.size(), refusing.c_str(), Nfs4Client::StatusName(status).c_str(),
             static_cast<long long>(MillisecondsSince(start)));
      ASSERT_EQ(status, Nfs4Client::kOk) << client->error();
    }
    // Acknowledged: the size update that the commit sent and waited for named the segment.
    const std::string record = cluster_->Command("ec-record volume " + std::to_string(file_id));
    printf("the metadata service's record: %s\n", record.c_str());
    EXPECT_EQ(record.rfind("ok restored 0 catchup 0 caught_up - ", 0), 0u) << record;

    std::string health;
    ASSERT_EQ(client->GetXattr(path, "norvane.health", &health), Nfs4Client::kOk)
        << client->error();
    EXPECT_EQ(HealthStatus(health), "DEGRADED") << health;

    // Read from the devices, not from the gateway's cache: a LOCK drops the file's cached data.
    ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
    ASSERT_EQ(UntilAnswered([&] { return client->Lock(&file, 0, 1); }), Nfs4Client::kOk);
    ASSERT_EQ(client->Unlock(&file, 0, 1), Nfs4Client::kOk);
    ASSERT_EQ(cluster_->Command("stop-storage " + refusing), "ok");
    ASSERT_EQ(cluster_->Command("stop-storage " + also_down), "ok");
    std::string read_back;
    for (size_t offset = 0; offset < data.size(); offset += kPiece) {
      std::string piece;
      bool eof = false;
      const uint32_t status =
          UntilAnswered([&] { return client->Read(file, offset, kPiece, &piece, &eof); });
      ASSERT_EQ(status, Nfs4Client::kOk) << "READ at " << offset << ": " << client->error();
      read_back += piece;
    }
    EXPECT_TRUE(read_back == data) << read_back.size() << " bytes read back";

    ASSERT_EQ(cluster_->Command("start-storage " + refusing), "ok");
    ASSERT_EQ(cluster_->Command("start-storage " + also_down), "ok");
    // The maintenance asks again, a second apart, while the catch-up cannot be made yet: the
    // gateway returns the file's EC lease at a timer tick after its last use ("Lease already
    // held" until then), and reaches a device that came back once its connection is made anew
    // (the stripes it could not reach stay behind).
    std::string caught_up;
    const auto give_up = Clock::now() + std::chrono::minutes(2);
    for (;;) {
      const uint32_t status =
          UntilAnswered([&] { return client->GetXattr(path, "norvane.ec_catchup", &caught_up); });
      ASSERT_EQ(status, Nfs4Client::kOk) << client->error();
      printf("GETXATTR norvane.ec_catchup: %s\n", caught_up.c_str());
      if (caught_up == "SUCCESS" || Clock::now() > give_up) break;
      ASSERT_TRUE(caught_up.find("Lease already held") != std::string::npos ||
                  caught_up.find("could not be caught up") != std::string::npos)
          << caught_up;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(caught_up, "SUCCESS");
    ASSERT_EQ(client->GetXattr(path, "norvane.health", &health), Nfs4Client::kOk);
    EXPECT_EQ(HealthStatus(health), "OK") << health;
    EXPECT_EQ(client->CloseFile(&file), Nfs4Client::kOk);
    const std::string after = cluster_->Command("ec-record volume " + std::to_string(file_id));
    printf("after the catch-up and the close: %s\n", after.c_str());
    EXPECT_EQ(after.rfind("ok restored 0 catchup - caught_up 0 ", 0), 0u) << after;
  }
}

}  // namespace
}  // namespace norvane::testing

int main(int argc, char** argv) {
  return norvane::testing::RunRealHostTestProgram(argc, argv,
                                                  &norvane::testing::private_namespace);
}
