// NFS requests through the real NFS-Ganesha answer within their export's bound while the cluster
// behind the gateway fails: a storage device that answers every write with an error, a metadata
// service that is down. Past the bound a request is answered NFS3ERR_JUKEBOX (NFSv3) or
// NFS4ERR_DELAY (NFSv4.1), which tell the client to send it again; other files and exports are
// served meanwhile, and once the cluster is back the client's retries succeed and every byte the
// server acknowledged reads back. A device whose errors no retry mends answers "later" only for
// a few requests: then they fail, and the data they could not write is reported lost. Capabilities
// the cluster refuses are renewed and used at once. A file whose lock list the cluster lost fails
// its I/O, and the host still ends cleanly.
//
// The program runs norvane-testcluster (volumes "volume" and "other", each file on one of six
// storage devices; "coded", erasure coded 4+2 over all six; "deferred", whose closed files are
// written back in the background; "segmented", coded as "coded" in segments of 1 MiB) and the
// real host with the module exporting every volume, all but "other" with a short bound, beside a
// FSAL_MEM export, in namespaces of its own where the machine allows it.
// Clients: libnfs for NFSv3, the NFSv4.1 client of testing/real_host. Every call is timed and
// printed.

#include <fcntl.h>
#include <nfsc/libnfs.h>
// After libnfs.h, which defines what they need.
#include <nfsc/libnfs-raw-nfs.h>
#include <nfsc/libnfs-raw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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

using Clock = std::chrono::steady_clock;

// The bound of the export "volume" (its max_request_wait_s), and how long each fault lasts: long
// enough for a client to be told "later" several times over.
constexpr auto kFaultTime = std::chrono::seconds(4 * kShortRequestWaitS);
constexpr int64_t kBoundMs = kShortRequestWaitS * 1000;
// A call that the fault does not touch is answered well within this.
constexpr int64_t kServedMs = 2000;

// The segments of the volume "segmented": two rows of its 4+2 coding (objects of 128 KiB).
constexpr int64_t kSegmentLength = 1 << 20;

bool private_namespace = false;

// The outcome of one timed call.
struct Call {
  bool ok = false;
  // The NFS status (NFSv3 WRITE and COMMIT, NFSv4.1), or 0 or a negated errno for the calls
  // that go through libnfs's file functions.
  int64_t code = 0;
  std::string status;  // "ok", or the error as the client tells it
  int64_t ms = 0;
};

std::ostream& operator<<(std::ostream& os, const Call& call) {
  return os << call.status << " (" << call.code << ") after " << call.ms << " ms";
}

std::string Text(const Call& call) {
  std::ostringstream text;
  text << call;
  return text.str();
}

// One NFSv3 mount of an export through libnfs; each call is one NFS request (its file is opened
// once, by handle).
class V3Mount {
 public:
  bool Mount(const RealHost& host, const std::string& pseudo) { return mount_.Mount(host, pseudo); }

  Call Create(const std::string& path) {
    return Timed([&] {
      struct nfsfh* handle = nullptr;
      const int result = nfs_creat(mount_.context(), path.c_str(), 0644, &handle);
      if (handle != nullptr) nfs_close(mount_.context(), handle);
      return result;
    });
  }
  Call Mkdir(const std::string& path) {
    return Timed([&] { return nfs_mkdir(mount_.context(), path.c_str()); });
  }
  Call Chmod(const std::string& path, int mode) {
    return Timed([&] { return nfs_chmod(mount_.context(), path.c_str(), mode); });
  }
  // A SETATTR of the size, by the file's handle: through the path libnfs would send a LOOKUP
  // first, a request of its own with a bound of its own.
  Call Truncate(const std::string& path, uint64_t size) {
    struct nfsfh* handle = mount_.File(path, O_RDWR);
    if (handle == nullptr) return Call{false, -EBADF, "no handle", 0};
    return Timed([&] { return nfs_ftruncate(mount_.context(), handle, size); });
  }
  // A FILE_SYNC write (`stable`) or an UNSTABLE one, of at most the server's write size. Sent
  // as one WRITE through libnfs's RPC layer, whose answer carries the NFS status itself.
  Call Write(const std::string& path, uint64_t offset, const std::string& data, bool stable) {
    struct nfsfh* handle = mount_.File(path, O_RDWR);
    if (handle == nullptr) return Call{false, -EBADF, "no handle", 0};
    WRITE3args args;
    memset(&args, 0, sizeof(args));
    args.file = Nfs3Mount::FileHandle(handle);
    args.offset = offset;
    args.count = static_cast<count3>(data.size());
    args.stable = stable ? FILE_SYNC : UNSTABLE;
    args.data.data_len = static_cast<u_int>(data.size());
    args.data.data_val = const_cast<char*>(data.data());
    return Raw([&](rpc_cb done, void* outcome) {
      return rpc_nfs3_write_async(mount_.rpc(), done, &args, outcome);
    });
  }
  Call Commit(const std::string& path) {
    struct nfsfh* handle = mount_.File(path, O_RDWR);
    if (handle == nullptr) return Call{false, -EBADF, "no handle", 0};
    COMMIT3args args;
    memset(&args, 0, sizeof(args));
    args.file = Nfs3Mount::FileHandle(handle);
    return Raw([&](rpc_cb done, void* outcome) {
      return rpc_nfs3_commit_async(mount_.rpc(), done, &args, outcome);
    });
  }
  Call Read(const std::string& path, uint64_t offset, size_t length, std::string* data) {
    struct nfsfh* handle = mount_.File(path, O_RDWR);
    if (handle == nullptr) return Call{false, -EBADF, "no handle", 0};
    data->assign(length, '\0');
    return Timed([&] {
      const int count = nfs_pread(mount_.context(), handle, offset, length, data->data());
      if (count >= 0) data->resize(static_cast<size_t>(count));
      return std::min(count, 0);
    });
  }
  Call Stat(const std::string& path, struct nfs_stat_64* st) {
    return Timed([&] { return nfs_stat64(mount_.context(), path.c_str(), st); });
  }
  Call Remove(const std::string& path) {
    return Timed([&] { return nfs_unlink(mount_.context(), path.c_str()); });
  }

 private:
  // One RPC sent by hand. The call's code is the NFS status (NFS3ERR_JUKEBOX: 10008).
  Call Raw(const std::function<int(rpc_cb, void*)>& send) {
    const Nfs3Mount::RawAnswer answer = mount_.Raw(send);
    Call call;
    call.ms = answer.ms;
    if (!answer.answered) {
      call.code = -EIO;
      call.status = "RPC failed: " + answer.error;
      return call;
    }
    call.code = answer.nfs_status;
    call.ok = answer.nfs_status == NFS3_OK;
    call.status = call.ok ? "ok" : "NFS3 status " + std::to_string(answer.nfs_status);
    return call;
  }

  Call Timed(const std::function<int()>& request) {
    const Clock::time_point start = Clock::now();
    const int result = request();
    Call call;
    call.ms = MillisecondsSince(start);
    call.ok = result >= 0;
    call.code = std::min(result, 0);
    call.status = call.ok ? "ok" : mount_.error();
    return call;
  }

  Nfs3Mount mount_;
};

// An NFSv4.1 session; each call is one COMPOUND.
class V4Session {
 public:
  bool Connect(const RealHost& host) {
    client_.set_call_timeout_ms(Nfs4Client::DefaultCallTimeoutMs());
    return client_.Connect(host.nfs_port()) == Nfs4Client::kOk;
  }
  Call Open(const std::string& path, Nfs4Client::File* file, bool create = false) {
    return Timed([&] { return client_.Open(path, create, file); });
  }
  // An UNSTABLE WRITE; `verifier` (when given) receives the write verifier it answered.
  Call Write(const Nfs4Client::File& file, uint64_t offset, const std::string& data,
             uint64_t* verifier = nullptr) {
    return Timed([&] {
      uint32_t written = 0;
      const uint32_t status = client_.Write(file, offset, data, &written, false, verifier);
      return status == Nfs4Client::kOk && written != data.size() ? 5u : status;
    });
  }
  Call Commit(const Nfs4Client::File& file, uint64_t* verifier = nullptr) {
    return Timed([&] { return client_.Commit(file, verifier); });
  }
  Call Close(Nfs4Client::File* file) {
    return Timed([&] { return client_.CloseFile(file); });
  }
  Call Lock(Nfs4Client::File* file, uint64_t offset, uint64_t length) {
    return Timed([&] { return client_.Lock(file, offset, length); });
  }
  Call Unlock(Nfs4Client::File* file, uint64_t offset, uint64_t length) {
    return Timed([&] { return client_.Unlock(file, offset, length); });
  }
  Call Read(const Nfs4Client::File& file, uint64_t offset, uint32_t count, std::string* data) {
    return Timed([&] {
      bool eof = false;
      return client_.Read(file, offset, count, data, &eof);
    });
  }
  // SETATTR of the size under the open's stateid.
  Call SetSize(const Nfs4Client::File& file, uint64_t size) {
    constexpr uint32_t kSizeAttribute = 4;
    Nfs4Client::Attributes attributes;
    attributes.mask = Nfs4Client::Mask({kSizeAttribute});
    for (int shift = 56; shift >= 0; shift -= 8) {
      attributes.values += static_cast<char>(size >> shift & 0xff);
    }
    return Timed([&] { return client_.SetAttrs(file.handle, file.open_stateid, attributes); });
  }

 private:
  Call Timed(const std::function<uint32_t()>& request) {
    const Clock::time_point start = Clock::now();
    const uint32_t status = request();
    Call call;
    call.ms = MillisecondsSince(start);
    call.ok = status == Nfs4Client::kOk;
    call.code = status;
    call.status = Nfs4Client::StatusName(status);
    if (status == Nfs4Client::kTransportError) call.status += " (" + client_.error() + ")";
    return call;
  }

  Nfs4Client client_{1, 0, 0};
};

// libnfs's file functions turn NFS3ERR_JUKEBOX into EAGAIN and name it in their error text.
bool IsJukebox(const Call& call) {
  return call.code == NFS3ERR_JUKEBOX ||
         (call.code == -EAGAIN && call.status.find("NFS3ERR_JUKEBOX") != std::string::npos);
}
bool IsDelay(const Call& call) {
  return call.code == Nfs4Client::kDelay;
}

class RequestBoundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    run_dir_ = MakeRunDirectory("/tmp/norvane-request-bound.XXXXXX", NORVANE_GANESHA_HOST_DIR,
                                BesideProgram(NORVANE_FSAL_MODULE_PATH), &why);
    ASSERT_FALSE(run_dir_.empty()) << why;
    cluster_ = new TestClusterProcess();
    ASSERT_TRUE(cluster_->Start(
        BesideProgram(NORVANE_TESTCLUSTER_PATH),
        {"--volume", "tenant/volume", "--volume", "tenant/other", "--volume", "tenant/coded",
         "--erasure-coding", "4+2@coded", "--volume", "tenant/deferred", "--defer-writeback",
         "30@deferred", "--volume", "tenant/segmented", "--erasure-coding", "4+2@segmented",
         "--segment-length", std::to_string(kSegmentLength) + "@segmented"},
        6, &why))
        << why;
    RealHostOptions options = SuiteHostOptions(
        NORVANE_GANESHA_HOST_DIR, run_dir_, private_namespace,
        HostEnvironmentEntries(WithProgramFolder(NORVANE_REAL_HOST_ENVIRONMENT)));
    // The status server tells how many requests wait for the work of others.
    status_port_ = FreeLoopbackPort();
    ASSERT_NE(status_port_, 0);
    std::ofstream(run_dir_ + "/nfs-adapter.cfg")
        << "http-bind-address = 127.0.0.1\nhttp-port = " << status_port_ << "\nno-timesync\n";
    options.exports.push_back(RealHostExport{1, "/mem", "/mem", {"Name = MEM;"}});
    int id = 2;
    for (const std::string volume : {"volume", "other", "coded", "deferred", "segmented"}) {
      std::vector<std::string> items =
          NorvaneExportItems(cluster_->registry() + "/" + volume, run_dir_);
      if (volume != "other")
        items.push_back("max_request_wait_s = " + std::to_string(kShortRequestWaitS) + ";");
      options.exports.push_back(RealHostExport{id++, "/" + volume, "/" + volume, items});
    }
    host_ = new RealHost(options);
    ASSERT_TRUE(host_->Start(&why)) << why;
    printf("run directory %s\n", run_dir_.c_str());
  }

  // A write-back that a failing device ends answers NFS3ERR_IO or NFS4ERR_IO, for which the
  // host logs at CRIT, as for the closes whose write-back failed; so it does for the close before
  // an unlink that answers "later" while the file's write-back goes on.
  static void TearDownTestSuite() {
    StopHostAndCluster(&host_, &cluster_, [](const std::string& line) {
      return IsLostLockIoLine(line) || (line.find(" :CRIT :Error closing ") != std::string::npos &&
                                        line.find(" before unlink: File busy, retry.") !=
                                            std::string::npos);
    });
  }

  void SetUp() override {
    ASSERT_NE(host_, nullptr);
    ASSERT_TRUE(host_->running());
    ASSERT_TRUE(volume_.Mount(*host_, "/volume"));
    ASSERT_TRUE(other_.Mount(*host_, "/other"));
    ASSERT_TRUE(mem_.Mount(*host_, "/mem"));
  }

  void TearDown() override {
    EXPECT_EQ(cluster_->Command("clear-scripts"), "ok");
    EXPECT_EQ(cluster_->Command("release-held"), "ok");
    EXPECT_EQ(cluster_->Command("start-metadata volume"), "ok");
    EXPECT_EQ(cluster_->Command("time-offset 0"), "ok");
  }

  // A call of the test's set-up, sent again while the host answers "try again later", as an NFS
  // client does: the first requests through a fresh host under the thread checker, beside the
  // other tests of its stage, took longer than the bound before any fault. (NFS3ERR_JUKEBOX has
  // the number of NFS4ERR_DELAY; libnfs's file functions give it as -EAGAIN.)
  template <typename Function>
  static Call UntilAnswered(Function call) {
    const auto give_up = Clock::now() + std::chrono::minutes(2);
    Call result = call();
    while (!result.ok && (result.code == Nfs4Client::kDelay || result.code == -EAGAIN) &&
           Clock::now() < give_up) {
      result = call();
    }
    return result;
  }

  // A new file at `path` of `mount` with `data` written FILE_SYNC; `device` receives the storage
  // device that holds it.
  void MakeFile(V3Mount* mount, const std::string& path, const std::string& data,
                std::string* device) {
    bool sent_again = false;
    Call created = UntilAnswered([&] {
      const Call call = mount->Create(path);
      if (!call.ok && call.code == -EEXIST && sent_again) {
        // A create answered "later" went on and made the file: sent again, it finds it.
        Call found = call;
        found.ok = true;
        return found;
      }
      sent_again = true;
      return call;
    });
    EXPECT_TRUE(created.ok) << path << ": " << created;
    const Call written = UntilAnswered([&] { return mount->Write(path, 0, data, true); });
    EXPECT_TRUE(written.ok) << written;
    struct nfs_stat_64 st;
    EXPECT_TRUE(mount->Stat(path, &st).ok);
    const std::string file_id = ":" + std::to_string(st.nfs_ino) + "#";
    for (const std::string& candidate : cluster_->devices()) {
      const std::string files = cluster_->Command("files " + candidate);
      if (files.find(file_id) != std::string::npos) *device = candidate;
    }
  }

  // The storage devices that hold a file of the inode number `ino`.
  static std::vector<std::string> DevicesHolding(uint64_t ino) {
    const std::string file_id = ":" + std::to_string(ino) + "#";
    std::vector<std::string> holding;
    for (const std::string& device : cluster_->devices()) {
      if (cluster_->Command("files " + device).find(file_id) != std::string::npos) {
        holding.push_back(device);
      }
    }
    return holding;
  }

  // A new file of the other volume (named from `prefix`) and `count` devices that hold none of
  // it, for a coded file of inode number `coded_ino` that lies on every device. Volumes number
  // their files alike and the devices' file ids name a file by its number: the devices found for
  // the other file hold a file of that number in some volume, and the coded file must have
  // another number. `failing` stays short of `count` when no such file was found.
  void OtherFileAndDevicesBesideIt(uint64_t coded_ino, const std::string& prefix, size_t count,
                                   std::string* other_file, std::vector<std::string>* failing) {
    failing->clear();
    for (int i = 0; i < 12 && failing->size() < count; ++i) {
      *other_file = prefix + std::to_string(i);
      std::string device;
      MakeFile(&other_, *other_file, Pattern(4096, i), &device);
      struct nfs_stat_64 st;
      ASSERT_TRUE(other_.Stat(*other_file, &st).ok);
      if (st.nfs_ino == coded_ino) continue;
      const std::vector<std::string> holding = DevicesHolding(st.nfs_ino);
      failing->clear();
      for (const std::string& candidate : cluster_->devices()) {
        if (failing->size() < count &&
            std::find(holding.begin(), holding.end(), candidate) == holding.end()) {
          failing->push_back(candidate);
        }
      }
    }
  }

  // `coded` mounted on the 4+2 export, a new file `path` there with `data` written FILE_SYNC,
  // a file of the other volume with two devices that hold none of it
  // (OtherFileAndDevicesBesideIt), and `session` connected with the file open as `open`.
  void MakeCodedFileAndTwoDevicesBesideIt(V3Mount* coded, const std::string& path,
                                          const std::string& data, std::string* other_file,
                                          std::vector<std::string>* failing, V4Session* session,
                                          Nfs4Client::File* open) {
    ASSERT_TRUE(coded->Mount(*host_, "/coded"));
    ASSERT_TRUE(UntilAnswered([&] { return coded->Create(path); }).ok);
    ASSERT_TRUE(UntilAnswered([&] { return coded->Write(path, 0, data, true); }).ok);
    struct nfs_stat_64 st;
    ASSERT_TRUE(coded->Stat(path, &st).ok);
    ASSERT_NO_FATAL_FAILURE(
        OtherFileAndDevicesBesideIt(st.nfs_ino, path + "-other-", 2, other_file, failing));
    ASSERT_EQ(failing->size(), 2u);
    ASSERT_TRUE(session->Connect(*host_));
    ASSERT_TRUE(session->Open("/coded" + path, open).ok);
  }

  // Every call `proc_id` of the storage service on each of `devices` answers an error.
  static void FailOnDevices(const std::vector<std::string>& devices, uint32_t proc_id) {
    ASSERT_NO_FATAL_FAILURE(
        FailCallsOnDevices(cluster_, devices, proc_id, "INTERNAL_SERVER_ERROR"));
  }

  // A new file of `mount` whose data lies on another device than `avoided` (none: any).
  std::string MakeFileAvoiding(V3Mount* mount, const std::string& prefix,
                               const std::string& avoided, std::string* device) {
    for (int i = 0; i < 12; ++i) {
      const std::string path = prefix + std::to_string(i);
      MakeFile(mount, path, Pattern(4096, i), device);
      if (*device != avoided) return path;
    }
    ADD_FAILURE() << "every file of " << prefix << " landed on device " << avoided;
    return "";
  }

  // Checks that while a fault lasts requests it does not touch are answered at once: a new file
  // and a stable write and read of `other_file` in the other volume, a new file with data in the
  // FSAL_MEM export and, when given, a stable write of `volume_file` in the faulty volume.
  void ExpectOthersServed(const std::string& other_file, const std::string& volume_file,
                          int round) {
    const std::string data = Pattern(8192, 100 + round);
    const Call created = other_.Create("/bound-other-new-" + std::to_string(round));
    const Call written = other_.Write(other_file, 0, data, true);
    std::string read_back;
    const Call read = other_.Read(other_file, 0, data.size(), &read_back);
    const std::string mem_path = "/bound-mem-" + std::to_string(round);
    const Call mem_created = mem_.Create(mem_path);
    const Call mem_written = mem_.Write(mem_path, 0, data.substr(0, 1024), true);
    printf("  meanwhile: other export CREATE %s, WRITE %s, READ %s; mem export CREATE %s, WRITE %s\n",
           Text(created).c_str(), Text(written).c_str(), Text(read).c_str(),
           Text(mem_created).c_str(), Text(mem_written).c_str());
    for (const Call& call : {created, written, read, mem_created, mem_written}) {
      EXPECT_TRUE(call.ok) << call;
      EXPECT_LE(call.ms, kServedMs) << call;
    }
    EXPECT_EQ(read_back, data);
    if (volume_file.empty()) return;
    const Call same_volume = volume_.Write(volume_file, 0, data, true);
    printf("  meanwhile: WRITE FILE_SYNC of %s on the same volume %s\n", volume_file.c_str(),
           Text(same_volume).c_str());
    EXPECT_TRUE(same_volume.ok) << same_volume;
    EXPECT_LE(same_volume.ms, kServedMs) << same_volume;
  }

  // What a request of ExpectAnsweredWithinTheBoundBehindAHeldCall comes to.
  enum class Outcome {
    // It waits for the held call until its bound and answers "later".
    kLater,
    // A LOCK that waits for the held call until its bound and is not granted: the drop of the
    // file's cached data that follows the lock could not finish in the request's time, so the
    // module gave the lock back and answered "later", which the host reports to the client as
    // NFS4ERR_DENIED (a lock its FSAL did not grant), and the client asks again.
    kRefusedAfterWaiting,
    // It does not wait for the held call and is done (a CLOSE that leaves its write-back to the
    // background, READs of data the held call does not touch).
    kServed,
  };

  // One request of ExpectAnsweredWithinTheBoundBehindAHeldCall, on a client of its own.
  struct Behind {
    std::string what;
    std::function<Call()> send;
    Outcome outcome = Outcome::kLater;
  };

  // The requests that wait now for the work of others, as the module's status server counts
  // them; -1 when it cannot be read.
  static int64_t RequestsWaiting() {
    return ModuleCounter(status_port_, "/client/requests/waiting_until_deadline");
  }

  // The cluster holds back the answer to the next call that `hold` names ("hold <node>
  // <interface> <proc> 1"), which the first of `behind` makes the gateway send; the call is
  // served, only its answer is late. The requests `behind` go out each on a thread of its own,
  // the others once the call is held, each once the one before waits: a request that waits for
  // the held call is counted by the module among the requests waiting for the work of others
  // before the next goes out, and must answer "later" (NFS3ERR_JUKEBOX, NFS4ERR_DELAY) within the
  // bound; one that does not wait for it must be done within the bound. Meanwhile the other
  // volume and the FSAL_MEM export are served at once (`other_file` is a file of the other
  // volume). The held answer goes out once every request has answered, at the latest after twice
  // the bound, so that a request that waits for it exceeds the bound instead of hanging the test.
  void ExpectAnsweredWithinTheBoundBehindAHeldCall(const std::string& hold,
                                                  const std::vector<Behind>& behind,
                                                  const std::string& other_file) {
    const int64_t waiting_before = RequestsWaiting();
    ASSERT_EQ(waiting_before, 0) << "requests wait before the call is held";
    ASSERT_EQ(cluster_->Command(hold), "ok");
    const Clock::time_point held_at = Clock::now();
    std::vector<std::shared_future<Call>> answers;
    const auto ready = [](const std::shared_future<Call>& answer) {
      return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    // The requests sent so far that are to wait for the held call and have not answered yet.
    const auto still_waiting = [&] {
      int64_t count = 0;
      for (size_t i = 0; i < answers.size(); ++i) {
        if (behind[i].outcome != Outcome::kServed && !ready(answers[i])) ++count;
      }
      return count;
    };
    for (const Behind& request : behind) {
      answers.push_back(std::async(std::launch::async, request.send).share());
      if (answers.size() == 1) {
        const auto give_up = Clock::now() + std::chrono::seconds(10);
        while (cluster_->Command("held") == "ok 0" && Clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_NE(cluster_->Command("held"), "ok 0") << "no call was held: " << hold;
        printf("held: %s\n", hold.c_str());
        fflush(stdout);
      }
      if (request.outcome == Outcome::kServed) continue;
      // Counted while it waits, which lasts until its bound: a request answered before it was
      // counted did not wait for the held call. The requests before it count while they have not
      // answered: on a loaded machine a request's way to its wait and each look at the count take
      // a good part of the bound, and one sent earlier may have answered at its bound meanwhile.
      // Which requests are to be counted is taken before the count is read, so that one that
      // answers in between can only make the count short, and each look reads the count once (a
      // second read, after one that sufficed, found it short when an earlier request had just
      // answered).
      const auto answered = [&] { return ready(answers.back()); };
      const auto give_up = Clock::now() + std::chrono::milliseconds(2 * kBoundMs);
      bool counted = false;
      while (!counted && !answered() && Clock::now() < give_up) {
        const int64_t expected = still_waiting();
        counted = RequestsWaiting() >= expected;
        if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!counted) {
        ASSERT_EQ(cluster_->Command("release-held"), "ok");
        FAIL() << request.what << " does not wait behind " << hold << ": "
               << (answered() ? Text(answers.back().get()) : std::string("not answered"));
      }
      printf("waiting behind the held call: %s\n", request.what.c_str());
      fflush(stdout);
    }
    ExpectOthersServed(other_file, "", 0);
    const auto all_answered = [&] {
      for (const std::shared_future<Call>& answer : answers) {
        if (!ready(answer)) return false;
      }
      return true;
    };
    while (!all_answered() && Clock::now() - held_at < std::chrono::milliseconds(2 * kBoundMs)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(cluster_->Command("release-held"), "ok");
    for (size_t i = 0; i < answers.size(); ++i) {
      const Call call = answers[i].get();
      printf("behind the held call: %s %s\n", behind[i].what.c_str(), Text(call).c_str());
      fflush(stdout);
      switch (behind[i].outcome) {
        case Outcome::kLater:
          EXPECT_TRUE(IsJukebox(call) || IsDelay(call)) << behind[i].what << ": " << call;
          break;
        case Outcome::kRefusedAfterWaiting:
          EXPECT_EQ(call.code, Nfs4Client::kDenied) << behind[i].what << ": " << call;
          break;
        case Outcome::kServed:
          EXPECT_TRUE(call.ok) << behind[i].what << ": " << call;
          break;
      }
      EXPECT_LE(call.ms, kBoundMs) << behind[i].what << ": " << call;
    }
  }

  // What a row of RequestsBehindAHeldCallAnswerWithinTheBound prepares for
  // ExpectAnsweredWithinTheBoundBehindAHeldCall: the call the cluster holds, the requests behind
  // it, a file of the other volume, and the checks once the answer went out (the requests sent
  // again, the data read back). The clients the row made live in `clients`.
  struct HeldScene {
    std::string hold;
    std::vector<Behind> behind;
    std::string other_file;
    std::function<void()> after;
    std::vector<std::shared_ptr<void>> clients;
  };

  template <typename Client>
  static std::shared_ptr<Client> Keep(HeldScene* scene) {
    auto client = std::make_shared<Client>();
    scene->clients.push_back(client);
    return client;
  }

  static std::string HoldCommand(const std::string& device, uint32_t proc_id) {
    return "hold storage:" + device + " " + std::to_string(kStorageService) + " " +
           std::to_string(proc_id) + " 1";
  }

  // A new file of the volume whose I/O policy defers a closed file's write-back (its name
  // `prefix` and a number, in `path`), with `written` written to it UNSTABLE by an NFSv4.1
  // client: its CLOSE, the first request of `scene`, hands the write-back to the background,
  // whose write the file's device holds. `mount` mounts the volume.
  void BehindADeferredWriteBackOf(HeldScene* scene, const std::string& prefix,
                                  const std::string& written, std::shared_ptr<V3Mount>* mount,
                                  std::string* path) {
    *mount = Keep<V3Mount>(scene);
    ASSERT_TRUE((*mount)->Mount(*host_, "/deferred"));
    // Volumes number their files alike: a file whose number another volume's file on another
    // device has too would leave its device unknown.
    std::string device;
    for (int i = 0; i < 12 && device.empty(); ++i) {
      *path = prefix + std::to_string(i);
      std::string found;
      MakeFile(mount->get(), *path, Pattern(65536, 71), &found);
      struct nfs_stat_64 st;
      ASSERT_TRUE((*mount)->Stat(*path, &st).ok);
      if (DevicesHolding(st.nfs_ino).size() == 1) device = found;
    }
    ASSERT_FALSE(device.empty()) << "every file of " << prefix << " shares its number";
    std::string other_device;
    scene->other_file = MakeFileAvoiding(&other_, *path + "-other-", device, &other_device);
    auto writer = Keep<V4Session>(scene);
    auto open = std::make_shared<Nfs4Client::File>();
    scene->clients.push_back(open);
    ASSERT_TRUE(writer->Connect(*host_));
    ASSERT_TRUE(writer->Open("/deferred" + *path, open.get()).ok);
    const Call unstable = writer->Write(*open, 0, written);
    ASSERT_TRUE(unstable.ok) << unstable;
    scene->hold = HoldCommand(device, kStorageWrite);
    scene->behind = {{"NFSv4.1 CLOSE, whose write-back goes on in the background",
                      [writer, open] { return writer->Close(open.get()); }, Outcome::kServed}};
  }

  // A COMMIT waits for the file's settle turn, which the background write-back holds; a SETATTR
  // that grows the file for the stripe cache's change lock, which waits for the write-back in
  // flight.
  void BehindADeferredWriteBack(HeldScene* scene) {
    const std::string written = Pattern(65536, 72);
    std::shared_ptr<V3Mount> deferred;
    std::string path;
    ASSERT_NO_FATAL_FAILURE(
        BehindADeferredWriteBackOf(scene, "/held-deferred-", written, &deferred, &path));
    // A client of its own for each request sent at once.
    auto resizer = Keep<V3Mount>(scene);
    ASSERT_TRUE(resizer->Mount(*host_, "/deferred"));
    constexpr uint64_t grown = 3 * 65536;
    scene->behind.push_back({"NFSv3 COMMIT", [deferred, path] { return deferred->Commit(path); }});
    scene->behind.push_back({"NFSv3 SETATTR that grows the file",
                             [resizer, path] { return resizer->Truncate(path, grown); }});
    scene->after = [deferred, path, written] {
      EXPECT_TRUE(UntilAnswered([&] { return deferred->Commit(path); }).ok);
      EXPECT_TRUE(UntilAnswered([&] { return deferred->Truncate(path, grown); }).ok);
      std::string read_back;
      ASSERT_TRUE(deferred->Read(path, 0, grown, &read_back).ok);
      EXPECT_TRUE(read_back == written + std::string(grown - written.size(), '\0'))
          << read_back.size() << " bytes read back";
    };
  }

  // A LOCK of another client drops the file's cached data, which waits for the background
  // write-back in flight. (A row of its own: the host keeps the file's other requests waiting
  // while a LOCK of it runs.)
  void ALockBehindADeferredWriteBack(HeldScene* scene) {
    const std::string written = Pattern(65536, 73);
    std::shared_ptr<V3Mount> deferred;
    std::string path;
    ASSERT_NO_FATAL_FAILURE(
        BehindADeferredWriteBackOf(scene, "/held-deferred-locked-", written, &deferred, &path));
    auto locker = Keep<V4Session>(scene);
    auto locked = std::make_shared<Nfs4Client::File>();
    scene->clients.push_back(locked);
    ASSERT_TRUE(locker->Connect(*host_));
    ASSERT_TRUE(locker->Open("/deferred" + path, locked.get()).ok);
    scene->behind.push_back({"NFSv4.1 LOCK of another client",
                             [locker, locked] { return locker->Lock(locked.get(), 0, 4096); },
                             Outcome::kRefusedAfterWaiting});
    scene->after = [this, deferred, path, written, locker, locked] {
      EXPECT_TRUE(UntilAnswered([&] { return deferred->Commit(path); }).ok);
      std::string read_back;
      ASSERT_TRUE(deferred->Read(path, 0, written.size(), &read_back).ok);
      EXPECT_TRUE(read_back == written) << read_back.size() << " bytes read back";
      EXPECT_TRUE(locker->Close(locked.get()).ok);
      // A LOCK that was not granted left no lock at the cluster: a third client gets the range.
      V4Session third;
      ASSERT_TRUE(third.Connect(*host_));
      Nfs4Client::File file;
      ASSERT_TRUE(third.Open("/deferred" + path, &file).ok);
      const Call relocked = third.Lock(&file, 0, 4096);
      EXPECT_TRUE(relocked.ok) << relocked;
      EXPECT_TRUE(third.Close(&file).ok);
    };
  }

  // A coded file whose sync's request to a device is held: the COMMIT that made it waits for it
  // only until its bound, and the sync goes on in the background, holding the segment's call-out.
  // A LOCK then drops the file's cached data and fetches its EC state again, which waits for the
  // call-out.
  void BehindACodedSync(HeldScene* scene) {
    auto coded = Keep<V3Mount>(scene);
    auto session = Keep<V4Session>(scene);
    auto open = std::make_shared<Nfs4Client::File>();
    scene->clients.push_back(open);
    const std::string path = "/held-coded-sync";
    const std::string first = Pattern(65536, 81);
    std::vector<std::string> devices;
    ASSERT_NO_FATAL_FAILURE(MakeCodedFileAndTwoDevicesBesideIt(
        coded.get(), path, first, &scene->other_file, &devices, session.get(), open.get()));
    // An UNSTABLE write leaves the file for its next sync; the flush of a LOCK writes it back
    // (its commit), so that the next LOCK has nothing to flush.
    const std::string second = Pattern(4096, 82);
    const Call unstable = session->Write(*open, 0, second);
    ASSERT_TRUE(unstable.ok) << unstable;
    const Call locked = session->Lock(open.get(), 0, 4096);
    ASSERT_TRUE(locked.ok) << locked;
    const Call unlocked = session->Unlock(open.get(), 0, 4096);
    ASSERT_TRUE(unlocked.ok) << unlocked;
    scene->hold = HoldCommand(devices[0], kStorageSyncFile);
    scene->behind = {
        {"NFSv3 COMMIT, whose sync goes on in the background",
         [coded, path] { return coded->Commit(path); }},
        {"NFSv4.1 LOCK", [session, open] { return session->Lock(open.get(), 0, 4096); },
         Outcome::kRefusedAfterWaiting},
    };
    scene->after = [coded, session, open, path, first, second] {
      EXPECT_TRUE(UntilAnswered([&] { return coded->Commit(path); }).ok);
      std::string read_back;
      ASSERT_TRUE(coded->Read(path, 0, first.size(), &read_back).ok);
      EXPECT_TRUE(read_back == second + first.substr(second.size()))
          << read_back.size() << " bytes read back";
      EXPECT_TRUE(session->Close(open.get()).ok);
    };
  }

  // A coded file of two segments read sequentially: near the end of the first segment the
  // reader's prefetch reaches into the second, which fetches its EC state first, and a device
  // holds its answer. The READs go on within their bound, and a READ of the second segment waits
  // for the fetch only until its bound.
  void BehindACodedPrefetch(HeldScene* scene) {
    const std::string path = "/segmented/held-coded-prefetch";
    const std::string data = Pattern(2 * kSegmentLength, 91);
    constexpr uint32_t kPiece = 65536;
    {
      // Written and closed through NFSv4.1 alone, so that the gateway keeps nothing of the file
      // open: the reader's open starts without the segments' EC state.
      V4Session writer;
      Nfs4Client::File written;
      ASSERT_TRUE(writer.Connect(*host_));
      ASSERT_TRUE(writer.Open(path, &written, true).ok);
      for (size_t offset = 0; offset < data.size(); offset += kPiece) {
        const Call write = writer.Write(written, offset, data.substr(offset, kPiece));
        ASSERT_TRUE(write.ok) << write;
      }
      ASSERT_TRUE(UntilAnswered([&] { return writer.Commit(written); }).ok);
      ASSERT_TRUE(writer.Close(&written).ok);
    }
    std::string device;
    scene->other_file = MakeFileAvoiding(&other_, "/held-coded-prefetch-other-", "", &device);
    auto reader = Keep<V4Session>(scene);
    auto open = std::make_shared<Nfs4Client::File>();
    scene->clients.push_back(open);
    ASSERT_TRUE(reader->Connect(*host_));
    ASSERT_TRUE(reader->Open(path, open.get()).ok);
    // The first pieces fetch the first segment's EC state.
    const auto read_on = [reader, open, data](uint64_t from, uint64_t to) {
      // The slowest of the READs; the first that fails or reads other bytes.
      Call slowest;
      slowest.ok = true;
      for (uint64_t offset = from; offset < to; offset += kPiece) {
        std::string piece;
        Call read = reader->Read(*open, offset, kPiece, &piece);
        if (read.ok && piece != data.substr(offset, kPiece)) {
          read.ok = false;
          read.status = "other bytes at " + std::to_string(offset);
        }
        if (!read.ok) return read;
        if (read.ms > slowest.ms) slowest = read;
      }
      return slowest;
    };
    const Call first = read_on(0, 2 * kPiece);
    ASSERT_TRUE(first.ok) << first;
    // NFSv4.1 again: libnfs's pread tells no NFS status.
    auto second_reader = Keep<V4Session>(scene);
    auto second_open = std::make_shared<Nfs4Client::File>();
    scene->clients.push_back(second_open);
    ASSERT_TRUE(second_reader->Connect(*host_));
    ASSERT_TRUE(second_reader->Open(path, second_open.get()).ok);
    // Every device holds a stripe of each segment.
    scene->hold = HoldCommand(cluster_->devices()[0], kStorageGetEcState);
    scene->behind = {
        {"NFSv4.1 READs in sequence through the first segment",
         [read_on] { return read_on(2 * kPiece, kSegmentLength); }, Outcome::kServed},
        {"NFSv4.1 READ of the second segment by another client",
         [second_reader, second_open] {
           std::string piece;
           return second_reader->Read(*second_open, kSegmentLength, kPiece, &piece);
         }},
    };
    scene->after = [second_reader, second_open, reader, open, data] {
      std::string piece;
      const Call read = UntilAnswered(
          [&] { return second_reader->Read(*second_open, kSegmentLength, kPiece, &piece); });
      EXPECT_TRUE(read.ok) << read;
      EXPECT_TRUE(piece == data.substr(kSegmentLength, kPiece)) << piece.size() << " bytes read";
      EXPECT_TRUE(second_reader->Close(second_open.get()).ok);
      EXPECT_TRUE(reader->Close(open.get()).ok);
    };
  }

  static std::string run_dir_;
  static TestClusterProcess* cluster_;
  static RealHost* host_;
  static inline int status_port_ = 0;
  V3Mount volume_;
  V3Mount other_;
  V3Mount mem_;
};

std::string RequestBoundTest::run_dir_;
TestClusterProcess* RequestBoundTest::cluster_ = nullptr;
RealHost* RequestBoundTest::host_ = nullptr;

// A storage device answers every write with an error: writes, commits and a close of its files
// answer within the bound, "later" while the fault is young (the close may answer at once), while
// files of other devices, the other volume and the FSAL_MEM export are served. Each request sent
// again adds to the run of errors that retrying does not mend, so that the fault, once it
// persists, reaches the clients as an I/O error: with one attempt per bound (the first retry
// delay, 10 s, is longer than the bound) four requests answer "later", then every one answers
// NFS3ERR_IO or NFS4ERR_IO, and never "later" again while the device fails. Once it writes again
// the clients' writes go through and read back; a COMMIT tells the client that data it had sent
// unstable was lost.
TEST_F(RequestBoundTest, WritesToAFailingDeviceAnswerLaterWithinTheBoundUntilTheFaultPersists) {
  std::string failing_device;
  const std::string failing = MakeFileAvoiding(&volume_, "/bound-write-", "", &failing_device);
  std::string device;
  const std::string served = MakeFileAvoiding(&volume_, "/bound-served-", failing_device, &device);
  const std::string other_file =
      MakeFileAvoiding(&other_, "/bound-other-", failing_device, &device);
  ASSERT_FALSE(failing_device.empty());
  ASSERT_FALSE(served.empty());
  ASSERT_FALSE(other_file.empty());
  const std::string first = Pattern(65536, 1);
  ASSERT_TRUE(volume_.Write(failing, 0, first, true).ok);

  V4Session session;
  ASSERT_TRUE(session.Connect(*host_));
  Nfs4Client::File open;
  ASSERT_TRUE(session.Open("/volume" + failing, &open).ok);

  ASSERT_NO_FATAL_FAILURE(FailOnDevices({failing_device}, kStorageWrite));
  printf("storage device %s answers every write with an error; %s lies on it\n",
         failing_device.c_str(), failing.c_str());
  const std::string second = Pattern(65536, 2);
  const std::string third = Pattern(32768, 3);
  const Clock::time_point fault_start = Clock::now();
  int round = 0;
  int later = 0;
  int failed = 0;
  // The UNSTABLE write goes into the gateway's cache and is acknowledged as such: only the
  // COMMIT must wait for the device.
  const Call unstable = session.Write(open, 65536, third);
  printf("NFSv4.1 WRITE UNSTABLE %s\n", Text(unstable).c_str());
  ASSERT_TRUE(unstable.ok) << unstable;
  // The fault lasts until the requests failed a while, and far longer than it takes them to.
  while ((Clock::now() - fault_start < kFaultTime || failed < 2) &&
         Clock::now() - fault_start < 3 * kFaultTime) {
    const Call write = volume_.Write(failing, 0, second, true);
    const Call commit = session.Commit(open);
    printf("round %d: NFSv3 WRITE FILE_SYNC %s; NFSv4.1 COMMIT %s\n", round, Text(write).c_str(),
           Text(commit).c_str());
    for (const Call& call : {write, commit}) {
      EXPECT_LE(call.ms, kBoundMs) << call;
      if (IsJukebox(call) || IsDelay(call)) {
        EXPECT_EQ(failed, 0) << "answered later once the fault persisted: " << call;
        ++later;
      } else {
        EXPECT_EQ(call.code, 5) << "neither later nor an I/O error: " << call;
        ++failed;
      }
    }
    ExpectOthersServed(other_file, served, round++);
  }
  EXPECT_GE(later, 2);
  EXPECT_LE(later, 4) << "the fifth error in a row ends the requests";
  EXPECT_GE(failed, 2);
  // A close writes the file's data back first and waits for it only until the bound.
  const Call close = session.Close(&open);
  printf("NFSv4.1 CLOSE %s\n", Text(close).c_str());
  EXPECT_TRUE(close.ok || IsDelay(close) || close.code == 5) << close;
  EXPECT_LE(close.ms, kBoundMs) << close;

  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  printf("the device writes again\n");
  // The clients send their requests again, as they were told.
  if (IsDelay(close)) EXPECT_TRUE(UntilAnswered([&] { return session.Close(&open); }).ok);
  const Call write = volume_.Write(failing, 0, second, true);
  const Call commit = UntilAnswered([&] { return volume_.Commit(failing); });
  printf("after the fault: NFSv3 WRITE FILE_SYNC %s; NFSv3 COMMIT %s\n", Text(write).c_str(),
         Text(commit).c_str());
  EXPECT_TRUE(write.ok) << write;
  // The host's descriptor of the file saw the write-back fail: its syncs tell of the lost data.
  EXPECT_TRUE(commit.ok || commit.code == NFS3ERR_IO) << commit;

  std::string read_back;
  ASSERT_TRUE(volume_.Read(failing, 0, 65536, &read_back).ok);
  EXPECT_EQ(read_back, second);
  ASSERT_TRUE(volume_.Read(served, 0, 8192, &read_back).ok);
  EXPECT_EQ(read_back, Pattern(8192, 100 + round - 1));
}

// The metadata service answers every SETATTR of one file with an internal error, while it serves
// those of the volume's other files: between two SETATTRs of the failing file (a CHMOD, sent again
// after each "later"), another client changes the mode of another file, a success of the same
// service and method. Those successes end no run of the failing file: each SETATTR of it sent
// again adds to its run of errors that retrying does not mend, so that with one attempt per bound
// at most four answer "later" and then it answers NFS3ERR_IO (within three bounds at the
// defaults, three attempts to a bound), while the other files are served at once.
TEST_F(RequestBoundTest, AFileWhoseEverySetattrFailsBesideOthersThatAreServedEndsWithAnIoError) {
  constexpr int kRounds = 8;
  const std::string failing = "/bound-setattr-failing";
  const std::string served = "/bound-setattr-served";
  ASSERT_TRUE(UntilAnswered([&] { return volume_.Create(failing); }).ok);
  ASSERT_TRUE(UntilAnswered([&] { return volume_.Create(served); }).ok);
  struct nfs_stat_64 st;
  ASSERT_TRUE(volume_.Stat(failing, &st).ok);
  V3Mount other_client;
  ASSERT_TRUE(other_client.Mount(*host_, "/volume"));
  constexpr int64_t kScripted = 1000000;
  ASSERT_EQ(cluster_->Command("failing-setattr volume " + std::to_string(st.nfs_ino) +
                              " INTERNAL_SERVER_ERROR " + std::to_string(kScripted)),
            "ok");
  // The SETATTRs the metadata service has had (the PosixFileService's setAttr).
  const auto setattrs = [] {
    const std::string calls = cluster_->Command("calls metadata:volume 22001 1");
    return std::stoll(calls.substr(calls.find(' ') + 1));
  };
  int later = 0;
  Call call;
  for (int round = 0; round < kRounds; ++round) {
    call = volume_.Chmod(failing, round % 2 == 0 ? 0600 : 0644);
    printf("round %d: SETATTR of the failing file %s\n", round, Text(call).c_str());
    EXPECT_LE(call.ms, kBoundMs) << call;
    if (!IsJukebox(call)) break;
    ++later;
    const int64_t before = setattrs();
    const Call other = other_client.Chmod(served, round % 2 == 0 ? 0600 : 0644);
    printf("round %d: SETATTR of another file %s\n", round, Text(other).c_str());
    EXPECT_TRUE(other.ok) << other;
    EXPECT_LE(other.ms, kServedMs) << other;
    EXPECT_GT(setattrs(), before) << "the other SETATTR reached the metadata service";
  }
  EXPECT_EQ(call.code, -EIO) << call;
  EXPECT_LE(later, 4) << "the fifth error in a row ends the requests";
  EXPECT_GE(later, 1);
  // The failing file answers at once from then on.
  const Call again = volume_.Chmod(failing, 0600);
  EXPECT_EQ(again.code, -EIO) << again;
  EXPECT_LE(again.ms, kServedMs) << again;
  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  EXPECT_TRUE(UntilAnswered([&] { return volume_.Chmod(failing, 0644); }).ok);
}

// A storage device answers every write REPLICA_SET_OUTDATED, and every renewal brings the files of
// the volume a newer layout, as a cluster that moves the replicas at each renewal while the device
// refuses each of them. Each renewed layout that the device calls outdated again counts as an
// error that retrying does not mend: a COMMIT of data written UNSTABLE, sent again while it
// answers "later", answers NFS4ERR_IO within three bounds, and so does a FILE_SYNC WRITE sent
// again (NFS3ERR_IO), while files of other devices, the other volume and the FSAL_MEM export are
// served. Once the device takes the layouts again, the client's writes go through and read back.
TEST_F(RequestBoundTest, WritesToADeviceThatCallsEveryRenewedLayoutOutdatedEndWithAnIoError) {
  std::string failing_device;
  const std::string failing = MakeFileAvoiding(&volume_, "/bound-outdated-", "", &failing_device);
  std::string device;
  const std::string served =
      MakeFileAvoiding(&volume_, "/bound-outdated-served-", failing_device, &device);
  const std::string other_file =
      MakeFileAvoiding(&other_, "/bound-outdated-other-", failing_device, &device);
  ASSERT_FALSE(failing_device.empty());
  ASSERT_FALSE(served.empty());
  ASSERT_FALSE(other_file.empty());
  V4Session session;
  ASSERT_TRUE(session.Connect(*host_));
  Nfs4Client::File open;
  ASSERT_TRUE(session.Open("/volume" + failing, &open).ok);
  const Call unstable = session.Write(open, 0, Pattern(65536, 31));
  ASSERT_TRUE(unstable.ok) << unstable;

  ASSERT_EQ(cluster_->Command("renewals volume raise 1000000"), "ok");
  ASSERT_NO_FATAL_FAILURE(
      FailCallsOnDevices(cluster_, {failing_device}, kStorageWrite, "REPLICA_SET_OUTDATED"));
  printf("storage device %s calls every layout of %s outdated; each renewal raises it\n",
         failing_device.c_str(), failing.c_str());
  // The request is sent again as long as it is answered "later", as a client does.
  const auto ends_with_io_error = [&](const std::string& what, const std::function<Call()>& send) {
    const Clock::time_point start = Clock::now();
    Call call;
    int sent = 0;
    do {
      call = send();
      ++sent;
      printf("%s, sent %d times: %s\n", what.c_str(), sent, Text(call).c_str());
      EXPECT_LE(call.ms, kBoundMs) << what << ": " << call;
    } while ((IsJukebox(call) || IsDelay(call)) && sent < 6);
    const int64_t ms = MillisecondsSince(start);
    EXPECT_EQ(call.code, 5) << what << " ended with " << call << " after " << sent << " sends";
    EXPECT_LE(ms, 3 * kBoundMs) << what << ": " << sent << " sends took " << ms << " ms";
  };
  ends_with_io_error("NFSv4.1 COMMIT", [&] { return session.Commit(open); });
  ExpectOthersServed(other_file, served, 0);
  ends_with_io_error("NFSv3 WRITE FILE_SYNC",
                     [&] { return volume_.Write(failing, 0, Pattern(8192, 32), true); });
  const Call close = session.Close(&open);
  printf("NFSv4.1 CLOSE %s\n", Text(close).c_str());
  EXPECT_TRUE(close.ok || IsDelay(close) || close.code == 5) << close;
  EXPECT_LE(close.ms, kBoundMs) << close;

  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  printf("the device takes the layouts again\n");
  if (IsDelay(close)) EXPECT_TRUE(UntilAnswered([&] { return session.Close(&open); }).ok);
  const std::string after = Pattern(8192, 33);
  const Call write = UntilAnswered([&] { return volume_.Write(failing, 0, after, true); });
  EXPECT_TRUE(write.ok) << write;
  std::string read_back;
  ASSERT_TRUE(volume_.Read(failing, 0, after.size(), &read_back).ok);
  EXPECT_EQ(read_back, after);
}

// Three of the six storage devices of a 4+2 volume fail every read: a row of a file there can be
// read neither from its data stripes nor decoded from the others. The read waits for the devices
// only until its bound and answers "later" (NFS4ERR_DELAY), over and over, while a file of the
// other devices, the other volume and the FSAL_MEM export are served; once the devices read again
// the client's retry reads the file.
TEST_F(RequestBoundTest, AReadOfACodedRowThatCannotBeDecodedAnswersLaterWithinTheBound) {
  V3Mount coded;
  ASSERT_TRUE(coded.Mount(*host_, "/coded"));
  const std::string path = "/bound-coded";
  // Written far beyond its first rows, which the gateway then holds nothing of: their reads go
  // to the devices.
  const uint64_t tail_offset = 16 << 20;
  const std::string tail = Pattern(4096, 31);
  ASSERT_TRUE(UntilAnswered([&] { return coded.Create(path); }).ok);
  ASSERT_TRUE(UntilAnswered([&] { return coded.Write(path, tail_offset, tail, true); }).ok);
  struct nfs_stat_64 st;
  ASSERT_TRUE(coded.Stat(path, &st).ok);
  std::string other_file;
  std::vector<std::string> failing;
  ASSERT_NO_FATAL_FAILURE(
      OtherFileAndDevicesBesideIt(st.nfs_ino, "/bound-coded-other-", 3, &other_file, &failing));
  ASSERT_EQ(failing.size(), 3u);

  V4Session session;
  ASSERT_TRUE(session.Connect(*host_));
  Nfs4Client::File open;
  ASSERT_TRUE(session.Open("/coded" + path, &open).ok);
  ASSERT_NO_FATAL_FAILURE(FailOnDevices(failing, kStorageRead));
  printf("storage devices %s, %s and %s answer every read with an error\n", failing[0].c_str(),
         failing[1].c_str(), failing[2].c_str());
  const Clock::time_point fault_start = Clock::now();
  int round = 0;
  while (Clock::now() - fault_start < kFaultTime) {
    std::string data;
    const Call read = session.Read(open, 0, 65536, &data);
    printf("round %d: NFSv4.1 READ of the first row %s\n", round, Text(read).c_str());
    EXPECT_TRUE(IsDelay(read)) << read;
    EXPECT_LE(read.ms, kBoundMs) << read;
    ExpectOthersServed(other_file, "", round++);
  }
  EXPECT_GE(round, 2);

  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  printf("the devices read again\n");
  std::string data;
  const Call read = session.Read(open, 0, 65536, &data);
  printf("after the fault: NFSv4.1 READ %s\n", Text(read).c_str());
  EXPECT_TRUE(read.ok) << read;
  EXPECT_EQ(data, std::string(65536, '\0'));
  const Call tail_read = session.Read(open, tail_offset, 4096, &data);
  EXPECT_TRUE(tail_read.ok) << tail_read;
  EXPECT_EQ(data, tail);
  EXPECT_TRUE(session.Close(&open).ok);
}

// Three of the six storage devices of a 4+2 volume fail every read while the gateway holds nothing
// of a file's committed row: a 4 KiB write into it must load the row's other blocks first, which
// can be read neither from their stripes nor decoded from the others. An UNSTABLE write (NFSv4.1)
// and a FILE_SYNC one (NFSv3) wait for the devices only until their bound and answer "later", over
// and over, while a file of the other devices, the other volume and the FSAL_MEM export are served;
// once the devices read again the clients' writes sent again go through, and the row reads back as
// they wrote it.
TEST_F(RequestBoundTest, AWriteIntoACodedRowThatCannotBeLoadedAnswersLaterWithinTheBound) {
  V3Mount coded;
  const std::string path = "/bound-coded-load";
  const std::string first = Pattern(65536, 61);
  std::string other_file;
  std::vector<std::string> down;
  V4Session session;
  Nfs4Client::File open;
  ASSERT_TRUE(coded.Mount(*host_, "/coded"));
  ASSERT_TRUE(UntilAnswered([&] { return coded.Create(path); }).ok);
  ASSERT_TRUE(UntilAnswered([&] { return coded.Write(path, 0, first, true); }).ok);
  struct nfs_stat_64 st;
  ASSERT_TRUE(coded.Stat(path, &st).ok);
  ASSERT_NO_FATAL_FAILURE(
      OtherFileAndDevicesBesideIt(st.nfs_ino, path + "-other-", 3, &other_file, &down));
  ASSERT_EQ(down.size(), 3u);
  ASSERT_TRUE(session.Connect(*host_));
  ASSERT_TRUE(session.Open("/coded" + path, &open).ok);
  // The LOCK drops what the gateway holds of the file: the write has to load the row again.
  ASSERT_TRUE(session.Lock(&open, 0, 4096).ok);
  ASSERT_TRUE(session.Unlock(&open, 0, 4096).ok);

  ASSERT_NO_FATAL_FAILURE(FailOnDevices(down, kStorageRead));
  printf("storage devices %s, %s and %s answer every read with an error\n", down[0].c_str(),
         down[1].c_str(), down[2].c_str());
  fflush(stdout);
  const std::string unstable = Pattern(4096, 62);
  const std::string stable = Pattern(4096, 63);
  constexpr uint64_t kUnstableAt = 4096;
  constexpr uint64_t kStableAt = 12288;
  const Clock::time_point fault_start = Clock::now();
  int round = 0;
  while (Clock::now() - fault_start < kFaultTime) {
    const Call unstable_write = session.Write(open, kUnstableAt, unstable);
    printf("round %d: NFSv4.1 WRITE UNSTABLE into the committed row %s\n", round,
           Text(unstable_write).c_str());
    const Call stable_write = coded.Write(path, kStableAt, stable, true);
    printf("round %d: NFSv3 WRITE FILE_SYNC into the committed row %s\n", round,
           Text(stable_write).c_str());
    fflush(stdout);
    EXPECT_TRUE(IsDelay(unstable_write)) << unstable_write;
    EXPECT_LE(unstable_write.ms, kBoundMs) << unstable_write;
    EXPECT_TRUE(IsJukebox(stable_write)) << stable_write;
    EXPECT_LE(stable_write.ms, kBoundMs) << stable_write;
    ExpectOthersServed(other_file, "", round++);
  }
  EXPECT_GE(round, 2);

  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  printf("the devices read again\n");
  // The clients send their writes again, as they were told.
  const Call unstable_write =
      UntilAnswered([&] { return session.Write(open, kUnstableAt, unstable); });
  const Call stable_write =
      UntilAnswered([&] { return coded.Write(path, kStableAt, stable, true); });
  const Call commit = UntilAnswered([&] { return session.Commit(open); });
  printf("after the fault: NFSv4.1 WRITE UNSTABLE %s; NFSv3 WRITE FILE_SYNC %s; NFSv4.1 COMMIT "
         "%s\n",
         Text(unstable_write).c_str(), Text(stable_write).c_str(), Text(commit).c_str());
  EXPECT_TRUE(unstable_write.ok) << unstable_write;
  EXPECT_TRUE(stable_write.ok) << stable_write;
  EXPECT_TRUE(commit.ok) << commit;
  std::string expected = first;
  expected.replace(kUnstableAt, unstable.size(), unstable);
  expected.replace(kStableAt, stable.size(), stable);
  std::string read_back;
  ASSERT_TRUE(coded.Read(path, 0, first.size(), &read_back).ok);
  EXPECT_TRUE(read_back == expected) << read_back.size() << " bytes read back";
  EXPECT_TRUE(UntilAnswered([&] { return session.Close(&open); }).ok);
}

// Two of the six storage devices of a 4+2 volume fail every write: a row of a file there can be
// written back to four stripes only, one fewer than its data stripes and a parity stripe. Stable
// writes, commits, a change of size and a close of the file wait for the devices only until their
// bound and answer "later", over and over, while the other volume and the FSAL_MEM export are
// served; once the devices write again the clients' retries go through and every byte reads back.
TEST_F(RequestBoundTest, WritesOfACodedFileThatTooFewDevicesAcceptAnswerLaterWithinTheBound) {
  V3Mount coded;
  const std::string path = "/bound-coded-write";
  const std::string first = Pattern(65536, 41);
  std::string other_file;
  std::vector<std::string> failing;
  V4Session session;
  Nfs4Client::File open;
  ASSERT_NO_FATAL_FAILURE(MakeCodedFileAndTwoDevicesBesideIt(&coded, path, first, &other_file,
                                                             &failing, &session, &open));
  ASSERT_NO_FATAL_FAILURE(FailOnDevices(failing, kStorageWrite));
  printf("storage devices %s and %s answer every write with an error\n", failing[0].c_str(),
         failing[1].c_str());
  fflush(stdout);
  const std::string second = Pattern(65536, 42);
  const std::string third = Pattern(32768, 43);
  const Clock::time_point fault_start = Clock::now();
  // The UNSTABLE write goes into the gateway's cache and is acknowledged as such: only the
  // COMMIT must wait for the devices.
  const Call unstable = session.Write(open, 65536, third);
  printf("NFSv4.1 WRITE UNSTABLE %s\n", Text(unstable).c_str());
  fflush(stdout);
  ASSERT_TRUE(unstable.ok) << unstable;
  int round = 0;
  int jukebox = 0;
  int delay = 0;
  while (Clock::now() - fault_start < kFaultTime) {
    const Call commit = session.Commit(open);
    printf("round %d: NFSv4.1 COMMIT %s\n", round, Text(commit).c_str());
    fflush(stdout);
    const Call write = coded.Write(path, 0, second, true);
    printf("round %d: NFSv3 WRITE FILE_SYNC %s\n", round, Text(write).c_str());
    fflush(stdout);
    EXPECT_TRUE(IsJukebox(write)) << write;
    EXPECT_LE(write.ms, kBoundMs) << write;
    EXPECT_TRUE(IsDelay(commit)) << commit;
    EXPECT_LE(commit.ms, kBoundMs) << commit;
    jukebox += IsJukebox(write) ? 1 : 0;
    delay += IsDelay(commit) ? 1 : 0;
    ExpectOthersServed(other_file, "", round++);
  }
  EXPECT_GE(jukebox, 2);
  EXPECT_GE(delay, 2);
  // A change of size writes the file's data back first, and waits for that only until the bound.
  const Call grown = coded.Truncate(path, 65536 + 32768 + 4096);
  printf("NFSv3 SETATTR of the size %s\n", Text(grown).c_str());
  EXPECT_TRUE(IsJukebox(grown)) << grown;
  EXPECT_LE(grown.ms, kBoundMs) << grown;
  // The close writes the file's data back first and waits for it only until the bound; the host
  // ends the open state either way (and then answers NFS4_OK), while the write-back goes on.
  const Call close = session.Close(&open);
  printf("NFSv4.1 CLOSE %s\n", Text(close).c_str());
  EXPECT_TRUE(close.ok || IsDelay(close)) << close;
  EXPECT_LE(close.ms, kBoundMs) << close;

  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  printf("the devices write again\n");
  // The clients send their requests again, as they were told.
  const Call write = UntilAnswered([&] { return coded.Write(path, 0, second, true); });
  const Call commit = UntilAnswered([&] { return coded.Commit(path); });
  printf("after the fault: NFSv3 WRITE FILE_SYNC %s; NFSv3 COMMIT %s\n", Text(write).c_str(),
         Text(commit).c_str());
  EXPECT_TRUE(write.ok) << write;
  EXPECT_TRUE(commit.ok) << commit;
  if (!close.ok) EXPECT_TRUE(UntilAnswered([&] { return session.Close(&open); }).ok);

  std::string read_back;
  ASSERT_TRUE(coded.Read(path, 0, 65536 + 32768, &read_back).ok);
  EXPECT_EQ(read_back, second + third);
}

// Two of the six storage devices of a 4+2 volume refuse every truncate: a change of size of a
// file there reaches four stripes only, one fewer than its data stripes and a parity stripe. The
// SETATTR waits for the devices only until its bound and answers "later", over and over, while
// the other volume and the FSAL_MEM export are served; the truncate goes on in the gateway, and
// once the devices truncate again the client's retry goes through and the file reads back at its
// new size, with zeros past it when it grows again.
TEST_F(RequestBoundTest,
       AChangeOfSizeOfACodedFileThatTooFewDevicesAcceptAnswersLaterWithinTheBound) {
  V3Mount coded;
  const std::string path = "/bound-coded-truncate";
  const std::string data = Pattern(65536, 51);
  std::string other_file;
  std::vector<std::string> failing;
  V4Session session;
  Nfs4Client::File open;
  ASSERT_NO_FATAL_FAILURE(MakeCodedFileAndTwoDevicesBesideIt(&coded, path, data, &other_file,
                                                             &failing, &session, &open));
  ASSERT_NO_FATAL_FAILURE(FailOnDevices(failing, kStorageTruncate));
  printf("storage devices %s and %s answer every truncate with an error\n", failing[0].c_str(),
         failing[1].c_str());
  fflush(stdout);
  // Inside the first row: its parity is computed again before the stripes are cut.
  const uint64_t new_size = 10000;
  const Clock::time_point fault_start = Clock::now();
  int round = 0;
  int jukebox = 0;
  int delay = 0;
  while (Clock::now() - fault_start < kFaultTime) {
    const Call truncated = coded.Truncate(path, new_size);
    printf("round %d: NFSv3 SETATTR of the size %s\n", round, Text(truncated).c_str());
    fflush(stdout);
    const Call sized = session.SetSize(open, new_size);
    printf("round %d: NFSv4.1 SETATTR of the size %s\n", round, Text(sized).c_str());
    fflush(stdout);
    EXPECT_TRUE(IsJukebox(truncated)) << truncated;
    EXPECT_LE(truncated.ms, kBoundMs) << truncated;
    EXPECT_TRUE(IsDelay(sized)) << sized;
    EXPECT_LE(sized.ms, kBoundMs) << sized;
    jukebox += IsJukebox(truncated) ? 1 : 0;
    delay += IsDelay(sized) ? 1 : 0;
    ExpectOthersServed(other_file, "", round++);
  }
  EXPECT_GE(jukebox, 2);
  EXPECT_GE(delay, 2);

  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  printf("the devices truncate again\n");
  const Call truncated = UntilAnswered([&] { return coded.Truncate(path, new_size); });
  const Call sized = UntilAnswered([&] { return session.SetSize(open, new_size); });
  printf("after the fault: NFSv3 SETATTR of the size %s; NFSv4.1 SETATTR of the size %s\n",
         Text(truncated).c_str(), Text(sized).c_str());
  EXPECT_TRUE(truncated.ok) << truncated;
  EXPECT_TRUE(sized.ok) << sized;
  EXPECT_TRUE(UntilAnswered([&] { return session.Close(&open); }).ok);
  struct nfs_stat_64 st;
  ASSERT_TRUE(coded.Stat(path, &st).ok);
  EXPECT_EQ(st.nfs_size, new_size);
  std::string read_back;
  ASSERT_TRUE(coded.Read(path, 0, data.size(), &read_back).ok);
  EXPECT_EQ(read_back, data.substr(0, new_size));
  ASSERT_TRUE(UntilAnswered([&] { return coded.Truncate(path, data.size()); }).ok);
  ASSERT_TRUE(coded.Read(path, 0, data.size(), &read_back).ok);
  EXPECT_EQ(read_back, data.substr(0, new_size) + std::string(data.size() - new_size, '\0'));
}

// A REMOVE of a file whose data waits for its storage device, which holds the answers to its
// writes: the host closes the file it kept open for the client's UNSTABLE write, and the module
// lets go of the file's record, whose close waits for the close of the file's I/O object, which
// waits for the device. The REMOVE is answered within the bound (it waited for the record's close
// without one, holding the host's worker for as long as the device held its answers), while the
// other volume and the FSAL_MEM export are served; once the device answers, the REMOVE sent again
// goes through.
TEST_F(RequestBoundTest, ARemoveOfAFileWhoseCloseWaitsForItsDeviceAnswersWithinTheBound) {
  const std::string path = "/removed-while-closing";
  std::string device;
  ASSERT_NO_FATAL_FAILURE(MakeFile(&volume_, path, Pattern(4096, 1), &device));
  ASSERT_FALSE(device.empty());
  std::string other_device;
  const std::string other_file =
      MakeFileAvoiding(&other_, "/beside-the-removed-", device, &other_device);
  ASSERT_FALSE(other_file.empty());
  ASSERT_EQ(cluster_->Command("hold storage:" + device + " " + std::to_string(kStorageService) +
                              " " + std::to_string(kStorageWrite) + " 100"),
            "ok");
  const Call written = volume_.Write(path, 0, Pattern(8192, 3), false);
  printf("NFSv3 WRITE UNSTABLE %s\n", Text(written).c_str());
  ASSERT_TRUE(written.ok) << written;

  std::future<Call> removal = std::async(std::launch::async, [&] { return volume_.Remove(path); });
  ExpectOthersServed(other_file, "", 0);
  // The future's bound only turns a REMOVE that waits for the device into a failure.
  const bool answered =
      removal.wait_for(std::chrono::milliseconds(3 * kBoundMs)) == std::future_status::ready;
  const std::string held = cluster_->Command("held");
  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  ASSERT_EQ(cluster_->Command("release-held"), "ok");
  EXPECT_TRUE(answered) << "the REMOVE waited for the close of the file's record";
  const Call removed = removal.get();
  printf("NFSv3 REMOVE %s (answers held at the device: %s)\n", Text(removed).c_str(),
         held.c_str());
  // The close before the unlink wrote the data back until the bound, and answered "later".
  EXPECT_TRUE(removed.ok || IsJukebox(removed)) << removed;
  EXPECT_LE(removed.ms, kBoundMs) << removed;
  EXPECT_NE(held, "ok 0") << "the close of the file waited for no device";
  if (!removed.ok) {
    const Call again = UntilAnswered([&] { return volume_.Remove(path); });
    printf("NFSv3 REMOVE sent again %s\n", Text(again).c_str());
    EXPECT_TRUE(again.ok) << again;
  }
  struct nfs_stat_64 st;
  EXPECT_EQ(volume_.Stat(path, &st).code, -ENOENT) << "the file is still there";
  ExpectOthersServed(other_file, "", 1);
}

// A stripe of a file on the 4+2 volume misses an overwrite while its device fails writes; then
// the device answers writes late, after twice the bound. The scrub's catch-up
// ("norvane.ec_catchup", read by NFSv4.2 GETXATTR) waits for the device only until the bound and
// answers "later", while the other volume and the FSAL_MEM export are served; the catch-up goes
// on in the gateway, and the attribute asked again takes its outcome, "SUCCESS".
TEST_F(RequestBoundTest, TheCatchUpOfACodedFileAnswersLaterWithinTheBound) {
  V3Mount coded;
  const std::string path = "/bound-coded-catchup";
  const std::string first = Pattern(65536, 51);
  std::string other_file;
  std::vector<std::string> failing;
  V4Session session;
  Nfs4Client::File open;
  ASSERT_NO_FATAL_FAILURE(MakeCodedFileAndTwoDevicesBesideIt(&coded, path, first, &other_file,
                                                             &failing, &session, &open));
  Nfs4Client xattrs(2, 0, 0);
  ASSERT_EQ(xattrs.Connect(host_->nfs_port()), Nfs4Client::kOk) << xattrs.error();
  const std::string on = "/coded" + path;
  const auto catch_up = [&](std::string* value) {
    value->clear();
    const Clock::time_point start = Clock::now();
    const uint32_t status = xattrs.GetXattr(on, "norvane.ec_catchup", value);
    Call call;
    call.ms = MillisecondsSince(start);
    call.ok = status == Nfs4Client::kOk;
    call.code = status;
    call.status = Nfs4Client::StatusName(status);
    printf("GETXATTR norvane.ec_catchup %s \"%s\"\n", Text(call).c_str(), value->c_str());
    fflush(stdout);
    return call;
  };
  std::string value;
  if (catch_up(&value).code == Nfs4Client::kNotSupported) {
    GTEST_SKIP() << "no NFSv4.2 GETXATTR here";
  }
  ASSERT_NO_FATAL_FAILURE(FailOnDevices({failing[0]}, kStorageWrite));
  const std::string second = Pattern(65536, 52);
  const Call overwrite = UntilAnswered([&] { return coded.Write(path, 0, second, true); });
  printf("storage device %s failed the writes of NFSv3 WRITE FILE_SYNC %s\n", failing[0].c_str(),
         Text(overwrite).c_str());
  ASSERT_TRUE(overwrite.ok) << overwrite;
  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  ASSERT_EQ(cluster_->Command(
                "delay storage:" + failing[0] + " " + std::to_string(kStorageService) + " " +
                std::to_string(kStorageWrite) + " " + std::to_string(2 * kBoundMs) + " 1000000"),
            "ok");
  printf("storage device %s answers writes after %lld ms\n", failing[0].c_str(),
         static_cast<long long>(2 * kBoundMs));
  const Clock::time_point fault_start = Clock::now();
  int round = 0;
  int later = 0;
  bool caught_up = false;
  while (Clock::now() - fault_start < kFaultTime && !caught_up) {
    const Call call = catch_up(&value);
    EXPECT_LE(call.ms, kBoundMs) << call;
    // While this gateway still holds the lease of the file it wrote, the catch-up is refused
    // ("Lease already held"; it returns the lease at the first timer tick after its last use).
    const bool refused = call.ok && value.find("Lease already held") != std::string::npos;
    caught_up = call.ok && value == "SUCCESS";
    EXPECT_TRUE(IsDelay(call) || refused || caught_up) << call << " " << value;
    later += IsDelay(call) ? 1 : 0;
    ExpectOthersServed(other_file, "", round++);
  }
  EXPECT_GE(later, 1);
  EXPECT_TRUE(caught_up) << "the catch-up asked again did not take the outcome of the first";

  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  std::string read_back;
  ASSERT_TRUE(coded.Read(path, 0, second.size(), &read_back).ok);
  EXPECT_EQ(read_back, second);
  EXPECT_TRUE(session.Close(&open).ok);
}

// The volume's metadata service is down: requests that need it answer "later" within the bound
// (a new file, a new directory, a mode change, a commit of new data whose size the service must
// learn), while the other volume and the FSAL_MEM export are served; once it is back the same
// requests go through, and the data written before and during the outage reads back.
TEST_F(RequestBoundTest, RequestsNeedingADownMetadataServiceAnswerLaterWithinTheBound) {
  const std::string data = Pattern(65536, 11);
  std::string device;
  const std::string path = "/bound-meta-file";
  MakeFile(&volume_, path, data, &device);
  const std::string other_file = MakeFileAvoiding(&other_, "/bound-meta-other-", "", &device);
  const std::string more = Pattern(4096, 12);
  ASSERT_EQ(cluster_->Command("stop-metadata volume"), "ok");
  printf("the metadata service of volume is down\n");
  const Clock::time_point fault_start = Clock::now();
  int round = 0;
  int later = 0;
  while (Clock::now() - fault_start < kFaultTime) {
    const std::string name = "/bound-meta-new-" + std::to_string(round);
    const Call created = volume_.Create(name);
    const Call made = volume_.Mkdir(name + "-dir");
    const Call chmod = volume_.Chmod(path, round % 2 == 0 ? 0600 : 0644);
    const Call write = volume_.Write(path, data.size() + 4096 * round, more, false);
    const Call commit = volume_.Commit(path);
    printf("round %d: CREATE %s, MKDIR %s, SETATTR %s, WRITE UNSTABLE %s, COMMIT %s\n", round,
           Text(created).c_str(), Text(made).c_str(), Text(chmod).c_str(), Text(write).c_str(),
           Text(commit).c_str());
    for (const Call& call : {created, made, chmod, write, commit}) {
      EXPECT_LE(call.ms, kBoundMs) << call;
      if (!call.ok) {
        EXPECT_TRUE(IsJukebox(call)) << call;
        ++later;
      }
    }
    EXPECT_FALSE(created.ok);
    EXPECT_FALSE(made.ok);
    ExpectOthersServed(other_file, "", round++);
  }
  EXPECT_GE(later, 2 * round);

  ASSERT_EQ(cluster_->Command("start-metadata volume"), "ok");
  printf("the metadata service is back\n");
  std::string expected = data;
  for (int i = 0; i < round; ++i) {
    const std::string name = "/bound-meta-new-" + std::to_string(i);
    const Call created = volume_.Create(name);
    EXPECT_TRUE(created.ok) << name << ": " << created;
    const Call written = volume_.Write(path, data.size() + 4096 * i, more, false);
    EXPECT_TRUE(written.ok) << written;
    expected += more;
  }
  const Call commit = volume_.Commit(path);
  printf("after the outage: COMMIT %s\n", Text(commit).c_str());
  EXPECT_TRUE(commit.ok) << commit;
  std::string read_back;
  ASSERT_TRUE(volume_.Read(path, 0, expected.size() + 4096, &read_back).ok);
  EXPECT_EQ(read_back, expected);
}

// The cluster's clock moves past every capability's lifetime: the storage devices and the metadata
// service refuse the capabilities the gateway holds (CAPABILITY_INVALID). The refused write and
// the size update of a commit renew the capability and go again as soon as the renewal has
// answered: each request is answered well within its bound (the retry delay after a refusal is
// 10 s), and what they wrote reads back.
TEST_F(RequestBoundTest, ARenewedCapabilityIsUsedAtOnce) {
  std::string device;
  const std::string path = "/bound-renewal";
  MakeFile(&volume_, path, Pattern(4096, 21), &device);
  const std::string stable = Pattern(65536, 22);
  const std::string unstable = Pattern(8192, 23);
  // The first COMMIT through a fresh host pays the host's one-time costs (under the thread
  // checker about a second, more on a loaded machine; the next one, of any file, takes
  // milliseconds): one on another file first, so that the commit below measures the renewal.
  std::string other_device;
  MakeFile(&volume_, "/bound-renewal-first", Pattern(4096, 24), &other_device);
  ASSERT_TRUE(UntilAnswered([&] {
                return volume_.Write("/bound-renewal-first", 4096, unstable, false);
              }).ok);
  ASSERT_TRUE(UntilAnswered([&] { return volume_.Commit("/bound-renewal-first"); }).ok);
  ASSERT_EQ(cluster_->Command("time-offset 660000"), "ok");
  const Call write = volume_.Write(path, 0, stable, true);
  const Call unstable_write = volume_.Write(path, stable.size(), unstable, false);
  // The commit's size update is refused for its capability.
  ASSERT_EQ(cluster_->Command("error metadata:volume 20001 22 CAPABILITY_INVALID 1"), "ok");
  const Call commit = volume_.Commit(path);
  printf("after the capabilities expired: WRITE FILE_SYNC %s, WRITE UNSTABLE %s, COMMIT (its "
         "size update refused) %s\n",
         Text(write).c_str(), Text(unstable_write).c_str(), Text(commit).c_str());
  ASSERT_EQ(cluster_->Command("time-offset 0"), "ok");
  for (const Call& call : {write, unstable_write, commit}) {
    EXPECT_TRUE(call.ok) << call;
    EXPECT_LE(call.ms, kServedMs) << call;
  }
  std::string read_back;
  ASSERT_TRUE(volume_.Read(path, 0, stable.size() + unstable.size() + 4096, &read_back).ok);
  EXPECT_EQ(read_back, stable + unstable);
}

// The LOCK of a coded file drops the gateway's cached data of it and fetches the stripes' EC state
// again; one device holds its answer to the fetch. The LOCK waits for it only until its bound and
// is then not granted (the module gives the lock back: an EC state from before the lock could
// serve older bytes), which the client asks again after. A WRITE that comes meanwhile waits in the host,
// which holds the file's other requests while a LOCK of it runs, and is then done, within its
// bound. Once the answer goes out, what the server acknowledged reads back.
TEST_F(RequestBoundTest, ALockWhoseEcStateFetchIsHeldAndAWriteBehindItAnswerWithinTheBound) {
  V3Mount coded;
  const std::string path = "/bound-held-ec-state";
  const std::string first = Pattern(65536, 64);
  std::string other_file;
  std::vector<std::string> devices;
  V4Session session;
  Nfs4Client::File open;
  ASSERT_NO_FATAL_FAILURE(MakeCodedFileAndTwoDevicesBesideIt(&coded, path, first, &other_file,
                                                             &devices, &session, &open));
  V3Mount writer;
  ASSERT_TRUE(writer.Mount(*host_, "/coded"));
  const std::string second = Pattern(4096, 65);
  ASSERT_NO_FATAL_FAILURE(ExpectAnsweredWithinTheBoundBehindAHeldCall(
      HoldCommand(devices[0], kStorageGetEcState),
      {{"NFSv4.1 LOCK", [&] { return session.Lock(&open, 0, 4096); },
        Outcome::kRefusedAfterWaiting},
       {"NFSv3 WRITE FILE_SYNC", [&] { return writer.Write(path, 0, second, true); },
        Outcome::kServed}},
      other_file));
  EXPECT_TRUE(UntilAnswered([&] { return writer.Write(path, 0, second, true); }).ok);
  std::string read_back;
  ASSERT_TRUE(coded.Read(path, 0, first.size(), &read_back).ok);
  EXPECT_TRUE(read_back == second + first.substr(second.size()))
      << read_back.size() << " bytes read back";
  EXPECT_TRUE(session.Close(&open).ok);
}

// Requests that wait behind a call the cluster holds back, each row of the table a wait of its
// own: every request answers within its bound, "later" or done, while the other volume and the
// FSAL_MEM export are served, and once the answer goes out what the server acknowledged reads
// back.
TEST_F(RequestBoundTest, RequestsBehindAHeldCallAnswerWithinTheBound) {
  struct Row {
    const char* behind;
    std::function<void(HeldScene*)> prepare;
  };
  const Row rows[] = {
      {"a closed file's write-back in the background",
       [this](HeldScene* scene) { BehindADeferredWriteBack(scene); }},
      {"a closed file's write-back in the background, for a LOCK",
       [this](HeldScene* scene) { ALockBehindADeferredWriteBack(scene); }},
      {"a coded file's sync in the background",
       [this](HeldScene* scene) { BehindACodedSync(scene); }},
      {"the EC-state fetch of a coded segment that a sequential read prefetches",
       [this](HeldScene* scene) { BehindACodedPrefetch(scene); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.behind);
    printf("behind %s\n", row.behind);
    fflush(stdout);
    HeldScene scene;
    ASSERT_NO_FATAL_FAILURE(row.prepare(&scene));
    ASSERT_NO_FATAL_FAILURE(
        ExpectAnsweredWithinTheBoundBehindAHeldCall(scene.hold, scene.behind, scene.other_file));
    scene.after();
  }
}

// A lock list that the cluster loses. A storage device keeps its locks in memory, so a restart
// drops them, and the module's next renewal of a file's lock list is answered LOST_LOCK. From then
// on the gateway fails that file's I/O with EIO for as long as it keeps the file open (the client
// library's lost-lock policy) and serves every other file. The host's own close of the file's
// descriptor at its end fails as well (the write-back meets the lost locks), and the host must
// still end cleanly: NFS-Ganesha aborts when a descriptor that a failed close took off its count
// of open descriptors is closed a second time.
class LostLockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    ASSERT_TRUE(StartHostWithOneVolume("/tmp/norvane-lost-lock.XXXXXX", BuiltPrograms(), 3,
                                       private_namespace, &run_dir_, &cluster_, &host_, &why))
        << why;
  }

  // The host must end cleanly and unload the module; its severe lines may only be those of the
  // lost lock's I/O errors: the module's and the host's lines for the EIO answers, the failed
  // unlock and closes of the file.
  static void TearDownTestSuite() {
    if (host_ != nullptr) {
      std::string why;
      EXPECT_TRUE(host_->Stop(&why)) << why;
      EXPECT_NE(host_->InstanceLog().find("FSAL Norvane unloaded"), std::string::npos);
      for (const std::string& line : host_->SevereLogLines()) {
        if (!IsLostLockIoLine(line)) ADD_FAILURE() << line;
      }
    }
    delete host_;
    host_ = nullptr;
    delete cluster_;
    cluster_ = nullptr;
  }

  // Waits until the client library logged that a lock list was lost: renewals come every third
  // of the storage devices' 30-s lock lifetime.
  static bool WaitForLostLockList() {
    return WaitForLogLine(
        run_dir_ + "/norvane.log",
        [](const std::string& line) {
          return line.find("could not be renewed due to error") != std::string::npos &&
                 line.find("LOST_LOCK") != std::string::npos;
        },
        std::chrono::seconds(90));
  }

  static std::string run_dir_;
  static TestClusterProcess* cluster_;
  static RealHost* host_;
};

std::string LostLockTest::run_dir_;
TestClusterProcess* LostLockTest::cluster_ = nullptr;
RealHost* LostLockTest::host_ = nullptr;

TEST_F(LostLockTest, AFileWhoseLockListIsLostFailsItsIoAndTheHostStillEndsCleanly) {
  ASSERT_NE(host_, nullptr);
  V3Mount volume;
  ASSERT_TRUE(volume.Mount(*host_, "/volume"));
  const std::string data = Pattern(8192, 3);
  for (const std::string path : {"/locked", "/unlocked"}) {
    ASSERT_TRUE(volume.Create(path).ok) << path;
    // Through the host's global descriptor of the file, which stays open.
    ASSERT_TRUE(volume.Write(path, 0, data, true).ok) << path;
  }
  V4Session holder;
  ASSERT_TRUE(holder.Connect(*host_));
  Nfs4Client::File file;
  ASSERT_TRUE(holder.Open("/volume/locked", &file).ok);
  const Call locked = holder.Lock(&file, 0, 4096);
  ASSERT_TRUE(locked.ok) << locked;

  ASSERT_EQ(cluster_->Command("restart-storage all"), "ok");
  ASSERT_TRUE(WaitForLostLockList());

  // NFSv3's WRITE answers NFS3ERR_IO itself. libnfs's pread gives every failed READ as EFAULT,
  // whatever the server answered (so the soak's client asks the status again over NFSv4.1, whose
  // READ answers NFS4ERR_IO).
  const Call write = volume.Write("/locked", 0, data, true);
  std::string read;
  const Call v3_read = volume.Read("/locked", 0, 4096, &read);
  const Call v4_read = holder.Read(file, 0, 4096, &read);
  printf("after the lost lock list: NFSv3 WRITE %s, READ %s; NFSv4.1 READ %s\n",
         Text(write).c_str(), Text(v3_read).c_str(), Text(v4_read).c_str());
  EXPECT_EQ(write.code, NFS3ERR_IO) << write;
  EXPECT_FALSE(v3_read.ok) << v3_read;
  EXPECT_EQ(v3_read.code, -EFAULT) << v3_read;
  EXPECT_EQ(v4_read.code, NFS3ERR_IO) << v4_read;  // NFS4ERR_IO has the same number

  // Another file on the same devices is served.
  const Call other_write = volume.Write("/unlocked", 0, data, true);
  std::string other_read;
  const Call other_read_call = volume.Read("/unlocked", 0, data.size(), &other_read);
  EXPECT_TRUE(other_write.ok) << other_write;
  EXPECT_TRUE(other_read_call.ok) << other_read_call;
  EXPECT_EQ(other_read, data);
  // The holder's CLOSE ends its state whatever the write-back answers.
  printf("NFSv4.1 CLOSE of the file %s\n", Text(holder.Close(&file)).c_str());
}

// A lock granted while the file's unwritten data cannot be written back: the host grants the
// LOCK, the flush after it fails (every device refuses the write for good) and drops the data, and
// the client's COMMIT of that data answers NFS4ERR_IO instead of telling it the data is durable.
TEST_F(LostLockTest, ACommitAfterALockWhoseFlushDroppedTheDataAnswersIo) {
  ASSERT_NE(host_, nullptr);
  V3Mount volume;
  ASSERT_TRUE(volume.Mount(*host_, "/volume"));
  ASSERT_TRUE(volume.Create("/dropped").ok);
  V4Session writer;
  ASSERT_TRUE(writer.Connect(*host_));
  Nfs4Client::File file;
  ASSERT_TRUE(writer.Open("/volume/dropped", &file).ok);
  const Call written = writer.Write(file, 0, Pattern(8192, 4));
  ASSERT_TRUE(written.ok) << written;

  ASSERT_NO_FATAL_FAILURE(
      FailCallsOnDevices(cluster_, cluster_->devices(), kStorageWrite, "INVALID_ARGUMENTS"));
  const Call locked = writer.Lock(&file, 0, 4096);
  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  const Call committed = writer.Commit(file);
  printf("unstable WRITE %s, LOCK while every device refuses writes %s, COMMIT after it %s\n",
         Text(written).c_str(), Text(locked).c_str(), Text(committed).c_str());
  EXPECT_TRUE(locked.ok) << locked;
  EXPECT_EQ(committed.code, NFS3ERR_IO) << committed;  // NFS4ERR_IO has the same number
  printf("NFSv4.1 CLOSE of the file %s\n", Text(writer.Close(&file)).c_str());
}

// An UNSTABLE write whose data the gateway drops unwritten at the file's last close (every device
// refuses the write for good): the host answers the CLOSE NFS4_OK whatever the close did, and the
// COMMIT through the file's next OPEN answers another write verifier than the WRITE did, which
// tells the client to send its uncommitted writes again. The WRITE sent again and its COMMIT
// agree, and the data reads back.
TEST_F(LostLockTest, ACloseThatDropsUnstableDataChangesTheWriteVerifier) {
  ASSERT_NE(host_, nullptr);
  V4Session writer;
  ASSERT_TRUE(writer.Connect(*host_));
  Nfs4Client::File file;
  ASSERT_TRUE(writer.Open("/volume/unstable-dropped", &file, true).ok);
  const std::string data = Pattern(8192, 5);
  uint64_t written_verifier = 0;
  const Call written = writer.Write(file, 0, data, &written_verifier);
  ASSERT_TRUE(written.ok) << written;

  ASSERT_NO_FATAL_FAILURE(
      FailCallsOnDevices(cluster_, cluster_->devices(), kStorageWrite, "INVALID_ARGUMENTS"));
  const Call closed = writer.Close(&file);
  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  ASSERT_TRUE(writer.Open("/volume/unstable-dropped", &file).ok);
  uint64_t commit_verifier = 0;
  const Call committed = writer.Commit(file, &commit_verifier);
  printf(
      "unstable WRITE %s (verifier %016llx), CLOSE while every device refuses writes %s, "
      "COMMIT after a new OPEN %s (verifier %016llx)\n",
      Text(written).c_str(), static_cast<unsigned long long>(written_verifier),
      Text(closed).c_str(), Text(committed).c_str(),
      static_cast<unsigned long long>(commit_verifier));
  EXPECT_TRUE(closed.ok) << closed;
  ASSERT_TRUE(committed.ok) << committed;
  EXPECT_NE(commit_verifier, written_verifier);

  // The client sends its uncommitted write again.
  uint64_t rewritten_verifier = 0;
  const Call rewritten = writer.Write(file, 0, data, &rewritten_verifier);
  uint64_t recommit_verifier = 0;
  const Call recommitted = writer.Commit(file, &recommit_verifier);
  ASSERT_TRUE(rewritten.ok) << rewritten;
  ASSERT_TRUE(recommitted.ok) << recommitted;
  EXPECT_EQ(rewritten_verifier, recommit_verifier);
  EXPECT_EQ(rewritten_verifier, commit_verifier);
  std::string read_back;
  const Call read = writer.Read(file, 0, static_cast<uint32_t>(data.size()), &read_back);
  EXPECT_TRUE(read.ok) << read;
  EXPECT_TRUE(read_back == data) << read_back.size() << " bytes read back";
  EXPECT_TRUE(writer.Close(&file).ok);
}

// With NFSv3 the host closes its own descriptor of a file whenever it chooses; with MDCACHE's
// Close_Fast it opens one for each request and closes it at the request's end, so the UNSTABLE
// WRITE's data is written back at that close. When every device refuses the write for good the
// gateway drops the data there, after the WRITE was acknowledged, and nothing is left open that
// knew of it. NFSv3's write verifier is the host's own and does not change: the client's COMMIT,
// through a descriptor of its own, answers NFS3ERR_IO instead of telling the client its data is
// durable, once.
class ClosingDescriptorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const int major = HostMajorVersion(NORVANE_GANESHA_HOST_DIR);
    if (major < 6) {
      skipped_ = "NFS-Ganesha " + std::to_string(major) +
                 " has no MDCACHE Close_Fast: nothing makes it close its descriptor of a file "
                 "between an NFSv3 WRITE and the COMMIT after it";
      return;
    }
    std::string why;
    ASSERT_TRUE(StartHostWithOneVolume("/tmp/norvane-closing-descriptors.XXXXXX", BuiltPrograms(),
                                       3, private_namespace, &run_dir_, &cluster_, &host_, &why,
                                       {.extra_config = "MDCACHE {\n  Close_Fast = true;\n}\n"}))
        << why;
  }

  // Besides the host's lines for the COMMIT's NFS3ERR_IO, its closes whose write-back failed
  // may log at CRIT.
  static void TearDownTestSuite() { StopHostAndCluster(&host_, &cluster_, &IsLostLockIoLine); }

  void SetUp() override {
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    ASSERT_NE(host_, nullptr);
  }

  static std::string skipped_;
  static std::string run_dir_;
  static TestClusterProcess* cluster_;
  static RealHost* host_;
};

