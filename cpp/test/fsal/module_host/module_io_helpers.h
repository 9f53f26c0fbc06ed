// What the module tests share: the module loaded into the stand-in host with an export of
// norvane-testcluster's volume, a regular file opened through open2 with its READ, WRITE, COMMIT
// and getattrs, write patterns, and the check that the export's release leaves no thread.

#ifndef NORVANE_TEST_FSAL_MODULE_HOST_MODULE_IO_HELPERS_H_
#define NORVANE_TEST_FSAL_MODULE_HOST_MODULE_IO_HELPERS_H_

#include <dirent.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test/client/sync/thread_state.h"
#include "testing/ganesha_host/ganesha_host.h"
#include "testing/main/beside_program.h"
#include "testing/process/cluster_process.h"

namespace norvane::testing {

inline constexpr size_t kMiB = 1024 * 1024;
inline constexpr size_t kObjectSize = 128 * 1024;  // the metadata double's object size

inline std::string TextOfFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The same hash as norvane-testcluster's "object" answer.
inline std::string Fnv1aHex(const char* data, size_t size) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 1099511628211ull;
  }
  char text[17];
  snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

inline std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The byte that write `id` puts at file offset `offset`: differs between writes at almost every
// offset, so that an older write's bytes show.
inline char PatternByte(uint32_t id, uint64_t offset) {
  const uint32_t mixed =
      (id + 1) * 2654435761u ^ static_cast<uint32_t>(offset * 40503u + offset / 251);
  return static_cast<char>(mixed >> 24);
}

// The bytes of write `id` at `offset`.
inline std::string Pattern(uint32_t id, uint64_t offset, size_t length) {
  std::string data(length, '\0');
  for (size_t i = 0; i < length; ++i) data[i] = PatternByte(id, offset + i);
  return data;
}

struct Completions {
  std::vector<fsal_status_t> statuses;
};

inline void RecordCompletion(struct fsal_obj_handle*, fsal_status_t status, void*,
                             void* caller_data) {
  static_cast<Completions*>(caller_data)->statuses.push_back(status);
}

// What one read or write answered: its status (completed exactly once) and the amount done.
struct IoResult {
  fsal_status_t status = {ERR_FSAL_SERVERFAULT, 0};
  size_t amount = 0;
  bool end_of_file = false;
  int completions = 0;
  bool ok() const { return completions == 1 && status.major == ERR_FSAL_NO_ERROR; }
};

