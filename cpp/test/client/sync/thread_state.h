// What the kernel says a thread of this process is doing, for tests that must know a thread has
// come to a wait (on a lock, a semaphore) before they go on.

#ifndef NORVANE_TEST_SYNC_THREAD_STATE_H_
#define NORVANE_TEST_SYNC_THREAD_STATE_H_

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace norvane::testing {

// The scheduler state letter of a thread of this process ('S' while it sleeps in a wait), '?'
// once it has ended.
inline char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end_of_name = line.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= line.size() ? '?'
                                                                            : line[end_of_name + 2];
}

// The names of this process's threads, one entry per thread, from /proc.
inline std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Returns once the thread sleeps, or has ended.
inline void AwaitSleeping(pid_t tid) {
  for (char state = ThreadState(tid); state != 'S' && state != '?'; state = ThreadState(tid)) {
    std::this_thread::yield();
  }
}

}  // namespace norvane::testing

#endif  // NORVANE_TEST_SYNC_THREAD_STATE_H_
