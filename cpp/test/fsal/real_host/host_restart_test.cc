// What NFSv4.1 clients held or were acknowledged before the real NFS-Ganesha restarted or crashed,
// and what a client that went away held. A client that held a byte-range lock reclaims its open
// and its lock in the host's grace period and holds the lock again: another client is denied it,
// and gets it once the first unlocks. Every byte a COMMIT acknowledged reads back after a crash,
// and the file takes writes again at once. An overwrite the crash left uncommitted reads back as
// old or new bytes, the same with a device down. A truncate the host answered holds. The lock of
// a client that stopped renewing its lease goes to another once that lease ends. A FILE_SYNC
// WRITE of the host's largest size to the 4+2 volume answers within the export's bound while a
// storage device answers slowly, and reads back after a crash right after its answer. A stop of
// the host beside a coded write left running in the background and a very slow device ends within
// the export's bound.
//
// The program runs norvane-testcluster (a replicated volume and a 4+2 volume) and the real host
// with the module exporting both, with a short lease and a grace period, in namespaces of its own
// where the machine allows it. The crash is a SIGKILL of the host: the locks and leases its module
// held at the storage devices stay there until their lifetime ends, since no one releases or
// renews them, and what its caches held is gone.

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

// The test host's lease. A client renews it only with its calls, and the host takes a call as
// one once its last byte has come: a WRITE of 64 MiB took 11 s to reach it under the thread
// checker on three loaded cores, past a lease of 10 s (the session had expired when it came).
#if defined(NORVANE_THREAD_SANITIZER)
constexpr int kLeaseS = 30;
#else
constexpr int kLeaseS = 10;
#endif
constexpr int kGraceS = 60;
constexpr uint32_t kExpired = 10011;  // NFS4ERR_EXPIRED
// The bound of one NFS request of the 4+2 export (its max_request_wait_s, the module's default).
constexpr int kCodedBoundS = 30;

class HostRestartTest : public ::testing::Test {
 protected:
  // The replicated volume "volume" and the 4+2 volume "coded", on six devices.
  static void SetUpTestSuite() {
    const SuitePrograms programs = BuiltPrograms();
    std::string why;
    run_dir_ = MakeRunDirectory("/tmp/norvane-host-restart.XXXXXX", programs.host_dir,
                                programs.module, &why);
    ASSERT_FALSE(run_dir_.empty()) << why;
    cluster_ = new TestClusterProcess();
    ASSERT_TRUE(cluster_->Start(
        programs.cluster,
        {"--volume", "tenant/volume", "--volume", "tenant/coded", "--erasure-coding", "4+2@coded"},
        6, &why))
        << why;
    RealHostOptions options = SuiteHostOptions(programs.host_dir, run_dir_, private_namespace,
                                               HostEnvironmentEntries(programs.host_environment));
    int id = 2;
    for (const std::string volume : {"volume", "coded"}) {
      std::vector<std::string> items =
          NorvaneExportItems(cluster_->registry() + "/" + volume, run_dir_);
      if (volume == "coded") {
        items.push_back("max_request_wait_s = " + std::to_string(kCodedBoundS) + ";");
      }
      options.exports.push_back(RealHostExport{id++, "/" + volume, "/" + volume, items});
    }
    options.lease_seconds = kLeaseS;
    options.grace_seconds = kGraceS;
    host_ = new RealHost(options);
    ASSERT_TRUE(host_->Start(&why)) << why;
    printf("run directory %s\n", run_dir_.c_str());
  }

  static void TearDownTestSuite() { StopHostAndCluster(&host_, &cluster_, CallbackPathLine); }

  // The host's complaint that it cannot reach the callback address of an NFSv4.0 client: the
  // test's 4.0 clients name one where nothing listens, and the host tells a client waiting for a
  // lock (a 4.1 notice it sends to 4.0 clients too) that it may ask again.
  static bool CallbackPathLine(const std::string& line) {
    return line.find(" :NFS CB :CRIT :nfs_rpc_get_chan failed") != std::string::npos;
  }

  // A client of its own; with `owner`, the same client instance on every call.
  static std::unique_ptr<Nfs4Client> Client(const std::string& owner = "") {
    auto client = std::make_unique<Nfs4Client>(1, 0, 0);
    if (!owner.empty()) client->set_owner(owner, 0x5eed);
    return client;
  }

  // Connects `client` and opens `path`, making the file.
  static void ConnectAndOpen(Nfs4Client* client, const std::string& path, Nfs4Client::File* file) {
    ASSERT_EQ(UntilAnswered([&] { return client->Connect(host_->nfs_port()); }), Nfs4Client::kOk)
        << client->error();
    ASSERT_EQ(UntilAnswered([&] { return client->Open(path, true, file); }), Nfs4Client::kOk)
        << client->error();
  }

  // Restarts the host (with `crash`, kills it) while `client` holds `file` open; the same client
  // instance then comes back in a new session and reclaims its open.
  static void RestartAndReclaimOpen(Nfs4Client* client, Nfs4Client::File* file, bool crash) {
    std::string why;
    if (crash) {
      ASSERT_TRUE(host_->Kill());
    } else {
      ASSERT_TRUE(host_->Stop(&why)) << why;
    }
    client->Abandon();
    ASSERT_TRUE(host_->Start(&why)) << why;
    ASSERT_EQ(UntilAnswered([&] { return client->Connect(host_->nfs_port(), true); }),
              Nfs4Client::kOk)
        << client->error();
    const uint32_t reopened = UntilAnswered([&] { return client->ReclaimOpen(file); });
    ASSERT_EQ(reopened, Nfs4Client::kOk)
        << Nfs4Client::StatusName(reopened) << " " << client->error();
  }

  // Reads `file` through `client` in 1 MiB calls, up to its end (at most `size_hint` + 1 bytes).
  static void ReadWhole(Nfs4Client* client, const Nfs4Client::File& file, size_t size_hint,
                        std::string* back) {
    back->clear();
    for (uint64_t offset = 0; offset < size_hint + 1;) {
      std::string data;
      bool eof = false;
      ASSERT_EQ(UntilAnswered([&] {
                  bool at_end = false;
                  const uint32_t status = client->Read(file, offset, 1u << 20, &data, &at_end);
                  eof = at_end;
                  return status;
                }),
                Nfs4Client::kOk)
          << client->error();
      *back += data;
      offset += data.size();
      if (eof || data.empty()) break;
    }
  }