std::string ClosingDescriptorsTest::skipped_;
std::string ClosingDescriptorsTest::run_dir_;
TestClusterProcess* ClosingDescriptorsTest::cluster_ = nullptr;
RealHost* ClosingDescriptorsTest::host_ = nullptr;

TEST_F(ClosingDescriptorsTest, ACommitAfterTheCloseThatDroppedUnstableDataAnswersIoOnce) {
  V3Mount volume;
  ASSERT_TRUE(volume.Mount(*host_, "/volume"));
  const std::string path = "/closed-fast";
  ASSERT_TRUE(volume.Create(path).ok);
  struct nfs_stat_64 st;
  ASSERT_TRUE(volume.Stat(path, &st).ok);
  const std::string data = Pattern(8192, 6);

  ASSERT_NO_FATAL_FAILURE(
      FailCallsOnDevices(cluster_, cluster_->devices(), kStorageWrite, "INVALID_ARGUMENTS"));
  const Call written = volume.Write(path, 0, data, false);
  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  // The WRITE's own descriptor closed with it and dropped the data.
  const std::string dropped = "Dropping unwritten data from ";
  const std::string file_id = ":" + std::to_string(st.nfs_ino) + "#";
  bool dropped_at_close = false;
  std::ifstream log(run_dir_ + "/norvane.log");
  for (std::string line; std::getline(log, line);) {
    const size_t at = line.find(dropped);
    dropped_at_close |= at != std::string::npos && line.find(file_id, at) != std::string::npos;
  }
  const Call committed = volume.Commit(path);
  const Call committed_again = volume.Commit(path);
  printf("unstable WRITE while every device refuses writes %s, COMMIT %s, COMMIT again %s\n",
         Text(written).c_str(), Text(committed).c_str(), Text(committed_again).c_str());
  EXPECT_TRUE(written.ok) << written;
  EXPECT_TRUE(dropped_at_close);
  EXPECT_EQ(committed.code, NFS3ERR_IO) << committed;
  EXPECT_TRUE(committed_again.ok) << committed_again;

  // The client writes again; the devices take it now.
  const Call rewritten = volume.Write(path, 0, data, false);
  const Call recommitted = volume.Commit(path);
  std::string read_back;
  const Call read = volume.Read(path, 0, data.size(), &read_back);
  printf("unstable WRITE again %s, COMMIT %s, READ %s\n", Text(rewritten).c_str(),
         Text(recommitted).c_str(), Text(read).c_str());
  EXPECT_TRUE(rewritten.ok) << rewritten;
  EXPECT_TRUE(recommitted.ok) << recommitted;
  EXPECT_TRUE(read.ok) << read;
  EXPECT_TRUE(read_back == data) << read_back.size() << " bytes read back";
}

