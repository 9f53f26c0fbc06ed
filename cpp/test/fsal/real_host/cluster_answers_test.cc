// What NFSv4.1 clients see through the real NFS-Ganesha when the cluster answers what it should
// not: a lock renewal "granted" without the locks it was sent, a storage device whose clock lags
// the cluster's by more than the lease, write answers that put a file's size far past its writes,
// attributes no file can have. The file whose locks the cluster no longer holds fails its I/O
// (NFS4ERR_IO) instead of going on as the holder or answering "later" for ever; a read and the
// size of a file stay what its writes made; attributes no file has answer NFS4ERR_IO. And lock
// ranges past the largest offset (LOCK, LOCKT, LOCKU) reach the cluster as ranges to the end of
// the file, which the cluster can address.
//
// The program runs norvane-testcluster (volume "volume", one storage device) and the real host
// with the module exporting it, in namespaces of its own where the machine allows it. The
// module's metadata cache keeps attributes for a second, so that a GETATTR after that reaches the
// metadata service.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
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

constexpr uint32_t kAttrType = 1;
constexpr uint32_t kAttrSize = 4;
constexpr uint32_t kAttrFileId = 20;
constexpr uint64_t kDirectory = 2;  // NF4DIR
constexpr uint64_t kLargestOffset = (uint64_t{1} << 63) - 1;

class ClusterAnswersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // The host keeps attributes as long as the module says, a second.
    ASSERT_TRUE(StartHostWithOneVolume(
        "/tmp/norvane-cluster-answers.XXXXXX", BuiltPrograms(), 1, private_namespace, &run_dir_,
        &cluster_, &host_, &why,
        {.extra_config = "EXPORT_DEFAULTS {\n  Attr_Expiration_Time = 1;\n}\n",
         .client_options = "metadata-cache-ttl-s = 1\nreaddir-max-entries = 5000\n"}))
        << why;
  }

  // The host must end cleanly; its severe lines may only be those of the EIO answers and closes
  // of the files whose locks were lost (not of their unlocks: a lost lock is held nowhere, and its
  // unlock takes effect), and the host's own lines for the EIO answers of refused attributes.
  static void TearDownTestSuite() { StopHostAndCluster(&host_, &cluster_, &IsExpectedSevereLine); }
  static bool IsExpectedSevereLine(const std::string& line) {
    return (IsLostLockIoLine(line) && !IsFailedUnlockLine(line)) ||
           (line.find(" :NFS4 :CRIT :Error I/O error") != std::string::npos &&
            line.find(" converted to NFS4ERR_IO") != std::string::npos);
  }

  void TearDown() override {
    if (cluster_ != nullptr) {
      EXPECT_EQ(cluster_->Command("clear-scripts"), "ok");
      EXPECT_EQ(cluster_->Command("storage-time-offset 0"), "ok");
    }
  }

  static std::unique_ptr<Nfs4Client> Connect() { return ConnectNfs41Client(*host_); }

  // What follows a lost lock list of `file` (locked over [0, 4096) by `holder`): the lost lock is
  // held nowhere, so that its LOCKU (with `unlock`; else the host's release of the lock at the
  // CLOSE) and the CLOSE answer NFS4_OK and the host logs no failed unlock; and the client's next
  // LOCK, of a new file at `next`, is held at the storage device, as every later one.
  static void ExpectTheLostLockToEndWithItsFile(Nfs4Client* holder, Nfs4Client::File* file,
                                                bool unlock, const std::string& next) {
    const size_t from = host_->LogSize();
    if (unlock) EXPECT_EQ(holder->Unlock(file, 0, 4096), Nfs4Client::kOk) << holder->error();
    EXPECT_EQ(holder->CloseFile(file), Nfs4Client::kOk) << holder->error();
    for (const std::string& line : host_->SevereLogLines(from)) {
      EXPECT_FALSE(IsFailedUnlockLine(line)) << line;
    }
    for (int i = 0; i < 2; ++i) {
      Nfs4Client::File later;
      ASSERT_EQ(holder->Open(next + "-" + std::to_string(i), true, &later), Nfs4Client::kOk)
          << holder->error();
      ASSERT_EQ(holder->Lock(&later, 0, 4096), Nfs4Client::kOk) << holder->error();
      const std::vector<std::string> held = DeviceLocks(cluster_);
      EXPECT_EQ(std::count(held.begin(), held.end(), "0+4096"), 1)
          << "the device holds " << ::testing::PrintToString(held);
      EXPECT_EQ(holder->Unlock(&later, 0, 4096), Nfs4Client::kOk) << holder->error();
      EXPECT_EQ(holder->CloseFile(&later), Nfs4Client::kOk) << holder->error();
    }
  }

  // Waits until the client library's log holds `text`.
  static bool WaitForLibraryLine(const std::string& text, std::chrono::seconds limit) {
    return WaitForLogLine(
        run_dir_ + "/norvane.log",
        [&](const std::string& line) { return line.find(text) != std::string::npos; }, limit);
  }

  static inline std::string run_dir_;
  static inline TestClusterProcess* cluster_ = nullptr;
  static inline RealHost* host_ = nullptr;
};