  // What was read back after a crash, as far as both go, is what was expected.
  static void ExpectSameBytes(const std::string& back, const std::string& expected) {
    const size_t common = std::min(back.size(), expected.size());
    size_t first_difference = 0;
    while (first_difference < common && back[first_difference] == expected[first_difference]) {
      ++first_difference;
    }
    EXPECT_EQ(first_difference, common)
        << "the data read back after the crash differs from byte " << first_difference;
  }

  // Writes `bytes` from offset 0 in unstable writes of 64 KiB (`bytes` a multiple of that).
  static void WriteInPieces(Nfs4Client* client, const Nfs4Client::File& file,
                            const std::string& bytes) {
    for (size_t offset = 0; offset < bytes.size(); offset += 65536) {
      uint32_t written = 0;
      ASSERT_EQ(UntilAnswered([&] {
                  return client->Write(file, offset, bytes.substr(offset, 65536), &written);
                }),
                Nfs4Client::kOk)
          << client->error();
      ASSERT_EQ(written, 65536u);
    }
  }

  // An NFSv4.1 client writes `path` in unstable writes of several sizes, in place and past the
  // end, sends one COMMIT, then writes once more past the end with FILE_SYNC; the host is killed
  // before the file is closed and started again; the client comes back, reclaims its open and
  // reads every byte back.
  static void WriteCommitCrashAndReadBack(const std::string& path, const std::string& owner) {
    std::unique_ptr<Nfs4Client> writer = Client(owner);
    Nfs4Client::File file;
    ASSERT_NO_FATAL_FAILURE(ConnectAndOpen(writer.get(), path, &file));
    std::string expected;
    struct Piece {
      uint64_t offset;
      size_t size;
    };
    // A sequential run of 64 KiB writes, then small writes into it and one past its end.
    std::vector<Piece> pieces;
    for (uint64_t offset = 0; offset < (1u << 20); offset += 65536)
      pieces.push_back({offset, 65536});
    for (const Piece& p : {Piece{4096, 4096}, Piece{300000, 1000}, Piece{1048000, 576},
                           Piece{(1u << 20) + 8192, 12345}}) {
      pieces.push_back(p);
    }
    int seed = 0;
    auto write = [&](const Piece& p, bool file_sync) {
      std::string data(p.size, '\0');
      for (size_t i = 0; i < p.size; ++i) data[i] = static_cast<char>((i * 131 + ++seed) % 251);
      uint32_t written = 0;
      ASSERT_EQ(UntilAnswered([&] {
                  return writer->Write(file, p.offset, data, &written, file_sync);
                }),
                Nfs4Client::kOk)
          << writer->error();
      ASSERT_EQ(written, p.size);
      if (expected.size() < p.offset + p.size) expected.resize(p.offset + p.size, '\0');
      expected.replace(p.offset, p.size, data);
    };
    for (const Piece& p : pieces) write(p, false);
    ASSERT_EQ(UntilAnswered([&] { return writer->Commit(file); }), Nfs4Client::kOk)
        << writer->error();
    // A FILE_SYNC write past the end needs no COMMIT.
    write(Piece{expected.size() + 4096, 5000}, true);

    // The writer comes back, reclaims its open (which ends the grace period) and reads.
    ASSERT_NO_FATAL_FAILURE(RestartAndReclaimOpen(writer.get(), &file, /*crash=*/true));
    ASSERT_EQ(writer->ReclaimComplete(), Nfs4Client::kOk) << writer->error();
    std::string back;
    ASSERT_NO_FATAL_FAILURE(ReadWhole(writer.get(), file, expected.size(), &back));
    EXPECT_EQ(back.size(), expected.size());
    ExpectSameBytes(back, expected);

    // The file takes writes again at once: what the crashed process held at the devices for it
    // (a coded segment's lease) stands until its lifetime ends (30 s at the devices), since no one
    // renews or releases it, and must not hold the new process's writes that long.
    for (int i = 0; i < 2; ++i) {
      const Clock::time_point start = Clock::now();
      write(Piece{4096u * static_cast<uint64_t>(i), 4096}, true);
      const int64_t took_ms = MillisecondsSince(start);
      printf("a FILE_SYNC write after the crash answered after %lld ms\n",
             static_cast<long long>(took_ms));
      EXPECT_LT(took_ms, 10000) << "write " << i << " after the crash";
    }
    EXPECT_EQ(writer->CloseFile(&file), Nfs4Client::kOk);
    writer->Close();
  }

  static inline std::string run_dir_;
  static inline TestClusterProcess* cluster_ = nullptr;
  static inline RealHost* host_ = nullptr;
};

TEST_F(HostRestartTest, ALockHeldAcrossARestartOrACrashOfTheHostIsReclaimed) {
  ASSERT_NE(host_, nullptr);
  struct Case {
    const char* what;
    bool crash;
  };
  for (const Case& c : {Case{"a restart", false}, Case{"a crash", true}}) {
    SCOPED_TRACE(c.what);
    const std::string path = std::string("/volume/reclaimed-") + (c.crash ? "crash" : "restart");
    const std::string owner = std::string("norvane-reclaimer-") + (c.crash ? "crash" : "restart");
    std::unique_ptr<Nfs4Client> holder = Client(owner);
    Nfs4Client::File file;
    ASSERT_NO_FATAL_FAILURE(ConnectAndOpen(holder.get(), path, &file));
    uint32_t written = 0;
    ASSERT_EQ(holder->Write(file, 0, std::string(4096, 'r'), &written), Nfs4Client::kOk);
    ASSERT_EQ(holder->Commit(file), Nfs4Client::kOk);
    ASSERT_EQ(holder->Lock(&file, 0, 4096), Nfs4Client::kOk) << holder->error();

    // The same client instance comes back: a new session, its open and its lock reclaimed, then
    // RECLAIM_COMPLETE.
    ASSERT_NO_FATAL_FAILURE(RestartAndReclaimOpen(holder.get(), &file, c.crash));
    const Clock::time_point start = Clock::now();
    const uint32_t relocked = UntilAnswered([&] { return holder->Lock(&file, 0, 4096, true); });
    printf("%s: the lock reclaimed %s after %lld ms\n", c.what,
           Nfs4Client::StatusName(relocked).c_str(),
           static_cast<long long>(MillisecondsSince(start)));
    EXPECT_EQ(relocked, Nfs4Client::kOk)
        << Nfs4Client::StatusName(relocked) << " " << holder->error();
    ASSERT_EQ(holder->ReclaimComplete(), Nfs4Client::kOk) << holder->error();

    // Another client: denied the range while the holder has it (the grace period ends when the
    // only client the host knew has reclaimed), granted it once the holder lets it go.
    std::unique_ptr<Nfs4Client> other = Client();
    ASSERT_EQ(UntilAnswered([&] { return other->Connect(host_->nfs_port()); }), Nfs4Client::kOk)
        << other->error();
    Nfs4Client::File other_file;
    ASSERT_EQ(UntilAnswered([&] { return other->Open(path, false, &other_file); }), Nfs4Client::kOk)
        << other->error();
    const uint32_t denied = UntilAnswered([&] { return other->Lock(&other_file, 0, 4096); });
    EXPECT_EQ(denied, Nfs4Client::kDenied) << Nfs4Client::StatusName(denied);
    if (relocked == Nfs4Client::kOk) {
      EXPECT_EQ(holder->Unlock(&file, 0, 4096), Nfs4Client::kOk) << holder->error();
    }
    const uint32_t granted = UntilAnswered([&] { return other->Lock(&other_file, 0, 4096); });
    EXPECT_EQ(granted, Nfs4Client::kOk) << Nfs4Client::StatusName(granted);
    if (granted == Nfs4Client::kOk) EXPECT_EQ(other->Unlock(&other_file, 0, 4096), Nfs4Client::kOk);
    EXPECT_EQ(other->CloseFile(&other_file), Nfs4Client::kOk);
    EXPECT_EQ(holder->CloseFile(&file), Nfs4Client::kOk);
    other->Close();
    holder->Close();
  }
}