// The kind of a write-back's failure reaches the NFS client: a COMMIT whose write-back the
// storage devices refuse answers the error of the refusal's kind (RETRY: "later", ACCESS_DENIED:
// NFS4ERR_ACCESS, ENTITY_NOT_FOUND: NFS4ERR_NOENT), not NFS4ERR_IO. (The host answers every
// CLOSE NFS4_OK whatever the module's close answered: the module tests check the close's
// status.) The module's options end a call after two attempts a second apart, so that a RETRY
// answer reaches the commit well within the request's bound.
class FlushErrorKindsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    ASSERT_TRUE(StartHostWithOneVolume("/tmp/norvane-flush-kinds.XXXXXX", BuiltPrograms(), 3,
                                       private_namespace, &run_dir_, &cluster_, &host_, &why,
                                       {.client_options = "max-attempts = 2\nretry-delay = 1\n"}))
        << why;
  }

  // The releases of the descriptors whose close failed log that they could not release them
  // (their data was dropped), and the host its answers.
  static void TearDownTestSuite() {
    StopHostAndCluster(&host_, &cluster_, [](const std::string& line) {
      return line.find("Could not release the open file of a descriptor") != std::string::npos ||
             IsLostLockIoLine(line);
    });
  }

  static std::string run_dir_;
  static TestClusterProcess* cluster_;
  static RealHost* host_;
};

