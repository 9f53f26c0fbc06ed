/*
 * Writes a dump of the running process to a descriptor, reserving the front for the header and
 * stream directory and filling them in last. `WriteMinidump` first reads the memory map text into
 * the scratch; the module list, the stack range and the maps stream all use that one copy, so it
 * must stay unchanged throughout. Records are laid out by hand in byte arrays and passed to
 * `Output`, whose returned RVA goes into the records that refer to them, so referenced data is
 * appended first. The scratch buffers `record` and `file` are reused between steps, so each
 * content is appended before the next step fills them.
 */
#include "process/crash/minidump_writer.h"

#include <cpuid.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace norvane::crash {
namespace {

// Stream types of the format, and the Linux extensions.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kLinuxProcStatusStream = 0x47670004;
constexpr uint32_t kLinuxCmdLineStream = 0x47670006;
constexpr uint32_t kLinuxMapsStream = 0x47670009;
// `WriteMinidump` makes eight `add_stream` calls, one for each slot. A further stream needs this
// raised, since it sizes both the directory array and the space kept free for it in the file.
constexpr uint32_t kStreamCount = 8;

constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kVersion = 0xa793;
constexpr size_t kHeaderSize = 32;
constexpr size_t kDirectoryEntrySize = 12;
constexpr size_t kThreadSize = 48;
constexpr size_t kModuleSize = 108;
// Must match the size of `MinidumpScratch::context`, because `FillContext` clears this many bytes
// there.
constexpr size_t kContextSize = 1232;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kContextAmd64Full = 0x0010000F;  // control, integer, segments, floating point
constexpr uint32_t kCodeViewElfSignature = 0x4c457042;  // "BpEL": a build id follows
// The red zone below the stack pointer that leaf functions use.
constexpr uint64_t kRedZone = 128;

void Put16(uint8_t* at, uint16_t v) { memcpy(at, &v, 2); }
void Put32(uint8_t* at, uint32_t v) { memcpy(at, &v, 4); }
void Put64(uint8_t* at, uint64_t v) { memcpy(at, &v, 8); }

// Sequential positional writes; positions are the dump's RVAs.
struct Output {
  int fd;
  // End of the data appended so far; `Append` rounds it up before use. Direct `WriteAt` calls do
  // not move it.
  uint64_t position;
  // Turns false on the first failed write and stays so. Later writes then do nothing while
  // positions still advance, so callers can run on and test it once at the end.
  bool ok;

