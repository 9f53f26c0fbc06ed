// What NFS clients send, through the real NFS-Ganesha, beside FSAL_MEM's export in the same host
// as control. A RENAME of one name of a file onto another name of the same file does nothing
// (POSIX rename(2)): both names stay, the link count too, and the directories' change attributes
// do not move. Arguments a client may send (ranges at the end of the 64-bit offsets, an empty
// name) and errors of the cluster it is answered with (a write the storage service refuses as
// invalid or fails) are no severe event of the gateway: the module logs no MAJ, CRIT or FATAL line
// for them.
//
// The program runs norvane-testcluster (volume "volume", one storage device) and the real host
// with the module exporting it and a FSAL_MEM export, in namespaces of their own where the machine
// allows it. Clients: the NFSv4.1/4.2 client of testing/real_host, and libnfs for NFSv3.

#include <fcntl.h>
#include <nfsc/libnfs.h>
// After libnfs.h, which defines what they need.
#include <nfsc/libnfs-raw-nfs.h>
#include <nfsc/libnfs-raw.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/main/beside_program.h"
#include "testing/main/test_watchdog.h"
#include "testing/process/cluster_process.h"
#include "testing/real_host/host_test_main.h"
#include "testing/real_host/nfs3_mount.h"
#include "testing/real_host/nfs4_client.h"
#include "testing/real_host/real_host.h"

namespace norvane::testing {
namespace {

bool private_namespace = false;

constexpr uint32_t kAttrChange = 3;
constexpr uint32_t kAttrFileId = 20;
constexpr uint32_t kAttrNumLinks = 35;

// The NFS status an NFSv3 request sent by hand was answered with, kTransportError without one.
uint32_t StatusOf(const Nfs3Mount::RawAnswer& answer) {
  return answer.answered ? static_cast<uint32_t>(answer.nfs_status) : Nfs4Client::kTransportError;
}

class ClientInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    ASSERT_TRUE(StartHostWithOneVolume("/tmp/norvane-client-input.XXXXXX", BuiltPrograms(), 1,
                                       private_namespace, &run_dir_, &cluster_, &host_, &why,
                                       {.mem_export = true}))
        << why;
  }

  // The host's own lines for what the tests make the module answer: a lock refused (a range it
  // cannot address), which the host logs as a major fault of its lock state whatever the
  // refusal, and a request answered with an I/O error.
  static bool HostsLineForAnError(const std::string& line) {
    const auto has = [&](const char* text) { return line.find(text) != std::string::npos; };
    return has(" :STATE :MAJ :Unable to lock FSAL, error=") ||
           has(" :STATE :MAJ :Got error from FSAL lock operation, error=") ||
           (has(" :NFS4 :CRIT :Error I/O error in nfs4_") && has(" converted to NFS4ERR_IO"));
  }

  static void TearDownTestSuite() { StopHostAndCluster(&host_, &cluster_, &HostsLineForAnError); }

  static std::unique_ptr<Nfs4Client> Connect(uint32_t minor_version = 1) {
    return ConnectNfs41Client(*host_, minor_version);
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
    seen.change = answer.Number(0);
    seen.file_id = answer.Number(8);
    seen.links = static_cast<uint32_t>(answer.Number(16, 4));
    return seen;
  }

  // The module's own severe lines logged since `mark` (a LogSize): those logged from its source
  // files (the host's reaction to an error, such as its STATE component's line for a refused
  // lock, is the host's, and FSAL_MEM's lines are of its FSAL component too).
  static std::vector<std::string> ModuleSevereSince(size_t mark) {
    std::vector<std::string> module;
    for (const std::string& line : host_->SevereLogLines(mark)) {
      if (IsModuleLogLine(line)) {
        module.push_back(line);
      } else {
        printf("the host's own: %s\n", line.c_str());
      }
    }
    return module;
  }