std::string FlushErrorKindsTest::run_dir_;
TestClusterProcess* FlushErrorKindsTest::cluster_ = nullptr;
RealHost* FlushErrorKindsTest::host_ = nullptr;

TEST_F(FlushErrorKindsTest, ACommitWhoseWriteBackWasRefusedAnswersTheRefusalsKind) {
  ASSERT_NE(host_, nullptr);
  struct Case {
    const char* refusal;  // the ErrorType of every write's answer
    int64_t status;       // what the COMMIT answers
  };
  constexpr int64_t kNfs4ErrAccess = 13;
  constexpr int64_t kNfs4ErrNoent = 2;
  const Case cases[] = {
      {"RETRY", Nfs4Client::kDelay},
      {"ACCESS_DENIED", kNfs4ErrAccess},
      {"ENTITY_NOT_FOUND", kNfs4ErrNoent},
  };
  V4Session session;
  ASSERT_TRUE(session.Connect(*host_));
  for (const Case& c : cases) {
    const std::string path = std::string("/volume/kind-") + c.refusal;
    SCOPED_TRACE(path);
    Nfs4Client::File file;
    ASSERT_TRUE(session.Open(path, &file, true).ok);
    const Call written = session.Write(file, 0, Pattern(8192, 7));
    ASSERT_TRUE(written.ok) << written;
    ASSERT_NO_FATAL_FAILURE(
        FailCallsOnDevices(cluster_, cluster_->devices(), kStorageWrite, c.refusal));
    const Call committed = session.Commit(file);
    ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
    printf("every write refused %s: COMMIT %s\n", c.refusal, Text(committed).c_str());
    EXPECT_EQ(committed.code, c.status) << committed;
    session.Close(&file);
  }
}