  // Writes `size` bytes of `data` at `offset`; memory the kernel cannot read (EFAULT) is written
  // as zeros.
  void WriteAt(uint64_t offset, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (ok && done < size) {
      // The kernel may write less than asked, for example up to the first unreadable page. The
      // loop then resumes at `done`, and an unreadable page shows up as EFAULT on that next
      // attempt.
      const long n = syscall(SYS_pwrite64, fd, bytes + done, size - done, offset + done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EFAULT) {
        static const char zeros[4096] = {};
        size_t chunk = size - done;
        // At most 4096 bytes are zeroed before the source is tried again, so readable memory
        // behind a hole is still captured.
        if (chunk > sizeof(zeros)) chunk = sizeof(zeros);
        WriteZerosAt(offset + done, chunk, zeros);
        done += chunk;
      } else {
        // A return of 0 also lands here; retrying it could loop forever.
        ok = false;
      }
    }
  }
  void WriteZerosAt(uint64_t offset, size_t size, const char* zeros) {
    size_t done = 0;
    while (ok && done < size) {
      // The source pointer is not advanced after a short write, since all its bytes are the same.
      // `size` must not exceed the array behind `zeros`.
      const long n = syscall(SYS_pwrite64, fd, zeros, size - done, offset + done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (!(n < 0 && errno == EINTR)) {
        ok = false;
      }
    }
  }
  // Appends at the next 8-byte boundary; returns the RVA of the data.
  uint32_t Append(const void* data, size_t size) {
    // Rounds up to a multiple of 8: 129 becomes 136, while 128 stays.
    position = (position + 7) & ~uint64_t{7};
    const uint64_t rva = position;
    WriteAt(rva, data, size);
    position += size;
    // The narrowing loses nothing at the sizes used here: the scratch capacities, the module limit
    // and the stack cap keep a dump far below 4 GiB.
    return static_cast<uint32_t>(rva);
  }
};

// Reads a whole file (up to `capacity` bytes) with system calls; returns the bytes read.
size_t ReadFile(const char* path, char* buffer, size_t capacity) {
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return 0;
  size_t size = 0;
  // Files under /proc can arrive in several pieces, so one read is not enough. A longer file is
  // cut at `capacity`, and no terminating zero is added.
  while (size < capacity) {
    const long n = syscall(SYS_read, fd, buffer + size, capacity - size);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop; what was read before an error is still
    // returned.
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  syscall(SYS_close, fd);
  return size;
}

// Reads hex digits without a prefix and leaves `p` on the first other character. Without any digit
// it returns false and stores 0.
bool ParseHex(const char*& p, const char* end, uint64_t* value) {
  uint64_t v = 0;
  const char* start = p;
  while (p < end) {
    const char c = *p;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    v = (v << 4) | static_cast<uint64_t>(digit);
    ++p;
  }
  *value = v;
  return p != start;
}

void SkipBlanks(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
}
void SkipField(const char*& p, const char* end) {
  while (p < end && *p != ' ' && *p != '\n') ++p;
}

// One line of /proc/self/maps.
struct MapLine {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t offset = 0;
  bool readable = false;
  const char* path = nullptr;  // null for anonymous mappings
  size_t path_length = 0;
};

// Parses the line at `p`; moves `p` behind it. False at the end of the text.
bool NextMapLine(const char*& p, const char* end, MapLine* line) {
  while (p < end) {
    const char* line_end = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (line_end == nullptr) line_end = end;
    const char* q = p;
    // The caller's position moves on before the line is parsed, so a `continue` on a malformed
    // line goes to the next one instead of repeating it.
    p = line_end < end ? line_end + 1 : end;
    *line = MapLine();
    // A line looks like "7f10-7f20 r-xp 00001000 08:01 42 /lib/x.so"; here the start is 0x7f10,
    // the end 0x7f20 and the offset 0x1000.
    if (!ParseHex(q, line_end, &line->start) || q >= line_end || *q != '-') continue;
    ++q;
    if (!ParseHex(q, line_end, &line->end)) continue;
    SkipBlanks(q, line_end);
    line->readable = q < line_end && *q == 'r';
    SkipField(q, line_end);  // permissions
    SkipBlanks(q, line_end);
    ParseHex(q, line_end, &line->offset);
    SkipBlanks(q, line_end);
    SkipField(q, line_end);  // device
    SkipBlanks(q, line_end);
    SkipField(q, line_end);  // inode
    SkipBlanks(q, line_end);
    // Names such as "[stack]" do not start with a slash, so they leave `path` null like unnamed
    // mappings. A path runs to the end of the line and may contain blanks.
    if (q < line_end && *q == '/') {
      line->path = q;
      line->path_length = static_cast<size_t>(line_end - q);
    }
    return true;
  }
  return false;
}

// Writes a length-prefixed UTF-16 string of the ASCII text; returns its RVA.
uint32_t AppendString(Output* out, const char* text, size_t length, MinidumpScratch* scratch) {
  uint8_t* buffer = scratch->record;
  // Six bytes go to the 4-byte length and the 2-byte terminator, which leaves (4096 - 6) / 2 =
  // 2045 characters; longer text is cut.
  const size_t max_chars = (sizeof(scratch->record) - 6) / 2;
  if (length > max_chars) length = max_chars;
  // The length counts bytes without the terminator: "abc" stores 6 and takes 4 + 6 + 2 = 12 bytes
  // in total.
  Put32(buffer, static_cast<uint32_t>(length * 2));
  for (size_t i = 0; i < length; ++i) Put16(buffer + 4 + 2 * i, static_cast<uint8_t>(text[i]));
  Put16(buffer + 4 + 2 * length, 0);
  return out->Append(buffer, 4 + 2 * length + 2);
}

// Copies `size` bytes of this process's memory at `from`; false where the memory cannot be read
// (the kernel reports it instead of raising a signal, so a mapping that faults is harmless).
bool ReadOwnMemory(void* to, uint64_t from, size_t size) {
  struct iovec local = {to, size};
  struct iovec remote = {reinterpret_cast<void*>(from), size};
  // A partial read counts as failure too, so callers never work on a half-filled buffer.
  return syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) ==
         static_cast<long>(size);
}

// The GNU build id of the ELF object mapped at `base` (mapped up to `end`), as a CodeView record
// in `record`; its size, or 0 when the object carries none. `buffer` holds the notes meanwhile.
size_t BuildIdRecord(uint64_t base, uint64_t end, uint8_t* record, size_t capacity,
                     char* buffer, size_t buffer_size) {
  ElfW(Ehdr) header;
  if (end - base < sizeof(header) || !ReadOwnMemory(&header, base, sizeof(header))) return 0;
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    return 0;
  }
  constexpr int kMaxProgramHeaders = 64;
  ElfW(Phdr) program_headers[kMaxProgramHeaders];
  // Only the first 64 program headers are looked at, which keeps the array at a fixed size on the
  // stack.
  const int count = header.e_phnum < kMaxProgramHeaders ? header.e_phnum : kMaxProgramHeaders;
  if (header.e_phoff == 0 ||
      !ReadOwnMemory(program_headers, base + header.e_phoff, count * sizeof(ElfW(Phdr)))) {
    return 0;
  }
  // The load bias: where the segment that maps file offset 0 lies.
  uint64_t bias = base;
  for (int i = 0; i < count; ++i) {
    if (program_headers[i].p_type == PT_LOAD && program_headers[i].p_offset == 0) {
      // A shared object linked at address 0 gets its base as the bias; an executable linked and
      // mapped at 0x400000 gets 0. Adding `p_vaddr` to the bias gives the address in memory in
      // both cases.
      bias = base - program_headers[i].p_vaddr;
      break;
    }
  }
  for (int i = 0; i < count; ++i) {
    const ElfW(Phdr)& ph = program_headers[i];
    // An object can have several note segments, so one that is too large or unreadable is passed
    // over and the search goes on.
    if (ph.p_type != PT_NOTE || ph.p_memsz > buffer_size) continue;
    if (!ReadOwnMemory(buffer, bias + ph.p_vaddr, ph.p_memsz)) continue;
    size_t note = 0;
    while (note + sizeof(ElfW(Nhdr)) <= ph.p_memsz) {
      ElfW(Nhdr) nh;
      memcpy(&nh, buffer + note, sizeof(nh));
      const size_t name_at = note + sizeof(ElfW(Nhdr));
      // Name and descriptor are each padded to 4 bytes. With a 12-byte note header, the name "GNU"
      // with its zero and a 20-byte id, the name is at 12, the id at 16 and the next note at 36;
      // the record returned is 4 + 20 = 24 bytes.
      const size_t desc_at = name_at + ((nh.n_namesz + 3) & ~3u);
      const size_t next = desc_at + ((nh.n_descsz + 3) & ~3u);
      if (next > ph.p_memsz) break;
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 &&
          memcmp(buffer + name_at, "GNU", 4) == 0 && 4 + nh.n_descsz <= capacity) {
        Put32(record, kCodeViewElfSignature);
        memcpy(record + 4, buffer + desc_at, nh.n_descsz);
        return 4 + nh.n_descsz;
      }
      note = next;
    }
  }
  return 0;
}