// A metadata service that answers every chunk of a listing with 1,000 names it never gave before
// and a new cursor, without end: the client's READDIRs, each from the cookie the one before ended
// at, list the names that fit into the listing's bound ("readdir-max-entries", 5,000 for this
// suite) and then answer NFS4ERR_IO, the client library logging an error line that names the
// directory; once the service answers soundly and the directory has changed (the host keeps the
// names it was handed until then), it lists as it is.
TEST_F(ClusterAnswersTest, AListingWithoutEndEndsWithIoAtItsBound) {
  std::unique_ptr<Nfs4Client> client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->Create("/volume/endless", nullptr), Nfs4Client::kOk) << client->error();
  ASSERT_EQ(cluster_->Command("endless-listing volume 1000"), "ok");
  // The module keeps the new directory's empty listing for its cache's lifetime, a second: the
  // listing after it asks the metadata service.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::vector<std::string> names;
  int calls = 0;
  const Clock::time_point start = Clock::now();
  const uint32_t status = client->ReadDir("/volume/endless", &names, &calls);
  printf("READDIR of a directory without end: %s after %d calls, %zu names, %lld ms\n",
         Nfs4Client::StatusName(status).c_str(), calls, names.size(),
         static_cast<long long>(MillisecondsSince(start)));
  EXPECT_EQ(status, Nfs4Client::kIo);
  EXPECT_LE(names.size(), 5000u);
  EXPECT_GE(names.size(), 4000u);
  EXPECT_TRUE(WaitForLibraryLine("Refused a chunk of the listing of directory ",
                                 std::chrono::seconds(1)));
  // The host keeps the names it was handed until the directory changes.
  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  ASSERT_EQ(client->Create("/volume/endless/sub", nullptr), Nfs4Client::kOk) << client->error();
  ASSERT_EQ(client->ReadDir("/volume/endless", &names, &calls), Nfs4Client::kOk);
  EXPECT_EQ(names, std::vector<std::string>{"sub"});
}