// A test with a host and a cluster of its own: three devices, the volumes "volume" and "other".
class OwnHostTest : public ::testing::Test {
 protected:
  // The export of `volume` with the module, whose requests wait at most `bound_s` each.
  RealHostExport NorvaneExport(int id, const std::string& volume, int bound_s) const {
    std::vector<std::string> items =
        NorvaneExportItems(cluster_->registry() + "/" + volume, run_dir_);
    items.push_back("max_request_wait_s = " + std::to_string(bound_s) + ";");
    return RealHostExport{id, "/" + volume, "/" + volume, items};
  }

  // Starts the cluster and the host (its run directory from `pattern`) with the exports of the
  // module that `exports` names: (volume, bound in seconds) each, numbered from 2.
  void StartClusterAndHost(const std::string& pattern,
                           const std::vector<std::pair<std::string, int>>& exports) {
    std::string why;
    run_dir_ = MakeRunDirectory(pattern, NORVANE_GANESHA_HOST_DIR,
                                BesideProgram(NORVANE_FSAL_MODULE_PATH), &why);
    ASSERT_FALSE(run_dir_.empty()) << why;
    cluster_ = new TestClusterProcess();
    ASSERT_TRUE(cluster_->Start(BesideProgram(NORVANE_TESTCLUSTER_PATH),
                                {"--volume", "tenant/volume", "--volume", "tenant/other"}, 3,
                                &why))
        << why;
    RealHostOptions options = SuiteHostOptions(
        NORVANE_GANESHA_HOST_DIR, run_dir_, private_namespace,
        HostEnvironmentEntries(WithProgramFolder(NORVANE_REAL_HOST_ENVIRONMENT)));
    int id = 2;
    for (const auto& [volume, bound_s] : exports) {
      options.exports.push_back(NorvaneExport(id++, volume, bound_s));
    }
    host_ = new RealHost(options);
    ASSERT_TRUE(host_->Start(&why)) << why;
  }