// A client that goes away while it holds a lock (it crashed, or the network between it and the
// gateway failed) renews its lease no more. Once the host's lease for it ends, its lock is gone
// at the storage devices too: another client that was denied the range gets it.
TEST_F(HostRestartTest, TheLockOfAClientThatWentAwayIsGrantedToAnotherOnceItsLeaseEnds) {
  ASSERT_NE(host_, nullptr);
  const std::string path = "/volume/left-locked";
  std::unique_ptr<Nfs4Client> holder = Client();
  Nfs4Client::File file;
  ASSERT_NO_FATAL_FAILURE(ConnectAndOpen(holder.get(), path, &file));
  ASSERT_EQ(holder->Lock(&file, 0, 4096), Nfs4Client::kOk) << holder->error();

  std::unique_ptr<Nfs4Client> other = Client();
  Nfs4Client::File other_file;
  ASSERT_NO_FATAL_FAILURE(ConnectAndOpen(other.get(), path, &other_file));
  EXPECT_EQ(other->Lock(&other_file, 0, 4096), Nfs4Client::kDenied);
  holder->Abandon();
  const Clock::time_point gone = Clock::now();
  // The other client asks again, as a client waiting for a lock does, and keeps its own lease.
  uint32_t status = Nfs4Client::kDenied;
  while (status == Nfs4Client::kDenied && MillisecondsSince(gone) < 6 * kLeaseS * 1000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    status = UntilAnswered([&] { return other->Lock(&other_file, 0, 4096); });
  }
  const int64_t took_ms = MillisecondsSince(gone);
  printf("the lock of the client that went away granted to another %s after %lld ms\n",
         Nfs4Client::StatusName(status).c_str(), static_cast<long long>(took_ms));
  ASSERT_EQ(status, Nfs4Client::kOk) << Nfs4Client::StatusName(status) << " " << other->error();
  // The host lets a lease run somewhat past its end before it takes the client's state away.
  EXPECT_LT(took_ms, 3 * kLeaseS * 1000);
  EXPECT_EQ(other->Unlock(&other_file, 0, 4096), Nfs4Client::kOk) << other->error();
  EXPECT_EQ(other->CloseFile(&other_file), Nfs4Client::kOk);
  other->Close();
}