// A lock renewal that the storage device answers "success" without the file's lock: the device no
// longer holds it for this gateway, and after the lease grants the range to another. The gateway
// takes the lock as lost, as when the device restarted: the file's I/O answers NFS4ERR_IO, its
// CLOSE lets the lost lock go without an error, and the client's later locks are held again.
TEST_F(ClusterAnswersTest, ARenewalWithoutTheLockFailsTheFilesIo) {
  std::unique_ptr<Nfs4Client> holder = Connect();
  ASSERT_NE(holder, nullptr);
  Nfs4Client::File file;
  ASSERT_EQ(holder->Open("/volume/renewed", true, &file), Nfs4Client::kOk) << holder->error();
  uint32_t written = 0;
  ASSERT_EQ(holder->Write(file, 0, std::string(4096, 'r'), &written, true), Nfs4Client::kOk);
  ASSERT_EQ(holder->Lock(&file, 0, 4096), Nfs4Client::kOk) << holder->error();
  ASSERT_EQ(cluster_->Command("renew-without-locks 1000000"), "ok");
  // Renewals come at a third of the storage device's 30-s lock lifetime.
  ASSERT_TRUE(WaitForLibraryLine("renewed the lock list of file", std::chrono::seconds(60)));
  const uint32_t write = holder->Write(file, 0, std::string(4096, 'w'), &written, true);
  std::string data;
  bool eof = false;
  const uint32_t read = holder->Read(file, 0, 4096, &data, &eof);
  printf("after a renewal without the lock: WRITE %s, READ %s\n",
         Nfs4Client::StatusName(write).c_str(), Nfs4Client::StatusName(read).c_str());
  EXPECT_EQ(write, Nfs4Client::kIo);
  EXPECT_EQ(read, Nfs4Client::kIo);
  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  ExpectTheLostLockToEndWithItsFile(holder.get(), &file, false, "/volume/renewed-later");
}

// A storage device whose clock lags the cluster's by an hour grants and renews leases that have
// ended by the cluster's time. The file's WRITE waits for the renewals that are tried for the
// lease and then fails with NFS4ERR_IO, well within the request's bound, instead of answering
// NFS4ERR_DELAY at every bound for as long as the clock lags. The LOCKU of the lost lock takes
// effect, and the client's later locks are held again.
TEST_F(ClusterAnswersTest, ALeaseOverByTheClustersTimeFailsTheFilesIoInsteadOfDelayingIt) {
  std::unique_ptr<Nfs4Client> holder = Connect();
  ASSERT_NE(holder, nullptr);
  Nfs4Client::File file;
  ASSERT_EQ(holder->Open("/volume/lagging", true, &file), Nfs4Client::kOk) << holder->error();
  ASSERT_EQ(cluster_->Command("storage-time-offset -3600000"), "ok");
  ASSERT_EQ(holder->Lock(&file, 0, 4096), Nfs4Client::kOk) << holder->error();
  const Clock::time_point start = Clock::now();
  uint32_t written = 0;
  const uint32_t write = holder->Write(file, 0, std::string(4096, 'l'), &written, true);
  const int64_t ms = MillisecondsSince(start);
  printf("WRITE under a lease that is over: %s after %ld ms\n",
         Nfs4Client::StatusName(write).c_str(), static_cast<long>(ms));
  EXPECT_EQ(write, Nfs4Client::kIo);
  // Three renewals, a second or more apart, then the answer; the bound is 30 s.
  EXPECT_LT(ms, 20000);
  EXPECT_TRUE(WaitForLibraryLine("times in a row: the locks of the file are lost",
                                 std::chrono::seconds(1)));
  ASSERT_EQ(cluster_->Command("storage-time-offset 0"), "ok");
  ExpectTheLostLockToEndWithItsFile(holder.get(), &file, true, "/volume/lagging-later");
}

// Write answers whose size record says the file is 2^62 bytes long: a READ of 16 bytes of the
// 4-byte file answers its 4 bytes and the end of the file, and GETATTR answers size 4.
TEST_F(ClusterAnswersTest, AWriteAnswerPastTheWritesMovesNeitherTheSizeNorTheReadEnd) {
  std::unique_ptr<Nfs4Client> client = Connect();
  ASSERT_NE(client, nullptr);
  Nfs4Client::File file;
  ASSERT_EQ(client->Open("/volume/sized", true, &file), Nfs4Client::kOk) << client->error();
  ASSERT_EQ(cluster_->Command("write-size-beyond 1000000"), "ok");
  uint32_t written = 0;
  ASSERT_EQ(client->Write(file, 0, "abcd", &written, true), Nfs4Client::kOk) << client->error();
  std::string data;
  bool eof = false;
  ASSERT_EQ(client->Read(file, 0, 16, &data, &eof), Nfs4Client::kOk) << client->error();
  EXPECT_EQ(data, "abcd");
  EXPECT_TRUE(eof);
  Nfs4Client::Attributes attributes;
  ASSERT_EQ(client->GetAttrs(file.handle, Nfs4Client::Mask({kAttrSize}), &attributes),
            Nfs4Client::kOk);
  EXPECT_EQ(attributes.Number(0), 4u);
  EXPECT_EQ(client->CloseFile(&file), Nfs4Client::kOk);
}

