// Erasure-coded files end to end: the stand-in host drives READ, WRITE, COMMIT and SETATTR of the
// size through the loaded module on a 4+2 volume that norvane-testcluster serves BLOCK_LEVEL over
// six storage devices (one required parity). The tests decode what the devices hold with ISA-L
// itself, stop devices while writers run, kill a second gateway process amid its writes and let
// two gateways take turns on one file.

#include <dirent.h>
#include <dlfcn.h>
#include <isa-l/erasure_code.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/fsal_operations.h"
#include "gtest/gtest.h"
#include "test/fsal/module_host/module_io_helpers.h"
#include "testing/ganesha_host/ganesha_host.h"
#include "testing/main/beside_program.h"
#include "testing/process/cluster_process.h"

namespace norvane::testing {
namespace {

constexpr int kDataStripes = 4;
constexpr int kParityStripes = 2;
constexpr int kStripes = kDataStripes + kParityStripes;
constexpr size_t kBlockSize = 4096;  // the metadata double's block size

// One stripe file of a coded file's first segment: the device that holds it and its name.
struct StripeFile {
  int device = 0;
  std::string name;
};

// A stripe file's erasure-coding state at the double (norvane-testcluster's "ec-state").
struct StripeEcState {
  bool valid = false;
  int64_t commit_id = 0;
  bool dirty = false;
  bool ungraceful = false;
  int64_t max_object_commit_id = 0;
  int64_t size = -1;
};

// Decodes lower- or upper-case hex digits; the stripes hold megabytes, so this runs without a
// string or a parse per byte (those took tens of seconds in the unoptimised sanitizer build).
std::string FromHex(std::string_view hex) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string bytes(hex.size() / 2, '\0');
  const char* in = hex.data();
  char* out = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[i] = static_cast<char>(digit(in[2 * i]) << 4 | digit(in[2 * i + 1]));
  }
  return bytes;
}

// Decodes the data stripes of `stripes` with ISA-L from the stripes numbered `chosen` (k of them,
// ascending) into `file`: block j of data stripe i is file block j·k + i. The stripes are padded
// with zeros to one length, a whole number of blocks (a short last block row is coded as if
// padded); `data` and `file` are the caller's buffers, reused between calls, since buffers of
// megabytes allocated anew for each of the fifteen choices made most of a check's time in the
// sanitizer build. `file` must hold the stripes' length times k bytes.
void DecodeWithIsaL(const std::vector<std::string>& stripes, const std::vector<int>& chosen,
                    std::vector<std::string>* data, std::string* file) {
  const size_t length = stripes.front().size();
  unsigned char encode[kStripes * kDataStripes];
  gf_gen_cauchy1_matrix(encode, kStripes, kDataStripes);
  unsigned char chosen_rows[kDataStripes * kDataStripes];
  for (int r = 0; r < kDataStripes; ++r) {
    memcpy(chosen_rows + r * kDataStripes, encode + chosen[r] * kDataStripes, kDataStripes);
  }
  unsigned char inverse[kDataStripes * kDataStripes];
  if (gf_invert_matrix(chosen_rows, inverse, kDataStripes) != 0) {
    std::fill(file->begin(), file->end(), '\0');
    return;
  }
  unsigned char tables[32 * kDataStripes * kDataStripes];
  ec_init_tables(kDataStripes, kDataStripes, inverse, tables);
  const unsigned char* sources[kDataStripes];
  for (int r = 0; r < kDataStripes; ++r) {
    const std::string& source = stripes[static_cast<size_t>(chosen[r])];
    sources[r] = reinterpret_cast<const unsigned char*>(source.data());
  }
  data->resize(kDataStripes);
  unsigned char* outputs[kDataStripes];
  for (int i = 0; i < kDataStripes; ++i) {
    std::string& stripe = (*data)[static_cast<size_t>(i)];
    stripe.resize(length);
    outputs[i] = reinterpret_cast<unsigned char*>(stripe.data());
  }
  ec_encode_data(static_cast<int>(length), kDataStripes, kDataStripes, tables,
                 const_cast<unsigned char**>(sources), outputs);

  for (size_t block = 0; block * kBlockSize < length * kDataStripes; ++block) {
    memcpy(file->data() + block * kBlockSize,
           (*data)[block % kDataStripes].data() + block / kDataStripes * kBlockSize, kBlockSize);
  }
}