// An NFSv4.0 client that holds two lock owners' locks on a file, behind which another client's
// blocking lock waits, and an open that denies writes to a second file, stops renewing its lease.
// Once the lease has ended the host has taken all of that away: the other client renewing its own
// lease opens the second file for writing, is granted the lock it waited for and finds none of
// the lapsed client's ranges held, and the lapsed client's next SETCLIENTID under its name is
// answered while its old open state is refused. A host that keeps a lapsed client's state for
// later deadlocks its reaper of such clients on itself here (the unlock of one owner's lock
// grants the blocked lock, which meets the other owner's lock of the same lapsed client), and
// answers neither the OPEN nor the SETCLIENTID.
TEST_F(HostRestartTest, TheStateOfAnNfs40ClientWhoseLeaseLapsedGoesBesideABlockedLock) {
  ASSERT_NE(host_, nullptr);
  const std::string locked_path = "/volume/lapsed-locked";
  const std::string denied_path = "/volume/lapsed-denying";
  // A host that deadlocked answers no more: a bound on each call fails the test instead of
  // holding it.
  constexpr int kCallBoundMs = 4 * kLeaseS * 1000;
  const auto client_40 = [](const std::string& owner, uint64_t verifier) {
    auto client = std::make_unique<Nfs4Client>(0, 0, 0);
    client->set_owner(owner, verifier);
    client->set_call_timeout_ms(kCallBoundMs);
    return client;
  };
  const std::string lapsed_name = "norvane-lapsed-4.0";
  std::unique_ptr<Nfs4Client> lapsed = client_40(lapsed_name, 1);
  ASSERT_EQ(UntilAnswered([&] { return lapsed->Connect(host_->nfs_port()); }), Nfs4Client::kOk)
      << lapsed->error();
  Nfs4Client::OpenHow create;
  create.create = true;
  Nfs4Client::File locked;
  ASSERT_EQ(UntilAnswered([&] { return lapsed->Open(locked_path, create, &locked); }),
            Nfs4Client::kOk)
      << lapsed->error();
  // Two new lock owners from the one open: [100, 101) and [0, 10).
  Nfs4Client::File by_first = locked;
  Nfs4Client::File by_second = locked;
  Nfs4Client::LockHow first_owner;
  first_owner.owner_suffix = "-first";
  Nfs4Client::LockHow second_owner;
  second_owner.owner_suffix = "-second";
  ASSERT_EQ(UntilAnswered([&] { return lapsed->Lock(&by_first, 100, 1, first_owner); }),
            Nfs4Client::kOk)
      << lapsed->error();
  ASSERT_EQ(UntilAnswered([&] { return lapsed->Lock(&by_second, 0, 10, second_owner); }),
            Nfs4Client::kOk)
      << lapsed->error();
  Nfs4Client::OpenHow deny_write = create;
  deny_write.deny = 2;  // OPEN4_SHARE_DENY_WRITE
  Nfs4Client::File denying;
  ASSERT_EQ(UntilAnswered([&] { return lapsed->Open(denied_path, deny_write, &denying); }),
            Nfs4Client::kOk)
      << lapsed->error();
  lapsed->Abandon();
  const Clock::time_point silent = Clock::now();

  std::unique_ptr<Nfs4Client> waiter = client_40("norvane-waiter-4.0", 1);
  ASSERT_EQ(UntilAnswered([&] { return waiter->Connect(host_->nfs_port()); }), Nfs4Client::kOk)
      << waiter->error();
  Nfs4Client::File waiting;
  ASSERT_EQ(UntilAnswered([&] { return waiter->Open(locked_path, Nfs4Client::OpenHow(), &waiting); }),
            Nfs4Client::kOk)
      << waiter->error();
  Nfs4Client::LockHow blocking;
  blocking.blocking = true;
  // Denied, and queued by the host behind the lapsed client's lock.
  ASSERT_EQ(waiter->Lock(&waiting, 0, 10, blocking), Nfs4Client::kDenied) << waiter->error();
  // The waiter keeps its lease (every 3 s) for two of the lapsed client's leases.
  while (MillisecondsSince(silent) < 2 * kLeaseS * 1000) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(waiter->Renew(), Nfs4Client::kOk) << waiter->error();
  }

  Nfs4Client::OpenHow for_write;
  for_write.access = 2;  // OPEN4_SHARE_ACCESS_WRITE
  Nfs4Client::File writing;
  Clock::time_point asked = Clock::now();
  const uint32_t opened =
      UntilAnswered([&] { return waiter->Open(denied_path, for_write, &writing); });
  printf("the OPEN for write of the file the lapsed client denied writes to: %s after %lld ms\n",
         Nfs4Client::StatusName(opened).c_str(), static_cast<long long>(MillisecondsSince(asked)));
  EXPECT_EQ(opened, Nfs4Client::kOk) << Nfs4Client::StatusName(opened) << " " << waiter->error();

  std::unique_ptr<Nfs4Client> returned = client_40(lapsed_name, 2);
  asked = Clock::now();
  const uint32_t connected = UntilAnswered([&] { return returned->Connect(host_->nfs_port()); });
  printf("the lapsed client's new SETCLIENTID: %s after %lld ms\n",
         Nfs4Client::StatusName(connected).c_str(),
         static_cast<long long>(MillisecondsSince(asked)));
  ASSERT_EQ(connected, Nfs4Client::kOk) << returned->error();

  // None of the lapsed client's locks holds: its ranges test free, and the waiter gets its lock.
  EXPECT_EQ(waiter->TestLock(waiting, 100, 1), Nfs4Client::kOk) << waiter->error();
  const uint32_t granted = UntilAnswered([&] { return waiter->Lock(&waiting, 0, 10, blocking); });
  EXPECT_EQ(granted, Nfs4Client::kOk) << Nfs4Client::StatusName(granted) << " " << waiter->error();
  // Its open of the locked file is gone with its client id.
  uint32_t written = 0;
  const uint32_t stale = returned->Write(locked, 0, "x", &written);
  printf("a WRITE under the lapsed client's old open state: %s\n",
         Nfs4Client::StatusName(stale).c_str());
  EXPECT_EQ(stale, kExpired) << Nfs4Client::StatusName(stale) << " " << returned->error();

  if (granted == Nfs4Client::kOk) {
    EXPECT_EQ(waiter->Unlock(&waiting, 0, 10), Nfs4Client::kOk) << waiter->error();
  }
  if (opened == Nfs4Client::kOk) EXPECT_EQ(waiter->CloseFile(&writing), Nfs4Client::kOk);
  EXPECT_EQ(waiter->CloseFile(&waiting), Nfs4Client::kOk) << waiter->error();
  waiter->Close();
  returned->Close();
}

// Data acknowledged by a COMMIT is at the storage devices: a crash of the host right after the
// COMMIT loses none of it. Writes of several sizes, in place and beyond the end, unstable, then
// one COMMIT; the host is killed before the file is closed.
TEST_F(HostRestartTest, EveryByteACommitAcknowledgedReadsBackAfterTheHostCrashed) {
  ASSERT_NE(host_, nullptr);
  for (const std::string volume : {"volume", "coded"}) {
    SCOPED_TRACE(volume);
    WriteCommitCrashAndReadBack("/" + volume + "/committed", "norvane-committer-" + volume);
  }
}