// Lays the saved registers out at the fixed offsets of the AMD64 context record. `c` must have
// room for `kContextSize` bytes; fields without a source here, such as the debug registers, stay
// zero from the initial clearing.
void FillContext(const ucontext_t* uc, uint8_t* c) {
  memset(c, 0, kContextSize);
  const greg_t* g = uc->uc_mcontext.gregs;
  Put32(c + 0x30, kContextAmd64Full);
  // Linux packs three 16-bit selectors into this one slot, in the order cs, gs, fs from the low
  // end.
  const uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  Put16(c + 0x38, static_cast<uint16_t>(csgsfs & 0xffff));          // cs
  Put16(c + 0x40, static_cast<uint16_t>((csgsfs >> 16) & 0xffff));  // gs
  Put16(c + 0x3e, static_cast<uint16_t>((csgsfs >> 32) & 0xffff));  // fs
  Put32(c + 0x44, static_cast<uint32_t>(g[REG_EFL]));
  // The record's order differs from that of `gregs`, so the position in this array decides the
  // target: RSP is fifth and lands at 0x78 + 8 * 4 = 0x98, RIP is last and lands at 0xF8.
  const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                       REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15,
                       REG_RIP};
  for (size_t i = 0; i < sizeof(order) / sizeof(order[0]); ++i) {
    Put64(c + 0x78 + 8 * i, static_cast<uint64_t>(g[order[i]]));
  }
  // The floating-point area is optional in a context. Both sides use the 512-byte FXSAVE layout,
  // so it is copied as it is.
  if (uc->uc_mcontext.fpregs != nullptr) {
    memcpy(c + 0x100, uc->uc_mcontext.fpregs, 512);
    Put32(c + 0x34, uc->uc_mcontext.fpregs->mxcsr);
  }
}