// A second gateway: the stand-in host with the module in a process of its own (gateway_main.cc).
class GatewayProcess : public LineProcess {
 public:
  GatewayProcess(const std::string& registry, const std::string& log_file,
                 const std::string& options_file)
      : LineProcess(BesideProgram(NORVANE_GATEWAY_PATH),
                    {BesideProgram(NORVANE_FSAL_MODULE_PATH), registry + "/volume", log_file,
                     options_file}) {
    std::string line;
    // Loading the module and making the export is slow under the sanitizers.
    ready_ = ReadLine(&line, std::chrono::seconds(120)) && line == "ready";
  }
  bool ready() const { return ready_; }

 private:
  bool ready_ = false;
};

class ModuleEcTest : public ModuleExportTest {
 protected:
  // The 4+2 cluster and its export. A lease that is not in use goes back at the next tick of the
  // coding rows' timer, which runs every second, rather than after a minute. A writer waiting for
  // a lease that another gateway holds says so after a second instead of ten.
  void StartCodedCluster() {
    ASSERT_NO_FATAL_FAILURE(StartCluster(
        {"--erasure-coding", std::to_string(kDataStripes) + "+" + std::to_string(kParityStripes)},
        "ec.release_unused_lease_after_s = 0\nec_max_idle_secs_before_writeback = 1\n"
        "ec.lease_wait_warning_interval_ms = 1000\n"));
  }

  // A second gateway, told to end (its input closed) when the test ends: it releases its export
  // while this process releases its own, and has to exit cleanly (0, no sanitizer report).
  GatewayProcess* StartGateway(const std::string& name) {
    gateways_.push_back(std::make_unique<GatewayProcess>(
        cluster_->registry(), dir_ + "/" + name + ".log", client_cfg_));
    GatewayProcess* gateway = gateways_.back().get();
    EXPECT_TRUE(gateway->ready()) << TextOfFile(dir_ + "/" + name + ".log");
    return gateway;
  }

