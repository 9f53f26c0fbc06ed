// Test helpers for crash dumps: a reader of the minidump format (independent of the writer's code)
// that finds the facts the tests compare with a debugger's view, a parser of the crash report that
// follows a dump, and a runner for the crashing child program.

#ifndef NORVANE_TEST_CRASH_MINIDUMP_READER_H_
#define NORVANE_TEST_CRASH_MINIDUMP_READER_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace norvane::testing {

struct MinidumpFacts {
  std::string error;  // empty when the dump was read
  std::set<uint32_t> stream_types;
  uint32_t exception_thread_id = 0;
  uint32_t exception_code = 0;
  uint32_t exception_flags = 0;
  uint64_t exception_address = 0;
  uint64_t exception_pc = 0;  // RIP of the exception's context
  uint32_t thread_count = 0;
  uint32_t thread_id = 0;
  uint64_t thread_pc = 0;
  uint64_t thread_sp = 0;
  uint64_t stack_start = 0;
  uint32_t stack_size = 0;
  std::vector<std::string> module_names;
  size_t end = 0;  // the first byte after everything the dump's locations cover
};

class MinidumpBytes {
 public:
  explicit MinidumpBytes(const std::string& bytes) : bytes_(bytes) {}
  bool Has(uint64_t offset, uint64_t size) const { return offset + size <= bytes_.size(); }
  template <typename T>
  T Get(uint64_t offset) const {
    T value{};
    if (Has(offset, sizeof(T))) memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  // A length-prefixed UTF-16 string, as ASCII.
  std::string String(uint32_t rva) const {
    const uint32_t length = Get<uint32_t>(rva);
    std::string text;
    if (!Has(rva + 4, length)) return text;
    for (uint32_t i = 0; i < length / 2; ++i) text += static_cast<char>(Get<uint16_t>(rva + 4 + 2 * i));
    return text;
  }

 private:
  const std::string& bytes_;
};

inline MinidumpFacts ReadMinidump(const std::string& bytes) {
  MinidumpFacts facts;
  const MinidumpBytes dump(bytes);
  if (bytes.size() < 32 || dump.Get<uint32_t>(0) != 0x504d444d) {
    facts.error = "no MDMP header";
    return facts;
  }
  const uint32_t streams = dump.Get<uint32_t>(8);
  const uint32_t directory = dump.Get<uint32_t>(12);
  if (!dump.Has(directory, uint64_t{streams} * 12)) {
    facts.error = "directory outside the file";
    return facts;
  }
  auto cover = [&](uint64_t rva, uint64_t size) {
    if (rva + size > facts.end) facts.end = static_cast<size_t>(rva + size);
  };
  cover(directory, uint64_t{streams} * 12);
  for (uint32_t i = 0; i < streams; ++i) {
    const uint32_t type = dump.Get<uint32_t>(directory + 12 * i);
    const uint32_t size = dump.Get<uint32_t>(directory + 12 * i + 4);
    const uint32_t rva = dump.Get<uint32_t>(directory + 12 * i + 8);
    if (!dump.Has(rva, size)) {
      facts.error = "stream " + std::to_string(type) + " outside the file";
      return facts;
    }
    cover(rva, size);
    facts.stream_types.insert(type);
    if (type == 6) {  // exception
      facts.exception_thread_id = dump.Get<uint32_t>(rva);
      facts.exception_code = dump.Get<uint32_t>(rva + 8);
      facts.exception_flags = dump.Get<uint32_t>(rva + 12);
      facts.exception_address = dump.Get<uint64_t>(rva + 24);
      const uint32_t context_size = dump.Get<uint32_t>(rva + 160);
      const uint32_t context = dump.Get<uint32_t>(rva + 164);
      cover(context, context_size);
      facts.exception_pc = dump.Get<uint64_t>(context + 0xf8);
    } else if (type == 3) {  // thread list
      facts.thread_count = dump.Get<uint32_t>(rva);
      if (facts.thread_count > 0) {
        const uint32_t thread = rva + 4;
        facts.thread_id = dump.Get<uint32_t>(thread);
        facts.stack_start = dump.Get<uint64_t>(thread + 24);
        facts.stack_size = dump.Get<uint32_t>(thread + 32);
        cover(dump.Get<uint32_t>(thread + 36), facts.stack_size);
        const uint32_t context_size = dump.Get<uint32_t>(thread + 40);
        const uint32_t context = dump.Get<uint32_t>(thread + 44);
        cover(context, context_size);
        facts.thread_pc = dump.Get<uint64_t>(context + 0xf8);
        facts.thread_sp = dump.Get<uint64_t>(context + 0x98);
      }
    } else if (type == 4) {  // module list
      const uint32_t count = dump.Get<uint32_t>(rva);
      for (uint32_t m = 0; m < count; ++m) {
        const uint32_t module = rva + 4 + 108 * m;
        const uint32_t name = dump.Get<uint32_t>(module + 20);
        cover(name, 4 + dump.Get<uint32_t>(name) + 2);
        cover(dump.Get<uint32_t>(module + 80), dump.Get<uint32_t>(module + 76));
        facts.module_names.push_back(dump.String(name));
      }
    }
  }
  return facts;
}

struct ReportSection {
  std::string name;
  std::string content;
};

// The sections of the crash report `tail` (the bytes after the dump). `complete` is false when the
// tail does not start with the report's opening or ends inside a section.
inline std::vector<ReportSection> ParseReport(const std::string& tail, bool* complete) {
  static const std::string kOpening =
      "\n=============== NORVANE_SPECIFIC_SECTION ===============\n";
  static const std::string kStart = "=============== NORVANE_SECTION: ";
  static const std::string kStartEnd = " ===============\n";
  static const std::string kEnd = "\n=============== NORVANE_SECTION_END ===============\n";
  std::vector<ReportSection> sections;
  *complete = false;
  if (tail.compare(0, kOpening.size(), kOpening) != 0) return sections;
  size_t at = kOpening.size();
  while (at < tail.size()) {
    if (tail.compare(at, kStart.size(), kStart) != 0) return sections;
    const size_t name_end = tail.find(kStartEnd, at + kStart.size());
    if (name_end == std::string::npos) return sections;
    const size_t content_start = name_end + kStartEnd.size();
    const size_t end = tail.find(kEnd, content_start);
    if (end == std::string::npos) return sections;
    sections.push_back({tail.substr(at + kStart.size(), name_end - at - kStart.size()),
                        tail.substr(content_start, end - content_start)});
    at = end + kEnd.size();
  }
  *complete = true;
  return sections;
}

inline std::vector<std::string> SectionNames(const std::vector<ReportSection>& sections) {
  std::vector<std::string> names;
  for (const ReportSection& section : sections) names.push_back(section.name);
  return names;
}

struct ChildRun {
  int status = 0;  // as waitpid reports it
  std::string out;
  double seconds = 0;
};

// Runs `argv` with exactly `environment`, standard output captured, and waits for its end.
inline ChildRun RunChild(std::vector<std::string> argv, std::vector<std::string> environment) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int out[2];
  ChildRun run;
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof(buffer))) != 0) {
    if (n > 0) {
      run.out.append(buffer, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  waitpid(pid, &run.status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

}  // namespace norvane::testing

#endif  // NORVANE_TEST_CRASH_MINIDUMP_READER_H_