// Writes the host had not been asked to COMMIT may be lost in a crash, but what is read back
// afterwards is what was written at some point: a file committed whole, then overwritten whole
// with other bytes in unstable writes and the host killed at once (its caches hold some of them,
// and some are on their way to the devices), reads back without an error, at its size, each byte
// as committed or as overwritten. On the 4+2 volume the coded rows that were being written back
// must come back consistent.
TEST_F(HostRestartTest, AnOverwriteLeftUncommittedByACrashReadsBackAsOldOrNewBytes) {
  ASSERT_NE(host_, nullptr);
  for (const std::string volume : {"volume", "coded"}) {
    SCOPED_TRACE(volume);
    const std::string path = "/" + volume + "/overwritten";
    std::unique_ptr<Nfs4Client> writer = Client("norvane-overwriter-" + volume);
    Nfs4Client::File file;
    ASSERT_NO_FATAL_FAILURE(ConnectAndOpen(writer.get(), path, &file));
    constexpr size_t kSize = 3u << 20;
    const auto pattern = [](char base) {
      std::string bytes(kSize, '\0');
      for (size_t i = 0; i < kSize; ++i) {
        bytes[i] = static_cast<char>(base + (i * 7 + i / 4096) % 61);
      }
      return bytes;
    };
    const std::string old_bytes = pattern('A');
    const std::string new_bytes = pattern('a');
    ASSERT_NO_FATAL_FAILURE(WriteInPieces(writer.get(), file, old_bytes));
    ASSERT_EQ(UntilAnswered([&] { return writer->Commit(file); }), Nfs4Client::kOk)
        << writer->error();
    ASSERT_NO_FATAL_FAILURE(WriteInPieces(writer.get(), file, new_bytes));

    ASSERT_NO_FATAL_FAILURE(RestartAndReclaimOpen(writer.get(), &file, /*crash=*/true));
    ASSERT_EQ(writer->ReclaimComplete(), Nfs4Client::kOk) << writer->error();
    std::string back;
    ASSERT_NO_FATAL_FAILURE(ReadWhole(writer.get(), file, kSize, &back));
    ASSERT_EQ(back.size(), kSize);
    size_t kept_new = 0;
    size_t first_other = kSize;
    for (size_t i = 0; i < kSize; ++i) {
      if (back[i] == new_bytes[i]) {
        ++kept_new;
      } else if (back[i] != old_bytes[i] && first_other == kSize) {
        first_other = i;
      }
    }
    printf("%s: %zu of %zu bytes as overwritten after the crash\n", volume.c_str(), kept_new,
           kSize);
    EXPECT_EQ(first_other, kSize) << "byte " << first_other
                                  << " is neither as committed nor as overwritten";
    if (volume == "coded") {
      // With a device down the rows decode from the others, parity among them: they give the
      // same bytes. A clean restart first, so that nothing comes from the module's caches.
      ASSERT_NO_FATAL_FAILURE(RestartAndReclaimOpen(writer.get(), &file, /*crash=*/false));
      ASSERT_EQ(writer->ReclaimComplete(), Nfs4Client::kOk) << writer->error();
      const std::string device = cluster_->devices().at(0);
      ASSERT_TRUE(cluster_->CommandWithLines("stop-storage " + device, nullptr));
      std::string degraded;
      ASSERT_NO_FATAL_FAILURE(ReadWhole(writer.get(), file, kSize, &degraded));
      ASSERT_TRUE(cluster_->CommandWithLines("start-storage " + device, nullptr));
      ASSERT_EQ(degraded.size(), back.size());
      // How the bytes that differ differ: a row decoded from stripes of two versions gives
      // bytes of neither.
      size_t first_difference = back.size();
      size_t as_old = 0;
      size_t as_new = 0;
      size_t neither = 0;
      for (size_t i = 0; i < back.size(); ++i) {
        if (degraded[i] == back[i]) continue;
        first_difference = std::min(first_difference, i);
        if (degraded[i] == old_bytes[i]) {
          ++as_old;
        } else if (degraded[i] == new_bytes[i]) {
          ++as_new;
        } else {
          ++neither;
        }
      }
      EXPECT_EQ(first_difference, back.size())
          << as_old << " bytes as committed, " << as_new << " as overwritten and " << neither
          << " neither differ from the first read; with device " << device
          << " down the read differs from byte " << first_difference;
    }
    // The file takes writes again.
    uint32_t written = 0;
    ASSERT_EQ(UntilAnswered([&] {
                return writer->Write(file, 0, new_bytes.substr(0, 65536), &written, true);
              }),
              Nfs4Client::kOk)
        << writer->error();
    EXPECT_EQ(writer->CloseFile(&file), Nfs4Client::kOk);
    writer->Close();
  }
}

// The write calls the storage device `device` has served ("storage-calls <device>").
int64_t WritesServedBy(TestClusterProcess* cluster, const std::string& device) {
  const std::string answer = cluster->Command("storage-calls " + device);
  const size_t at = answer.find(" write=");
  return at == std::string::npos ? -1 : std::stoll(answer.substr(at + 7));
}

// Sends `data` to the start of `file` as one FILE_SYNC WRITE, and again after each
// NFS4ERR_DELAY as a client does, for four minutes at most, while the storage device `device`
// answers `slow_ms` late: the last status, and in `sent` the WRITEs sent. The bound begins once
// the host has taken a WRITE, after its bytes came: each answer is timed from the moment the
// client's socket took the WRITE's last byte, and must come within `answer_ms`.
uint32_t FileSyncWriteSentAgainAfterDelay(TestClusterProcess* cluster, Nfs4Client* writer,
                                          const Nfs4Client::File& file, const std::string& data,
                                          const std::string& device, int slow_ms, int64_t answer_ms,
                                          int* sent) {
  const int64_t writes_before = WritesServedBy(cluster, device);
  const Clock::time_point start = Clock::now();
  uint32_t status = Nfs4Client::kDelay;
  *sent = 0;
  while (status == Nfs4Client::kDelay && Clock::now() - start < std::chrono::minutes(4)) {
    const Clock::time_point sent_at = Clock::now();
    uint32_t written = 0;
    status = writer->Write(file, 0, data, &written, /*file_sync=*/true);
    const int64_t took_ms = MillisecondsSince(sent_at);
    ++*sent;
    const int64_t answered_ms = writer->last_answer_after_send_ms();
    printf(
        "FILE_SYNC WRITE %d of %zu bytes with device %s answering %d ms late: %s after "
        "%lld ms (%lld ms once sent); the device served %lld writes so far\n",
        *sent, data.size(), device.c_str(), slow_ms, Nfs4Client::StatusName(status).c_str(),
        static_cast<long long>(took_ms), static_cast<long long>(answered_ms),
        static_cast<long long>(WritesServedBy(cluster, device) - writes_before));
    fflush(stdout);
    EXPECT_LE(answered_ms, answer_ms) << Nfs4Client::StatusName(status);
    if (status == Nfs4Client::kOk) EXPECT_EQ(written, data.size());
  }
  return status;
}

