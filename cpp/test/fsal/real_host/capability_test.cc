// The capabilities and renewals of open files through the real NFS-Ganesha, with NFSv4.1 clients,
// against a cluster that answers as a hostile one would. A renewal answer that swaps two open
// files' capabilities, or that names a file not open, changes neither file: both keep being
// written and read back, and the host goes on. An open that needs more access than the file's
// first open (READ, then BOTH in one compound) writes at once, and a create whose attributes carry
// a size makes the file of that size under a READ open, which then refuses writes, also for a user
// who may not write the file it creates (FSAL_MEM's export in the same host as control). A device
// that refuses every write answers "later" for a few requests only: the errors that retrying does
// not mend add up over the requests the client sends again, and the fault then reaches it as an I/O
// error.
//
// The program runs norvane-testcluster (volume "volume", three storage devices) and the real host
// with the module exporting it with a short request bound, the volume's open files renewed every
// second, and a FSAL_MEM export, in namespaces of their own where the machine allows it.

#include <chrono>
#include <cstdint>
#include <cstdio>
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

// The export's bound (its max_request_wait_s).
constexpr int64_t kBoundMs = kShortRequestWaitS * 1000;

constexpr uint32_t kShareRead = 1;
constexpr uint32_t kShareBoth = 3;
constexpr uint32_t kAttrSize = 4;
constexpr uint32_t kAttrMode = 33;

bool private_namespace = false;

class CapabilityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // Renewals of every open file each second, so that a test meets several soon.
    ASSERT_TRUE(StartHostWithOneVolume(
        "/tmp/norvane-capability.XXXXXX", BuiltPrograms(), 3, private_namespace, &run_dir_,
        &cluster_, &host_, &why,
        {.client_options = "periodic_volume_tasks_interval_s = 1\n",
         .export_items = {"max_request_wait_s = " + std::to_string(kShortRequestWaitS) + ";"},
         .mem_export = true}))
        << why;
  }

  // The requests that a failing device ends answer NFS4ERR_IO, for which the host logs at CRIT,
  // as for the closes whose write-back failed.
  static void TearDownTestSuite() { StopHostAndCluster(&host_, &cluster_, &IsLostLockIoLine); }

  void SetUp() override {
    ASSERT_NE(host_, nullptr);
    ASSERT_TRUE(host_->running());
    ASSERT_EQ(client_.Connect(host_->nfs_port()), Nfs4Client::kOk) << client_.error();
  }

  void TearDown() override {
    EXPECT_EQ(cluster_->Command("clear-scripts"), "ok");
    EXPECT_EQ(cluster_->Command("time-offset 0"), "ok");
  }

  // Waits until the scripts of `node` are used up; false after a minute.
  static bool ScriptsUsedUp(const std::string& node) {
    const Clock::time_point start = Clock::now();
    while (cluster_->Command("scripts-left " + node) != "ok 0") {
      if (MillisecondsSince(start) > 60000) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // A new directory at `path` that every user may create files in (mode 0777).
  void CreateOpenToEveryUser(const std::string& path) {
    ASSERT_EQ(client_.Create(path, nullptr), Nfs4Client::kOk) << path << ": " << client_.error();
    std::string handle;
    ASSERT_EQ(client_.LookupHandle(path, &handle), Nfs4Client::kOk) << path;
    Nfs4Client::Attributes open_to_all;
    open_to_all.mask = Nfs4Client::Mask({kAttrMode});
    open_to_all.values = std::string("\0\0\x01\xff", 4);
    ASSERT_EQ(client_.SetAttrs(handle, Nfs4Client::AnonymousStateid(), open_to_all),
              Nfs4Client::kOk)
        << path << ": " << client_.error();
  }

  // A new file at `path`, open for reading and writing as `file`, with `data` written FILE_SYNC.
  void CreateWritten(const std::string& path, const std::string& data, Nfs4Client::File* file) {
    ASSERT_EQ(client_.Open(path, true, file), Nfs4Client::kOk) << path << ": " << client_.error();
    uint32_t written = 0;
    ASSERT_EQ(client_.Write(*file, 0, data, &written, true), Nfs4Client::kOk) << path;
    ASSERT_EQ(written, data.size());
  }

  // Writes `data` FILE_SYNC at 0 of `file`, commits and reads it back.
  void ExpectWrittenAndRead(const Nfs4Client::File& file, const std::string& data,
                            const std::string& name) {
    uint32_t written = 0;
    EXPECT_EQ(client_.Write(file, 0, data, &written, true), Nfs4Client::kOk)
        << name << ": " << client_.error();
    EXPECT_EQ(client_.Commit(file), Nfs4Client::kOk) << name;
    std::string read;
    bool eof = false;
    EXPECT_EQ(client_.Read(file, 0, static_cast<uint32_t>(data.size()), &read, &eof),
              Nfs4Client::kOk)
        << name;
    EXPECT_TRUE(read == data) << name << ": " << read.size() << " bytes read back";
  }

  static std::string run_dir_;
  static TestClusterProcess* cluster_;
  static RealHost* host_;
  Nfs4Client client_{1, 0, 0};
};

std::string CapabilityTest::run_dir_;
TestClusterProcess* CapabilityTest::cluster_ = nullptr;
RealHost* CapabilityTest::host_ = nullptr;

// Renewal answers that swap the capabilities of two open files, or give each file the (validly
// signed) capability of a file that is not open: a file that took another file's capability had
// its writes refused, renewed that capability, and the answer ended the other file's renewal,
// whose count went below zero (the gateway aborted); or it renewed a capability no open file
// answers to, and its writes were refused for ever. Each file keeps its own capability and renews
// it alone: both are written and read back while and after the answers come.
TEST_F(CapabilityTest, RenewalAnswersOfAnotherFilesCapabilityChangeNoFile) {
  for (const char* shape : {"swap", "foreign"}) {
    SCOPED_TRACE(shape);
    const std::string prefix = std::string("/volume/renewed-") + shape;
    Nfs4Client::File a;
    Nfs4Client::File b;
    ASSERT_NO_FATAL_FAILURE(CreateWritten(prefix + "-a", Pattern(4096, 1), &a));
    ASSERT_NO_FATAL_FAILURE(CreateWritten(prefix + "-b", Pattern(4096, 2), &b));
    ASSERT_EQ(cluster_->Command(std::string("renewals volume ") + shape + " 3"), "ok");
    ASSERT_TRUE(ScriptsUsedUp("metadata:volume")) << "no renewals came";
    printf("%s: three renewal answers rewritten\n", shape);
    ExpectWrittenAndRead(a, Pattern(8192, 3), "a");
    ExpectWrittenAndRead(b, Pattern(8192, 4), "b");
    EXPECT_EQ(client_.CloseFile(&a), Nfs4Client::kOk);
    EXPECT_EQ(client_.CloseFile(&b), Nfs4Client::kOk);
  }
  EXPECT_TRUE(host_->running());
}

// One compound opens an existing file for reading and then, under another owner, for reading and
// writing: the second open needs a capability that grants writes, which the metadata service
// answered within the same millisecond as the first. The write under the second open goes
// through every time (the file kept the read-only capability and the write was refused as
// NFS4ERR_ACCESS in about half of the tries).
TEST_F(CapabilityTest, ASecondOpenForWritingInTheSameCompoundWrites) {
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const std::string path = "/volume/raised-" + std::to_string(i);
    Nfs4Client::File created;
    ASSERT_EQ(client_.Open(path, true, &created), Nfs4Client::kOk) << client_.error();
    ASSERT_EQ(client_.CloseFile(&created), Nfs4Client::kOk);
    Nfs4Client::OpenHow reader;
    reader.access = kShareRead;
    reader.owner_suffix = "-r";
    Nfs4Client::OpenHow writer;
    writer.access = kShareBoth;
    writer.owner_suffix = "-w";
    Nfs4Client::File read_open;
    Nfs4Client::File write_open;
    ASSERT_EQ(client_.OpenTwice(path, reader, writer, &read_open, &write_open), Nfs4Client::kOk)
        << client_.error();
    const std::string data = Pattern(4096, i);
    uint32_t written = 0;
    EXPECT_EQ(client_.Write(write_open, 0, data, &written), Nfs4Client::kOk);
    EXPECT_EQ(client_.Commit(write_open), Nfs4Client::kOk);
    std::string read;
    bool eof = false;
    EXPECT_EQ(client_.Read(read_open, 0, 4096, &read, &eof), Nfs4Client::kOk);
    EXPECT_TRUE(read == data) << read.size() << " bytes read back";
    EXPECT_EQ(client_.CloseFile(&write_open), Nfs4Client::kOk);
    EXPECT_EQ(client_.CloseFile(&read_open), Nfs4Client::kOk);
  }
}

