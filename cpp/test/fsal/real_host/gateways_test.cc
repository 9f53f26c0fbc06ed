// Two gateways in front of one cluster, as a high-availability deployment runs them: two
// ganesha.nfsd processes, each with the module (its own client instance and client UUID) and an
// NFSv4.1 client of its own. What one gateway's client holds or writes, the other's sees: a lock
// held through one gateway is refused through the other, because the storage device that holds
// the file's lock list refuses it, also after one gateway lost a lock list; and what one writes
// under a lock, the other reads under a lock, its cache from before dropped by the LOCK.
//
// The program runs norvane-testcluster (volume "volume" on four storage devices, every file
// striped over all four) and both hosts in namespaces of their own where the machine allows it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/main/test_watchdog.h"
#include "testing/process/cluster_process.h"
#include "testing/real_host/host_test_main.h"
#include "testing/real_host/nfs4_client.h"
#include "testing/real_host/real_host.h"

namespace norvane::testing {
namespace {

bool private_namespace = false;

constexpr int kDevices = 4;

class GatewaysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    ASSERT_TRUE(StartGatewaysWithOneVolume(
        "/tmp/norvane-gateways.XXXXXX", BuiltPrograms(), kDevices, 2, private_namespace,
        &cluster_, &gateways_, &why,
        {.export_items = {"max_request_wait_s = " + std::to_string(kShortRequestWaitS) + ";"},
         .cluster_arguments = {"--stripes", std::to_string(kDevices)}}))
        << why;
  }

  // The hosts must end cleanly; their severe lines may only be the EIO answers of a file whose
  // lock list was lost (not failed unlocks: a lost lock is held nowhere, and its unlock takes
  // effect).
  static void TearDownTestSuite() {
    StopGatewaysAndCluster(&gateways_, &cluster_, &IsExpectedSevereLine);
  }
  static bool IsExpectedSevereLine(const std::string& line) {
    return IsLostLockIoLine(line) && !IsFailedUnlockLine(line);
  }

  void TearDown() override {
    if (cluster_ != nullptr) {
      EXPECT_EQ(cluster_->Command("clear-scripts"), "ok");
      EXPECT_EQ(cluster_->Command("release-held"), "ok");
    }
  }

  // An NFSv4.1 client of gateway `n` (0 or 1); null, with a failure, when it cannot connect.
  static std::unique_ptr<Nfs4Client> Connect(size_t n) {
    return ConnectNfs41Client(*gateways_.at(n).host);
  }

  // The storage device that holds stripe `stripe` of the file whose handle `client` has; "" when
  // none does.
  static std::string DeviceOfStripe(Nfs4Client* client, const Nfs4Client::File& file,
                                    int stripe) {
    Nfs4Client::Attributes attributes;
    EXPECT_EQ(client->GetAttrs(file.handle, Nfs4Client::Mask({kAttrFileId}), &attributes),
              Nfs4Client::kOk);
    const std::string stripe_file =
        ":" + std::to_string(attributes.Number(0)) + "#0," + std::to_string(stripe);
    for (const std::string& device : cluster_->devices()) {
      std::istringstream files(cluster_->Command("files " + device));
      for (std::string id; files >> id;) {
        if (id.size() > stripe_file.size() &&
            id.compare(id.size() - stripe_file.size(), stripe_file.size(), stripe_file) == 0) {
          return device;
        }
      }
    }
    return "";
  }

  // `length` bytes of `file` from `offset`, read in pieces; what the READs answered until one
  // failed when one does (its status in `*status`).
  static std::string ReadRange(Nfs4Client* client, const Nfs4Client::File& file, uint64_t offset,
                               uint64_t length, uint32_t* status) {
    std::string data;
    *status = Nfs4Client::kOk;
    while (data.size() < length) {
      std::string piece;
      bool eof = false;
      const uint64_t at = offset + data.size();
      *status = client->Read(file, at, static_cast<uint32_t>(std::min<uint64_t>(
                                           kPiece, length - data.size())),
                             &piece, &eof);
      if (*status != Nfs4Client::kOk || piece.empty()) break;
      data += piece;
    }
    return data;
  }