// A FILE_SYNC WRITE of the host's largest size (64 MiB) to the 4+2 export while one storage
// device answers every write and commit 50 ms late: the data and its parity are on the devices
// and committed before the answer NFS4_OK, and every answer comes within the export's bound.
// Had every 4 KiB block been written back and committed after the one before it, the write would
// have taken more than ten minutes, with 32 times the writes to each device; here each WRITE
// sent takes at most one pass of writes to the slow device (a quarter of the data, in objects of
// 128 KiB), and all of them well under a few bounds. On an idle machine that is one WRITE,
// answered NFS4_OK within the bound after 2 to 5 s. A loaded machine gives the host too little
// processor time for the coding and checksums of 64 MiB in one bound (the test command on three
// cores beside twice as many busy loops: 31 and 33 s for the 30): the WRITE then answers
// NFS4ERR_DELAY at its bound, and the client sends it again as told. The host is killed right
// after the answer; started again, it reads the file back as written.
TEST_F(HostRestartTest, AFileSyncWriteOfTheLargestSizeToTheCodedExportAnswersInTimeBesideASlowDevice) {
  ASSERT_NE(host_, nullptr);
  constexpr size_t kLargestWrite = 64u << 20;
  constexpr int kSlowAnswerMs = 50;
  const std::string path = "/coded/file-sync-largest";
  std::string data(kLargestWrite, '\0');
  for (size_t i = 0; i < kLargestWrite; ++i) {
    data[i] = static_cast<char>((i * 131 + i / 4093) % 251);
  }
  // The client opens right before it writes: it renews its lease only with its calls.
  std::unique_ptr<Nfs4Client> writer = Client("norvane-file-sync-writer");
  Nfs4Client::File file;
  ASSERT_NO_FATAL_FAILURE(ConnectAndOpen(writer.get(), path, &file));
  const std::string device = cluster_->devices().at(0);
  for (const uint32_t proc : {kStorageWrite, kStorageCommitEcState}) {
    ASSERT_EQ(cluster_->Command("delay storage:" + device + " " + std::to_string(kStorageService) +
                                " " + std::to_string(proc) + " " +
                                std::to_string(kSlowAnswerMs) + " 1000000"),
              "ok");
  }
  constexpr int64_t kOnePass = kLargestWrite / 4 / (128 << 10);
  const int64_t writes_before = WritesServedBy(cluster_, device);
  ASSERT_GE(writes_before, 0);
  const Clock::time_point start = Clock::now();
  int sent = 0;
  const uint32_t status = FileSyncWriteSentAgainAfterDelay(
      cluster_, writer.get(), file, data, device, kSlowAnswerMs, kCodedBoundS * 1000, &sent);
  const int64_t all_ms = MillisecondsSince(start);
  const int64_t writes = WritesServedBy(cluster_, device) - writes_before;
  EXPECT_EQ(cluster_->Command("clear-scripts"), "ok");
  ASSERT_EQ(status, Nfs4Client::kOk) << Nfs4Client::StatusName(status) << " " << writer->error();
  EXPECT_LE(writes, sent * (kOnePass + kOnePass / 4))
      << sent << " WRITEs: more than a pass each, as when blocks are written back one by one";
  EXPECT_LT(all_ms, 4 * kCodedBoundS * 1000) << sent << " WRITEs";

  ASSERT_NO_FATAL_FAILURE(RestartAndReclaimOpen(writer.get(), &file, /*crash=*/true));
  ASSERT_EQ(writer->ReclaimComplete(), Nfs4Client::kOk) << writer->error();
  std::string back;
  ASSERT_NO_FATAL_FAILURE(ReadWhole(writer.get(), file, kLargestWrite, &back));
  // Closed before the bytes are compared, which takes longer than the host's lease on a loaded
  // machine under the thread checker: the client renews it only with its calls.
  EXPECT_EQ(writer->CloseFile(&file), Nfs4Client::kOk);
  writer->Close();
  EXPECT_EQ(back.size(), kLargestWrite);
  ExpectSameBytes(back, data);
}

// The same FILE_SYNC WRITE of the largest size while one storage device answers every write 3 s
// late, so that the write-back takes longer than the export's bound: the WRITE answers
// NFS4ERR_DELAY within each bound, the client sends it again as told, and a WRITE sent again
// waits for the write-back and commit that the first one left running instead of writing the
// data once more: it answers NFS4_OK once they end, with about one pass of writes to the slow
// device in all (the device holds a quarter of the data, in objects of 128 KiB), and the data
// reads back. The bound begins once the host has taken the WRITE, after its 64 MiB came: each
// answer is timed from the moment the client's socket took the WRITE's last byte. (Timed from
// its start, against the bound and the time an UNSTABLE WRITE of that size had taken before, 2 s
// under the thread checker, the first WRITE was 2 s over once while the machine ran short of
// memory.)
TEST_F(HostRestartTest, AFileSyncWriteSentAgainBesideAVerySlowDeviceWaitsForTheWriteLeftRunning) {
  ASSERT_NE(host_, nullptr);
  constexpr size_t kLargestWrite = 64u << 20;
  constexpr int kSlowAnswerMs = 3000;
  constexpr int64_t kOnePass = kLargestWrite / 4 / (128 << 10);
  const std::string path = "/coded/file-sync-slow-device";
  std::string data(kLargestWrite, '\0');
  for (size_t i = 0; i < kLargestWrite; ++i) {
    data[i] = static_cast<char>((i * 137 + i / 4091) % 251);
  }
  // The writer opens only now: a client renews its lease only with its calls, and making the
  // data took longer than the host's lease on a loaded machine (its first WRITE then found its
  // open expired).
  std::unique_ptr<Nfs4Client> writer = Client("norvane-file-sync-slow");
  Nfs4Client::File file;
  ASSERT_NO_FATAL_FAILURE(ConnectAndOpen(writer.get(), path, &file));
  // What the host itself takes for a WRITE of 64 MiB once it came, besides the module's wait: an
  // UNSTABLE WRITE of that size to another file of the export, answered once the module has the
  // bytes in its cache, timed in the same way and committed before the device is slowed. Under
  // the thread checker on three loaded cores the host's own part of the first FILE_SYNC WRITE's
  // answer was 0.3 s past the bound.
  int64_t host_takes_ms = 0;
  {
    Nfs4Client::File measured;
    ASSERT_EQ(UntilAnswered([&] { return writer->Open(path + "-measured", true, &measured); }),
              Nfs4Client::kOk)
        << writer->error();
    uint32_t written = 0;
    ASSERT_EQ(UntilAnswered([&] { return writer->Write(measured, 0, data, &written); }),
              Nfs4Client::kOk)
        << writer->error();
    host_takes_ms = writer->last_answer_after_send_ms();
    ASSERT_EQ(UntilAnswered([&] { return writer->Commit(measured); }), Nfs4Client::kOk)
        << writer->error();
    ASSERT_EQ(UntilAnswered([&] { return writer->CloseFile(&measured); }), Nfs4Client::kOk);
    printf("an UNSTABLE WRITE of %zu bytes answered %lld ms once sent\n", kLargestWrite,
           static_cast<long long>(host_takes_ms));
  }
  const std::string device = cluster_->devices().at(1);
  ASSERT_EQ(cluster_->Command("delay storage:" + device + " " + std::to_string(kStorageService) +
                              " " + std::to_string(kStorageWrite) + " " +
                              std::to_string(kSlowAnswerMs) + " 1000000"),
            "ok");
  const int64_t writes_before = WritesServedBy(cluster_, device);
  ASSERT_GE(writes_before, 0);
  int sent = 0;
  const uint32_t status =
      FileSyncWriteSentAgainAfterDelay(cluster_, writer.get(), file, data, device, kSlowAnswerMs,
                                       kCodedBoundS * 1000 + host_takes_ms, &sent);
  const int64_t writes = WritesServedBy(cluster_, device) - writes_before;
  EXPECT_EQ(cluster_->Command("clear-scripts"), "ok");
  ASSERT_EQ(status, Nfs4Client::kOk) << Nfs4Client::StatusName(status) << " " << writer->error();
  EXPECT_GE(sent, 2) << "the write-back did not outlast the bound";
  EXPECT_LE(writes, kOnePass + kOnePass / 4) << "the WRITEs sent again wrote the data again";

  std::string back;
  ASSERT_NO_FATAL_FAILURE(ReadWhole(writer.get(), file, kLargestWrite, &back));
  // Closed before the bytes are compared, which takes longer than the host's lease on a loaded
  // machine under the thread checker: the client renews it only with its calls.
  EXPECT_EQ(writer->CloseFile(&file), Nfs4Client::kOk);
  writer->Close();
  EXPECT_EQ(back.size(), kLargestWrite);
  ExpectSameBytes(back, data);
}