// Counts the processors the calling thread may run on, which can be fewer than the machine has.
uint32_t CountProcessors() {
  cpu_set_t set;
  memset(&set, 0, sizeof(set));
  // The raw system call returns the number of mask bytes it filled, unlike the C library wrapper,
  // which returns 0. Only those bytes are counted.
  const long n = syscall(SYS_sched_getaffinity, 0, sizeof(set), &set);
  if (n <= 0) return 1;
  uint32_t count = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&set);
  for (long i = 0; i < n; ++i) count += static_cast<uint32_t>(__builtin_popcount(bytes[i]));
  // The result is stored in a single byte, where 256 would turn into 0.
  return count > 255 ? 255 : count;
}

// "6.1.0-18-amd64" gives 6, 1 and 0.
void ParseRelease(const char* release, uint32_t parts[3]) {
  const char* p = release;
  for (int i = 0; i < 3; ++i) {
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<uint32_t>(*p++ - '0');
    parts[i] = v;
    // A release with fewer numbers ends the loop early: "6.1-rc2" sets 6 and 1 and leaves the
    // third part as the caller initialised it.
    if (*p != '.') break;
    ++p;
  }
}

uint32_t AppendSystemInfo(Output* out, MinidumpScratch* scratch) {
  struct utsname names;
  memset(&names, 0, sizeof(names));
  syscall(SYS_uname, &names);
  // The service-pack text: "<release> <version> <machine>".
  char text[sizeof(names.release) + sizeof(names.version) + sizeof(names.machine) + 3];
  size_t length = 0;
  for (const char* part : {names.release, names.version, names.machine}) {
    if (length > 0) text[length++] = ' ';
    // Three parts of at most 64 characters and two blanks make 194, which fits in `text`. If uname
    // fails, the cleared fields give an empty string.
    const size_t n = strnlen(part, 64);
    memcpy(text + length, part, n);
    length += n;
  }
  const uint32_t csd_rva = AppendString(out, text, length, scratch);

  uint8_t info[56] = {};
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  // Leaf 0 returns the vendor text in the register order ebx, edx, ecx.
  const uint32_t vendor[3] = {ebx, edx, ecx};
  __cpuid(1, eax, ebx, ecx, edx);
  Put16(info + 0, kArchitectureAmd64);
  Put16(info + 2, static_cast<uint16_t>((eax >> 8) & 0xf));  // family
  // Model in the high byte, stepping in the low one: a signature ending in 0x6EA gives family 6
  // and the value 0x0E0A. The full signature is stored further down from `eax`, so no other cpuid
  // call may come between.
  Put16(info + 4, static_cast<uint16_t>(((eax >> 4) & 0xf) << 8 | (eax & 0xf)));
  info[6] = static_cast<uint8_t>(CountProcessors());
  info[7] = 1;  // workstation
  uint32_t version[3] = {};
  ParseRelease(names.release, version);
  Put32(info + 8, version[0]);
  Put32(info + 12, version[1]);
  Put32(info + 16, version[2]);
  Put32(info + 20, kPlatformLinux);
  Put32(info + 24, csd_rva);
  Put32(info + 32, vendor[0]);
  Put32(info + 36, vendor[1]);
  Put32(info + 40, vendor[2]);
  Put32(info + 44, eax);
  Put32(info + 48, edx);
  return out->Append(info, sizeof(info));
}

