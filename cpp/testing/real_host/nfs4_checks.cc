/*
 * Runs NFSv4.1 checks against one export and prints a line for each, counted as passed, failed or,
 * on a control export, unsupported. The public functions work alike: they make a Printer, connect
 * clients of their own, work on paths below the export's pseudo path and return the Printer's
 * counts. Where later checks depend on one that failed, they are left out, so a failure can mean
 * that fewer lines follow. RunNfs4Checks fills the ChangeHistory that ChangesAfterRestart reads
 * once the server has restarted, so these two have to run in that order; the other two stand
 * alone.
 */
#include "testing/real_host/nfs4_checks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nfsc/libnfs.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "testing/real_host/nfs4_client.h"
#include "testing/real_host/real_host.h"

namespace norvane::testing {

namespace {

using Attributes = Nfs4Client::Attributes;

// Attribute numbers.
constexpr uint32_t kSupportedAttrs = 0;
constexpr uint32_t kChange = 3;
constexpr uint32_t kSize = 4;
constexpr uint32_t kFilehandle = 19;
constexpr uint32_t kMode = 33;
constexpr uint32_t kOwner = 36;
// Every attribute a server must support on every object (supported_attrs, type, fh_expire_type,
// change, size, link_support, symlink_support, named_attr, fsid, unique_handles, lease_time,
// rdattr_error and filehandle).
constexpr uint32_t kRdattrError = 11;
// In an NFSv4 bitmap attribute n is bit n % 32 of word n / 32. These numbers all lie below 32, so
// they fill one word: 0x80fff, bits 0 to 11 and bit 19.
const std::vector<uint32_t> kMandatory = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, kRdattrError,
                                          kFilehandle};

constexpr size_t kLargestLengthChecked = 8192;
constexpr size_t kLargeWrite = 1 << 20;
constexpr size_t kFragmentBytes = 2048;

// One printed line per check and the counts, as the session prints them.
class Printer {
 public:
  // Keeps references to both arguments, which have to outlive the Printer.
  Printer(const NfsSessionTarget& target, std::ostream& out) : target_(target), out_(out) {}

  // Prints the line, counts it and hands good back, so that a caller can decide whether to go on.
  // detail is printed only on a failure, so it may hold anything when the check passes.
  bool Check(const std::string& op, const std::string& what, bool good,
             const std::string& detail) {
    out_ << target_.name << " NFSv4.1 " << op << " " << what << ": "
         << (good ? "ok" : "unexpected " + detail) << std::endl;
    ++(good ? result_.passed : result_.failed);
    return good;
  }
  // A call that must answer `expected`.
  bool Status(const std::string& op, const std::string& what, uint32_t status, uint32_t expected,
              const Nfs4Client& client) {
    // The client comes by reference and its error() is read in here, after the call whose status
    // is an argument has finished.
    const std::string name = Nfs4Client::StatusName(expected);
    if (status == expected) {
      return Check(op, what + (expected == Nfs4Client::kOk ? "" : " answers " + name), true, "");
    }
    return Check(op, what, false,
                 Nfs4Client::StatusName(status) +
                     (client.error().empty() ? "" : " (" + client.error() + ")") + ", expected " +
                     name);
  }
  // What a control export lacks: counted apart there, a failure elsewhere.
  bool Supported(const std::string& op, const std::string& what, bool good,
                 const std::string& detail) {
    // On an export that is no control this is the same as Check. On a control export a lack is
    // counted in unsupported, yet false still comes back, as the behaviour asked for is missing.
    if (good || !target_.control) return Check(op, what, good, detail);
    out_ << target_.name << " NFSv4.1 " << op << " " << what << ": not supported by this export ("
         << detail << ")" << std::endl;
    ++result_.unsupported;
    return false;
  }
  const NfsSessionTarget& target() const { return target_; }
  const NfsSessionResult& result() const { return result_; }