  // Where `got` first differs from `wanted` (a length differs at the end of the shorter); -1 when
  // they are the same: a test that compares file contents says where, not what.
  static int64_t FirstDifference(const std::string& got, const std::string& wanted) {
    const auto [at_got, at_wanted] =
        std::mismatch(got.begin(), got.end(), wanted.begin(), wanted.end());
    return at_got == got.end() && at_wanted == wanted.end() ? -1 : at_got - got.begin();
  }

  // The bytes of a LOCK, LOCKT or LOCKU.
  struct Range {
    uint64_t offset;
    uint64_t length;
  };

  static constexpr uint32_t kAttrFileId = 20;
  static constexpr uint64_t kPiece = 64 * 1024;

  static inline TestClusterProcess* cluster_ = nullptr;
  static inline std::vector<Gateway> gateways_;
};

// A write lock held through one gateway keeps the other gateway's client from an overlapping
// lock (LOCK answers NFS4ERR_DENIED, LOCKT finds it) and leaves it the bytes beside it, the
// largest offset included; once the holder unlocks (its range, or the whole file), the other
// gateway's client gets the range.
TEST_F(GatewaysTest, ALockHeldThroughOneGatewayIsRefusedThroughTheOther) {
  std::unique_ptr<Nfs4Client> holder = Connect(0);
  std::unique_ptr<Nfs4Client> asker = Connect(1);
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(asker, nullptr);
  struct Case {
    const char* name;
    Range held;
    Range asked;
    bool refused;
    // The holder's unlock, when not of the held range.
    Range unlocked = {0, 0};
  };
  // The largest offset, the last byte a range can name: NFS lengths to the end of the file
  // (UINT64_MAX) and past it include it. The host makes every range that passes the largest file
  // (2^63 - 2^30 bytes, which the module advertises) one to the end of the file.
  constexpr uint64_t kLast = (uint64_t{1} << 63) - 1;
  constexpr uint64_t kLargestFile = (uint64_t{1} << 63) - (uint64_t{1} << 30);
  const Case cases[] = {
      {"the same range", {0, 4096}, {0, 4096}, true},
      {"a range inside", {0, 4096}, {100, 10}, true},
      {"the last byte of the held range", {0, 4096}, {4095, 1}, true},
      {"the range to the end of the file", {4096, 4096}, {0, UINT64_MAX}, true},
      {"the bytes after the held range", {0, 4096}, {4096, 4096}, false},
      {"the bytes before the held range", {4096, 4096}, {0, 4096}, false},
      {"the largest offset", {kLast, 1}, {kLast, 1}, true},
      {"the whole file beside the largest offset", {kLast, 1}, {0, UINT64_MAX}, true},
      {"the largest offset in a range past it", {kLast - 1, 2}, {kLast, 1}, true},
      {"the largest offset in the whole file", {0, UINT64_MAX}, {kLast, 1}, true},
      {"the last bytes of the largest file", {kLast, 1}, {kLargestFile - 4096, 4096}, false},
      {"the largest offset, unlocked with the whole file", {kLast, 1}, {kLast, 1}, true,
       {0, UINT64_MAX}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/volume/held-" + std::to_string(index++);
    Nfs4Client::File held;
    ASSERT_EQ(UntilAnswered([&] { return holder->Open(path, true, &held); }), Nfs4Client::kOk)
        << holder->error();
    Nfs4Client::File asked;
    ASSERT_EQ(UntilAnswered([&] { return asker->Open(path, false, &asked); }), Nfs4Client::kOk)
        << asker->error();
    ASSERT_EQ(holder->Lock(&held, c.held.offset, c.held.length), Nfs4Client::kOk)
        << holder->error();
    const uint32_t expected = c.refused ? Nfs4Client::kDenied : Nfs4Client::kOk;
    EXPECT_EQ(asker->TestLock(asked, c.asked.offset, c.asked.length), expected);
    const uint32_t lock = asker->Lock(&asked, c.asked.offset, c.asked.length);
    EXPECT_EQ(lock, expected);
    if (lock == Nfs4Client::kOk) {
      EXPECT_EQ(asker->Unlock(&asked, c.asked.offset, c.asked.length), Nfs4Client::kOk);
    }
    const Range unlocked = c.unlocked.length != 0 ? c.unlocked : c.held;
    EXPECT_EQ(holder->Unlock(&held, unlocked.offset, unlocked.length), Nfs4Client::kOk);
    EXPECT_EQ(asker->Lock(&asked, c.asked.offset, c.asked.length), Nfs4Client::kOk)
        << "after the holder's unlock";
    EXPECT_EQ(asker->Unlock(&asked, c.asked.offset, c.asked.length), Nfs4Client::kOk);
    EXPECT_EQ(asker->CloseFile(&asked), Nfs4Client::kOk);
    EXPECT_EQ(holder->CloseFile(&held), Nfs4Client::kOk);
  }
}

// An unlock of part of a lock held through one gateway leaves the rest held at the cluster,
// whether its storage device splits the lock or takes away every lock of the owner that shares a
// byte with the range: the other gateway's client is refused the rest (LOCK answers
// NFS4ERR_DENIED, LOCKT finds it) and granted the unlocked bytes.
TEST_F(GatewaysTest, AnUnlockOfPartOfALockLeavesTheRestHeldForTheOtherGateway) {
  std::unique_ptr<Nfs4Client> holder = Connect(0);
  std::unique_ptr<Nfs4Client> asker = Connect(1);
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(asker, nullptr);
  struct Case {
    const char* name;
    Range held;
    Range unlocked;
    std::vector<Range> rest;
  };
  constexpr uint64_t kLast = (uint64_t{1} << 63) - 1;
  const Case cases[] = {
      {"a range inside", {0, 4096}, {1000, 10}, {{0, 1000}, {1010, 3086}}},
      {"the second half", {0, 4096}, {2048, 2048}, {{0, 2048}}},
      {"the first bytes", {0, 4096}, {0, 100}, {{100, 3996}}},
      {"the whole file but its first bytes", {0, UINT64_MAX}, {4096, UINT64_MAX}, {{0, 4096}}},
      {"the largest offset", {kLast - 1, 2}, {kLast, 1}, {{kLast - 1, 1}}},
  };
  int index = 0;
  for (const char* splits : {"off", "on"}) {
    ASSERT_EQ(cluster_->Command(std::string("unlock-splits-locks ") + splits), "ok");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", unlock-splits-locks " + splits);
      const std::string path = "/volume/partly-unlocked-" + std::to_string(index++);
      Nfs4Client::File held;
      ASSERT_EQ(UntilAnswered([&] { return holder->Open(path, true, &held); }), Nfs4Client::kOk)
          << holder->error();
      Nfs4Client::File asked;
      ASSERT_EQ(UntilAnswered([&] { return asker->Open(path, false, &asked); }), Nfs4Client::kOk)
          << asker->error();
      ASSERT_EQ(holder->Lock(&held, c.held.offset, c.held.length), Nfs4Client::kOk)
          << holder->error();
      ASSERT_EQ(holder->Unlock(&held, c.unlocked.offset, c.unlocked.length), Nfs4Client::kOk)
          << holder->error();
      for (const Range& rest : c.rest) {
        SCOPED_TRACE("bytes " + std::to_string(rest.offset) + "+" + std::to_string(rest.length));
        EXPECT_EQ(asker->TestLock(asked, rest.offset, rest.length), Nfs4Client::kDenied);
        EXPECT_EQ(asker->Lock(&asked, rest.offset, rest.length), Nfs4Client::kDenied);
      }
      EXPECT_EQ(asker->Lock(&asked, c.unlocked.offset, c.unlocked.length), Nfs4Client::kOk)
          << asker->error();
      EXPECT_EQ(asker->Unlock(&asked, c.unlocked.offset, c.unlocked.length), Nfs4Client::kOk);
      EXPECT_EQ(holder->Unlock(&held, 0, UINT64_MAX), Nfs4Client::kOk);
      EXPECT_EQ(asker->Lock(&asked, c.held.offset, c.held.length), Nfs4Client::kOk)
          << "after the holder's unlock of the whole file";
      EXPECT_EQ(asker->Unlock(&asked, c.held.offset, c.held.length), Nfs4Client::kOk);
      EXPECT_EQ(asker->CloseFile(&asked), Nfs4Client::kOk);
      EXPECT_EQ(holder->CloseFile(&held), Nfs4Client::kOk);
    }
  }
  EXPECT_EQ(cluster_->Command("unlock-splits-locks off"), "ok");
}