  void TearDown() override {
    for (const std::unique_ptr<GatewayProcess>& gateway : gateways_) gateway->CloseInput();
    ModuleExportTest::TearDown();
    for (const std::unique_ptr<GatewayProcess>& gateway : gateways_) {
      if (!gateway->running()) continue;  // killed by the test
      const int status = gateway->Wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }

  // A function of the module's bridge.
  template <typename F>
  static F Bridge(const char* name) {
    void* library = dlopen(BesideProgram(NORVANE_FSAL_MODULE_PATH).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return nullptr;
    auto function = reinterpret_cast<F>(dlsym(library, name));
    dlclose(library);
    return function;
  }

  // The inode and volume of a file of the export's root; false when there is none.
  static bool LookUp(const std::string& name, struct stat* st, fsal_uint128_t* volume) {
    auto request_context = Bridge<decltype(&get_request_context)>("get_request_context");
    auto lookup_path = Bridge<decltype(&fsal_op_lookup_path)>("fsal_op_lookup_path");
    if (request_context == nullptr || lookup_path == nullptr) return false;
    fsal_request_context ctx;
    request_context(&ctx);
    int validity = 0;
    return lookup_path(&ctx, "/volume", name.c_str(), st, volume, &validity) == 0;
  }

  // The maintenance call "norvane.ec_catchup" on a file, as a scrub task runs it through the
  // bridge: its value ("SUCCESS" or "FAILED: ...").
  static std::string CatchUp(const std::string& name) {
    auto request_context = Bridge<decltype(&get_request_context)>("get_request_context");
    auto getxattr = Bridge<decltype(&fsal_op_getxattr)>("fsal_op_getxattr");
    struct stat st;
    fsal_uint128_t volume = {0, 0};
    if (request_context == nullptr || getxattr == nullptr || !LookUp(name, &st, &volume)) {
      return "no such file";
    }
    fsal_request_context ctx;
    request_context(&ctx);
    char value[4096] = {0};
    const int length =
        getxattr(&ctx, volume, st.st_ino, "norvane.ec_catchup", value, sizeof(value) - 1);
    return length < 0 ? "errno " + std::to_string(-length) : std::string(value, length);
  }

  // "norvane.ec_catchup" as a scrub task runs it, until it has made `stripe` current at the
  // double: again while this gateway still holds the file's lease ("Lease already held", EAGAIN;
  // it returns the lease at the first timer tick after its last use), and again while the
  // catch-up cannot reach a device that just came back ("could not be caught up"). Its last
  // value.
  std::string CatchUpUntilCurrent(const std::string& name, const StripeFile& stripe,
                                  const StripeFile& current) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      const std::string value = CatchUp(name);
      const bool retry = value.find("Lease already held") != std::string::npos ||
                         value.find("could not be caught up") != std::string::npos ||
                         (value == "SUCCESS" &&
                          EcState(stripe).commit_id != EcState(current).commit_id);
      if (!retry || std::chrono::steady_clock::now() > deadline) return value;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // The stripe files of a file's first segment by stripe number.
  std::map<int, StripeFile> Stripes(const std::string& name) {
    struct stat st;
    fsal_uint128_t volume = {0, 0};
    if (!LookUp(name, &st, &volume)) return {};
    const std::string id = ":" + std::to_string(st.st_ino) + "#0,";
    std::map<int, StripeFile> stripes;
    for (int device = 1; device <= kStripes; ++device) {
      for (const std::string& file : Files(device)) {
        const size_t at = file.find(id);
        if (at == std::string::npos) continue;
        stripes[atoi(file.c_str() + at + id.size())] = {device, file};
      }
    }
    return stripes;
  }

  StripeEcState EcState(const StripeFile& stripe) {
    const std::vector<std::string> words = Words(
        cluster_->Command("ec-state " + std::to_string(stripe.device) + " " + stripe.name));
    StripeEcState state;
    if (words.size() != 11 || words[0] != "ok") return state;
    state.valid = true;
    state.commit_id = std::stoll(words[2]);
    state.dirty = words[4] == "1";
    state.ungraceful = words[6] == "1";
    state.max_object_commit_id = std::stoll(words[8]);
    state.size = std::stoll(words[10]);
    return state;
  }

  // Every stripe is current: all six answer one commit id, none is dirty or ungracefully closed,
  // and no object carries a commit id above it.
  void ExpectEveryStripeCurrent(const std::map<int, StripeFile>& stripes) {
    ASSERT_EQ(stripes.size(), static_cast<size_t>(kStripes));
    const StripeEcState first = EcState(stripes.begin()->second);
    ASSERT_TRUE(first.valid);
    EXPECT_GT(first.commit_id, 0);
    for (const auto& [number, stripe] : stripes) {
      const StripeEcState state = EcState(stripe);
      ASSERT_TRUE(state.valid) << number;
      EXPECT_EQ(state.commit_id, first.commit_id) << "stripe " << number;
      EXPECT_FALSE(state.dirty) << "stripe " << number;
      EXPECT_FALSE(state.ungraceful) << "stripe " << number;
      EXPECT_LE(state.max_object_commit_id, state.commit_id) << "stripe " << number;
    }
  }

  // What a stripe file holds, object by object, up to its size record.
  std::string StripeData(const StripeFile& stripe) {
    const StripeEcState state = EcState(stripe);
    std::string data;
    for (int64_t object = 0; static_cast<int64_t>(object * kObjectSize) < state.size; ++object) {
      // "ok <hex>": the hex is decoded where it stands in the answer (a quarter megabyte of it
      // per object), not copied out as a word first.
      const std::string answer =
          cluster_->Command("object-data " + std::to_string(stripe.device) + " " + stripe.name +
                            " " + std::to_string(object));
      const std::string_view hex =
          std::string_view(answer).substr(std::min<size_t>(3, answer.size()));
      std::string bytes = answer.rfind("ok ", 0) == 0 && hex.find(' ') == std::string_view::npos
                              ? FromHex(hex)
                              : "";
      bytes.resize(static_cast<size_t>(
                       std::min<int64_t>(kObjectSize, state.size - object * kObjectSize)),
                   '\0');
      data += bytes;
    }
    return data;
  }

  // Any four of the six stripe files decode with ISA-L to `expected`.
  void ExpectEveryFourStripesDecodeTo(const std::map<int, StripeFile>& stripes,
                                      const std::string& expected) {
    ASSERT_EQ(stripes.size(), static_cast<size_t>(kStripes));
    std::vector<std::string> data;
    size_t length = 0;
    for (const auto& [number, stripe] : stripes) {
      data.push_back(StripeData(stripe));
      length = std::max(length, data.back().size());
    }
    length = (length + kBlockSize - 1) / kBlockSize * kBlockSize;
    for (std::string& stripe : data) stripe.resize(length, '\0');
    // Past the stripes' data the file reads as zeros.
    std::string file(std::max(length * kDataStripes, expected.size()), '\0');
    std::vector<std::string> decoded;
    int combinations = 0;
    for (int mask = 0; mask < (1 << kStripes); ++mask) {
      if (__builtin_popcount(mask) != kDataStripes) continue;
      std::vector<int> chosen;
      for (int s = 0; s < kStripes; ++s) {
        if (mask & (1 << s)) chosen.push_back(s);
      }
      ++combinations;
      DecodeWithIsaL(data, chosen, &decoded, &file);
      EXPECT_TRUE(file.compare(0, expected.size(), expected) == 0)
          << "stripes " << ::testing::PrintToString(chosen) << " decode to other bytes";
    }
    EXPECT_EQ(combinations, 15);
  }

  // The client library's log. It opens its log file once per process, at the first export:
  // when an earlier test of this process made that export, the file is that test's, deleted
  // since and still open, so it is read through the process's descriptor.
  std::string LogText() const {
    std::string text = TextOfFile(log_file_);
    if (DIR* dir = opendir("/proc/self/fd")) {
      while (struct dirent* entry = readdir(dir)) {
        const std::string fd = std::string("/proc/self/fd/") + entry->d_name;
        char target[4096];
        const ssize_t length = readlink(fd.c_str(), target, sizeof(target) - 1);
        if (length <= 0) continue;
        const std::string name(target, static_cast<size_t>(length));
        if (name.find("/fsal_module_test.") != std::string::npos &&
            name.find("/norvane.log") != std::string::npos) {
          text = TextOfFile(fd);
          break;
        }
      }
      closedir(dir);
    }
    return text;
  }

  // Whether the client library's log holds `text` past its first `mark` bytes within `seconds`.
  bool WaitForLog(const std::string& text, size_t mark, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (LogText().find(text, mark) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // Reads [offset, offset + expected.size()) and compares.
  void ExpectReads(OpenFile* file, uint64_t offset, const std::string& expected) {
    std::string data(expected.size(), 'x');
    const IoResult read = file->Read(offset, data.data(), data.size());
    ASSERT_TRUE(read.ok()) << LogText();
    ASSERT_EQ(read.amount, expected.size());
    EXPECT_TRUE(data == expected) << "the data read at " << offset << " differ";
  }

  std::vector<std::unique_ptr<GatewayProcess>> gateways_;
};

// 16 MiB written in 1 MiB UNSTABLE pieces and committed read back equal; any four of the six
// stripe files decode with ISA-L to the same bytes, and a truncate to 10000 bytes leaves them.
TEST_F(ModuleEcTest, CommittedDataDecodeFromAnyFourStripesAndTruncateCutsThem) {
  ASSERT_NO_FATAL_FAILURE(StartCodedCluster());
  const std::string data = RandomData(16 * kMiB, 76);
  OpenFile file(exp_, root_, "coded");
  ASSERT_EQ(file.status().major, ERR_FSAL_NO_ERROR) << LogText();
  ASSERT_NO_FATAL_FAILURE(WriteCommitAndReadBack(&file, data));

  const std::map<int, StripeFile> stripes = Stripes("coded");
  ASSERT_EQ(stripes.size(), static_cast<size_t>(kStripes));
  std::set<int> devices;
  for (const auto& [number, stripe] : stripes) devices.insert(stripe.device);
  EXPECT_EQ(devices.size(), static_cast<size_t>(kStripes)) << "one device per stripe";
  ExpectEveryStripeCurrent(stripes);
  ExpectEveryFourStripesDecodeTo(stripes, data);

  ASSERT_EQ(file.SetSize(10000).major, ERR_FSAL_NO_ERROR) << LogText();
  EXPECT_EQ(file.Size(), 10000);
  std::string read_back(kMiB, 'x');
  const IoResult read = file.Read(0, read_back.data(), read_back.size());
  ASSERT_TRUE(read.ok()) << LogText();
  ASSERT_EQ(read.amount, 10000u);
  EXPECT_TRUE(read.end_of_file);
  EXPECT_TRUE(read_back.compare(0, 10000, data, 0, 10000) == 0);
  ExpectEveryFourStripesDecodeTo(stripes, data.substr(0, 10000));
}

// One device stopped while a writer runs: the writes go on over five stripes and read back;
// once the device is back and the writer committed, "norvane.ec_catchup" makes its stripe
// current again. Two devices stopped: a FILE_SYNC write blocks with the "is blocked" warning
// (retry mode forever) while a second gateway still reads the committed data, and ends once the
// devices are back.
TEST_F(ModuleEcTest, WritesGoOnWithOneDeviceDownAndWaitWithTwoWhileAnotherGatewayReads) {
  ASSERT_NO_FATAL_FAILURE(StartCodedCluster());
  constexpr size_t kPieces = 8;
  const std::string data = Pattern(1, 0, kPieces * kMiB);
  OpenFile file(exp_, root_, "degraded");
  ASSERT_EQ(file.status().major, ERR_FSAL_NO_ERROR) << LogText();
  // The first piece makes the stripe files.
  ASSERT_TRUE(file.Write(0, data.data(), kMiB, false).ok()) << LogText();
  ASSERT_EQ(file.Commit().major, ERR_FSAL_NO_ERROR) << LogText();
  const std::map<int, StripeFile> stripes = Stripes("degraded");
  ASSERT_EQ(stripes.size(), static_cast<size_t>(kStripes));
  const StripeFile stopped = stripes.at(1);

  std::mutex mutex;
  std::condition_variable progressed;
  size_t pieces_written = 1;  // guarded by mutex
  std::vector<IoResult> results;
  std::thread writer([&] {
    HostRequest request;
    request.SetCaller(0, 0).SetExportPath("/export/volume").SetFsalExport(exp_);
    for (size_t piece = 1; piece < kPieces; ++piece) {
      const IoResult written = file.Write(piece * kMiB, data.data() + piece * kMiB, kMiB, false);
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back(written);
      ++pieces_written;
      progressed.notify_all();
    }
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    progressed.wait(lock, [&] { return pieces_written >= 3; });
  }
  EXPECT_EQ(cluster_->Command("stop-storage " + std::to_string(stopped.device)), "ok");
  writer.join();
  for (const IoResult& result : results) EXPECT_TRUE(result.ok()) << LogText();
  ASSERT_NO_FATAL_FAILURE(ExpectReads(&file, 0, data));
  EXPECT_EQ(cluster_->Command("start-storage " + std::to_string(stopped.device)), "ok");
  ASSERT_EQ(file.Commit().major, ERR_FSAL_NO_ERROR) << LogText();
  ASSERT_NO_FATAL_FAILURE(ExpectReads(&file, 0, data));
  EXPECT_LT(EcState(stopped).commit_id, EcState(stripes.at(0)).commit_id)
      << "the stopped device's stripe missed the commits";

  EXPECT_EQ(CatchUpUntilCurrent("degraded", stopped, stripes.at(0)), "SUCCESS")
      << LogText();
  ExpectEveryStripeCurrent(stripes);
  ExpectEveryFourStripesDecodeTo(stripes, data);

  // Two devices down: too few to write, enough to read.
  GatewayProcess* reader = StartGateway("reader");
  ASSERT_TRUE(reader->ready());
  ASSERT_EQ(reader->Command("open degraded"), "ok");
  const StripeFile second = stripes.at(4);
  for (const StripeFile& stripe : {stopped, second}) {
    EXPECT_EQ(cluster_->Command("stop-storage " + std::to_string(stripe.device)), "ok");
  }
  const std::string more = Pattern(2, data.size(), kMiB);
  const size_t mark = LogText().size();
  std::atomic<bool> blocked_write_done{false};
  IoResult blocked_write;
  int64_t blocked_write_ms = 0;
  int blocked_write_sends = 0;
  std::thread blocked([&] {
    const auto start = std::chrono::steady_clock::now();
    // Sent again while it answers "later", as an NFS client sends a WRITE again after
    // NFS4ERR_DELAY: the devices may stay down for longer than one request waits (the reader's
    // check below takes its time on a loaded machine).
    do {
      HostRequest request;
      request.SetCaller(0, 0).SetExportPath("/export/volume").SetFsalExport(exp_);
      blocked_write = file.Write(data.size(), more.data(), more.size(), true);
      ++blocked_write_sends;
    } while (blocked_write.status.major == ERR_FSAL_DELAY &&
             std::chrono::steady_clock::now() - start < std::chrono::minutes(5));
    blocked_write_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    blocked_write_done = true;
  });
  EXPECT_TRUE(WaitForLog(" is blocked waiting for", mark, 120)) << LogText().substr(mark);
  EXPECT_FALSE(blocked_write_done.load());
  // The reader decodes every row from the four stripes left, after it started its recovery
  // pools: 10 to 20 s under ThreadSanitizer beside two copies of this test on 8 busy cores, more
  // than the command's default minute on a machine loaded twice as much. The bound only catches a
  // read that hangs, and leaves the rest of the test within the program's watchdog.
  const std::string check = "check 0 " + std::to_string(data.size()) + " 1";
  EXPECT_EQ(reader->Command(check, std::chrono::minutes(5)), "ok");
  for (const StripeFile& stripe : {stopped, second}) {
    EXPECT_EQ(cluster_->Command("start-storage " + std::to_string(stripe.device)), "ok");
  }
  blocked.join();
  EXPECT_TRUE(blocked_write.ok()) << "status " << blocked_write.status.major << " after "
                                  << blocked_write_ms << " ms and " << blocked_write_sends
                                  << " sends\n"
                                  << LogText();
  ASSERT_NO_FATAL_FAILURE(ExpectReads(&file, data.size(), more));
  EXPECT_EQ(reader->Command("close"), "ok");
}

// A gateway killed with SIGKILL amid its writes: the maintenance call of another gateway
// restores the file; every range that a COMMIT acknowledged before the kill reads back as
// written, and every stripe is current afterwards.
TEST_F(ModuleEcTest, AKilledGatewaysFileIsRestoredWithEveryCommittedRange) {
  ASSERT_NO_FATAL_FAILURE(StartCodedCluster());
  constexpr size_t kPiece = 384 * 1024;  // not a whole coding row: commits end inside rows
  GatewayProcess* crashing = StartGateway("crashing");
  ASSERT_TRUE(crashing->ready());
  ASSERT_EQ(crashing->Command("open crashed"), "ok");
  ASSERT_TRUE(crashing->Send("stream 0 " + std::to_string(kPiece) + " 3"));
  uint64_t committed = 0;
  int commits = 0;
  for (std::string line; commits < 4 && crashing->ReadLine(&line, std::chrono::seconds(120));) {
    ASSERT_EQ(line.rfind("committed ", 0), 0u) << line;
    committed = std::stoull(line.substr(10));
    ++commits;
  }
  ASSERT_EQ(commits, 4) << TextOfFile(dir_ + "/crashing.log");
  const int status = crashing->Kill(SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The dead gateway's leases hold at the devices until they time out: their clock moves on.
  EXPECT_EQ(cluster_->Command("time-offset 60000"), "ok");

  // This gateway opens the file; its first maintenance call (as a scrub task runs it) restores it.
  OpenFile file(exp_, root_, "crashed");
  ASSERT_EQ(file.status().major, ERR_FSAL_NO_ERROR) << LogText();
  EXPECT_EQ(CatchUp("crashed"), "SUCCESS") << LogText();
  const int64_t size = file.Size();
  ASSERT_GE(size, static_cast<int64_t>(committed));
  std::string expected;
  for (uint32_t piece = 0; expected.size() < committed; ++piece) {
    expected += Pattern(piece, expected.size(), kPiece);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectReads(&file, 0, expected));

  const std::map<int, StripeFile> stripes = Stripes("crashed");
  ExpectEveryStripeCurrent(stripes);
  std::string content(static_cast<size_t>(size), 'x');
  const IoResult read = file.Read(0, content.data(), content.size());
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read.amount, content.size());
  ExpectEveryFourStripesDecodeTo(stripes, content);
}

// Two gateways write disjoint ranges of one file in turns, each committing, and each reads what
// the other committed: an unused lease goes back within a second. While one writes for longer than
// the warning interval (a second here) without committing, the other's writer waits for the
// lease and says so.
TEST_F(ModuleEcTest, TwoGatewaysWriteInTurnsAndWaitForEachOthersLease) {
  ASSERT_NO_FATAL_FAILURE(StartCodedCluster());
  constexpr uint64_t kMine = 0;
  constexpr uint64_t kTheirs = 2 * kMiB;
  const std::string length = std::to_string(kMiB);
  GatewayProcess* other = StartGateway("other");
  ASSERT_TRUE(other->ready());
  ASSERT_EQ(other->Command("open shared"), "ok");
  auto file = std::make_unique<OpenFile>(exp_, root_, "shared");
  ASSERT_EQ(file->status().major, ERR_FSAL_NO_ERROR) << LogText();
  // Each gateway opens the file again before it reads what the other wrote, as an NFS client
  // does (close-to-open).
  auto reopen = [&] {
    file.reset();
    file = std::make_unique<OpenFile>(exp_, root_, "shared");
    ASSERT_EQ(file->status().major, ERR_FSAL_NO_ERROR) << LogText();
  };
  auto other_reads = [&](uint64_t offset, uint32_t id) {
    EXPECT_EQ(other->Command("open shared"), "ok");
    EXPECT_EQ(other->Command("check " + std::to_string(offset) + " " + length + " " +
                             std::to_string(id)),
              "ok");
  };
  for (uint32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const uint32_t mine = 10 + round;
    const uint32_t theirs = 20 + round;
    const std::string data = Pattern(mine, kMine, kMiB);
    ASSERT_TRUE(file->Write(kMine, data.data(), data.size(), false).ok()) << LogText();
    ASSERT_EQ(file->Commit().major, ERR_FSAL_NO_ERROR) << LogText();
    other_reads(kMine, mine);
    ASSERT_EQ(other->Command("write " + std::to_string(kTheirs) + " " + length + " " +
                             std::to_string(theirs) + " 0"),
              "ok");
    ASSERT_EQ(other->Command("commit"), "ok");
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_NO_FATAL_FAILURE(ExpectReads(file.get(), kTheirs, Pattern(theirs, kTheirs, kMiB)));
  }

  // The other gateway takes the lease with its first write and keeps it busy for four seconds.
  ASSERT_EQ(other->Command("write " + std::to_string(kTheirs) + " " + length + " 30 0"), "ok");
  ASSERT_TRUE(other->Send("write-for " + std::to_string(kTheirs) + " 65536 30 4"));
  const std::string data = Pattern(40, kMine, kMiB);
  const size_t mark = LogText().size();
  IoResult written;
  fsal_status_t committed = {ERR_FSAL_SERVERFAULT, 0};
  std::thread writer([&] {
    HostRequest request;
    request.SetCaller(0, 0).SetExportPath("/export/volume").SetFsalExport(exp_);
    written = file->Write(kMine, data.data(), data.size(), false);
    committed = file->Commit();
  });
  EXPECT_TRUE(WaitForLog("Thread is blocked waiting for EC lease of ", mark, 60))
      << LogText().substr(mark);
  EXPECT_NE(LogText().find(" which is currently held by another concurrently writing client. "
                           "Use replication for files that are written to concurrently by "
                           "applications on several clients",
                           mark),
            std::string::npos);
  std::string answer;
  EXPECT_TRUE(other->ReadLine(&answer, std::chrono::seconds(120)));
  EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  EXPECT_EQ(other->Command("commit"), "ok");
  writer.join();
  EXPECT_TRUE(written.ok()) << LogText();
  EXPECT_EQ(committed.major, ERR_FSAL_NO_ERROR);
  other_reads(kMine, 40);
  ASSERT_NO_FATAL_FAILURE(reopen());
  ASSERT_NO_FATAL_FAILURE(ExpectReads(file.get(), kTheirs, Pattern(30, kTheirs, kMiB)));
  file.reset();
  EXPECT_EQ(other->Command("close"), "ok");
}

}  // namespace
}  // namespace norvane::testing