// The same with the second open in a compound of its own, and its capability expiring before the
// first one's (the cluster's clock stepped back between them): an open that needs more access
// takes the capability that grants it whatever its expiry (the file kept the read-only one and
// its write-back was refused for good).
TEST_F(CapabilityTest, AnOpenForWritingTakesItsCapabilityWhateverItsExpiry) {
  const std::string path = "/volume/raised-earlier";
  Nfs4Client::File created;
  ASSERT_EQ(client_.Open(path, true, &created), Nfs4Client::kOk) << client_.error();
  ASSERT_EQ(client_.CloseFile(&created), Nfs4Client::kOk);
  Nfs4Client::OpenHow reader;
  reader.access = kShareRead;
  reader.owner_suffix = "-r";
  Nfs4Client::File read_open;
  ASSERT_EQ(client_.Open(path, reader, &read_open), Nfs4Client::kOk) << client_.error();
  ASSERT_EQ(cluster_->Command("time-offset -300000"), "ok");
  Nfs4Client::OpenHow writer;
  writer.owner_suffix = "-w";
  Nfs4Client::File write_open;
  ASSERT_EQ(client_.Open(path, writer, &write_open), Nfs4Client::kOk) << client_.error();
  const std::string data = Pattern(4096, 21);
  uint32_t written = 0;
  EXPECT_EQ(client_.Write(write_open, 0, data, &written), Nfs4Client::kOk);
  EXPECT_EQ(client_.Commit(write_open), Nfs4Client::kOk);
  std::string read;
  bool eof = false;
  EXPECT_EQ(client_.Read(read_open, 0, 4096, &read, &eof), Nfs4Client::kOk);
  EXPECT_TRUE(read == data) << read.size() << " bytes read back";
  EXPECT_EQ(client_.CloseFile(&write_open), Nfs4Client::kOk);
  EXPECT_EQ(client_.CloseFile(&read_open), Nfs4Client::kOk);
}

// An OPEN that creates a file for reading with a size among its attributes makes a file of that
// size, as FSAL_MEM does: the size is the new file's attribute, set by its creator, not a write
// under the open's share access. It went through a write open of the file: for a user who may not
// write the file (its mode 0444) that open was refused, NFS4ERR_ACCESS, and the module removed
// the file again; for root the capability of that open was dropped in about two of three tries.
// A WRITE under that READ open is refused as the open's mode says.
TEST_F(CapabilityTest, ACreateForReadingWithASizeMakesTheFileOfThatSize) {
  Nfs4Client user(1, 1000, 1000);
  ASSERT_EQ(user.Connect(host_->nfs_port()), Nfs4Client::kOk) << user.error();
  const struct {
    const char* name;
    Nfs4Client* client;
    uint32_t mode;
  } creators[] = {{"root", &client_, 0644}, {"user", &user, 0444}};
  for (const char* export_path : {"/mem", "/volume"}) {
    const std::string dir = std::string(export_path) + "/sized";
    ASSERT_NO_FATAL_FAILURE(CreateOpenToEveryUser(dir));
    for (const auto& creator : creators) {
      for (const bool guarded : {false, true}) {
        for (int i = 0; i < 3; ++i) {
          const std::string name = std::string(creator.name) +
                                   (guarded ? "-guarded-" : "-unchecked-") + std::to_string(i);
          SCOPED_TRACE(dir + "/" + name + ", mode " + std::to_string(creator.mode));
          Nfs4Client& client = *creator.client;
          Nfs4Client::OpenHow how;
          how.access = kShareRead;
          how.create = true;
          how.guarded = guarded;
          how.size = 32;
          how.mode = creator.mode;
          Nfs4Client::File file;
          ASSERT_EQ(client.Open(dir + "/" + name, how, &file), Nfs4Client::kOk) << client.error();
          Nfs4Client::Attributes attributes;
          ASSERT_EQ(
              client.GetAttrs(file.handle, Nfs4Client::Mask({kAttrSize, kAttrMode}), &attributes),
              Nfs4Client::kOk);
          // In number order: size (8 bytes), mode (4).
          EXPECT_EQ(attributes.Number(0), 32u);
          EXPECT_EQ(attributes.Number(8, 4) & 07777, creator.mode);
          std::string read;
          bool eof = false;
          EXPECT_EQ(client.Read(file, 0, 64, &read, &eof), Nfs4Client::kOk);
          // FSAL_MEM fills what a size makes of a new file with bytes of its own.
          EXPECT_EQ(read.size(), 32u);
          if (std::string(export_path) == "/volume") EXPECT_EQ(read, std::string(32, '\0'));
          uint32_t written = 0;
          EXPECT_EQ(client.Write(file, 0, "data", &written), Nfs4Client::kOpenMode);
          EXPECT_EQ(client.CloseFile(&file), Nfs4Client::kOk);
        }
      }
    }
  }
}