// Attributes from the metadata service that no file can have (a size below 0 or past the largest
// file, a link count below 0, a mode of no file type, a block size of 0 or below, a regular
// file's type for a directory) are refused: the client's LOOKUP or GETATTR answers NFS4ERR_IO, and
// once the service answers soundly again the file's attributes are served.
TEST_F(ClusterAnswersTest, AttributesNoFileCanHaveAnswerIo) {
  std::unique_ptr<Nfs4Client> client = Connect();
  ASSERT_NE(client, nullptr);
  struct Case {
    const char* field;
    const char* value;
  };
  const std::vector<Case> cases = {
      {"size", "-1"},         {"size", "min"},       {"size", "max"},
      {"nlinks", "-1"},       {"mode", "4294967295"}, {"block_size", "0"},
      {"block_size", "-1"},   {"mode", "33188"},  // a regular file, 0100644
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.value);
    // A directory: no open of it merges sizes of its own into its attributes.
    const std::string path = "/volume/attributes-" + std::to_string(index++);
    ASSERT_EQ(client->Create(path, nullptr), Nfs4Client::kOk) << client->error();
    std::string handle;
    Nfs4Client::Attributes attributes;
    ASSERT_EQ(client->LookupHandle(path, &handle), Nfs4Client::kOk) << client->error();
    ASSERT_EQ(client->GetAttrs(handle, Nfs4Client::Mask({kAttrFileId}), &attributes),
              Nfs4Client::kOk);
    const std::string file_id = std::to_string(attributes.Number(0));
    ASSERT_EQ(cluster_->Command("stat volume " + file_id + " " + c.field + " " + c.value + " 1000"),
              "ok");
    // Until the attributes the module and the host hold have expired (a second), they are
    // served; the metadata service's next answer is refused. No answer carries its values.
    uint32_t status = Nfs4Client::kOk;
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (status == Nfs4Client::kOk && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      status = client->LookupHandle(path, &handle);
      if (status != Nfs4Client::kOk) break;
      status = client->GetAttrs(handle, Nfs4Client::Mask({kAttrType, kAttrSize}), &attributes);
      if (status == Nfs4Client::kOk) {
        EXPECT_EQ(attributes.Number(0, 4), kDirectory);
        EXPECT_LT(attributes.Number(4), uint64_t{1} << 62);
      }
    }
    printf("%s %s: %s\n", c.field, c.value, Nfs4Client::StatusName(status).c_str());
    EXPECT_EQ(status, Nfs4Client::kIo);
    // Sound answers are served again.
    ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
    const auto served_by = Clock::now() + std::chrono::seconds(10);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      status = client->LookupHandle(path, &handle);
      if (status == Nfs4Client::kOk) {
        status = client->GetAttrs(handle, Nfs4Client::Mask({kAttrType, kAttrSize}), &attributes);
      }
    } while (status != Nfs4Client::kOk && Clock::now() < served_by);
    EXPECT_EQ(status, Nfs4Client::kOk);
  }
}