// A LOCK that upgrades a read lock held through one gateway, refused because the cache drop after
// the grant cannot finish (the gateway writes back a stripe of the file to a storage device that
// holds its answer), leaves the read lock at the cluster as it was: the other gateway's client is
// granted a read lock of the range and refused a write lock.
TEST_F(GatewaysTest, ARefusedUpgradeOfALockLeavesTheReadLockAtTheCluster) {
  std::unique_ptr<Nfs4Client> holder = Connect(0);
  std::unique_ptr<Nfs4Client> asker = Connect(1);
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(asker, nullptr);
  Nfs4Client::File held;
  ASSERT_EQ(UntilAnswered([&] { return holder->Open("/volume/upgraded", true, &held); }),
            Nfs4Client::kOk)
      << holder->error();
  uint32_t written = 0;
  ASSERT_EQ(holder->Write(held, 0, Pattern(4096, 1), &written, true), Nfs4Client::kOk);
  ASSERT_EQ(holder->Lock(&held, 0, 4096, false, /*write=*/false), Nfs4Client::kOk)
      << holder->error();

  // The holder's gateway writes back a change of stripe 0, whose device holds the answer.
  const std::string device = DeviceOfStripe(holder.get(), held, 0);
  ASSERT_FALSE(device.empty());
  ASSERT_EQ(cluster_->Command("hold storage:" + device + " " + std::to_string(kStorageService) +
                              " " + std::to_string(kStorageWrite) + " 1000000"),
            "ok");
  ASSERT_EQ(holder->Write(held, 0, Pattern(4096, 2), &written), Nfs4Client::kOk);
  EXPECT_EQ(holder->Commit(held), Nfs4Client::kDelay) << "the write-back waits for the device";
  ASSERT_NE(cluster_->Command("held"), "ok 0");

  const uint32_t upgrade = holder->ChangeLock(&held, 0, 4096, /*write=*/true);
  printf("LOCK upgrade while the write-back is held: %s\n",
         Nfs4Client::StatusName(upgrade).c_str());
  EXPECT_EQ(upgrade, Nfs4Client::kDenied) << "granted over a cache that could not be dropped";

  Nfs4Client::File asked;
  ASSERT_EQ(UntilAnswered([&] { return asker->Open("/volume/upgraded", false, &asked); }),
            Nfs4Client::kOk)
      << asker->error();
  EXPECT_EQ(asker->TestLock(asked, 0, 4096), Nfs4Client::kDenied) << "the read lock is held";
  EXPECT_EQ(asker->Lock(&asked, 0, 4096), Nfs4Client::kDenied) << "the read lock is held";
  EXPECT_EQ(asker->Lock(&asked, 0, 4096, false, /*write=*/false), Nfs4Client::kOk)
      << "the refused upgrade left a write lock at the cluster: " << asker->error();
  EXPECT_EQ(asker->Unlock(&asked, 0, 4096), Nfs4Client::kOk);

  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  ASSERT_EQ(cluster_->Command("release-held"), "ok");
  uint32_t commit = Nfs4Client::kDelay;
  for (int sent = 0; commit == Nfs4Client::kDelay && sent < 20; ++sent) {
    commit = holder->Commit(held);
  }
  EXPECT_EQ(commit, Nfs4Client::kOk);
  EXPECT_EQ(holder->Unlock(&held, 0, 4096), Nfs4Client::kOk);
  EXPECT_EQ(asker->CloseFile(&asked), Nfs4Client::kOk);
  EXPECT_EQ(holder->CloseFile(&held), Nfs4Client::kOk);
}

