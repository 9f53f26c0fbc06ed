/*
 * Drives a child program over two pipes, one for commands and one for its output, and prepares the
 * plugin directory of the host. Start consumes output lines until the expected facts are known;
 * Command then writes a line and takes the next output line as its answer. Both read through
 * ReadLine, which keeps bytes beyond the current line in buffered_ for the next call.
 */
#include "testing/real_host/testcluster_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "testing/real_host/real_host.h"

namespace norvane::testing {

TestClusterProcess::~TestClusterProcess() { Stop(); }

bool TestClusterProcess::Start(const std::string& program,
                               const std::vector<std::string>& arguments, size_t devices,
                               std::string* why) {
  int out[2];
  int in[2];
  // Close-on-exec keeps these descriptors out of other children. A stray copy of the write end
  // would hold back the end of file that tells ReadLine the program has ended.
  if (pipe2(out, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + strerror(errno);
    return false;
  }
  if (pipe2(in, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + strerror(errno);
    close(out[0]);
    close(out[1]);
    return false;
  }
  std::vector<std::string> all = {"--control"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  pid_ = SpawnChild(program, all, {}, in[0], out[1], false);
  // The parent gives up the child's ends; while it held the write end itself, reading would never
  // reach end of file.
  close(out[1]);
  close(in[0]);
  out_ = out[0];
  in_ = in[1];
  std::string line;
  // The registry and the devices may come in either order, and lines with neither prefix are
  // dropped. After a failure the child and the pipes remain until Stop or the destructor.
  while (devices_.size() < devices || registry_.empty()) {
    if (!ReadLine(&line)) {
      *why = "norvane-testcluster ended or printed too few storage devices";
      return false;
    }
    if (line.rfind("registry=", 0) == 0) registry_ = line.substr(9);
    if (line.rfind("storage_device:", 0) == 0) {
      // The prefix is 15 characters long and the name ends at the first space: in
      // "storage_device:a1 x" the space is at 17, so 2 characters, "a1", are kept. Without a space
      // the rest of the line is taken.
      devices_.push_back(line.substr(15, line.find(' ') - 15));
    }
  }
  return true;
}

std::string TestClusterProcess::Command(const std::string& command) {
  const std::string line = command + "\n";
  // A partial write counts as no answer, because the program would not have the whole line.
  if (in_ < 0 || write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return "";
  }
  std::string answer;
  return ReadLine(&answer) ? answer : "";
}

void TestClusterProcess::Stop() {
  if (in_ >= 0) close(in_);
  in_ = -1;
  // The check matters: kill with pid -1 would signal every process this user may signal. The wait
  // has no time limit, and the output pipe stays open until the child is gone.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  if (out_ >= 0) close(out_);
  out_ = -1;
}

bool TestClusterProcess::ReadLine(std::string* line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    // Buffered lines are served before the deadline or the pipe is looked at. From "ab\ncd" the
    // call returns "ab" and leaves "cd" for the next one.
    const size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      *line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return true;
    }
    if (out_ < 0 || std::chrono::steady_clock::now() > deadline) return false;
    pollfd poll_fd = {out_, POLLIN, 0};
    // Waiting in slices of one second lets the loop check the deadline again; an interrupted poll
    // is retried the same way.
    if (poll(&poll_fd, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    buffered_.append(buffer, static_cast<size_t>(n));
  }
}

bool LinkHostModules(const std::string& host_dir, const std::string& module,
                     const std::string& plugins_dir, std::string* why) {
  // The result is ignored since the directory may exist already; if it could not be created,
  // symlink fails below and reports it.
  mkdir(plugins_dir.c_str(), 0755);
  const std::string mem_module = host_dir + "/build/FSAL/FSAL_MEM/libfsalmem.so";
  // symlink fails on an existing name, so old links go first. The second is removed even when
  // `module` is empty, so that the host does not find a module from an earlier run.
  unlink((plugins_dir + "/libfsalmem.so").c_str());
  unlink((plugins_dir + "/libfsalnorvane.so").c_str());
  // symlink does not check its target, so success does not prove that the modules exist. A
  // relative target would be resolved from `plugins_dir`, not from the working directory.
  if (symlink(mem_module.c_str(), (plugins_dir + "/libfsalmem.so").c_str()) != 0 ||
      (!module.empty() &&
       symlink(module.c_str(), (plugins_dir + "/libfsalnorvane.so").c_str()) != 0)) {
    *why = "cannot link the modules into " + plugins_dir + ": " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace norvane::testing
