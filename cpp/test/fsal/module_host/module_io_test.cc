// File data end to end: the stand-in host drives READ, WRITE (UNSTABLE and FILE_SYNC) and COMMIT
// through the loaded module's object handles, over loopback sockets, to the service doubles of
// norvane-testcluster (a child process taking control commands). The tests look at what the
// storage doubles hold, script checksum damage on the way and restart the storage devices while
// writers run.

#include <dirent.h>
#include <dlfcn.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/fsal_operations.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/fsal/module_host/module_io_helpers.h"
#include "testing/ganesha_host/ganesha_host.h"
#include "testing/main/beside_program.h"
#include "testing/process/cluster_process.h"

namespace norvane::testing {
namespace {

// The value of a counter in the Prometheus text: the first sample line whose name ends with the
// metric's name (in either naming, '/' as ':' or '_'); -1 when missing.
int64_t CounterValue(const std::string& text, const std::string& metric) {
  std::string legacy = metric.substr(1);
  std::replace(legacy.begin(), legacy.end(), '/', ':');
  std::string idiomatic = "norvane_" + metric.substr(1);
  std::replace(idiomatic.begin(), idiomatic.end(), '/', '_');
  std::istringstream lines(text);
  // A sample line: the name, optionally labels in braces, the value and a time stamp.
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t name_end = line.find_first_of(" {");
    const std::string name = line.substr(0, name_end);
    if (name != legacy && name != idiomatic && name != idiomatic + "_total") continue;
    const size_t labels_end = line.find('}');
    const std::vector<std::string> words =
        Words(line.substr(labels_end == std::string::npos ? name_end : labels_end + 1));
    return words.empty() ? -1 : static_cast<int64_t>(atof(words[0].c_str()));
  }
  return -1;
}

// The export fixture, with the status server's counters.
class ModuleIoTest : public ModuleExportTest {
 protected:
  // The port of the client library's status server, asked through the module's bridge.
  int StatusPort() {
    void* library = dlopen(BesideProgram(NORVANE_FSAL_MODULE_PATH).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return 0;
    auto request_context =
        reinterpret_cast<decltype(&get_request_context)>(dlsym(library, "get_request_context"));
    auto lookup_path =
        reinterpret_cast<decltype(&fsal_op_lookup_path)>(dlsym(library, "fsal_op_lookup_path"));
    auto getxattr =
        reinterpret_cast<decltype(&fsal_op_getxattr)>(dlsym(library, "fsal_op_getxattr"));
    dlclose(library);
    if (request_context == nullptr || lookup_path == nullptr || getxattr == nullptr) return 0;
    fsal_request_context ctx;
    request_context(&ctx);
    struct stat st;
    fsal_uint128_t volume = {0, 0};
    int validity = 0;
    if (lookup_path(&ctx, "/volume", "", &st, &volume, &validity) != 0) return 0;
    char text[16] = {0};
    const int length =
        getxattr(&ctx, volume, st.st_ino, "norvane.statuspage_port", text, sizeof(text) - 1);
    return length > 0 ? atoi(text) : 0;
  }

  int64_t Counter(const std::string& metric) {
    const int port = StatusPort();
    return port > 0 ? CounterValue(LoopbackHttpGet(port, "/prometheus"), metric) : -1;
  }

};

// A 4 MiB file written in 1 MiB UNSTABLE pieces and committed reads back equal; striped OBJECT_LEVEL
// over three stripes, segment object k lies on stripe k mod 3 as its object k div 3.
TEST_F(ModuleIoTest, UnstableWritesCommittedReadBackStripedObjectByObject) {
  ASSERT_NO_FATAL_FAILURE(StartCluster({"--stripes", "3"}));
  const std::string data = RandomData(4 * kMiB, 64);
  {
    OpenFile file(exp_, root_, "striped");
    ASSERT_EQ(file.status().major, ERR_FSAL_NO_ERROR) << TextOfFile(log_file_);
    ASSERT_NO_FATAL_FAILURE(WriteCommitAndReadBack(&file, data));
  }

  // Each device holds one stripe file of the file's one segment: "<file>#<segment>,<stripe>".
  std::map<int, std::pair<int, std::string>> stripes;  // stripe -> device, stripe file
  for (int device = 1; device <= 3; ++device) {
    const std::vector<std::string> files = Files(device);
    ASSERT_EQ(files.size(), 1u) << device;
    const int stripe = atoi(files[0].substr(files[0].rfind(',') + 1).c_str());
    stripes[stripe] = {device, files[0]};
  }
  ASSERT_EQ(stripes.size(), 3u);
  ASSERT_EQ(stripes.begin()->first, 0);
  for (size_t k = 0; k < data.size() / kObjectSize; ++k) {
    const auto& [device, file] = stripes[static_cast<int>(k % 3)];
    const std::string answer = cluster_->Command("object " + std::to_string(device) + " " + file +
                                                 " " + std::to_string(k / 3));
    EXPECT_EQ(answer, "ok " + std::to_string(kObjectSize) + " " +
                          Fnv1aHex(data.data() + k * kObjectSize, kObjectSize))
        << "segment object " << k;
  }
}

// A CLOSE whose write-back every storage device refuses answers the error of the refusal's kind
// (RETRY: "later", ACCESS_DENIED, ENTITY_NOT_FOUND), not an I/O error. The options end a call
// after two attempts a second apart, so that RETRY reaches the close within the request's bound.
TEST_F(ModuleIoTest, ACloseWhoseWriteBackWasRefusedAnswersTheRefusalsKind) {
  ASSERT_NO_FATAL_FAILURE(StartCluster({}, "max-attempts = 2\n"));
  struct Case {
    const char* refusal;  // the ErrorType of every write's answer
    fsal_errors_t status;
  };
  const Case cases[] = {
      {"RETRY", ERR_FSAL_DELAY},
      {"ACCESS_DENIED", ERR_FSAL_ACCESS},
      {"ENTITY_NOT_FOUND", ERR_FSAL_NOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    OpenFile file(exp_, root_, std::string("refused-") + c.refusal);
    ASSERT_EQ(file.status().major, ERR_FSAL_NO_ERROR) << TextOfFile(log_file_);
    const std::string data = RandomData(8192, 7);
    ASSERT_TRUE(file.Write(0, data.data(), data.size(), false).ok());
    for (int device = 1; device <= 3; ++device) {
      ASSERT_EQ(cluster_->Command("error storage:" + std::to_string(device) + " 30004 2 " +
                                  c.refusal + " 1000000"),
                "ok");
    }
    const fsal_status_t closed = file.Close();
    ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
    EXPECT_EQ(closed.major, c.status) << msg_fsal_err(closed.major);
  }
}

// The module advertises the largest file size the cluster's layouts address, 2^63 - 2^30, and
// a WRITE, SETATTR or ALLOCATE that would end beyond it is FBIG before the cluster is asked; the
// file stays as it was and takes ordinary writes.
TEST_F(ModuleIoTest, WritesAndSizesBeyondTheLargestFileAreFbig) {
  ASSERT_NO_FATAL_FAILURE(StartCluster({}));
  constexpr uint64_t kLargest = (uint64_t{1} << 63) - (uint64_t{1} << 30);
  EXPECT_EQ(exp_->exp_ops.fs_maxfilesize(exp_), kLargest);
  OpenFile file(exp_, root_, "big");
  ASSERT_EQ(file.status().major, ERR_FSAL_NO_ERROR) << TextOfFile(log_file_);
  const std::string data(4095, 'x');
  for (const uint64_t offset : {(uint64_t{1} << 63) - 4096, kLargest, kLargest - 1,
                                uint64_t{1} << 63, ~uint64_t{0} - 4095}) {
    SCOPED_TRACE(offset);
    const IoResult written = file.Write(offset, data.data(), data.size(), false);
    EXPECT_EQ(written.completions, 1);
    EXPECT_EQ(written.status.major, ERR_FSAL_FBIG);
  }
  EXPECT_EQ(file.SetSize(kLargest + 1).major, ERR_FSAL_FBIG);
  EXPECT_EQ(file.obj()->obj_ops->fallocate(file.obj(), nullptr, kLargest - 10, 11, true).major,
            ERR_FSAL_FBIG);
  EXPECT_EQ(file.Size(), 0);
  const IoResult written = file.Write(0, data.data(), data.size(), true);
  ASSERT_TRUE(written.ok()) << TextOfFile(log_file_);
  EXPECT_EQ(file.Size(), static_cast<int64_t>(data.size()));
}

// A handle of a file the cluster does not have (any more) is stale, not a missing name; a handle
// that names a snapshot or carries a reserved word is a bad handle, and the cluster is not asked
// about it.
TEST_F(ModuleIoTest, HandlesOfFilesTheClusterLacksAreStaleAndForeignHandlesAreBad) {
  ASSERT_NO_FATAL_FAILURE(StartCluster({}));
  std::string wire(45, '\0');
  {
    OpenFile file(exp_, root_, "file");
    ASSERT_EQ(file.status().major, ERR_FSAL_NO_ERROR) << TextOfFile(log_file_);
    struct gsh_buffdesc out = {wire.data(), wire.size()};
    ASSERT_EQ(file.obj()->obj_ops->handle_to_wire(file.obj(), FSAL_DIGEST_NFSV4, &out).major,
              ERR_FSAL_NO_ERROR);
    ASSERT_EQ(out.len, 45u);
  }
  struct Case {
    const char* name;
    size_t offset;
    uint64_t value;
    fsal_errors_t expected;
  };
  uint64_t file_id = 0;
  memcpy(&file_id, &wire[21], 8);
  const std::vector<Case> cases = {
      {"the handle as handed out", 21, file_id, ERR_FSAL_NO_ERROR},
      {"a file id the cluster lacks", 21, file_id + 1000, ERR_FSAL_STALE},
      {"a snapshot version", 29, 1, ERR_FSAL_BADHANDLE},
      {"a reserved word", 37, 1, ERR_FSAL_BADHANDLE},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    std::string presented_bytes = wire;
    memcpy(&presented_bytes[entry.offset], &entry.value, 8);
    struct gsh_buffdesc presented = {presented_bytes.data(), presented_bytes.size()};
    struct fsal_obj_handle* made = nullptr;
    EXPECT_EQ(exp_->exp_ops.create_handle(exp_, &presented, &made, nullptr).major, entry.expected);
    EXPECT_EQ(made != nullptr, entry.expected == ERR_FSAL_NO_ERROR);
    if (made != nullptr) made->obj_ops->release(made);
  }
}

// On an encrypted volume the devices hold other bytes than those written; with direct I/O every
// READ decrypts what a device answers.
TEST_F(ModuleIoTest, EncryptedVolumeReadsBackWhatTheDevicesHoldEncrypted) {
  ASSERT_NO_FATAL_FAILURE(StartCluster({"--encrypted", "--direct-io"}));
  const std::string data = RandomData(4 * kMiB, 65);
  {
    OpenFile file(exp_, root_, "secret");
    ASSERT_EQ(file.status().major, ERR_FSAL_NO_ERROR) << TextOfFile(log_file_);
    ASSERT_NO_FATAL_FAILURE(WriteCommitAndReadBack(&file, data));
  }
  int stored_objects = 0;
  for (int device = 1; device <= 3; ++device) {
    for (const std::string& file : Files(device)) {
      for (size_t k = 0; k < data.size() / kObjectSize; ++k) {
        const std::vector<std::string> answer = Words(cluster_->Command(
            "object " + std::to_string(device) + " " + file + " " + std::to_string(k)));
        ASSERT_EQ(answer.size(), 3u);
        if (answer[1] == "0") continue;
        ++stored_objects;
        EXPECT_NE(answer[2], Fnv1aHex(data.data() + k * kObjectSize, kObjectSize))
            << "object " << k << " is stored in the clear";
      }
    }
  }
  EXPECT_EQ(stored_objects, static_cast<int>(data.size() / kObjectSize));
}

// Checksum damage on the way: two damaged answers are read again (with verification) and the
// READ succeeds; three fail it with an I/O error and count one fatal checksum error. The files'
// I/O policy asks for the client's checksum check, and for direct I/O (as a gateway in a
// high-availability setup uses) so that every READ reaches the storage devices.
TEST_F(ModuleIoTest, ReadsRetryDamagedChecksumsTwiceThenFail) {
  ASSERT_NO_FATAL_FAILURE(StartCluster({"--direct-io", "--checksums"}));
  ASSERT_GT(StatusPort(), 0) << TextOfFile(log_file_);
  for (const int damaged : {2, 3}) {
    SCOPED_TRACE(damaged);
    const std::string name = "crc" + std::to_string(damaged);
    const std::string data = RandomData(4096, damaged);
    {
      OpenFile file(exp_, root_, name);
      ASSERT_EQ(file.status().major, ERR_FSAL_NO_ERROR) << TextOfFile(log_file_);
      ASSERT_TRUE(file.Write(0, data.data(), data.size(), true).ok()) << TextOfFile(log_file_);
    }
    const int64_t errors_before = Counter("/client/cache/read_crc_errors");
    const int64_t fatal_before = Counter("/client/cache/read_crc_errors_fatal");
    ASSERT_GE(errors_before, 0);
    ASSERT_GE(fatal_before, 0);
    ASSERT_EQ(cluster_->Command("corrupt-crc " + std::to_string(damaged)), "ok");
    OpenFile file(exp_, root_, name);
    ASSERT_EQ(file.status().major, ERR_FSAL_NO_ERROR) << TextOfFile(log_file_);
    std::string read_back(data.size(), 'x');
    const IoResult read = file.Read(0, read_back.data(), read_back.size());
    ASSERT_EQ(read.completions, 1);
    if (damaged == 2) {
      EXPECT_EQ(read.status.major, ERR_FSAL_NO_ERROR);
      EXPECT_EQ(read.amount, data.size());
      EXPECT_TRUE(read_back == data);
      EXPECT_EQ(Counter("/client/cache/read_crc_errors"), errors_before + 2);
      EXPECT_EQ(Counter("/client/cache/read_crc_errors_fatal"), fatal_before);
    } else {
      EXPECT_EQ(read.status.major, ERR_FSAL_IO);
      EXPECT_EQ(read.status.minor, 0);
      EXPECT_EQ(Counter("/client/cache/read_crc_errors"), errors_before + 3);
      EXPECT_EQ(Counter("/client/cache/read_crc_errors_fatal"), fatal_before + 1);
    }
  }
}

// The volume's configuration names the file-name sequence img_<n>.png: the gateway's volumes
// carry the file-name prefetcher, so opens of existing files in name order make it predict the
// next names, two after the second open (img_0003.png, img_0004.png) and one more after the third
// (img_0005.png), for the gateway to pre-open. The prefetcher forgets a sequence left idle for ten
// seconds, so the three opens follow one another with nothing of the test between them (a read of
// the status page takes seconds under the sanitizers on a loaded machine): a sequence forgotten
// after the first or the second open would predict two names in all, not three.
TEST_F(ModuleIoTest, OpensInNameOrderPredictTheNextFilesOfTheSequence) {
  ASSERT_NO_FATAL_FAILURE(StartCluster({"--prefetch-file-names", R"(img_(\d+)\.png)"}));
  ASSERT_GT(StatusPort(), 0) << TextOfFile(log_file_);
  const auto name = [](int n) { return "img_000" + std::to_string(n) + ".png"; };
  // Files the open made are no part of a sequence.
  for (int n = 1; n <= 6; ++n) {
    OpenFile file(exp_, root_, name(n));
    ASSERT_EQ(file.status().major, ERR_FSAL_NO_ERROR) << TextOfFile(log_file_);
  }
  const int64_t predicted = Counter("/file/prefetches_triggered");
  ASSERT_GE(predicted, 0);
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(name(n));
    OpenFile file(exp_, root_, name(n));
    ASSERT_EQ(file.status().major, ERR_FSAL_NO_ERROR) << TextOfFile(log_file_);
  }
  EXPECT_EQ(Counter("/file/prefetches_triggered") - predicted, 3);
}

// One write of the fault test: its range, pattern id and whether it was acknowledged (a FILE_SYNC
// answer, or an UNSTABLE answer that a later successful COMMIT covered).
struct WriteRecord {
  uint32_t id = 0;
  uint64_t offset = 0;
  size_t length = 0;
  bool succeeded = false;
  bool acknowledged = false;
};

// Whether the text holds a sign of a failed internal check.
bool HasFailedCheck(const std::string& text) {
  return text.find("Assertion has failed") != std::string::npos ||
         text.find("Throwing as ") != std::string::npos;
}

// Four writers rewrite overlapping ranges of their own regions with a new pattern each pass, some
// FILE_SYNC, some UNSTABLE followed by a COMMIT, while the storage devices restart twice. Every
// byte then holds the pattern of the last acknowledged write covering it (or of a later write
// that was not acknowledged), never an older one, on the devices as well as through the module.
TEST_F(ModuleIoTest, WritersKeepTheLastAcknowledgedDataAcrossStorageRestarts) {
  ASSERT_NO_FATAL_FAILURE(StartCluster({}));
  constexpr int kWriters = 4;
  constexpr uint64_t kRegion = 192 * 1024;
  constexpr size_t kMaxWrite = 48 * 1024;
  constexpr int kMaxPasses = 400;
  auto file = std::make_unique<OpenFile>(exp_, root_, "faults");
  ASSERT_EQ(file->status().major, ERR_FSAL_NO_ERROR) << TextOfFile(log_file_);

  std::mutex mutex;
  std::condition_variable progressed;
  int writes_done = 0;  // guarded by mutex
  std::atomic<bool> stop{false};
  std::vector<std::vector<WriteRecord>> records(kWriters);
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      HostRequest request;
      request.SetCaller(0, 0).SetExportPath("/export/volume").SetFsalExport(exp_);
      std::mt19937 random(static_cast<uint32_t>(t) + 1);
      std::vector<WriteRecord>& mine = records[static_cast<size_t>(t)];
      std::string buffer;
      for (int pass = 0; pass < kMaxPasses && !stop.load(); ++pass) {
        WriteRecord record;
        record.id = static_cast<uint32_t>(t * kMaxPasses + pass);
        const uint64_t region = static_cast<uint64_t>(t) * kRegion;
        // The first pass covers the whole region, so that the file has no holes.
        record.offset = pass == 0 ? region : region + random() % (kRegion - 1);
        record.length = pass == 0 ? kRegion
                                  : 1 + random() % std::min<uint64_t>(
                                            kMaxWrite, region + kRegion - record.offset);
        buffer.resize(record.length);
        for (size_t i = 0; i < record.length; ++i) {
          buffer[i] = PatternByte(record.id, record.offset + i);
        }
        const bool stable = pass % 3 == 0;
        const IoResult written = file->Write(record.offset, buffer.data(), buffer.size(), stable);
        record.succeeded = written.ok() && written.amount == record.length;
        record.acknowledged = record.succeeded && stable;
        mine.push_back(record);
        if (pass % 4 == 3 && file->Commit().major == ERR_FSAL_NO_ERROR) {
          for (WriteRecord& earlier : mine) earlier.acknowledged |= earlier.succeeded;
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++writes_done;
        progressed.notify_all();
      }
    });
  }
  // Two restarts of every storage device while the writers run.
  for (const int after : {24, 48, 72}) {
    std::unique_lock<std::mutex> lock(mutex);
    progressed.wait(lock, [&] { return writes_done >= after; });
    lock.unlock();
    if (after != 72) {
      EXPECT_EQ(cluster_->Command("restart-storage all"), "ok");
    }
  }
  stop = true;
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(file->Commit().major, ERR_FSAL_NO_ERROR) << TextOfFile(log_file_);