// Groups the file mappings into modules: a module starts at a mapping of file offset 0 and takes
// the following mappings of the same file.
void CollectModules(MinidumpScratch* scratch) {
  scratch->module_count = 0;
  const char* p = scratch->maps;
  const char* end = scratch->maps + scratch->maps_size;
  MapLine line;
  MinidumpModule* current = nullptr;
  const char* current_path = nullptr;
  size_t current_length = 0;
  while (NextMapLine(p, end, &line)) {
    // Skipping an anonymous mapping leaves `current` set, so one lying between two mappings of a
    // library does not split the module.
    if (line.path == nullptr) continue;
    // Mappings of one file at offsets 0, 0x1000 and 0x3000 become one module, from the first start
    // to the last end. Offset 0 again means a second copy, which gets its own module.
    if (current != nullptr && line.path_length == current_length &&
        memcmp(line.path, current_path, current_length) == 0 && line.offset != 0) {
      current->end = line.end;
      continue;
    }
    // Reached by a mapping without a module of its own: a file mapped only from its middle, or a
    // module beyond the limit. Clearing `current` keeps the mappings that follow from stretching
    // an unrelated or earlier copy.
    if (line.offset != 0 || scratch->module_count == MinidumpScratch::kMaxModules) {
      current = nullptr;
      continue;
    }
    current = &scratch->modules[scratch->module_count++];
    current->base = line.start;
    current->end = line.end;
    // The name is not copied; the offset refers to the map text, which therefore has to outlive
    // the module list.
    current->name_offset = static_cast<uint32_t>(line.path - scratch->maps);
    current->name_rva = 0;
    current->cv_rva = 0;
    current->cv_size = 0;
    current_path = line.path;
    current_length = line.path_length;
  }
}

// Finds the end of the name again from the newline that closes its line, or from the end of the
// text when the last line was cut.
size_t PathLength(const MinidumpScratch* scratch, const MinidumpModule& module) {
  const char* name = scratch->maps + module.name_offset;
  const char* end = scratch->maps + scratch->maps_size;
  const char* newline = static_cast<const char*>(memchr(name, '\n', static_cast<size_t>(end - name)));
  return static_cast<size_t>((newline != nullptr ? newline : end) - name);
}

uint32_t AppendModuleList(Output* out, MinidumpScratch* scratch, uint32_t* size) {
  // Names and build ids go out in a first pass, because the entries written in the second pass
  // hold their RVAs.
  for (size_t i = 0; i < scratch->module_count; ++i) {
    MinidumpModule& module = scratch->modules[i];
    module.name_rva = AppendString(out, scratch->maps + module.name_offset,
                                   PathLength(scratch, module), scratch);
    // The first mapping of the object must be readable for its headers to be read.
    const char* p = scratch->maps;
    const char* end = scratch->maps + scratch->maps_size;
    MapLine line;
    bool readable = false;
    uint64_t readable_end = module.base;
    while (NextMapLine(p, end, &line)) {
      if (line.start == module.base) {
        readable = line.readable;
        readable_end = line.end;
        break;
      }
    }
    if (readable) {
      // Built only after the name has been appended, since `AppendString` uses the same `record`
      // buffer. An object without a build id keeps the zero size and RVA set by `CollectModules`.
      const size_t cv = BuildIdRecord(module.base, readable_end, scratch->record,
                                      sizeof(scratch->record), scratch->file,
                                      sizeof(scratch->file));
      if (cv > 0) {
        module.cv_size = static_cast<uint32_t>(cv);
        module.cv_rva = out->Append(scratch->record, cv);
      }
    }
  }
  uint8_t count[4];
  Put32(count, static_cast<uint32_t>(scratch->module_count));
  const uint32_t rva = out->Append(count, sizeof(count));
  // The entries follow the count directly (the format packs them to 4 bytes).
  for (size_t i = 0; i < scratch->module_count; ++i) {
    const MinidumpModule& module = scratch->modules[i];
    uint8_t entry[kModuleSize] = {};
    Put64(entry + 0, module.base);
    Put32(entry + 8, static_cast<uint32_t>(module.end - module.base));
    Put32(entry + 20, module.name_rva);
    Put32(entry + 24, 0xfeef04bd);  // signature of the version block
    Put32(entry + 76, module.cv_size);
    Put32(entry + 80, module.cv_rva);
    // `Append` would round up to 8 and leave a gap of 4 bytes after the count, so the entries are
    // placed directly.
    out->WriteAt(rva + 4 + i * kModuleSize, entry, sizeof(entry));
  }
  // `WriteAt` did not move the position. Without this the next `Append` would overwrite the
  // entries; with two modules the list takes 4 + 2 * 108 = 220 bytes.
  out->position = rva + 4 + scratch->module_count * kModuleSize;
  *size = static_cast<uint32_t>(4 + scratch->module_count * kModuleSize);
  return rva;
}

