#include "testing/soak/cluster_process.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "testing/soak/fault_schedule.h"

namespace norvane::testing::soak {

ClusterProcess::~ClusterProcess() {
  if (pid_ > 0) {
    close(to_);  // end of input stops the cluster
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (from_ >= 0) close(from_);
}

bool ClusterProcess::Start(const std::string& path, const std::vector<std::string>& environment) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
  std::vector<std::string> args = {"norvane-testcluster", "--control", "--storage-devices",
                                   std::to_string(kDeviceCount)};
  for (const char* volume : kVolumes) {
    args.push_back("--volume");
    args.push_back(std::string("tenant/") + volume);
  }
  std::vector<std::string> env_copy = environment;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    for (std::string& entry : env_copy) putenv(entry.data());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
  if (pid_ < 0) return false;
  // The registry first, then one line per volume, then one per storage device.
  for (int devices = 0; devices < kDeviceCount;) {
    std::string line;
    if (!ReadLine(&line, 60000)) return false;
    if (line.rfind("registry=", 0) == 0) registry_ = line.substr(9);
    if (line.rfind("storage_device:", 0) == 0) ++devices;
  }
  return !registry_.empty();
}

bool ClusterProcess::Command(const std::string& command, std::vector<std::string>* lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string text = command + "\n";
  if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  for (;;) {
    std::string line;
    if (!ReadLine(&line, 60000)) return false;
    if (line == "ok" || line == "end") return true;
    if (line.rfind("error", 0) == 0) {
      on_refusal_("the test cluster refused \"" + command + "\": " + line);
      return false;
    }
    if (lines != nullptr) lines->push_back(line);
  }
}

bool ClusterProcess::ReadLine(std::string* line, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      *line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd poll_fd = {from_, POLLIN, 0};
    if (poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(from_, chunk, sizeof(chunk));
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::string CompareStoredData(ClusterProcess* cluster, const std::string& volume, uint64_t file_id,
                              const std::string& acknowledged, const std::string& where) {
  std::vector<std::string> lines;
  if (!cluster->Command("file-data " + volume + " " + std::to_string(file_id), &lines) ||
      lines.empty()) {
    return where + ": no data from the storage device";
  }
  const long long size = atoll(lines[0].c_str() + 5);
  std::string stored;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& hex = lines[i];
    for (size_t at = 5; at + 1 < hex.size(); at += 2) {
      auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      stored += static_cast<char>(nibble(hex[at]) << 4 | nibble(hex[at + 1]));
    }
  }
  // A file that never had data may have no stripe file yet.
  if (size < 0 && acknowledged.empty()) return "";
  if (size != static_cast<long long>(acknowledged.size())) {
    return where + ": the storage device holds " + std::to_string(size) + " bytes, acknowledged " +
           std::to_string(acknowledged.size());
  }
  if (stored == acknowledged) return "";
  size_t first = 0;
  while (first < stored.size() && first < acknowledged.size() &&
         stored[first] == acknowledged[first]) {
    ++first;
  }
  return where + ": the storage device's bytes differ from the acknowledged ones from byte " +
         std::to_string(first);
}

std::vector<std::string> CompareNamespace(ClusterProcess* cluster, const std::string& volume,
                                          const NamespaceModel& expected) {
  std::vector<std::string> differences;
  std::vector<std::string> lines;
  if (!cluster->Command("namespace " + volume, &lines)) {
    differences.push_back("no namespace of volume " + volume + " from the test cluster");
    return differences;
  }
  // path -> "file id mode size" as the double holds it.
  std::map<std::string, std::string> held;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string word, id, mode, size, path;
    in >> word >> id >> mode >> size >> path;
    held[path] = id + " " + mode + " " + size;
  }
  for (const auto& [path, value] : expected) {
    const auto found = held.find(path);
    std::string want = value;
    if (found != held.end() && want.size() >= 2 && want.compare(want.size() - 2, 2, " ?") == 0) {
      want = want.substr(0, want.size() - 1) + found->second.substr(found->second.rfind(' ') + 1);
    }
    if (found == held.end()) {
      differences.push_back(volume + ":" + path + " (" + value +
                            ") is missing in the metadata service");
    } else if (found->second != want) {
      differences.push_back(volume + ":" + path + " is \"" + found->second +
                            "\" in the metadata service, expected \"" + want +
                            "\" (file id, mode, size)");
    }
  }
  for (const auto& [path, value] : held) {
    if (expected.count(path) == 0) {
      differences.push_back(volume + ":" + path + " (" + value +
                            ") is in the metadata service but was never made or was removed");
    }
  }
  return differences;
}

}  // namespace norvane::testing::soak