  int failed = 0;
  uint64_t acknowledged_end = 0;
  uint64_t issued_end = 0;
  for (std::vector<WriteRecord>& mine : records) {
    for (WriteRecord& record : mine) {
      record.acknowledged |= record.succeeded;
      if (!record.succeeded) ++failed;
      if (record.acknowledged) {
        acknowledged_end = std::max(acknowledged_end, record.offset + record.length);
      }
      issued_end = std::max(issued_end, record.offset + record.length);
    }
  }
  const int64_t size = file->Size();
  if (failed == 0) {
    EXPECT_EQ(size, static_cast<int64_t>(acknowledged_end));
  } else {
    EXPECT_GE(size, static_cast<int64_t>(acknowledged_end));
    EXPECT_LE(size, static_cast<int64_t>(issued_end));
  }
  ASSERT_GT(size, 0);

  // What each byte may hold: the last acknowledged write covering it, or a later one that was
  // not acknowledged (zero where no acknowledged write covers it).
  auto allowed = [&](uint64_t offset, char byte) {
    const std::vector<WriteRecord>& mine = records[std::min<size_t>(offset / kRegion, kWriters - 1)];
    for (auto it = mine.rbegin(); it != mine.rend(); ++it) {
      if (offset < it->offset || offset >= it->offset + it->length) continue;
      if (byte == PatternByte(it->id, offset)) return true;
      if (it->acknowledged) return false;
    }
    return byte == 0;
  };
  std::string content(static_cast<size_t>(size), 'x');
  const IoResult read = file->Read(0, content.data(), content.size());
  ASSERT_TRUE(read.ok()) << TextOfFile(log_file_);
  ASSERT_EQ(read.amount, content.size());
  int wrong = 0;
  for (size_t offset = 0; offset < content.size(); ++offset) {
    if (!allowed(offset, content[offset]) && ++wrong <= 5) {
      ADD_FAILURE() << "byte " << offset << " holds an older write's data";
    }
  }
  EXPECT_EQ(wrong, 0);
  file.reset();

  // With every write acknowledged, the devices hold exactly what the module reads.
  if (failed == 0) {
    int objects_checked = 0;
    for (int device = 1; device <= 3; ++device) {
      for (const std::string& stripe_file : Files(device)) {
        for (size_t k = 0; k * kObjectSize < content.size(); ++k) {
          const size_t length = std::min(kObjectSize, content.size() - k * kObjectSize);
          EXPECT_EQ(cluster_->Command("object " + std::to_string(device) + " " + stripe_file +
                                      " " + std::to_string(k)),
                    "ok " + std::to_string(length) + " " +
                        Fnv1aHex(content.data() + k * kObjectSize, length))
              << "device " << device << " object " << k;
          ++objects_checked;
        }
      }
    }
    EXPECT_GT(objects_checked, 0);
  }
  EXPECT_FALSE(HasFailedCheck(TextOfFile(log_file_)));
  for (const HostLogLine& line : GaneshaHost::Get().LogLines()) {
    EXPECT_NE(line.level, NIV_FATAL) << line.text;
    EXPECT_FALSE(HasFailedCheck(line.text)) << line.text;
  }
  RecordProperty("failed_writes", failed);
}

}  // namespace
}  // namespace norvane::testing