// Every device refuses every write, with an I/O error or by refusing the capability after each of
// its renewals. The COMMITs that the client sends again answer "later" within the bound while the
// fault is young; the errors that retrying does not mend add up over them, and a few requests on
// they answer NFS4ERR_IO, within the bound, and never "later" again while the devices fail. Once
// they write again, the file is written and read back. The retry delay (10 s) is longer than the
// bound, so that a request's write-back makes one attempt that counts (an I/O error), or its first
// refusal and three retries that the renewals wake (a refused capability; the first refusal of a
// call does not count), and its next retry would fall due past the bound, where the call ends: the
// first COMMIT of the fault holds at most three of the five errors that end a call, every time.
TEST_F(CapabilityTest, CommitsToDevicesThatKeepRefusingWritesEndInAnIoError) {
  for (const char* error : {"IO_ERROR", "CAPABILITY_INVALID"}) {
    SCOPED_TRACE(error);
    Nfs4Client::File file;
    const std::string path = std::string("/volume/refused-") + error;
    ASSERT_NO_FATAL_FAILURE(CreateWritten(path, Pattern(4096, 7), &file));
    ASSERT_NO_FATAL_FAILURE(
        FailCallsOnDevices(cluster_, cluster_->devices(), kStorageWrite, error));
    const Clock::time_point start = Clock::now();
    int later = 0;
    int failed = 0;
    while (failed < 2 && MillisecondsSince(start) < 12 * kBoundMs) {
      uint32_t written = 0;
      const uint32_t write = client_.Write(file, 0, Pattern(4096, 8 + later), &written);
      const Clock::time_point sent = Clock::now();
      const uint32_t commit = client_.Commit(file);
      const int64_t ms = MillisecondsSince(sent);
      printf("%s: WRITE UNSTABLE %s, COMMIT %s after %lld ms\n", error,
             Nfs4Client::StatusName(write).c_str(), Nfs4Client::StatusName(commit).c_str(),
             static_cast<long long>(ms));
      EXPECT_LE(ms, kBoundMs);
      if (commit == Nfs4Client::kDelay) {
        EXPECT_EQ(failed, 0) << "answered later once the fault persisted";
        ++later;
      } else {
        EXPECT_EQ(commit, Nfs4Client::kIo);
        ++failed;
      }
    }
    EXPECT_GE(later, 1);
    EXPECT_LE(later, 4) << "the fifth error in a row ends the requests";
    EXPECT_EQ(failed, 2) << "the fault never reached the client as an error";
    ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
    // The open that lost data keeps telling of it at its syncs and its close; a new open of the
    // file is served.
    client_.CloseFile(&file);
    Nfs4Client::OpenHow how;
    ASSERT_EQ(client_.Open(path, how, &file), Nfs4Client::kOk) << client_.error();
    ExpectWrittenAndRead(file, Pattern(4096, 9), "after the fault");
    EXPECT_EQ(client_.CloseFile(&file), Nfs4Client::kOk);
  }
}

}  // namespace
}  // namespace norvane::testing

int main(int argc, char** argv) {
  return norvane::testing::RunRealHostTestProgram(argc, argv, &norvane::testing::private_namespace);
}