 private:
  const NfsSessionTarget& target_;
  std::ostream& out_;
  NfsSessionResult result_;
};

// Writes the lowest `bytes` bytes, highest first, and drops anything above them. As a mode of four
// bytes, 0640 (0x1a0) becomes 00 00 01 a0.
std::string BigEndian(uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

// An XDR opaque or string.
std::string XdrOpaque(const std::string& text) {
  // The length counts the text without its padding: "65534" becomes 00 00 00 05, the five digits
  // and three zeros, 12 bytes in all.
  std::string out = BigEndian(text.size(), 4) + text;
  out.resize(out.size() + (4 - text.size() % 4) % 4, '\0');
  return out;
}

std::string Hex(const std::vector<uint32_t>& mask) {
  std::ostringstream out;
  out << std::hex;
  for (size_t i = 0; i < mask.size(); ++i) out << (i > 0 ? "," : "") << "0x" << mask[i];
  return out.str();
}

// Whether every attribute of `attributes` is set in `mask`.
bool HasAll(const std::vector<uint32_t>& mask, const std::vector<uint32_t>& attributes) {
  Attributes holder;
  holder.mask = mask;
  return std::all_of(attributes.begin(), attributes.end(),
                     [&](uint32_t a) { return holder.Has(a); });
}

// The bytes of the pattern for a write of `length` (a different pattern per length).
std::string Pattern(size_t length, uint32_t seed) {
  std::string data(length, '\0');
  // Seeds less than 256 apart differ at every position, so bytes left from a neighbouring write
  // cannot pass for new ones. Without i / 251 the pattern would repeat every 256 bytes, and data
  // shifted by a multiple of 256 would look right. With seed 1 it starts 7, 138, 13.
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return data;
}

uint32_t GetChange(Nfs4Client* client, const std::string& handle, uint64_t* change) {
  Attributes answer;
  const uint32_t status = client->GetAttrs(handle, Nfs4Client::Mask({kChange}), &answer);
  // *change keeps its old value when the call fails, which a caller that ignores the status has to
  // allow for.
  if (status == Nfs4Client::kOk) *change = answer.Number(0);
  return status;
}

// A regular file made with OPEN, WRITE of `data` (when there is any), COMMIT and CLOSE.
uint32_t MakeFileWith(Nfs4Client* client, const std::string& path, const std::string& data,
                      std::string* handle) {
  Nfs4Client::File file;
  uint32_t status = client->Open(path, true, &file);
  if (status != Nfs4Client::kOk) return status;
  uint32_t written = 0;
  if (!data.empty()) status = client->Write(file, 0, data, &written);
  // A WRITE may succeed and still take fewer bytes than it was given, which counts as a failure
  // here: 4096 of 5000 gives kTransportError.
  if (status == Nfs4Client::kOk && written != data.size()) status = Nfs4Client::kTransportError;
  if (status == Nfs4Client::kOk && !data.empty()) status = client->Commit(file);
  // Closed even after a failed WRITE or COMMIT, so that no open is left behind; the first failure
  // is the one returned. Once the OPEN has succeeded, the handle is handed out whatever came after
  // it.
  const uint32_t closed = client->CloseFile(&file);
  *handle = file.handle;
  return status != Nfs4Client::kOk ? status : closed;
}

// A regular file made with OPEN and CLOSE.
uint32_t MakeFile(Nfs4Client* client, const std::string& path, std::string* handle) {
  return MakeFileWith(client, path, "", handle);
}

// Waits, polling `done` every 100 ms, until it holds or `seconds` passed.
template <typename Predicate>
bool WaitFor(int seconds, Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The predicate runs at least once, and once more before each look at the clock, so a condition
  // that comes true late is still found. Its own running time is not cut off, so a slow predicate
  // can make the wait longer than `seconds`.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// GETATTR, VERIFY and NVERIFY of the mandatory attributes on every kind of object, and a READDIR
// of them all asking for those attributes.
void MandatoryAttributes(Nfs4Client* client, const std::string& base, Printer* p) {
  const std::string dir = base + "/types";
  if (!p->Status("CREATE", "directory for every object type", client->Create(dir, nullptr),
                 Nfs4Client::kOk, *client)) {
    return;
  }
  std::string handle;
  const std::string target = "file";
  // The number is the NFSv4 file type passed to CreateNode; 0 stands for the objects that are made
  // by another call.
  const std::vector<std::pair<std::string, uint32_t>> objects = {
      {"file", 0}, {"dir", 0}, {"link", 0}, {"fifo", 7}, {"socket", 6}, {"chardev", 4},
      {"blockdev", 3}};
  for (const auto& [name, type] : objects) {
    const std::string path = dir + "/" + name;
    uint32_t status;
    if (name == "file") {
      status = MakeFile(client, path, &handle);
    } else if (name == "dir") {
      status = client->Create(path, nullptr);
    } else if (name == "link") {
      status = client->Create(path, &target);
    } else {
      status = client->CreateNode(path, type, type == 4 ? 1 : 8, type == 4 ? 3 : 0);
    }
    p->Status("CREATE", name, status, Nfs4Client::kOk, *client);
  }
  for (const auto& [name, type] : objects) {
    const std::string path = dir + "/" + name;
    if (client->LookupHandle(path, &handle) != Nfs4Client::kOk) {
      p->Check("LOOKUP", name, false, client->error());
      continue;
    }
    Attributes supported;
    uint32_t status = client->GetAttrs(handle, Nfs4Client::Mask({kSupportedAttrs}), &supported);
    if (!p->Status("GETATTR", "supported_attrs of " + name, status, Nfs4Client::kOk, *client)) {
      continue;
    }
    // The value is itself a bitmap: its length, then its words.
    std::vector<uint32_t> listed;
    // The first four bytes are the word count, and the words follow from byte 4. The bound 8 +
    // word * 4 is the end of the word about to be read: a value of 12 bytes yields words 0 and 1.
    // A count larger than the answer, or above 8, therefore cannot carry the loop further.
    const uint64_t words = supported.Number(0, 4);
    for (uint64_t word = 0; word < words && word < 8 && 8 + word * 4 <= supported.values.size();
         ++word) {
      listed.push_back(static_cast<uint32_t>(supported.Number(4 + word * 4, 4)));
    }
    p->Check("GETATTR", "supported_attrs of " + name + " lists every mandatory attribute",
             HasAll(listed, kMandatory), "supported_attrs " + Hex(listed));
    Attributes mandatory;
    status = client->GetAttrs(handle, Nfs4Client::Mask(kMandatory), &mandatory);
    if (!p->Status("GETATTR", "mandatory attributes of " + name, status, Nfs4Client::kOk,
                   *client)) {
      continue;
    }
    // A server may leave out attributes it does not support and still answer NFS4_OK, so the
    // answer's mask is compared and not just the status.
    p->Check("GETATTR", "mandatory attributes of " + name + " all answered",
             mandatory.mask == Nfs4Client::Mask(kMandatory), "answered " + Hex(mandatory.mask));
    // rdattr_error is no attribute of the object: VERIFY and NVERIFY refuse it as an argument.
    std::vector<uint32_t> without_error = kMandatory;
    std::erase(without_error, kRdattrError);
    Attributes verified;
    // Asked for anew, so that mask and values hold exactly the attributes sent back below. Nothing
    // may modify the object in between, or its change attribute would no longer match.
    if (client->GetAttrs(handle, Nfs4Client::Mask(without_error), &verified) != Nfs4Client::kOk) {
      p->Check("GETATTR", "mandatory attributes of " + name + " but rdattr_error", false,
               client->error());
      continue;
    }
    // The same attributes go to both operations: VERIFY succeeds when they match the object and
    // NVERIFY when they differ, so equal values make NVERIFY answer NFS4ERR_SAME.
    p->Status("VERIFY", "mandatory attributes of " + name + " as answered",
              client->Verify(handle, verified, false), Nfs4Client::kOk, *client);
    p->Status("NVERIFY", "mandatory attributes of " + name + " as answered",
              client->Verify(handle, verified, true), Nfs4Client::kSame, *client);
    p->Status("VERIFY", "mandatory attributes of " + name + " with rdattr_error",
              client->Verify(handle, mandatory, false), Nfs4Client::kInvalid, *client);
    p->Status("NVERIFY", "mandatory attributes of " + name + " with rdattr_error",
              client->Verify(handle, mandatory, true), Nfs4Client::kInvalid, *client);
  }
  std::vector<Nfs4Client::DirEntry> entries;
  const uint32_t status =
      client->ReadDirAttrs(dir, Nfs4Client::Mask(kMandatory), 8172, 32768, &entries);
  if (p->Status("READDIR", "of every object type with the mandatory attributes", status,
                Nfs4Client::kOk, *client)) {
    // NFSv4 leaves "." and ".." out of READDIR, so the seven objects made above are the whole
    // listing.
    bool all = entries.size() == objects.size();
    std::string detail = std::to_string(entries.size()) + " entries";
    for (const Nfs4Client::DirEntry& entry : entries) {
      if (!HasAll(entry.attributes.mask, kMandatory)) {
        all = false;
        detail += ", " + entry.name + " with " + Hex(entry.attributes.mask);
      }
    }
    p->Check("READDIR", "entries carry every mandatory attribute", all, detail);
  }
}

void WriteLengths(Nfs4Client* client, const std::string& base, Printer* p);

// UNSTABLE WRITEs with the anonymous stateid of every length from 0 to 8 KiB at offset 0, each in
// one compound with two GETATTRs of the size, each read back; then 1 MiB in one WRITE. The calls
// go in record fragments of 2 KiB, so that the server holds the data of most writes in several
// buffers.
void WritesOfEveryLength(Nfs4Client* client, const std::string& base, Printer* p) {
  // The setting belongs to the client, which the other checks share. Having WriteLengths as a
  // function of its own means that the setting goes back to 0 whichever of its returns is taken.
  client->set_record_fragment_bytes(kFragmentBytes);
  WriteLengths(client, base, p);
  client->set_record_fragment_bytes(0);
}

void WriteLengths(Nfs4Client* client, const std::string& base, Printer* p) {
  std::string handle;
  const std::string path = base + "/lengths";
  if (!p->Status("OPEN", "file for writes of every length", MakeFile(client, path, &handle),
                 Nfs4Client::kOk, *client)) {
    return;
  }
  const std::string anonymous = Nfs4Client::AnonymousStateid();
  std::string failure;
  // The lengths go up, so each WRITE at offset 0 covers everything the file holds and, after the
  // empty one, makes it one byte longer. That is why both sizes can be compared with the length;
  // going down, the file would keep its larger size. The loop stops at the first failure, which
  // the one Check after it reports.
  for (size_t length = 0; length <= kLargestLengthChecked && failure.empty(); ++length) {
    const std::string data = Pattern(length, static_cast<uint32_t>(length));
    uint32_t written = 0;
    uint64_t sizes[2] = {0, 0};
    const uint32_t status = client->WriteThenSizes(handle, anonymous, 0, data, &written, sizes);
    if (status != Nfs4Client::kOk) {
      failure = "WRITE of " + std::to_string(length) + " bytes: " +
                Nfs4Client::StatusName(status) + " " + client->error();
    } else if (written != length || sizes[0] != length || sizes[1] != length) {
      failure = "WRITE of " + std::to_string(length) + " bytes took " + std::to_string(written) +
                ", sizes " + std::to_string(sizes[0]) + " and " + std::to_string(sizes[1]);
    } else if (length > 0) {
      std::string back;
      bool eof = false;
      const uint32_t read = client->ReadHandle(handle, anonymous, 0,
                                               static_cast<uint32_t>(length), &back, &eof);
      if (read != Nfs4Client::kOk || back != data) {
        failure = "READ after the WRITE of " + std::to_string(length) + " bytes: " +
                  Nfs4Client::StatusName(read) + ", " + std::to_string(back.size()) +
                  " bytes" + (back.size() == data.size() ? ", other bytes" : "");
      }
    }
  }
  p->Check("WRITE+GETATTR+GETATTR", "of every length 0 to 8192 at offset 0, read back",
           failure.empty(), failure);

  const std::string large_path = base + "/large";
  if (!p->Status("OPEN", "file for a 1 MiB write", MakeFile(client, large_path, &handle),
                 Nfs4Client::kOk, *client)) {
    return;
  }
  const std::string data = Pattern(kLargeWrite, 99);
  uint32_t written = 0;
  uint64_t sizes[2] = {0, 0};
  const uint32_t status = client->WriteThenSizes(handle, anonymous, 0, data, &written, sizes);
  if (!p->Status("WRITE+GETATTR+GETATTR", "of 1 MiB at offset 0", status, Nfs4Client::kOk,
                 *client)) {
    return;
  }
  p->Check("WRITE", "of 1 MiB took it all", written == kLargeWrite && sizes[1] == kLargeWrite,
           "took " + std::to_string(written) + ", size " + std::to_string(sizes[1]));
  std::string back;
  // A READ may return less than asked, so the loop moves on by what came. An empty piece ends it,
  // since offset would otherwise stand still; whatever is missing then shows in the comparison
  // after the loop.
  for (size_t offset = 0; offset < kLargeWrite;) {
    std::string piece;
    bool eof = false;
    if (client->ReadHandle(handle, anonymous, offset, 256 << 10, &piece, &eof) !=
            Nfs4Client::kOk ||
        piece.empty()) {
      break;
    }
    back += piece;
    offset += piece.size();
  }
  p->Check("READ", "of the 1 MiB back", back == data,
           std::to_string(back.size()) + " bytes" + (back.size() == data.size() ? ", others" : ""));
}

// The change attribute of a file and of a directory across modifications, and without one.
void ChangeAttribute(Nfs4Client* client, const std::string& base, const std::string& kept_path,
                     ChangeHistory* history, Printer* p) {
  std::string file;
  if (!p->Status("OPEN", "file whose change attribute is followed",
                 MakeFile(client, kept_path, &file), Nfs4Client::kOk, *client)) {
    return;
  }
  const std::string anonymous = Nfs4Client::AnonymousStateid();
  std::vector<std::pair<std::string, uint64_t>> values;
  // Records the value together with the step it follows, so that a repeat can be reported with the
  // names of both steps.
  auto note = [&](const std::string& after) {
    uint64_t change = 0;
    if (GetChange(client, file, &change) != Nfs4Client::kOk) return false;
    values.emplace_back(after, change);
    return true;
  };
  uint32_t written = 0;
  uint64_t sizes[2];
  bool ok = note("the create");
  // The && chain stops at the first failed call, so values gets no entry for a step that did not
  // happen. The second WRITE follows without a pause, so a change value taken from a coarse clock
  // could come out the same twice.
  ok = ok && client->WriteThenSizes(file, anonymous, 0, "first", &written, sizes) == 0;
  ok = ok && note("a WRITE");
  ok = ok && client->WriteThenSizes(file, anonymous, 2, "second", &written, sizes) == 0;
  ok = ok && note("a second WRITE at once");
  Attributes mode;
  mode.mask = Nfs4Client::Mask({kMode});
  mode.values = BigEndian(0640, 4);
  ok = ok && client->SetAttrs(file, anonymous, mode) == 0;
  ok = ok && note("a SETATTR of the mode");
  if (!p->Check("GETATTR", "change of a file after every modification", ok, client->error())) {
    return;
  }
  std::string detail;
  // Compares each value with all earlier ones and not just the last, as a value that comes back
  // later is just as wrong. Four values make six pairs.
  for (size_t i = 1; i < values.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (values[i].second == values[j].second) {
        detail += " after " + values[i].first + " as after " + values[j].first + " (" +
                  std::to_string(values[i].second) + ")";
      }
    }
  }
  p->Check("GETATTR", "change of a file differs after every modification", detail.empty(),
           "the same value" + detail);
  uint64_t again = 0;
  GetChange(client, file, &again);
  p->Check("GETATTR", "change of a file without a modification stays",
           again == values.back().second,
           std::to_string(again) + " after " + std::to_string(values.back().second));
  // Reached even when the checks above found equal values, so ChangesAfterRestart still gets a
  // history. The returns before this leave the history as it was.
  for (const auto& [after, change] : values) history->seen.insert(change);
  history->path = kept_path;
  history->last = again;

  std::string dir;
  const std::string dir_path = base + "/changes";
  if (!p->Status("CREATE", "directory whose change attribute is followed",
                 client->Create(dir_path, nullptr), Nfs4Client::kOk, *client) ||
      client->LookupHandle(dir_path, &dir) != Nfs4Client::kOk) {
    return;
  }
  // Index 0 is before the CREATE, 1 after it and 2 after the REMOVE. The directory is then as
  // empty as at the start, which is why 0 and 2 are compared as well: a value made from the
  // contents alone would come back.
  std::vector<uint64_t> dir_values(3, 0);
  ok = GetChange(client, dir, &dir_values[0]) == 0 &&
       client->Create(dir_path + "/entry", nullptr) == 0 &&
       GetChange(client, dir, &dir_values[1]) == 0 && client->Remove(dir_path + "/entry") == 0 &&
       GetChange(client, dir, &dir_values[2]) == 0;
  if (p->Check("GETATTR", "change of a directory around a CREATE and a REMOVE in it", ok,
               client->error())) {
    // NFS-Ganesha 4.3's FSAL_MEM keeps a directory's change across a CREATE in it.
    p->Supported("GETATTR", "change of a directory differs after a CREATE and after a REMOVE",
             dir_values[0] != dir_values[1] && dir_values[1] != dir_values[2] &&
                 dir_values[0] != dir_values[2],
             std::to_string(dir_values[0]) + ", " + std::to_string(dir_values[1]) + ", " +
                 std::to_string(dir_values[2]));
  }
}

// SETATTR of the size of closed files with the anonymous stateid, up from empty, up, down, and
// together with the owner: an answer of NFS4_OK has done all it was asked, so that GETATTR then
// shows the new size (and owner) and READ the old bytes up to the new size, zeros past the old
// end.
void SizesAndOwner(Nfs4Client* client, const std::string& base, Printer* p) {
  std::string owner_only;
  if (MakeFile(client, base + "/owner-only", &owner_only) != Nfs4Client::kOk) {
    p->Check("OPEN", "file for SETATTR of the owner", false, client->error());
    return;
  }
  const std::string anonymous = Nfs4Client::AnonymousStateid();
  Attributes owner;
  owner.mask = Nfs4Client::Mask({kOwner});
  owner.values = XdrOpaque("65534");
  // A server may answer owner 65534 with a name instead of the number. What it answers after a
  // SETATTR of the owner alone is therefore the yardstick for the combined case, and not the text
  // that was sent.
  Attributes expected_owner;
  if (!p->Status("SETATTR", "owner 65534", client->SetAttrs(owner_only, anonymous, owner),
                 Nfs4Client::kOk, *client) ||
      !p->Status("GETATTR", "owner after the SETATTR of the owner",
                 client->GetAttrs(owner_only, Nfs4Client::Mask({kOwner}), &expected_owner),
                 Nfs4Client::kOk, *client)) {
    return;
  }
  auto text = [](const std::string& xdr) { return xdr.size() > 4 ? xdr.substr(4) : "?"; };

  struct Case {
    std::string name;
    size_t written;
    uint64_t size;
    bool with_owner;
  };
  const std::vector<Case> cases = {
      {"size-and-owner", 0, 10, true},
      {"empty-up", 0, 10, false},
      {"up", 1000, 5000, false},
      {"down", 5000, 100, false},
  };
  for (const Case& c : cases) {
    const std::string what = (c.with_owner ? "size " + std::to_string(c.size) +
                                                 " and owner 65534 together"
                                           : "size " + std::to_string(c.size)) +
                              " of a closed file of " + std::to_string(c.written) + " bytes";
    const std::string data = Pattern(c.written, static_cast<uint32_t>(c.size));
    std::string handle;
    if (!p->Status("OPEN+WRITE+CLOSE", c.name + " with " + std::to_string(c.written) + " bytes",
                   MakeFileWith(client, base + "/" + c.name, data, &handle), Nfs4Client::kOk,
                   *client)) {
      continue;
    }
    Attributes attributes;
    attributes.mask = Nfs4Client::Mask(c.with_owner ? std::vector<uint32_t>{kSize, kOwner}
                                                    : std::vector<uint32_t>{kSize});
    // The values must stand in the order of their attribute numbers: size (4) first, as eight
    // bytes, then owner (36). For 10 and "65534" that is 8 + 12 = 20 bytes.
    attributes.values = BigEndian(c.size, 8) + (c.with_owner ? XdrOpaque("65534") : "");
    if (!p->Status("SETATTR", what, client->SetAttrs(handle, anonymous, attributes),
                   Nfs4Client::kOk, *client)) {
      continue;
    }
    Attributes answered;
    if (!p->Status("GETATTR", "after the SETATTR of " + what,
                   client->GetAttrs(handle, attributes.mask, &answered), Nfs4Client::kOk,
                   *client)) {
      continue;
    }
    const uint64_t size = answered.Number(0);
    p->Check("GETATTR", "after the SETATTR of " + what + " shows the size", size == c.size,
             "size " + std::to_string(size));
    if (c.with_owner) {
      // The answer has the same order, so the owner begins after the eight bytes of the size. The
      // min keeps substr from throwing when the answer is shorter.
      const std::string owner_answered =
          answered.values.substr(std::min<size_t>(8, answered.values.size()));
      p->Check("GETATTR", "after the SETATTR of " + what + " shows the owner",
               owner_answered == expected_owner.values,
               "owner " + text(owner_answered) + " where a SETATTR of the owner alone gives " +
                   text(expected_owner.values));
    }
    // Old bytes up to the shorter of the two lengths, then zeros. From 1000 to 5000 bytes this
    // gives 1000 pattern bytes and 4000 zeros; from 5000 to 100 it gives the first 100 bytes.
    std::string expected = data.substr(0, std::min<size_t>(c.written, c.size));
    expected.resize(c.size, '\0');
    std::string back;
    bool eof = false;
    if (!p->Status("READ", "after the SETATTR of " + what,
                   client->ReadHandle(handle, anonymous, 0, 8192, &back, &eof), Nfs4Client::kOk,
                   *client)) {
      continue;
    }
    if (back.size() != expected.size()) {
      p->Check("READ", "after the SETATTR of " + what + " reads the new size", false,
               std::to_string(back.size()) + " bytes where " + std::to_string(c.size) +
                   " were expected");
    } else {
      // FSAL_MEM leaves other bytes than zeros past the old end.
      p->Supported("READ", "after the SETATTR of " + what + " reads the old bytes and zeros",
                   back == expected, "other bytes");
    }
  }
}

// SETATTR of the size under the stateid of an open for writing, by a user who may no longer
// open the file for writing (its mode became 0444 after the open), as ftruncate(2) on a
// descriptor open for writing: the file is cut through that open, whose reads and writes see
// the new size.
void TruncateThroughOpen(Nfs4Client* root, const std::string& base, int port, Printer* p) {
  const std::string dir = base + "/cut";
  // Lets uid 1000 create its file in a directory that root has made.
  Attributes open_to_all;
  open_to_all.mask = Nfs4Client::Mask({kMode});
  open_to_all.values = BigEndian(0777, 4);
  std::string dir_handle;
  if (root->Create(dir, nullptr) != Nfs4Client::kOk ||
      root->LookupHandle(dir, &dir_handle) != Nfs4Client::kOk ||
      root->SetAttrs(dir_handle, Nfs4Client::AnonymousStateid(), open_to_all) != Nfs4Client::kOk) {
    p->Check("CREATE", "directory open to every user", false, root->error());
    return;
  }
  // A second client with a session of its own, whose calls are made as uid 1000. Root would prove
  // little here, because servers commonly let root write whatever the mode says.
  Nfs4Client user(1, 1000, 1000);
  Nfs4Client::File file;
  if (!p->Status("EXCHANGE_ID/CREATE_SESSION", "as uid 1000", user.Connect(port),
                 Nfs4Client::kOk, user) ||
      !p->Status("OPEN", "file to cut while open, as uid 1000", user.Open(dir + "/file", true, &file),
                 Nfs4Client::kOk, user)) {
    return;
  }
  const std::string data = Pattern(64 << 10, 5);
  uint32_t written = 0;
  Attributes read_only;
  read_only.mask = Nfs4Client::Mask({kMode});
  read_only.values = BigEndian(0444, 4);
  Attributes size;
  size.mask = Nfs4Client::Mask({kSize});
  size.values = BigEndian(100, 8);
  // The mode is changed with the anonymous stateid, as that is the file owner's right and needs no
  // open. The size below goes under the open's stateid, which carries the write access that the
  // mode no longer grants.
  const bool ok =
      user.Write(file, 0, data, &written) == Nfs4Client::kOk && written == data.size() &&
      user.SetAttrs(file.handle, Nfs4Client::AnonymousStateid(), read_only) == Nfs4Client::kOk;
  if (!p->Check("WRITE+SETATTR", "64 KiB, then mode 0444", ok, user.error())) {
    user.CloseFile(&file);
    return;
  }
  if (!p->Status("SETATTR", "size 100 under the open's stateid",
                 user.SetAttrs(file.handle, file.open_stateid, size), Nfs4Client::kOk, user) ||
      !p->Status("WRITE", "1 byte at 200 through the open", user.Write(file, 200, "z", &written),
                 Nfs4Client::kOk, user)) {
    user.CloseFile(&file);
    return;
  }
  // The file is cut to 100 bytes and then written at 200: 100 old bytes, a hole of 100 that must
  // read as zeros, and the "z", 201 in all. Old bytes showing in the hole would mean that the cut
  // did not reach the data behind this open.
  const std::string expected = data.substr(0, 100) + std::string(100, '\0') + "z";
  std::string back;
  bool eof = false;
  user.Read(file, 0, 64 << 10, &back, &eof);
  // A control export may keep the old bytes past the cut.
  p->Supported("READ", "of the cut file through its open", back == expected,
               std::to_string(back.size()) + " bytes where 201 were expected" +
                   (back.size() == expected.size() ? " (other bytes)" : ""));
  user.Commit(file);
  user.CloseFile(&file);
  // Another client asks for the same bytes, without an open and after the user's CLOSE, so the
  // answer does not rest on what that open saw.
  root->ReadHandle(file.handle, Nfs4Client::AnonymousStateid(), 0, 64 << 10, &back, &eof);
  p->Supported("READ", "of the cut file after its close", back == expected,
               std::to_string(back.size()) + " bytes where 201 were expected" +
                   (back.size() == expected.size() ? " (other bytes)" : ""));
}

// An NFSv4.0 client (libnfs) that opens `path` (below the export) for writing, writes, locks its
// first 100 bytes and goes away without closing it. False, with the reason, when a call failed.
bool GoneNfs40Client(const NfsSessionTarget& target, const std::string& path, std::string* why) {
  nfs_context* nfs = nfs_init_context();
  if (nfs == nullptr) {
    *why = "no libnfs context";
    return false;
  }
  nfs_set_timeout(nfs, Nfs4Client::DefaultCallTimeoutMs());
  nfs_set_autoreconnect(nfs, 0);
  // The export in the name too: the checks of two exports of one host may run at once, and a
  // name shared by two clients would make the second end the first one's state.
  const std::string name = "norvane-gone-" + std::to_string(getpid()) + "-" + target.pseudo + path;
  nfs4_set_client_name(nfs, name.c_str());
  const std::string url = "nfs://127.0.0.1" + target.pseudo +
                          "?nfsport=" + std::to_string(target.nfs_port) +
                          "&mountport=" + std::to_string(target.mount_port) + "&version=4";
  nfs_url* parsed = nfs_parse_url_dir(nfs, url.c_str());
  // parsed is null for a URL that libnfs cannot read; the mount is then skipped and ok stays
  // false. The mount uses its strings, so it is destroyed only afterwards.
  bool ok = parsed != nullptr && nfs_mount(nfs, parsed->server, parsed->path) == 0;
  if (parsed != nullptr) nfs_destroy_url(parsed);
  nfsfh* fh = nullptr;
  // Debian 12's libnfs fails NFSv4 writes of 4 KiB and more inside the client.
  const std::string data = Pattern(2048, 77);
  ok = ok && nfs_open2(nfs, path.c_str(), O_CREAT | O_RDWR, 0644, &fh) == 0;
  ok = ok && nfs_write(nfs, fh, data.size(), data.data()) == static_cast<int>(data.size());
  // The write has moved the file position to 2048 and the lock counts from the position, so
  // without the seek bytes 2048 to 2147 would be locked and not the first 100.
  ok = ok && nfs_lseek(nfs, fh, 0, SEEK_SET, nullptr) == 0;
  ok = ok && nfs_lockf(nfs, fh, NFS4_F_LOCK, 100) == 0;
  if (!ok) {
    const char* error = nfs_get_error(nfs);
    *why = error != nullptr ? error : "failed";
  }
  // Gone: the connection ends without a CLOSE, a LOCKU or a RENEW.
  nfs_destroy_context(nfs);
  return ok;
}

}  // namespace

NfsSessionResult RunNfs4Checks(const NfsSessionTarget& target, ChangeHistory* history,
                               std::ostream& out) {
  Printer p(target, out);
  Nfs4Client client(1, 0, 0);
  if (!p.Status("EXCHANGE_ID/CREATE_SESSION", "for the checks", client.Connect(target.nfs_port),
                Nfs4Client::kOk, client)) {
    return p.result();
  }
  const std::string base = target.pseudo + "/nfs4-checks";
  if (!p.Status("CREATE", base, client.Create(base, nullptr), Nfs4Client::kOk, client)) {
    return p.result();
  }
  // The checks share this one connected client. Each reports its own failures and returns nothing,
  // so one that fails does not keep the next from running.
  MandatoryAttributes(&client, base, &p);
  WritesOfEveryLength(&client, base, &p);
  // ChangesAfterRestart looks the file up again under this path, so it has to stay in place until
  // then.
  ChangeAttribute(&client, base, target.pseudo + "/nfs4-change-history", history, &p);
  SizesAndOwner(&client, base, &p);
  TruncateThroughOpen(&client, base, target.nfs_port, &p);
  return p.result();
}

NfsSessionResult ChangesAfterRestart(const NfsSessionTarget& target, const ChangeHistory& history,
                                     std::ostream& out) {
  Printer p(target, out);
  if (target.control) {
    // A control export in memory loses its files with the server.
    p.Supported("GETATTR", "change after the restart", false, "files are not kept");
    return p.result();
  }
  Nfs4Client client(1, 0, 0);
  std::string handle;
  if (!p.Status("EXCHANGE_ID/CREATE_SESSION", "after the restart",
                client.Connect(target.nfs_port), Nfs4Client::kOk, client) ||
      !p.Status("LOOKUP", history.path, client.LookupHandle(history.path, &handle),
                Nfs4Client::kOk, client)) {
    return p.result();
  }
  uint64_t change = 0;
  GetChange(&client, handle, &change);
  // Clients take an equal change value to mean equal contents, so an old value that comes back
  // would make them trust outdated data. With 5, 6, 7 and 8 seen and 8 the last, 8 and 9 pass and
  // 6 fails.
  p.Check("GETATTR", "change after the restart is the last one or new",
          change == history.last || history.seen.count(change) == 0,
          std::to_string(change) + " was seen before another modification");
  uint32_t written = 0;
  uint64_t sizes[2];
  client.WriteThenSizes(handle, Nfs4Client::AnonymousStateid(), 0, "after", &written, sizes);
  const uint64_t before_write = change;
  // A WRITE that changed nothing leaves the value as it was, and so does a GetChange that fails;
  // either way the test against before_write fails the check.
  GetChange(&client, handle, &change);
  p.Check("GETATTR", "change after a WRITE after the restart was never seen before",
          change != before_write && history.seen.count(change) == 0,
          std::to_string(change) + " (before the WRITE " + std::to_string(before_write) + ")");
  return p.result();
}

NfsSessionResult NamePrefetch(const NfsSessionTarget& target, int status_port,
                              std::ostream& out) {
  Printer p(target, out);
  const std::string dir = target.pseudo + "/nfs4-prefetch";
  constexpr int kFiles = 8;
  // Pads the number to four digits, so that name order is number order: 7 gives img_0007.png. n
  // must not have more than four digits, or the padding length would wrap.
  auto path = [&](int n) {
    const std::string number = std::to_string(n);
    return dir + "/img_" + std::string(4 - number.size(), '0') + number + ".png";
  };
  {
    // Lives in a scope of its own, so the writer is gone before the counters are read and the
    // reader connects.
    Nfs4Client writer(1, 0, 0);
    if (!p.Status("EXCHANGE_ID/CREATE_SESSION", "for the sequence of files",
                  writer.Connect(target.nfs_port), Nfs4Client::kOk, writer) ||
        !p.Status("CREATE", "directory of the sequence", writer.Create(dir, nullptr),
                  Nfs4Client::kOk, writer)) {
      return p.result();
    }
    // Written under other names and renamed: the writer's own opens are no part of the
    // sequence.
    bool made = true;
    for (int n = 1; n <= kFiles && made; ++n) {
      const std::string written = "written-" + std::to_string(n);
      const std::string name = path(n).substr(dir.size() + 1);
      std::string handle;
      // Each file gets its number as the seed, so the reader can tell when it is handed the data
      // of another file.
      made = MakeFileWith(&writer, dir + "/" + written, Pattern(4096, static_cast<uint32_t>(n)),
                          &handle) == Nfs4Client::kOk &&
             writer.Rename(dir, written, name) == Nfs4Client::kOk;
    }
    if (!p.Check("OPEN+WRITE+CLOSE+RENAME", std::to_string(kFiles) + " files img_0001.png ...",
                 made, writer.error())) {
      return p.result();
    }
  }
  // Read after the writer's work and before the reader's first open. The counters may already hold
  // earlier prefetches, so only their growth from here is judged.
  const int64_t triggered = ModuleCounter(status_port, "/file/prefetches_triggered");
  const int64_t successful = ModuleCounter(status_port, "/file/prefetches_successful");
  if (!p.Check("GET", "the prefetch counters of the module's status server",
               triggered >= 0 && successful >= 0,
               "\"/file/prefetches_triggered\" " + std::to_string(triggered) +
                   ", \"/file/prefetches_successful\" " + std::to_string(successful))) {
    return p.result();
  }

  // The reader: a listing of the directory, then every file opened, read and closed in turn.
  Nfs4Client reader(1, 0, 0);
  std::vector<std::string> names;
  int calls = 0;
  if (!p.Status("EXCHANGE_ID/CREATE_SESSION", "of the reader of the sequence",
                reader.Connect(target.nfs_port), Nfs4Client::kOk, reader) ||
      !p.Status("READDIR", "of the sequence", reader.ReadDir(dir, &names, &calls),
                Nfs4Client::kOk, reader)) {
    return p.result();
  }
  p.Check("READDIR", "of the sequence lists its files", names.size() == kFiles,
          std::to_string(names.size()) + " entries");
  std::string detail;
  for (int n = 1; n <= kFiles && detail.empty(); ++n) {
    Nfs4Client::File file;
    std::string data;
    bool eof = false;
    if (reader.Open(path(n), false, &file) != Nfs4Client::kOk ||
        reader.Read(file, 0, 4096, &data, &eof) != Nfs4Client::kOk ||
        reader.CloseFile(&file) != Nfs4Client::kOk) {
      detail = path(n) + ": " + reader.error();
    } else if (data != Pattern(4096, static_cast<uint32_t>(n))) {
      detail = path(n) + ": other bytes";
    }
  }
  if (!p.Check("OPEN+READ+CLOSE", "of the sequence's files in name order", detail.empty(),
               detail)) {
    return p.result();
  }
  int64_t triggered_after = -1;
  int64_t successful_after = -1;
  // The pre-opens run on the client's shared pool, behind its other work: on a loaded machine
  // under the sanitizers half a minute saw two of the six end.
  const bool prefetched = WaitFor(120, [&] {
    // The captured variables keep the last reading, which the message shows when the wait fails. A
    // negative reading cannot end the wait, because the starting values are at least 0.
    triggered_after = ModuleCounter(status_port, "/file/prefetches_triggered");
    successful_after = ModuleCounter(status_port, "/file/prefetches_successful");
    // The second open names the next two files, the third one more: all of them exist, and
    // each pre-open reports its end.
    return triggered_after - triggered >= 3 && successful_after - successful >= 3;
  });
  p.Check("OPEN", "of the sequence in name order makes the module pre-open the next files",
          prefetched,
          "\"/file/prefetches_triggered\" " + std::to_string(triggered_after) + " (before " +
              std::to_string(triggered) + "), \"/file/prefetches_successful\" " +
              std::to_string(successful_after) + " (before " + std::to_string(successful) + ")");
  return p.result();
}

NfsSessionResult ExpiredClients(const NfsSessionTarget& target, int status_port,
                                int lease_seconds, std::ostream& out) {
  Printer p(target, out);
  const std::string base = target.pseudo + "/nfs4-expiry";
  Nfs4Client setup(1, 0, 0);
  if (!p.Status("EXCHANGE_ID/CREATE_SESSION", "for the expiry checks",
                setup.Connect(target.nfs_port), Nfs4Client::kOk, setup)) {
    return p.result();
  }
  // The status is not looked at; if the directory is missing, the OPENs below fail and are
  // reported.
  setup.Create(base, nullptr);
  // Taken before any of the clients opens a file. A status_port of 0 or less leaves out the
  // counter check, here and at the end.
  const int64_t open_before =
      status_port > 0 ? ModuleCounter(status_port, "/files/current_open_files") : 0;

  // Clients that open, write and lock three files each and go away without a word; one more for
  // the server's shutdown.
  constexpr int kClients = 3;
  constexpr int kFiles = 3;
  auto path = [&](int c, int f) {
    return base + "/client" + std::to_string(c) + "-file" + std::to_string(f);
  };
  // The files of clients 0 to 2 are asked for again further down. Client 3, the last round of the
  // loop, only leaves its files behind and has no part in the lock check.
  for (int c = 0; c <= kClients; ++c) {
    Nfs4Client gone(1, 0, 0);
    bool ok = gone.Connect(target.nfs_port) == Nfs4Client::kOk;
    for (int f = 0; f < kFiles && ok; ++f) {
      Nfs4Client::File file;
      uint32_t written = 0;
      ok = gone.Open(path(c, f), true, &file) == Nfs4Client::kOk &&
           gone.Write(file, 0, Pattern(4096, c * 10 + f), &written) == Nfs4Client::kOk &&
           gone.Lock(&file, 0, 100) == Nfs4Client::kOk;
    }
    p.Check("OPEN+WRITE+LOCK", "client " + std::to_string(c) + " with " + std::to_string(kFiles) +
                                   " files, then gone" + (c == kClients ? " until the shutdown" : ""),
            ok, gone.error());
    gone.Abandon();
    // A file of the gone client that another client removes: what the gone client wrote has
    // nowhere to go when its lock is released.
    if (c == 0 || c == kClients) {
      // Removes the last of the three files, client0-file2 or client3-file2. The lock check leaves
      // client 0's removed file out, as it could no longer be opened.
      p.Status("REMOVE", path(c, kFiles - 1) + " of the gone client", setup.Remove(path(c, kFiles - 1)),
               Nfs4Client::kOk, setup);
    }
  }

  std::string why;
  const std::string v40_path = "/nfs4-expiry/nfsv40-file";
  // why is passed by reference, so Check sees what GoneNfs40Client stores there while the same
  // argument list is evaluated. The path starts below the export, because libnfs mounts the export
  // itself; the lock check puts target.pseudo before it.
  p.Check("OPEN+WRITE+LOCK", "an NFSv4.0 client, then gone", GoneNfs40Client(target, v40_path, &why),
          why);

  // Another client gets every range once the server has ended the gone clients' state.
  Nfs4Client next(1, 0, 0);
  if (!p.Status("EXCHANGE_ID/CREATE_SESSION", "of the client after them",
                next.Connect(target.nfs_port), Nfs4Client::kOk, next)) {
    return p.result();
  }
  std::string detail;
  const bool granted = WaitFor(lease_seconds * 4 + 30, [&] {
    // Nine files: one of the NFSv4.0 client, two of client 0 and three each of clients 1 and 2.
    std::vector<std::string> paths = {target.pseudo + v40_path};
    for (int c = 0; c < kClients; ++c) {
      for (int f = 0; f < (c == 0 ? kFiles - 1 : kFiles); ++f) paths.push_back(path(c, f));
    }
    // Every poll begins again with the first file and keeps nothing from the one before: a lock
    // that was granted is released, and the file is closed before the next is tried.
    for (const std::string& locked : paths) {
      Nfs4Client::File file;
      if (next.Open(locked, false, &file) != Nfs4Client::kOk) {
        detail = "OPEN " + locked + ": " + next.error();
        return false;
      }
      // A length of all ones reaches to the end of the file, however long it is, so this lock
      // conflicts with any range a gone client still holds there.
      const uint32_t status = next.Lock(&file, 0, 0xffffffffffffffffull);
      if (status == Nfs4Client::kOk) next.Unlock(&file, 0, 0xffffffffffffffffull);
      next.CloseFile(&file);
      if (status != Nfs4Client::kOk) {
        detail = "LOCK " + locked + ": " + Nfs4Client::StatusName(status);
        return false;
      }
    }
    return true;
  });
  p.Check("LOCK", "of the gone clients' ranges after their lease", granted, detail);
  if (status_port > 0) {
    int64_t open_after = -1;
    // The client still connected and the shutdown client keep theirs: 3 files.
    const bool closed = WaitFor(lease_seconds * 2 + 30, [&] {
      open_after = ModuleCounter(status_port, "/files/current_open_files");
      // open_before is tested in here, so a starting value that could not be read fails the check,
      // after the full wait. With 2 files open before the clients, up to 5 may remain.
      return open_before >= 0 && open_after >= 0 && open_after <= open_before + kFiles;
    });
    p.Check("CLOSE", "the module keeps no file of the gone clients open", closed,
            "\"/files/current_open_files\" " + std::to_string(open_after) + ", " +
                std::to_string(open_before) + " before the clients, " + std::to_string(kFiles) +
                " held by the client left for the shutdown");
  }
  return p.result();
}

}  // namespace norvane::testing