  std::string run_dir_;
  TestClusterProcess* cluster_ = nullptr;
  RealHost* host_ = nullptr;
};

// The host's exports are replaced by reloads of its configuration (SIGHUP): the first reload
// removes the only export of the module while a request of it waits on the cluster (the metadata
// service holds its answer to a MKDIR), so that the export's release comes after its removal
// began; the second adds an export of another volume of the same cluster, which joins the
// module's client before the first export is released. The removal of the first export began the
// client's stop, by that export's bound; the export that joined calls it off: once that bound has
// passed the new export's requests are served (a new file, a stable write, an unstable one and
// its commit, a read back), not answered "later" for as long as the host runs, and the host still
// ends cleanly.
class ExportReplacedTest : public OwnHostTest {
 protected:
  void TearDown() override { StopHostAndCluster(&host_, &cluster_); }
};

TEST_F(ExportReplacedTest, AnExportAddedWhileTheOnlyOneIsRemovedIsServedPastTheRemovalsBound) {
  // Long enough for the two reloads while the removed export's request waits.
  constexpr int kRemovedBoundS = 3 * kShortRequestWaitS;
  ASSERT_NO_FATAL_FAILURE(
      StartClusterAndHost("/tmp/norvane-export-replaced.XXXXXX", {{"volume", kRemovedBoundS}}));
  std::string why;

  V3Mount removed;
  ASSERT_TRUE(removed.Mount(*host_, "/volume"));
  const std::string path = "/replaced";
  ASSERT_TRUE(removed.Create(path).ok);

  // The metadata service holds its answer to the next MKDIR (its low-level call 4): the removed
  // export's MKDIR waits for it.
  constexpr uint32_t kMetadataService = 22001;
  constexpr uint32_t kMetadataMkdir = 4;
  ASSERT_EQ(cluster_->Command("hold metadata:volume " + std::to_string(kMetadataService) + " " +
                              std::to_string(kMetadataMkdir) + " 1"),
            "ok");
  std::future<Call> waiting =
      std::async(std::launch::async, [&] { return removed.Mkdir("/held-dir"); });
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (cluster_->Command("held") == "ok 0" && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(cluster_->Command("held"), "ok 0") << "the removed export's MKDIR was not held";

  const Clock::time_point removal_start = Clock::now();
  ASSERT_TRUE(host_->ReloadExports({}, &why)) << why;
  printf("the only export of the module is removed while its MKDIR waits\n");
  ASSERT_TRUE(host_->ReloadExports({NorvaneExport(3, "other", kShortRequestWaitS)}, &why)) << why;
  printf("an export of another volume is added %lld ms after the removal began\n",
         static_cast<long long>(MillisecondsSince(removal_start)));
  ASSERT_LT(MillisecondsSince(removal_start), kRemovedBoundS * 1000)
      << "the reloads outlasted the removed export's bound";
  ASSERT_EQ(cluster_->Command("release-held"), "ok");
  printf("the removed export's MKDIR: %s\n", Text(waiting.get()).c_str());

  // Past the removal's bound, which its stop of the client ended every call by.
  while (MillisecondsSince(removal_start) < kRemovedBoundS * 1000 + kServedMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  V3Mount added;
  ASSERT_TRUE(added.Mount(*host_, "/other"));
  const std::string stable = Pattern(65536, 92);
  const std::string unstable = Pattern(8192, 93);
  const Call created = added.Create(path);
  const Call written = added.Write(path, 0, stable, true);
  const Call unstable_written = added.Write(path, stable.size(), unstable, false);
  const Call committed = added.Commit(path);
  std::string read_back;
  const Call read = added.Read(path, 0, stable.size() + unstable.size(), &read_back);
  printf("past the removal's bound, the added export: CREATE %s, WRITE FILE_SYNC %s, WRITE "
         "UNSTABLE %s, COMMIT %s, READ %s\n",
         Text(created).c_str(), Text(written).c_str(), Text(unstable_written).c_str(),
         Text(committed).c_str(), Text(read).c_str());
  for (const Call& call : {created, written, unstable_written, committed, read}) {
    EXPECT_TRUE(call.ok) << call;
    EXPECT_LE(call.ms, kServedMs) << call;
  }
  EXPECT_TRUE(read_back == stable + unstable) << read_back.size() << " bytes read back";
}

// The host stops while the cluster behind the gateway is gone, with files of two exports locked
// and holding written data that was not committed: the removal of the exports releases all of
// them within one bound, their unlocks and closes sent together, and the host ends cleanly; it
// does not wait a bound for each file in turn, nor for a write-back that can never end.
class HostStopTest : public OwnHostTest {
 protected:
  void TearDown() override {
    delete host_;
    delete cluster_;
  }
};

TEST_F(HostStopTest, AStopWithTheClusterGoneReleasesEveryFileWithinOneBound) {
  constexpr int kFiles = 5;
  ASSERT_NO_FATAL_FAILURE(
      StartClusterAndHost("/tmp/norvane-host-stop.XXXXXX",
                          {{"volume", kShortRequestWaitS}, {"other", kShortRequestWaitS}}));
  std::string why;

  V4Session session;
  ASSERT_TRUE(session.Connect(*host_));
  std::vector<Nfs4Client::File> files(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = (i % 2 == 0 ? "/volume" : "/other") + std::string("/stopping-");
    ASSERT_TRUE(session.Open(path + std::to_string(i), &files[i], true).ok);
    const Call locked = session.Lock(&files[i], 0, 4096);
    ASSERT_TRUE(locked.ok) << locked;
    // After the lock, whose grant writes back what was written before it.
    const Call written = session.Write(files[i], 0, Pattern(65536, i));
    ASSERT_TRUE(written.ok) << written;
  }
  for (const std::string& device : cluster_->devices()) {
    ASSERT_EQ(cluster_->Command("stop-storage " + device), "ok");
  }
  for (const std::string volume : {"volume", "other"}) {
    ASSERT_EQ(cluster_->Command("stop-metadata " + volume), "ok");
  }
  printf("the storage devices and the metadata services are down; %d files locked and written\n",
         kFiles);

  const Clock::time_point stop_start = Clock::now();
  const bool stopped = host_->Stop(&why);
  const int64_t stop_ms = MillisecondsSince(stop_start);
  printf("the host stopped after %lld ms\n", static_cast<long long>(stop_ms));
  EXPECT_TRUE(stopped) << why;
  EXPECT_NE(host_->InstanceLog().find("FSAL Norvane unloaded"), std::string::npos);
  // One bound for the exports' removal, and a few seconds of the host's own stop.
  EXPECT_LE(stop_ms, kBoundMs + 3 * kServedMs);
  // What could not be done in time is logged as such, not as a failure of the host.
  for (const std::string& line : host_->SevereLogLines()) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace norvane::testing

int main(int argc, char** argv) {
  return norvane::testing::RunRealHostTestProgram(argc, argv, &norvane::testing::private_namespace);
}