// Five such FILE_SYNC WRITEs at once, to five coded files, beside the device answering every
// write 3 s late: each WRITE sent again after NFS4ERR_DELAY waits for the run its first one left
// (the copy budget is charged only for a run that starts, and a write past it waits for room
// instead of writing every row on its worker), so that every WRITE answers NFS4_OK within a few
// bounds with about one pass of writes to the slow device each, and every file reads back.
TEST_F(HostRestartTest, FiveFileSyncWritesAtOnceBesideAVerySlowDeviceAllEndWithOnePassEach) {
  ASSERT_NE(host_, nullptr);
  constexpr size_t kLargestWrite = 64u << 20;
  constexpr int kWriters = 5;
  constexpr int kSlowAnswerMs = 3000;
  constexpr int64_t kOnePass = kLargestWrite / 4 / (128 << 10);
  std::vector<std::string> data(kWriters, std::string(kLargestWrite, '\0'));
  for (int w = 0; w < kWriters; ++w) {
    for (size_t i = 0; i < kLargestWrite; ++i) {
      data[w][i] = static_cast<char>((i * (139 + 2 * w) + i / 4091) % 251);
    }
  }
  std::vector<std::unique_ptr<Nfs4Client>> writers;
  std::vector<Nfs4Client::File> files(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(Client("norvane-five-file-sync-" + std::to_string(w)));
    ASSERT_NO_FATAL_FAILURE(ConnectAndOpen(writers.back().get(),
                                           "/coded/five-file-sync-" + std::to_string(w), &files[w]));
  }
  const std::string device = cluster_->devices().at(1);
  ASSERT_EQ(cluster_->Command("delay storage:" + device + " " + std::to_string(kStorageService) +
                              " " + std::to_string(kStorageWrite) + " " +
                              std::to_string(kSlowAnswerMs) + " 1000000"),
            "ok");
  const int64_t writes_before = WritesServedBy(cluster_, device);
  ASSERT_GE(writes_before, 0);
  const Clock::time_point start = Clock::now();
  std::vector<uint32_t> statuses(kWriters, Nfs4Client::kDelay);
  std::vector<int> sent(kWriters, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // As a client sends it: again after each NFS4ERR_DELAY, for a few bounds at most.
      while (statuses[w] == Nfs4Client::kDelay &&
             Clock::now() - start < std::chrono::seconds(8 * kCodedBoundS)) {
        uint32_t written = 0;
        const Clock::time_point sent_at = Clock::now();
        statuses[w] = writers[w]->Write(files[w], 0, data[w], &written, /*file_sync=*/true);
        ++sent[w];
        printf("writer %d: FILE_SYNC WRITE %d: %s after %lld ms\n", w, sent[w],
               Nfs4Client::StatusName(statuses[w]).c_str(),
               static_cast<long long>(MillisecondsSince(sent_at)));
        fflush(stdout);
        if (statuses[w] == Nfs4Client::kOk) EXPECT_EQ(written, kLargestWrite);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const int64_t took_ms = MillisecondsSince(start);
  const int64_t writes = WritesServedBy(cluster_, device) - writes_before;
  EXPECT_EQ(cluster_->Command("clear-scripts"), "ok");
  printf("%d FILE_SYNC WRITEs of %zu bytes at once, device %s answering writes %d ms late: done "
         "after %lld ms, %lld writes to the device (one pass each: %lld)\n",
         kWriters, kLargestWrite, device.c_str(), kSlowAnswerMs, static_cast<long long>(took_ms),
         static_cast<long long>(writes), static_cast<long long>(kOnePass));
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(statuses[w], Nfs4Client::kOk) << "writer " << w << " sent " << sent[w] << " times";
  }
  EXPECT_LE(writes, kWriters * (kOnePass + kOnePass / 4)) << "WRITEs sent again wrote again";
  // A writer renews its lease only with its calls: one whose WRITE ended early sat idle while the
  // others went on, longer than the test host's lease on a loaded machine, so every file is read
  // back through a client of its own.
  for (int w = 0; w < kWriters; ++w) writers[w]->Abandon();
  for (int w = 0; w < kWriters; ++w) {
    if (statuses[w] != Nfs4Client::kOk) continue;
    std::unique_ptr<Nfs4Client> reader = Client("norvane-five-file-sync-read-" + std::to_string(w));
    Nfs4Client::File file;
    ASSERT_NO_FATAL_FAILURE(
        ConnectAndOpen(reader.get(), "/coded/five-file-sync-" + std::to_string(w), &file));
    std::string back;
    ASSERT_NO_FATAL_FAILURE(ReadWhole(reader.get(), file, kLargestWrite, &back));
    ExpectSameBytes(back, data[w]);
    EXPECT_EQ(back.size(), data[w].size());
    EXPECT_EQ(reader->CloseFile(&file), Nfs4Client::kOk);
    reader->Close();
  }
}

// The host stops (SIGTERM: every export removed) while a coded write goes on in the background
// beside a storage device that answers every write 3 s late: a FILE_SYNC WRITE of the largest size
// answered NFS4ERR_DELAY at the export's bound and left its write-back running, whose calls and
// retries meet the stop. The stop ends within the export's bound (and a few seconds of the host's
// own stop), its retries included; what a FILE_SYNC WRITE acknowledged before reads back once the
// host runs again.
TEST_F(HostRestartTest, AStopBesideACodedWriteInTheBackgroundAndAVerySlowDeviceEndsWithinTheBound) {
  ASSERT_NE(host_, nullptr);
  constexpr size_t kLargestWrite = 64u << 20;
  constexpr size_t kAcknowledged = 1u << 20;
  constexpr int kSlowAnswerMs = 3000;
  const std::string path = "/coded/stop-beside-a-slow-device";
  std::unique_ptr<Nfs4Client> writer = Client("norvane-stop-beside-slow");
  Nfs4Client::File file;
  ASSERT_NO_FATAL_FAILURE(ConnectAndOpen(writer.get(), path, &file));
  std::string acknowledged(kAcknowledged, '\0');
  for (size_t i = 0; i < kAcknowledged; ++i) {
    acknowledged[i] = static_cast<char>((i * 139 + i / 4073) % 251);
  }
  uint32_t written = 0;
  ASSERT_EQ(UntilAnswered([&] {
              return writer->Write(file, 0, acknowledged, &written, /*file_sync=*/true);
            }),
            Nfs4Client::kOk)
      << writer->error();
  ASSERT_EQ(written, kAcknowledged);

  const std::string device = cluster_->devices().at(2);
  ASSERT_EQ(cluster_->Command("delay storage:" + device + " " + std::to_string(kStorageService) +
                              " " + std::to_string(kStorageWrite) + " " +
                              std::to_string(kSlowAnswerMs) + " 1000000"),
            "ok");
  const std::string data(kLargestWrite, 'b');
  const Clock::time_point sent_at = Clock::now();
  const uint32_t status = writer->Write(file, kAcknowledged, data, &written, /*file_sync=*/true);
  printf("FILE_SYNC WRITE of %zu bytes with device %s answering writes %d ms late: %s after %lld "
         "ms\n",
         kLargestWrite, device.c_str(), kSlowAnswerMs, Nfs4Client::StatusName(status).c_str(),
         static_cast<long long>(MillisecondsSince(sent_at)));
  fflush(stdout);
  ASSERT_EQ(status, Nfs4Client::kDelay) << "the write did not outlast the bound";

  std::string why;
  const Clock::time_point stop_start = Clock::now();
  const bool stopped = host_->Stop(&why);
  const int64_t stop_ms = MillisecondsSince(stop_start);
  printf("the host stopped after %lld ms\n", static_cast<long long>(stop_ms));
  EXPECT_EQ(cluster_->Command("clear-scripts"), "ok");
  EXPECT_TRUE(stopped) << why;
  // One bound for the exports' removal, and a few seconds of the host's own stop.
  EXPECT_LE(stop_ms, kCodedBoundS * 1000 + 10000);

  writer->Abandon();
  ASSERT_TRUE(host_->Start(&why)) << why;
  ASSERT_EQ(UntilAnswered([&] { return writer->Connect(host_->nfs_port(), true); }),
            Nfs4Client::kOk)
      << writer->error();
  const uint32_t reopened = UntilAnswered([&] { return writer->ReclaimOpen(&file); });
  ASSERT_EQ(reopened, Nfs4Client::kOk) << Nfs4Client::StatusName(reopened) << " " << writer->error();
  ASSERT_EQ(writer->ReclaimComplete(), Nfs4Client::kOk) << writer->error();
  std::string back;
  ASSERT_EQ(UntilAnswered([&] {
              bool at_end = false;
              return writer->Read(file, 0, kAcknowledged, &back, &at_end);
            }),
            Nfs4Client::kOk)
      << writer->error();
  EXPECT_EQ(back.size(), kAcknowledged);
  ExpectSameBytes(back, acknowledged);
  EXPECT_EQ(writer->CloseFile(&file), Nfs4Client::kOk);
  writer->Close();
}

// A truncate the host answered holds after a crash: the file has the new size, keeps the bytes
// below it, and a write beyond the cut does not bring the cut bytes back (the gap reads as zeros).
TEST_F(HostRestartTest, ATruncateAnsweredBeforeACrashHoldsAfterIt) {
  ASSERT_NE(host_, nullptr);
  constexpr uint32_t kSizeAttribute = 4;
  const auto size_attributes = [](uint64_t size) {
    Nfs4Client::Attributes attributes;
    attributes.mask = Nfs4Client::Mask({kSizeAttribute});
    for (int shift = 56; shift >= 0; shift -= 8) {
      attributes.values.push_back(static_cast<char>((size >> shift) & 0xff));
    }
    return attributes;
  };
  for (const std::string volume : {"volume", "coded"}) {
    SCOPED_TRACE(volume);
    const std::string path = "/" + volume + "/truncated";
    std::unique_ptr<Nfs4Client> writer = Client("norvane-truncater-" + volume);
    Nfs4Client::File file;
    ASSERT_NO_FATAL_FAILURE(ConnectAndOpen(writer.get(), path, &file));
    constexpr size_t kSize = 3u << 20;
    constexpr size_t kCut = (1u << 20) + 1000;
    std::string data(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>('A' + (i * 5 + i / 4096) % 53);
    ASSERT_NO_FATAL_FAILURE(WriteInPieces(writer.get(), file, data));
    ASSERT_EQ(UntilAnswered([&] { return writer->Commit(file); }), Nfs4Client::kOk);
    ASSERT_EQ(UntilAnswered([&] {
                return writer->SetAttrs(file.handle, file.open_stateid, size_attributes(kCut));
              }),
              Nfs4Client::kOk)
        << writer->error();

    ASSERT_NO_FATAL_FAILURE(RestartAndReclaimOpen(writer.get(), &file, /*crash=*/true));
    ASSERT_EQ(writer->ReclaimComplete(), Nfs4Client::kOk) << writer->error();
    std::string back;
    ASSERT_NO_FATAL_FAILURE(ReadWhole(writer.get(), file, kSize, &back));
    EXPECT_EQ(back.size(), kCut);
    EXPECT_TRUE(back == data.substr(0, std::min(back.size(), kCut)))
        << "the bytes below the cut differ";
    // A write beyond the cut: the gap between reads as zeros.
    const uint64_t beyond = 2u << 20;
    uint32_t written = 0;
    ASSERT_EQ(UntilAnswered([&] {
                return writer->Write(file, beyond, std::string(4096, 'z'), &written, true);
              }),
              Nfs4Client::kOk)
        << writer->error();
    ASSERT_NO_FATAL_FAILURE(ReadWhole(writer.get(), file, beyond + 4096, &back));
    ASSERT_EQ(back.size(), beyond + 4096);
    size_t first_not_zero = kCut;
    while (first_not_zero < beyond && back[first_not_zero] == '\0') ++first_not_zero;
    EXPECT_EQ(first_not_zero, beyond) << "a cut byte came back at " << first_not_zero;
    EXPECT_EQ(writer->CloseFile(&file), Nfs4Client::kOk);
    writer->Close();
  }
}

}  // namespace
}  // namespace norvane::testing

int main(int argc, char** argv) {
  return norvane::testing::RunRealHostTestProgram(argc, argv, &norvane::testing::private_namespace);
}