  // Sends each case's request and checks that the module logged no severe line for it.
  struct Case {
    const char* what;
    std::function<uint32_t()> send;
  };
  static void ExpectNoSevereLineOfTheModule(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const size_t mark = host_->LogSize();
      const uint32_t status = c.send();
      printf("%s: status %u\n", c.what, status);
      EXPECT_NE(status, Nfs4Client::kTransportError) << c.what;
      for (const std::string& line : ModuleSevereSince(mark)) {
        ADD_FAILURE() << c.what << ": " << line;
      }
    }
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

// Each argument goes to the module's export once; what it is answered is the host's and the
// module's to choose (an error, mostly), but none of it is a severe event of the gateway.
TEST_F(ClientInputTest, ArgumentsAClientSendsLogNoSevereLineOfTheModule) {
  std::unique_ptr<Nfs4Client> client = Connect(2);
  ASSERT_NE(client, nullptr);
  Nfs4Client::File file;
  ASSERT_EQ(client->Open("/volume/arguments", true, &file), Nfs4Client::kOk) << client->error();
  uint32_t written = 0;
  ASSERT_EQ(client->Write(file, 0, "some data", &written), Nfs4Client::kOk) << client->error();
  Nfs3Mount v3;
  ASSERT_TRUE(v3.Mount(*host_, "/volume")) << v3.error();
  const nfs_fh3 v3_root = v3.Handle("/", O_RDONLY);
  ASSERT_GT(v3_root.data.data_len, 0u) << v3.error();
  const nfs_fh3 v3_file = v3.Handle("/arguments", O_RDWR);
  ASSERT_GT(v3_file.data.data_len, 0u) << v3.error();

  ExpectNoSevereLineOfTheModule({
      {"READ at 2^64-1",
       [&] {
         std::string data;
         bool eof = false;
         return client->Read(file, UINT64_MAX, 10, &data, &eof);
       }},
      {"WRITE at 2^64-10 of 100 bytes",
       [&] { return client->Write(file, UINT64_MAX - 9, std::string(100, 'x'), &written); }},
      {"ALLOCATE at 2^64-10 of 100 bytes",
       [&] { return client->Allocate(file, UINT64_MAX - 9, 100, false); }},
      {"DEALLOCATE at 2^64-10 of 100 bytes",
       [&] { return client->Allocate(file, UINT64_MAX - 9, 100, true); }},
      {"LOCK at 2^63-2 of 2^63 bytes",
       [&] {
         Nfs4Client::File locker = file;
         return client->Lock(&locker, (1ull << 63) - 2, 1ull << 63);
       }},
      {"LOCKT at 2^63-2 of 2^63 bytes",
       [&] { return client->TestLock(file, (1ull << 63) - 2, 1ull << 63); }},
      {"CREATE of a symbolic link to an empty text",
       [&] {
         const std::string empty;
         return client->Create("/volume/empty-link", &empty);
       }},
      {"NFSv3 LOOKUP of an empty name",
       [&] {
         LOOKUP3args args;
         memset(&args, 0, sizeof(args));
         args.what.dir = v3_root;
         args.what.name = const_cast<char*>("");
         return StatusOf(v3.Raw([&](rpc_cb done, void* outcome) {
           return rpc_nfs3_lookup_async(v3.rpc(), done, &args, outcome);
         }));
       }},
      {"NFSv3 READ at 2^64-1",
       [&] {
         READ3args args;
         memset(&args, 0, sizeof(args));
         args.file = v3_file;
         args.offset = UINT64_MAX;
         args.count = 10;
         return StatusOf(v3.Raw([&](rpc_cb done, void* outcome) {
           return rpc_nfs3_read_async(v3.rpc(), done, &args, outcome);
         }));
       }},
  });
  EXPECT_EQ(client->CloseFile(&file), Nfs4Client::kOk) << client->error();
}

// Errors of the cluster that a client is answered with: the storage service refuses writes as
// invalid, or fails them. The client hears of it; the module logs it as no severe event of the
// gateway (a failure of the cluster as a warning).
TEST_F(ClientInputTest, ErrorsTheClusterAnswersLogNoSevereLineOfTheModule) {
  std::unique_ptr<Nfs4Client> client = Connect();
  ASSERT_NE(client, nullptr);
  Nfs4Client::File file;
  ASSERT_EQ(client->Open("/volume/refused", true, &file), Nfs4Client::kOk) << client->error();
  uint32_t written = 0;
  Nfs3Mount v3;
  ASSERT_TRUE(v3.Mount(*host_, "/volume")) << v3.error();
  const nfs_fh3 v3_file = v3.Handle("/refused", O_RDWR);
  ASSERT_GT(v3_file.data.data_len, 0u) << v3.error();

  // The storage service answers the next writes with the ERRNO error `posix_errno`, for the
  // call of `send`.
  const auto refusing_writes = [&](const char* posix_errno, const std::function<uint32_t()>& send) {
    FailCallsOnDevices(cluster_, cluster_->devices(), kStorageWrite,
                       std::string("ERRNO:") + posix_errno, 100);
    const uint32_t status = send();
    EXPECT_EQ(cluster_->Command("clear-scripts"), "ok");
    return status;
  };
  const auto v3_write = [&] {
    char data[] = "refused";
    WRITE3args args;
    memset(&args, 0, sizeof(args));
    args.file = v3_file;
    args.count = sizeof(data) - 1;
    args.stable = FILE_SYNC;
    args.data.data_len = sizeof(data) - 1;
    args.data.data_val = data;
    return StatusOf(v3.Raw([&](rpc_cb done, void* outcome) {
      return rpc_nfs3_write_async(v3.rpc(), done, &args, outcome);
    }));
  };
  ExpectNoSevereLineOfTheModule({
      {"a FILE_SYNC WRITE the storage service answers EINVAL",
       [&] {
         return refusing_writes("POSIX_ERROR_EINVAL",
                                [&] { return client->Write(file, 0, "refused", &written, true); });
       }},
      {"an NFSv3 FILE_SYNC WRITE the storage service answers EINVAL",
       [&] { return refusing_writes("POSIX_ERROR_EINVAL", v3_write); }},
      {"a FILE_SYNC WRITE the storage service fails with EIO",
       [&] {
         return refusing_writes("POSIX_ERROR_EIO",
                                [&] { return client->Write(file, 0, "failed", &written, true); });
       }},
  });
  EXPECT_EQ(client->CloseFile(&file), Nfs4Client::kOk) << client->error();
}

}  // namespace
}  // namespace norvane::testing

int main(int argc, char** argv) {
  return norvane::testing::RunRealHostTestProgram(argc, argv, &norvane::testing::private_namespace);
}