// A gateway whose lock list of a file is lost (the storage device renewed the list without the
// lock) fails that file's I/O; the device may still hold the lock until its lifetime ends, and the
// other gateway's client is refused the range until the holder's LOCKU, which takes effect and
// frees it there. The locks the holder's gateway takes afterwards, of another file, are held at
// the device: the other gateway's client is refused them.
TEST_F(GatewaysTest, AfterALostLockListTheLocksOfEachGatewayStillExcludeTheOthers) {
  std::unique_ptr<Nfs4Client> holder = Connect(0);
  std::unique_ptr<Nfs4Client> asker = Connect(1);
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(asker, nullptr);
  Nfs4Client::File lost;
  ASSERT_EQ(UntilAnswered([&] { return holder->Open("/volume/lost", true, &lost); }),
            Nfs4Client::kOk)
      << holder->error();
  uint32_t written = 0;
  ASSERT_EQ(holder->Write(lost, 0, Pattern(4096, 1), &written, true), Nfs4Client::kOk);
  ASSERT_EQ(holder->Lock(&lost, 0, 4096), Nfs4Client::kOk) << holder->error();
  ASSERT_EQ(cluster_->Command("renew-without-locks 1000000"), "ok");
  // Renewals come at a third of the storage device's 30-s lock lifetime.
  ASSERT_TRUE(WaitForLogLine(
      gateways_[0].run_dir + "/norvane.log",
      [](const std::string& line) {
        return line.find("renewed the lock list of file") != std::string::npos;
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  EXPECT_EQ(holder->Write(lost, 0, Pattern(4096, 2), &written, true), Nfs4Client::kIo);

  Nfs4Client::File asked;
  ASSERT_EQ(UntilAnswered([&] { return asker->Open("/volume/lost", false, &asked); }),
            Nfs4Client::kOk)
      << asker->error();
  EXPECT_EQ(asker->Lock(&asked, 0, 4096), Nfs4Client::kDenied)
      << "the device holds the lost lock until it is let go or its lifetime ends";
  EXPECT_EQ(holder->Unlock(&lost, 0, 4096), Nfs4Client::kOk) << holder->error();
  EXPECT_EQ(asker->Lock(&asked, 0, 4096), Nfs4Client::kOk) << asker->error();
  EXPECT_EQ(asker->Unlock(&asked, 0, 4096), Nfs4Client::kOk);
  EXPECT_EQ(asker->CloseFile(&asked), Nfs4Client::kOk);
  EXPECT_EQ(holder->CloseFile(&lost), Nfs4Client::kOk);

  Nfs4Client::File later;
  ASSERT_EQ(UntilAnswered([&] { return holder->Open("/volume/lost-later", true, &later); }),
            Nfs4Client::kOk)
      << holder->error();
  ASSERT_EQ(UntilAnswered([&] { return asker->Open("/volume/lost-later", false, &asked); }),
            Nfs4Client::kOk)
      << asker->error();
  ASSERT_EQ(holder->Lock(&later, 0, 4096), Nfs4Client::kOk) << holder->error();
  EXPECT_EQ(asker->TestLock(asked, 0, 4096), Nfs4Client::kDenied);
  EXPECT_EQ(asker->Lock(&asked, 0, 4096), Nfs4Client::kDenied);
  EXPECT_EQ(holder->Write(later, 0, Pattern(4096, 3), &written, true), Nfs4Client::kOk);
  EXPECT_EQ(holder->Unlock(&later, 0, 4096), Nfs4Client::kOk);
  EXPECT_EQ(asker->Lock(&asked, 0, 4096), Nfs4Client::kOk) << asker->error();
  EXPECT_EQ(asker->Unlock(&asked, 0, 4096), Nfs4Client::kOk);
  EXPECT_EQ(asker->CloseFile(&asked), Nfs4Client::kOk);
  EXPECT_EQ(holder->CloseFile(&later), Nfs4Client::kOk);
}

// A write under a lock through one gateway is read under a lock through the other, whose cache
// held the file from before it: the reader's LOCK drops its gateway's cache. Here that drop has
// to wait: the reader's gateway writes back a stripe of the file (its own write, which no COMMIT
// got through yet) to a storage device that holds its answer. A LOCK that cannot drop the cache
// within the request's bound gives the lock back and asks the client to send it again, instead of
// granting it over the cache: once the write-back is through, the LOCK sent again is granted and
// the READ under it answers the other gateway's bytes, and the reader's own.
TEST_F(GatewaysTest, AWriteUnderALockThroughOneGatewayIsReadUnderALockThroughTheOther) {
  constexpr uint64_t kObject = 128 * 1024;  // the cluster's object size: one object a stripe
  constexpr uint64_t kFile = kDevices * kObject;
  std::unique_ptr<Nfs4Client> reader = Connect(0);
  std::unique_ptr<Nfs4Client> writer = Connect(1);
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(writer, nullptr);
  Nfs4Client::File read;
  ASSERT_EQ(UntilAnswered([&] { return reader->Open("/volume/shared", true, &read); }),
            Nfs4Client::kOk)
      << reader->error();
  const std::string before = Pattern(kFile, 1);
  for (uint64_t at = 0; at < kFile; at += kObject) {
    uint32_t written = 0;
    ASSERT_EQ(reader->Write(read, at, before.substr(at, kObject), &written, true),
              Nfs4Client::kOk);
  }
  uint32_t status = Nfs4Client::kOk;
  ASSERT_EQ(FirstDifference(ReadRange(reader.get(), read, 0, kFile, &status), before), -1)
      << "cached by the reader";

  // The reader's gateway writes back a change of stripe 0, whose device holds the answer.
  const std::string device = DeviceOfStripe(reader.get(), read, 0);
  ASSERT_FALSE(device.empty());
  ASSERT_EQ(cluster_->Command("hold storage:" + device + " " + std::to_string(kStorageService) +
                              " " + std::to_string(kStorageWrite) + " 1000000"),
            "ok");
  const std::string own = Pattern(4096, 9);
  uint32_t written = 0;
  ASSERT_EQ(reader->Write(read, 0, own, &written), Nfs4Client::kOk);
  EXPECT_EQ(reader->Commit(read), Nfs4Client::kDelay) << "the write-back waits for the device";
  ASSERT_NE(cluster_->Command("held"), "ok 0");

  // The other gateway's client writes stripes 1 to 3 under a lock.
  const uint64_t kChanged = kFile - kObject;
  const std::string after = Pattern(kChanged, 2);
  Nfs4Client::File write;
  ASSERT_EQ(UntilAnswered([&] { return writer->Open("/volume/shared", false, &write); }),
            Nfs4Client::kOk)
      << writer->error();
  ASSERT_EQ(writer->Lock(&write, kObject, kChanged), Nfs4Client::kOk) << writer->error();
  for (uint64_t at = 0; at < kChanged; at += kObject) {
    ASSERT_EQ(writer->Write(write, kObject + at, after.substr(at, kObject), &written, true),
              Nfs4Client::kOk);
  }
  ASSERT_EQ(writer->Unlock(&write, kObject, kChanged), Nfs4Client::kOk);

  // The reader's LOCK meets the write-back that cannot end: it is not granted (the module answers
  // "later", which the host reports to an NFSv4 client as a conflict), and its lock is not held
  // at the device meanwhile.
  const uint32_t first = reader->Lock(&read, kObject, kChanged);
  printf("LOCK while the write-back is held: %s\n", Nfs4Client::StatusName(first).c_str());
  EXPECT_EQ(first, Nfs4Client::kDenied) << "granted over a cache that could not be dropped";
  EXPECT_EQ(writer->TestLock(write, kObject, kChanged), Nfs4Client::kOk)
      << "the reader's refused LOCK left its lock at the device";
  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
  ASSERT_EQ(cluster_->Command("release-held"), "ok");
  uint32_t lock = first;
  for (int sent = 0; lock != Nfs4Client::kOk && sent < 20; ++sent) {
    lock = reader->Lock(&read, kObject, kChanged);
  }
  ASSERT_EQ(lock, Nfs4Client::kOk) << reader->error();
  EXPECT_EQ(FirstDifference(ReadRange(reader.get(), read, kObject, kChanged, &status), after), -1)
      << "the reader was served its cache from before the other gateway's write";
  EXPECT_EQ(status, Nfs4Client::kOk);
  EXPECT_EQ(FirstDifference(ReadRange(reader.get(), read, 0, own.size(), &status), own), -1);
  EXPECT_EQ(reader->Unlock(&read, kObject, kChanged), Nfs4Client::kOk);
  EXPECT_EQ(reader->Commit(read), Nfs4Client::kOk);
  EXPECT_EQ(writer->CloseFile(&write), Nfs4Client::kOk);
  EXPECT_EQ(reader->CloseFile(&read), Nfs4Client::kOk);
}

}  // namespace
}  // namespace norvane::testing

int main(int argc, char** argv) {
  return norvane::testing::RunRealHostTestProgram(argc, argv, &norvane::testing::private_namespace);
}