// The stack range to capture: from below the stack pointer to the end of its mapping, capped.
void StackRange(const MinidumpScratch* scratch, uint64_t sp, uint64_t* start, uint64_t* end) {
  *start = sp > kRedZone ? sp - kRedZone : sp;
  *end = sp;
  const char* p = scratch->maps;
  const char* text_end = scratch->maps + scratch->maps_size;
  MapLine line;
  while (NextMapLine(p, text_end, &line)) {
    // If no mapping holds the stack pointer, as after it was corrupted, the range stays at the red
    // zone below it.
    if (line.start <= sp && sp < line.end) {
      // A stack pointer less than 128 bytes above the start of its mapping would otherwise pull in
      // bytes of whatever lies below.
      if (*start < line.start) *start = line.start;
      *end = line.end;
      break;
    }
  }
  // The cap counts from `*start`, so with a whole red zone exactly 256 KiB above the stack pointer
  // remain. It also keeps the size within 32 bits.
  if (*end - *start > kMaxStackBytes + kRedZone) *end = *start + kMaxStackBytes + kRedZone;
}

}  // namespace

// Anonymous pages come zero-filled, and Linux backs them with memory only once they are touched.
MinidumpScratch* AllocateMinidumpScratch() {
  void* memory = mmap(nullptr, sizeof(MinidumpScratch), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : static_cast<MinidumpScratch*>(memory);
}

void FreeMinidumpScratch(MinidumpScratch* scratch) {
  if (scratch != nullptr) munmap(scratch, sizeof(MinidumpScratch));
}

int64_t WriteMinidump(int fd, const MinidumpRequest& request, MinidumpScratch* scratch) {
  // Data starts behind the header and directory, at 32 + 8 * 12 = 128.
  Output out{fd, kHeaderSize + kStreamCount * kDirectoryEntrySize, true};
  uint8_t directory[kStreamCount * kDirectoryEntrySize] = {};
  size_t streams = 0;
  // Fills the next directory slot. An `Append` in the argument list has already run when the slot
  // is written.
  auto add_stream = [&](uint32_t type, uint32_t size, uint32_t rva) {
    uint8_t* entry = directory + streams * kDirectoryEntrySize;
    Put32(entry, type);
    Put32(entry + 4, size);
    Put32(entry + 8, rva);
    ++streams;
  };

  // Has to come first: `CollectModules` and `StackRange` both parse this text. If the file cannot
  // be read, the size is 0 and the dump has no modules and only the red zone as stack.
  scratch->maps_size = ReadFile("/proc/self/maps", scratch->maps, sizeof(scratch->maps));
  CollectModules(scratch);

  FillContext(request.context, scratch->context);
  const uint32_t context_rva = out.Append(scratch->context, kContextSize);

  const uint64_t sp = static_cast<uint64_t>(request.context->uc_mcontext.gregs[REG_RSP]);
  uint64_t stack_start = 0;
  uint64_t stack_end = 0;
  StackRange(scratch, sp, &stack_start, &stack_end);
  const uint32_t stack_size = static_cast<uint32_t>(stack_end - stack_start);
  const uint32_t stack_rva =
      out.Append(reinterpret_cast<const void*>(stack_start), stack_size);

  // The size must equal that of the `info` array in `AppendSystemInfo`.
  add_stream(kSystemInfoStream, 56, AppendSystemInfo(&out, scratch));

  uint8_t exception[168] = {};
  Put32(exception + 0, static_cast<uint32_t>(request.thread_id));
  Put32(exception + 8, request.exception_code);
  Put32(exception + 12, request.exception_flags);
  Put64(exception + 24, request.exception_address);
  Put32(exception + 160, kContextSize);
  Put32(exception + 164, context_rva);
  add_stream(kExceptionStream, sizeof(exception), out.Append(exception, sizeof(exception)));

  uint8_t threads[4 + kThreadSize] = {};
  Put32(threads + 0, 1);
  uint8_t* thread = threads + 4;
  Put32(thread + 0, static_cast<uint32_t>(request.thread_id));
  Put64(thread + 24, stack_start);
  Put32(thread + 32, stack_size);
  // The stack bytes and the context are stored once; the thread, memory and exception records only
  // point to them.
  Put32(thread + 36, stack_rva);
  Put32(thread + 40, kContextSize);
  Put32(thread + 44, context_rva);
  add_stream(kThreadListStream, sizeof(threads), out.Append(threads, sizeof(threads)));

  uint32_t modules_size = 0;
  const uint32_t modules_rva = AppendModuleList(&out, scratch, &modules_size);
  add_stream(kModuleListStream, modules_size, modules_rva);

  uint8_t memory[4 + 16] = {};
  Put32(memory + 0, 1);
  Put64(memory + 4, stack_start);
  Put32(memory + 12, stack_size);
  Put32(memory + 16, stack_rva);
  add_stream(kMemoryListStream, sizeof(memory), out.Append(memory, sizeof(memory)));

  add_stream(kLinuxMapsStream, static_cast<uint32_t>(scratch->maps_size),
             out.Append(scratch->maps, scratch->maps_size));
  size_t size = ReadFile("/proc/self/status", scratch->file, sizeof(scratch->file));
  // Appended before the next `ReadFile` overwrites `scratch->file`. A file that could not be read
  // still gets its directory entry, with size 0.
  add_stream(kLinuxProcStatusStream, static_cast<uint32_t>(size), out.Append(scratch->file, size));
  size = ReadFile("/proc/self/cmdline", scratch->file, sizeof(scratch->file));
  add_stream(kLinuxCmdLineStream, static_cast<uint32_t>(size), out.Append(scratch->file, size));

  struct timespec now = {};
  syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
  uint8_t header[kHeaderSize] = {};
  Put32(header + 0, kSignature);
  Put32(header + 4, kVersion);
  Put32(header + 8, static_cast<uint32_t>(streams));
  Put32(header + 12, kHeaderSize);
  Put32(header + 20, static_cast<uint32_t>(now.tv_sec));
  // Written last, because the stream count and the directory are complete only now.
  out.WriteAt(0, header, sizeof(header));
  out.WriteAt(kHeaderSize, directory, streams * kDirectoryEntrySize);
  if (!out.ok) return -1;
  // Removes the tail of a longer earlier content. It also extends the file to the final position
  // when the last stream is empty and only alignment moved it.
  if (syscall(SYS_ftruncate, fd, static_cast<off_t>(out.position)) != 0) return -1;
  return static_cast<int64_t>(out.position);
}

// Kept out of line so that the captured registers belong to a frame of its own, which stays alive
// while `WriteMinidump` copies the stack.
__attribute__((noinline)) int64_t WriteMinidumpOfCallingThread(int fd, MinidumpScratch* scratch) {
  ucontext_t context;
  if (getcontext(&context) != 0) return -1;
  // The exception fields keep their defaults, which mark a dump taken without a signal.
  MinidumpRequest request;
  request.thread_id = static_cast<pid_t>(syscall(SYS_gettid));
  request.context = &context;
  return WriteMinidump(fd, request, scratch);
}

}  // namespace norvane::crash