// LOCK, LOCKT and LOCKU of ranges whose end passes the largest offset (the client's lengths are
// unsigned 64-bit numbers) are answered, and reach the storage device as a range to the end of
// the file, which it can address: the cluster serves on.
TEST_F(ClusterAnswersTest, LockRangesPastTheLargestOffsetReachTheClusterToTheEndOfTheFile) {
  std::unique_ptr<Nfs4Client> client = Connect();
  ASSERT_NE(client, nullptr);
  Nfs4Client::File file;
  ASSERT_EQ(client->Open("/volume/far", true, &file), Nfs4Client::kOk) << client->error();
  const std::string to_the_end = std::to_string(kLargestOffset) + "+-1";
  for (const uint64_t length : {uint64_t{2}, uint64_t{1} << 63}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(client->Lock(&file, kLargestOffset, length), Nfs4Client::kOk) << client->error();
    const std::vector<std::string> held = DeviceLocks(cluster_);
    EXPECT_NE(std::find(held.begin(), held.end(), to_the_end), held.end())
        << "the device holds " << ::testing::PrintToString(held);
    EXPECT_EQ(client->TestLock(file, kLargestOffset, length), Nfs4Client::kOk) << client->error();
    EXPECT_EQ(client->Unlock(&file, kLargestOffset, length), Nfs4Client::kOk) << client->error();
    const std::vector<std::string> left = DeviceLocks(cluster_);
    EXPECT_EQ(std::find(left.begin(), left.end(), to_the_end), left.end())
        << "the device holds " << ::testing::PrintToString(left);
  }
  // The device serves on.
  uint32_t written = 0;
  EXPECT_EQ(client->Write(file, 0, "data", &written, true), Nfs4Client::kOk) << client->error();
  EXPECT_EQ(client->CloseFile(&file), Nfs4Client::kOk);
}

// The largest offset is a byte a lock holds: one client's lock of it, and of the range to the end
// of the file from there, is held at the storage device, and another client's LOCK of that byte
// is refused; the holder's LOCKU of the whole file takes it away at the device, and then the other
// client's LOCK of it is granted there.
TEST_F(ClusterAnswersTest, TheLargestOffsetIsLockedAtTheClusterUntilAWholeFileUnlock) {
  std::unique_ptr<Nfs4Client> holder = Connect();
  std::unique_ptr<Nfs4Client> other = Connect();
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(other, nullptr);
  const std::string at_the_end = std::to_string(kLargestOffset) + "+-1";
  for (const uint64_t length : {uint64_t{1}, uint64_t{UINT64_MAX}}) {
    SCOPED_TRACE(length);
    Nfs4Client::File held;
    ASSERT_EQ(holder->Open("/volume/last-byte-" + std::to_string(length), true, &held),
              Nfs4Client::kOk)
        << holder->error();
    Nfs4Client::File asked;
    ASSERT_EQ(other->Open("/volume/last-byte-" + std::to_string(length), false, &asked),
              Nfs4Client::kOk)
        << other->error();
    ASSERT_EQ(holder->Lock(&held, kLargestOffset, length), Nfs4Client::kOk) << holder->error();
    std::vector<std::string> locks = DeviceLocks(cluster_);
    EXPECT_EQ(std::count(locks.begin(), locks.end(), at_the_end), 1)
        << "the device holds " << ::testing::PrintToString(locks);
    EXPECT_EQ(other->Lock(&asked, kLargestOffset, 1), Nfs4Client::kDenied);
    ASSERT_EQ(holder->Unlock(&held, 0, UINT64_MAX), Nfs4Client::kOk) << holder->error();
    locks = DeviceLocks(cluster_);
    EXPECT_EQ(std::count(locks.begin(), locks.end(), at_the_end), 0)
        << "after the unlock of the whole file the device holds "
        << ::testing::PrintToString(locks);
    EXPECT_EQ(other->Lock(&asked, kLargestOffset, 1), Nfs4Client::kOk) << other->error();
    locks = DeviceLocks(cluster_);
    EXPECT_EQ(std::count(locks.begin(), locks.end(), at_the_end), 1)
        << "the device holds " << ::testing::PrintToString(locks);
    EXPECT_EQ(other->Unlock(&asked, kLargestOffset, 1), Nfs4Client::kOk);
    EXPECT_EQ(other->CloseFile(&asked), Nfs4Client::kOk);
    EXPECT_EQ(holder->CloseFile(&held), Nfs4Client::kOk);
  }
}

}  // namespace
}  // namespace norvane::testing

int main(int argc, char** argv) {
  return norvane::testing::RunRealHostTestProgram(argc, argv, &norvane::testing::private_namespace);
}