// A regular file opened read-write through open2 with a state of its own.
class OpenFile {
 public:
  OpenFile(struct fsal_export* exp, struct fsal_obj_handle* dir, const std::string& name)
      : state_(exp->exp_ops.alloc_state(exp, STATE_TYPE_SHARE, nullptr)) {
    struct fsal_attrlist create;
    memset(&create, 0, sizeof(create));
    create.valid_mask = ATTR_MODE;
    create.mode = 0644;
    fsal_verifier_t verifier = {};
    bool caller_perm_check = false;
    status_ = dir->obj_ops->open2(dir, state_, FSAL_O_RDWR, FSAL_UNCHECKED, name.c_str(), &create,
                                  verifier, &obj_, nullptr, &caller_perm_check, nullptr, nullptr);
  }
  ~OpenFile() {
    if (obj_ != nullptr) {
      obj_->obj_ops->close2(obj_, state_);
      obj_->obj_ops->release(obj_);
    }
    state_->state_free(state_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  fsal_status_t status() const { return status_; }
  struct fsal_obj_handle* obj() { return obj_; }

  IoResult Write(uint64_t offset, const char* data, size_t size, bool stable) {
    struct iovec vector = {const_cast<char*>(data), size};
    return Io(offset, &vector, stable, true);
  }
  IoResult Read(uint64_t offset, char* data, size_t size) {
    struct iovec vector = {data, size};
    return Io(offset, &vector, false, false);
  }
  fsal_status_t Commit() { return obj_->obj_ops->commit2(obj_, 0, 0); }
  // CLOSE of the file's state (the destructor's close then finds it closed).
  fsal_status_t Close() { return obj_->obj_ops->close2(obj_, state_); }
  // SETATTR of the size through the file's state.
  fsal_status_t SetSize(uint64_t size) {
    struct fsal_attrlist attrs;
    memset(&attrs, 0, sizeof(attrs));
    attrs.valid_mask = ATTR_SIZE;
    attrs.filesize = size;
    return obj_->obj_ops->setattr2(obj_, false, state_, &attrs);
  }
  // The size the module reports (getattrs); -1 on failure.
  int64_t Size() {
    struct fsal_attrlist attrs;
    memset(&attrs, 0, sizeof(attrs));
    attrs.request_mask = ATTR_SIZE;
    if (FSAL_IS_ERROR(obj_->obj_ops->getattrs(obj_, &attrs))) return -1;
    return static_cast<int64_t>(attrs.filesize);
  }

 private:
  IoResult Io(uint64_t offset, struct iovec* vector, bool stable, bool write) {
    struct fsal_io_arg io;
    memset(&io, 0, sizeof(io));
    io.state = state_;
    io.offset = offset;
    io.iov_count = 1;
    io.iov = vector;
    io.fsal_stable = stable;
    Completions done;
    if (write) {
      obj_->obj_ops->write2(obj_, false, RecordCompletion, &io, &done);
    } else {
      obj_->obj_ops->read2(obj_, false, RecordCompletion, &io, &done);
    }
    IoResult result;
    result.completions = static_cast<int>(done.statuses.size());
    if (!done.statuses.empty()) result.status = done.statuses[0];
    result.amount = io.io_amount;
    result.end_of_file = io.end_of_file;
    return result;
  }

  struct state_t* state_;
  struct fsal_obj_handle* obj_ = nullptr;
  fsal_status_t status_ = {ERR_FSAL_SERVERFAULT, 0};
};

inline std::string RandomData(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& byte : data) byte = static_cast<char>(random());
  return data;
}

// The module loaded into the stand-in host, with an export of the cluster's volume and its root,
// and a request context of the calling thread. The client library's status server listens on a
// loopback port of its own choice.
class ModuleExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartSanitizerThreads();
    threads_before_ = ThreadNames().size();
    char dir_template[] = "/tmp/fsal_module_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    log_file_ = dir_ + "/norvane.log";
    client_cfg_ = dir_ + "/nfs-adapter.cfg";
    // Calls to a restarted storage device are retried after a second, not ten, and the client
    // looks for failed connections and timed-out calls every second, not every ten.
    std::ofstream(client_cfg_) << "http-bind-address = 127.0.0.1\nhttp-port = 0\nno-timesync\n"
                                  "retry-delay = 1\nrequest-timeout-granularity = 1\n";
  }
  void TearDown() override {
    if (root_ != nullptr) root_->obj_ops->release(root_);
    request_.reset();
    if (exp_ != nullptr) exp_->exp_ops.release(exp_);
    // The last export takes every thread of the client library with it.
    if (exp_ != nullptr) {
      EXPECT_TRUE(ThreadsComeDownTo(threads_before_)) << ::testing::PrintToString(ThreadNames());
    }
    // The logs and the options file, also those of further gateways.
    if (DIR* dir = opendir(dir_.c_str())) {
      while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') unlink((dir_ + "/" + entry->d_name).c_str());
      }
      closedir(dir);
    }
    rmdir(dir_.c_str());
  }

  // Starts the cluster with `arguments` and exports its volume; `client_options` are further
  // lines of the client's options file ("<key> = <value>").
  void StartCluster(std::vector<std::string> arguments, const std::string& client_options = "") {
    std::ofstream(client_cfg_, std::ios::app) << client_options;
    cluster_ =
        std::make_unique<TestClusterProcess>(BesideProgram(NORVANE_TESTCLUSTER_PATH), arguments, 3);
    ASSERT_FALSE(cluster_->registry().empty()) << "norvane-testcluster did not start";
    GaneshaHost& host = GaneshaHost::Get();
    // The loader keeps the module mapped once loaded: a module that an earlier test of this
    // process loaded stays registered.
    struct fsal_module* module = host.FindModule("Norvane");
    std::string error;
    if (module == nullptr)
      module = host.LoadModule(BesideProgram(NORVANE_FSAL_MODULE_PATH), &error);
    ASSERT_NE(module, nullptr) << error;
    const ConfigNode block{{{"volume_url", cluster_->registry() + "/volume"},
                            {"log_file", log_file_},
                            {"log_level", "INFO"},
                            {"cfg", client_cfg_}}};
    ASSERT_EQ(host.CreateExport(module, block, "/export/volume", &exp_).major, ERR_FSAL_NO_ERROR)
        << TextOfFile(log_file_);
    request_ = std::make_unique<HostRequest>();
    request_->SetCaller(0, 0).SetExportPath("/export/volume").SetFsalExport(exp_);
    ASSERT_EQ(exp_->exp_ops.lookup_path(exp_, "/export/volume", &root_, nullptr).major,
              ERR_FSAL_NO_ERROR);
  }

  // The stripe files on device `device` (norvane-testcluster's "files").
  std::vector<std::string> Files(int device) {
    std::vector<std::string> words = Words(cluster_->Command("files " + std::to_string(device)));
    if (words.empty() || words[0] != "ok") return {};
    words.erase(words.begin());
    return words;
  }

  // Writes `data` at 0 in 1 MiB UNSTABLE pieces, commits, and reads it back in 1 MiB reads.
  void WriteCommitAndReadBack(OpenFile* file, const std::string& data) {
    for (size_t offset = 0; offset < data.size(); offset += kMiB) {
      const IoResult written = file->Write(offset, data.data() + offset, kMiB, false);
      ASSERT_TRUE(written.ok()) << offset << "\n" << TextOfFile(log_file_);
      ASSERT_EQ(written.amount, kMiB);
    }
    ASSERT_EQ(file->Commit().major, ERR_FSAL_NO_ERROR) << TextOfFile(log_file_);
    EXPECT_EQ(file->Size(), static_cast<int64_t>(data.size()));
    std::string read_back(data.size(), 'x');
    for (size_t offset = 0; offset < data.size(); offset += kMiB) {
      const IoResult read = file->Read(offset, read_back.data() + offset, kMiB);
      ASSERT_TRUE(read.ok()) << offset << "\n" << TextOfFile(log_file_);
      ASSERT_EQ(read.amount, kMiB);
    }
    EXPECT_TRUE(read_back == data) << "the data read back differ from those written";
  }

  // The names of the process's threads.
  static std::vector<std::string> ThreadNames() { return norvane::testing::ThreadNames(); }

  // Whether the process comes down to `count` threads within a minute. A joined thread may still
  // be listed for a moment after its join returned.
  static bool ThreadsComeDownTo(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ThreadNames().size() > count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      sched_yield();
    }
    return true;
  }

  size_t threads_before_ = 0;
  std::string dir_;
  std::string log_file_;
  std::string client_cfg_;
  std::unique_ptr<TestClusterProcess> cluster_;
  struct fsal_export* exp_ = nullptr;
  std::unique_ptr<HostRequest> request_;
  struct fsal_obj_handle* root_ = nullptr;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_FSAL_MODULE_HOST_MODULE_IO_HELPERS_H_
