// What NFS clients send, through the real NFS-Ganesha, beside FSAL_MEM's export in the same host
// as control. A RENAME of one name of a file onto another name of the same file does nothing
// (POSIX rename(2)): both names stay, the link count too, and the directories' change attributes
// do not move.
//
// The program runs norvane-testcluster (volume "volume", one storage device) and the real host
// with the module exporting it and a FSAL_MEM export, in namespaces of their own where the machine
// allows it. Client: the NFSv4.1 client of testing/real_host.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/main/beside_program.h"
#include "testing/main/test_watchdog.h"
#include "testing/process/cluster_process.h"
#include "testing/real_host/host_test_main.h"
#include "testing/real_host/nfs4_client.h"
#include "testing/real_host/real_host.h"

namespace norvane::testing {
namespace {

bool private_namespace = false;

constexpr uint32_t kAttrChange = 3;
constexpr uint32_t kAttrFileId = 20;
constexpr uint32_t kAttrNumLinks = 35;

// The big-endian number of `size` bytes at `at` of `bytes` (0 past their end).
uint64_t BigEndian(const std::string& bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    value = value << 8 | (at + i < bytes.size() ? static_cast<uint8_t>(bytes[at + i]) : 0);
  }
  return value;
}

class ClientInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    const SuitePrograms programs = BuiltPrograms();
    run_dir_ = MakeRunDirectory("/tmp/norvane-client-input.XXXXXX", programs.host_dir,
                                programs.module, &why);
    ASSERT_FALSE(run_dir_.empty()) << why;
    cluster_ = new TestClusterProcess();
    ASSERT_TRUE(cluster_->Start(programs.cluster, {"--volume", "tenant/volume"}, 1, &why)) << why;
    RealHostOptions options = SuiteHostOptions(programs.host_dir, run_dir_, private_namespace,
                                               HostEnvironmentEntries(programs.host_environment));
    options.exports.push_back(RealHostExport{1, "/mem", "/mem", {"Name = MEM;"}});
    options.exports.push_back(RealHostExport{
        2, "/volume", "/volume", NorvaneExportItems(cluster_->registry() + "/volume", run_dir_)});
    host_ = new RealHost(options);
    ASSERT_TRUE(host_->Start(&why)) << why;
    printf("run directory %s\n", run_dir_.c_str());
  }

  static void TearDownTestSuite() { StopHostAndCluster(&host_, &cluster_); }

  static std::unique_ptr<Nfs4Client> Connect(uint32_t minor_version = 1) {
    auto client = std::make_unique<Nfs4Client>(minor_version, 0, 0);
    const uint32_t status = client->Connect(host_->nfs_port());
    EXPECT_EQ(status, Nfs4Client::kOk) << client->error();
    return status == Nfs4Client::kOk ? std::move(client) : nullptr;
  }

  // GETATTR of the change attribute, the file id and the link count of `path`.
  struct Seen {
    uint32_t status = 0;
    uint64_t change = 0;
    uint64_t file_id = 0;
    uint32_t links = 0;
  };
  static Seen Look(Nfs4Client* client, const std::string& path) {
    Seen seen;
    std::string handle;
    seen.status = client->LookupHandle(path, &handle);
    if (seen.status != Nfs4Client::kOk) return seen;
    Nfs4Client::Attributes answer;
    seen.status = client->GetAttrs(
        handle, Nfs4Client::Mask({kAttrChange, kAttrFileId, kAttrNumLinks}), &answer);
    if (seen.status != Nfs4Client::kOk) return seen;
    // In number order: change (8 bytes), fileid (8), numlinks (4).
    seen.change = BigEndian(answer.values, 0, 8);
    seen.file_id = BigEndian(answer.values, 8, 8);
    seen.links = static_cast<uint32_t>(BigEndian(answer.values, 16, 4));
    return seen;
  }

  static inline std::string run_dir_;
  static inline TestClusterProcess* cluster_ = nullptr;
  static inline RealHost* host_ = nullptr;
};

// LINK f -> g, then RENAME f -> g: NFS4_OK, and nothing changes; within one directory and from
// one directory onto a name of the file in another.
TEST_F(ClientInputTest, ARenameOntoAnotherNameOfTheSameFileChangesNothing) {
  std::unique_ptr<Nfs4Client> client = Connect();
  ASSERT_NE(client, nullptr);
  for (const char* export_path : {"/mem", "/volume"}) {
    for (const bool across : {false, true}) {
      SCOPED_TRACE(std::string(export_path) + (across ? " across directories" : " in one"));
      const std::string from_dir =
          std::string(export_path) + (across ? "/same-file-across" : "/same-file");
      const std::string to_dir = across ? from_dir + "-other" : from_dir;
      ASSERT_EQ(client->Create(from_dir, nullptr), Nfs4Client::kOk) << client->error();
      if (across) {
        ASSERT_EQ(client->Create(to_dir, nullptr), Nfs4Client::kOk) << client->error();
      }
      Nfs4Client::File file;
      ASSERT_EQ(client->Open(from_dir + "/f", true, &file), Nfs4Client::kOk) << client->error();
      ASSERT_EQ(client->CloseFile(&file), Nfs4Client::kOk) << client->error();
      ASSERT_EQ(client->Link(from_dir + "/f", to_dir + "/g"), Nfs4Client::kOk) << client->error();

      const Seen from_before = Look(client.get(), from_dir);
      const Seen to_before = Look(client.get(), to_dir);
      const Seen f_before = Look(client.get(), from_dir + "/f");
      ASSERT_EQ(from_before.status, Nfs4Client::kOk);
      ASSERT_EQ(to_before.status, Nfs4Client::kOk);
      ASSERT_EQ(f_before.status, Nfs4Client::kOk);
      ASSERT_EQ(f_before.links, 2u);

      ASSERT_EQ(client->Rename(from_dir, "f", to_dir, "g"), Nfs4Client::kOk) << client->error();

      const Seen from_after = Look(client.get(), from_dir);
      const Seen to_after = Look(client.get(), to_dir);
      EXPECT_EQ(from_after.change, from_before.change) << "the source directory's change";
      EXPECT_EQ(to_after.change, to_before.change) << "the target directory's change";
      for (const std::string& path : {from_dir + "/f", to_dir + "/g"}) {
        const Seen name = Look(client.get(), path);
        EXPECT_EQ(name.status, Nfs4Client::kOk)
            << path << " " << Nfs4Client::StatusName(name.status);
        EXPECT_EQ(name.file_id, f_before.file_id) << path;
        EXPECT_EQ(name.links, 2u) << path;
      }
    }
  }
}

}  // namespace
}  // namespace norvane::testing

int main(int argc, char** argv) {
  return norvane::testing::RunRealHostTestProgram(argc, argv, &norvane::testing::private_namespace);
}
