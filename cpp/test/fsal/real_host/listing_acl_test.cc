// The ACLs a directory listing hands to the real NFS-Ganesha: an NFSv4.1 READDIR that asks for
// the ACL answers each entry's ACL as a GETATTR of the file does, and a GETATTR of the ACL after
// the listing (the host caches what the listing gave it) still sees the file's ACL. A file
// without an ACL answers the ACL of its mode both ways. And a directory changed by removals after
// the host cached its listing, whole (NFSv3, libnfs) or in part (NFSv4.1), lists every entry
// left, at once. A removal or rename that the metadata service carried out but whose answer was
// lost leaves the name out of the host's listings once its retry is answered "no such file". A
// listing without end answers NFS4ERR_IO at the default bound of a listing, before the host's
// memory grows by more than 64 MiB.
//
// The program runs norvane-testcluster (volume "volume") and the real host with the module
// exporting it, in namespaces of its own where the machine allows it. The ACLs are set through
// NFSv4.1, then the host is started again, so that it knows the files only from the listing, and
// the metadata service refuses every ACL asked for on its own (no request per entry).

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nfsc/libnfs.h>

#include "testing/main/beside_program.h"
#include "testing/main/test_watchdog.h"
#include "testing/process/cluster_process.h"
#include "testing/real_host/host_test_main.h"
#include "testing/real_host/nfs4_client.h"
#include "testing/real_host/real_host.h"

namespace norvane::testing {
namespace {

bool private_namespace = false;

constexpr uint32_t kAttrType = 1;
constexpr uint32_t kAttrAcl = 12;
constexpr uint32_t kAttrFileId = 20;

constexpr uint32_t kAllow = 0;
constexpr uint32_t kReadData = 0x1;
constexpr uint32_t kWriteData = 0x2;
constexpr uint32_t kAppendData = 0x4;
constexpr uint32_t kExecute = 0x20;
constexpr uint32_t kReadAttributes = 0x80;
constexpr uint32_t kIdentifierGroup = 0x40;

struct Ace {
  uint32_t type;
  uint32_t flags;
  uint32_t mask;
  std::string who;
};

void PutU32(uint32_t value, std::string* out) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
}

// The XDR value of the ACL attribute.
std::string EncodeAcl(const std::vector<Ace>& aces) {
  std::string out;
  PutU32(static_cast<uint32_t>(aces.size()), &out);
  for (const Ace& ace : aces) {
    PutU32(ace.type, &out);
    PutU32(ace.flags, &out);
    PutU32(ace.mask, &out);
    PutU32(static_cast<uint32_t>(ace.who.size()), &out);
    out += ace.who;
    out.append((4 - ace.who.size() % 4) % 4, '\0');
  }
  return out;
}

// The ACL within attribute values `values` of the attributes in `mask` (of which the ACL is the
// only one of variable length): each entry as "ALLOW flags mask who". Empty for a value that
// does not decode.
std::vector<std::string> DecodeAcl(const Nfs4Client::Attributes& attributes) {
  size_t at = 0;
  const std::string& values = attributes.values;
  auto u32 = [&](uint32_t* value) {
    if (at + 4 > values.size()) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) *value = *value << 8 | static_cast<uint8_t>(values[at + i]);
    at += 4;
    return true;
  };
  std::vector<std::string> aces;
  // Attributes before the ACL in number order: the type (4 bytes).
  if (attributes.Has(kAttrType)) at += 4;
  uint32_t count = 0;
  if (!attributes.Has(kAttrAcl) || !u32(&count) || count > 1000) return {};
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t type = 0;
    uint32_t flags = 0;
    uint32_t mask = 0;
    uint32_t length = 0;
    if (!u32(&type) || !u32(&flags) || !u32(&mask) || !u32(&length) ||
        at + length > values.size()) {
      return {};
    }
    const std::string who = values.substr(at, length);
    at += (length + 3) / 4 * 4;
    std::ostringstream text;
    text << (type == kAllow ? "ALLOW" : "DENY") << " 0x" << std::hex << flags << " 0x" << mask
         << " " << who;
    aces.push_back(text.str());
  }
  return aces;
}

class ListingAclTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    ASSERT_TRUE(StartHostWithOneVolume("/tmp/norvane-listing-acl.XXXXXX", BuiltPrograms(), 1,
                                       private_namespace, &run_dir_, &cluster_, &host_, &why))
        << why;
  }

  // The host logs at CRIT the I/O error of the listing without end, and nothing else.
  static void TearDownTestSuite() {
    StopHostAndCluster(&host_, &cluster_, [](const std::string& line) {
      return line.find(" :NFS4 :CRIT :Error I/O error in nfs4_op_readdir converted to "
                       "NFS4ERR_IO") != std::string::npos;
    });
  }

  static std::unique_ptr<Nfs4Client> Connect() { return ConnectNfs41Client(*host_); }

  // Starts the host again: it forgets every file it knew.
  static void RestartHost() {
    std::string why;
    ASSERT_TRUE(host_->Stop(&why)) << why;
    ASSERT_TRUE(host_->Start(&why)) << why;
  }

  // Creates the (empty, closed) file `path`.
  static void CreateFile(Nfs4Client* client, const std::string& path) {
    Nfs4Client::File file;
    ASSERT_EQ(client->Open(path, true, &file), Nfs4Client::kOk) << client->error();
    ASSERT_EQ(client->CloseFile(&file), Nfs4Client::kOk) << client->error();
  }

  static std::vector<std::string> GetAcl(Nfs4Client* client, const std::string& path) {
    std::string handle;
    EXPECT_EQ(client->LookupHandle(path, &handle), Nfs4Client::kOk) << client->error();
    Nfs4Client::Attributes attributes;
    EXPECT_EQ(client->GetAttrs(handle, Nfs4Client::Mask({kAttrAcl}), &attributes), Nfs4Client::kOk)
        << client->error();
    return DecodeAcl(attributes);
  }

  static inline std::string run_dir_;
  static inline TestClusterProcess* cluster_ = nullptr;
  static inline RealHost* host_ = nullptr;
};

TEST_F(ListingAclTest, AListingCarriesEachEntrysAcl) {
  std::unique_ptr<Nfs4Client> client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->Create("/volume/listed", nullptr), Nfs4Client::kOk) << client->error();
  // Two files with ACLs of their own (each names a user or a group, which no mode can say), one
  // without.
  const std::vector<std::pair<std::string, std::vector<Ace>>> set = {
      {"named_user",
       {{kAllow, 0, kReadData | kWriteData | kReadAttributes, "OWNER@"},
        {kAllow, 0, kReadData | kWriteData | kAppendData, "daemon@localdomain"},
        {kAllow, 0, kReadAttributes, "EVERYONE@"}}},
      {"named_group",
       {{kAllow, 0, kReadData | kReadAttributes, "OWNER@"},
        {kAllow, kIdentifierGroup, kReadData | kExecute, "bin@localdomain"},
        {kAllow, 0, kReadAttributes, "EVERYONE@"}}},
  };
  for (const auto& [name, aces] : set) {
    const std::string path = "/volume/listed/" + name;
    CreateFile(client.get(), path);
    std::string handle;
    ASSERT_EQ(client->LookupHandle(path, &handle), Nfs4Client::kOk) << client->error();
    Nfs4Client::Attributes acl;
    acl.mask = Nfs4Client::Mask({kAttrAcl});
    acl.values = EncodeAcl(aces);
    ASSERT_EQ(client->SetAttrs(handle, Nfs4Client::AnonymousStateid(), acl), Nfs4Client::kOk)
        << name << ": " << client->error();
  }
  // Entries without an ACL of their own, each answering the ACL of its mode: a file, then a
  // directory (another mode), then a file again, listed one after the other.
  CreateFile(client.get(), "/volume/listed/plain");
  ASSERT_EQ(client->Create("/volume/listed/plain_dir", nullptr), Nfs4Client::kOk)
      << client->error();
  CreateFile(client.get(), "/volume/listed/plain_file");
  // What a GETATTR of each file answers, from a host that did not list the directory.
  client.reset();
  RestartHost();
  client = Connect();
  ASSERT_NE(client, nullptr);
  const std::vector<std::string> names = {"named_user", "named_group", "plain", "plain_dir",
                                          "plain_file"};
  std::map<std::string, std::vector<std::string>> expected;
  for (const std::string& name : names) {
    expected[name] = GetAcl(client.get(), "/volume/listed/" + name);
    EXPECT_FALSE(expected[name].empty()) << name;
  }
  // The files with ACLs answer their named entries.
  for (const char* name : {"named_user", "named_group"}) {
    const std::string named = name == std::string("named_user") ? " daemon" : " bin";
    bool found = false;
    for (const std::string& ace : expected[name])
      found = found || ace.find(named) != std::string::npos;
    EXPECT_TRUE(found) << name << ": " << ::testing::PrintToString(expected[name]);
  }
  // The directory's mode gives another ACL than the files' mode.
  EXPECT_NE(expected["plain_dir"], expected["plain"]);
  EXPECT_EQ(expected["plain_file"], expected["plain"]);

  // A host that knows the files from the listing alone, while the service refuses every ACL
  // asked for on its own: what the host answers comes from the listing, not from a request per
  // entry.
  client.reset();
  RestartHost();
  client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(cluster_->Command("error metadata:volume 22001 23 ACCESS_DENIED 100000"), "ok");
  std::vector<Nfs4Client::DirEntry> entries;
  ASSERT_EQ(
      client->ReadDirAttrs("/volume/listed", Nfs4Client::Mask({kAttrType, kAttrAcl, kAttrFileId}),
                           8192, 65536, &entries),
      Nfs4Client::kOk)
      << client->error();
  std::map<std::string, std::vector<std::string>> listed;
  for (const Nfs4Client::DirEntry& entry : entries)
    listed[entry.name] = DecodeAcl(entry.attributes);
  for (const std::string& name : names) {
    EXPECT_EQ(listed[name], expected[name]) << name << " in the READDIR answer";
  }
  for (const std::string& name : names) {
    EXPECT_EQ(GetAcl(client.get(), "/volume/listed/" + name), expected[name])
        << name << " by GETATTR after the READDIR";
  }
  EXPECT_EQ(cluster_->Command("clear-scripts"), "ok");
}

// A removal through the host takes only that entry out of the host's cached listing; when it was
// the entry that ended the cached chunk, the host fills the rest of the listing from the cookie
// of the last entry left. The module's cookies are positions, so that filling met a cookie the
// host held already and an NFSv3 READDIRPLUS answered NFS3ERR_JUKEBOX (on which a Linux client
// waits five seconds). A directory listed (and so cached whole) and then changed by removals
// lists every entry left, at once.
TEST_F(ListingAclTest, ADirectoryListedThenChangedListsEveryEntryLeftAtOnce) {
  nfs_context* nfs = nfs_init_context();
  ASSERT_NE(nfs, nullptr);
  std::unique_ptr<nfs_context, void (*)(nfs_context*)> destroy(nfs, nfs_destroy_context);
  nfs_set_uid(nfs, 0);
  nfs_set_gid(nfs, 0);
  nfs_set_dircache(nfs, 0);
  nfs_set_timeout(nfs, 60000);
  const std::string url = "nfs://127.0.0.1/volume?nfsport=" + std::to_string(host_->nfs_port()) +
                          "&mountport=" + std::to_string(host_->mount_port());
  nfs_url* parsed = nfs_parse_url_dir(nfs, url.c_str());
  ASSERT_NE(parsed, nullptr);
  const int mounted = nfs_mount(nfs, parsed->server, parsed->path);
  nfs_destroy_url(parsed);
  ASSERT_EQ(mounted, 0) << nfs_get_error(nfs);
  // The names a READDIRPLUS listing of `dir` answers, or an error text.
  const auto list = [&](const std::string& dir, std::set<std::string>* names) -> std::string {
    names->clear();
    nfsdir* listing = nullptr;
    if (nfs_opendir(nfs, dir.c_str(), &listing) != 0) return nfs_get_error(nfs);
    while (nfsdirent* entry = nfs_readdir(nfs, listing)) {
      const std::string name = entry->name;
      if (name != "." && name != "..") names->insert(name);
    }
    nfs_closedir(nfs, listing);
    return "";
  };
  // Each directory holds files f0 .. f9 and, where named, a last entry "zz" that is a directory.
  struct Case {
    const char* name;
    bool last_is_directory;
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases = {
      {"the last entry", false, {"f9"}},
      {"the first and the last entry", false, {"f0", "f9"}},
      {"two in the middle and the last two", false, {"f3", "f4", "f8", "f9"}},
      {"an entry in the middle", false, {"f5"}},
      {"the last entry, a directory", true, {"f1", "zz"}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "/listed-then-changed-" + std::to_string(number++);
    ASSERT_EQ(nfs_mkdir(nfs, dir.c_str()), 0) << nfs_get_error(nfs);
    std::set<std::string> model;
    for (int i = 0; i < 10; ++i) {
      const std::string name = "f" + std::to_string(i);
      nfsfh* file = nullptr;
      ASSERT_EQ(nfs_creat(nfs, (dir + "/" + name).c_str(), 0644, &file), 0) << nfs_get_error(nfs);
      nfs_close(nfs, file);
      model.insert(name);
    }
    if (c.last_is_directory) {
      ASSERT_EQ(nfs_mkdir(nfs, (dir + "/zz").c_str()), 0) << nfs_get_error(nfs);
      model.insert("zz");
    }
    std::set<std::string> names;
    for (const char* when : {"before the change", "from the host's cache"}) {
      ASSERT_EQ(list(dir, &names), "") << when;
      ASSERT_EQ(names, model) << when;
    }
    for (const std::string& name : c.removed) {
      const std::string path = dir + "/" + name;
      const int removed =
          name == "zz" ? nfs_rmdir(nfs, path.c_str()) : nfs_unlink(nfs, path.c_str());
      ASSERT_EQ(removed, 0) << name << ": " << nfs_get_error(nfs);
      model.erase(name);
    }
    EXPECT_EQ(list(dir, &names), "") << "after the removals";
    EXPECT_EQ(names, model) << "after the removals";
  }
}

// The module's listing cookies are positions, so a removal moves every later entry to another
// cookie, and the module has the host drop what it cached of a directory that lost an entry (the
// host fills a chunk it lacks from the cookie where the chunk before it ends: with its chunks left
// as they were it may skip entries, or meet a cookie it holds already and answer NFS4ERR_DELAY).
// A directory listed in part (the host caches its first chunk), then changed by removals or
// renames (the host holds the directory's lock while the module's rename runs), lists every other
// entry once, at once.
TEST_F(ListingAclTest, EntriesRemovedWhileAListingIsCachedInPartLeaveTheRestListed) {
  std::unique_ptr<Nfs4Client> client = Connect();
  ASSERT_NE(client, nullptr);
  for (const char* how : {"remove", "rename"}) {
    SCOPED_TRACE(how);
    const std::string dir = std::string("/volume/partly-") + how;
    ASSERT_EQ(client->Create(dir, nullptr), Nfs4Client::kOk) << client->error();
    std::set<std::string> model;
    for (int i = 0; i < 300; ++i) {
      char name[16];
      std::snprintf(name, sizeof(name), "f-%03d", i);
      CreateFile(client.get(), dir + "/" + name);
      model.insert(name);
    }
    // One small READDIR: the host reads the first chunk of the directory, answers a few entries.
    std::vector<Nfs4Client::DirEntry> first;
    ASSERT_EQ(client->ReadDirAttrs(dir, Nfs4Client::Mask({kAttrType}), 512, 1024, &first),
              Nfs4Client::kOk)
        << client->error();
    ASSERT_FALSE(first.empty());
    for (const char* name : {"f-001", "f-002", "f-003"}) {
      if (how == std::string("remove")) {
        ASSERT_EQ(client->Remove(dir + "/" + name), Nfs4Client::kOk) << name << client->error();
        model.erase(name);
      } else {
        const std::string to = std::string("z-") + name;
        ASSERT_EQ(client->Rename(dir, name, to), Nfs4Client::kOk) << name << client->error();
        model.erase(name);
        model.insert(to);
      }
    }
    std::vector<std::string> names;
    int calls = 0;
    const uint32_t listed = client->ReadDir(dir, &names, &calls);
    ASSERT_EQ(listed, Nfs4Client::kOk) << Nfs4Client::StatusName(listed) << " " << client->error();
    const std::set<std::string> got(names.begin(), names.end());
    std::vector<std::string> missing;
    for (const std::string& name : model) {
      if (got.count(name) == 0) missing.push_back(name);
    }
    EXPECT_TRUE(missing.empty()) << "not listed: " << ::testing::PrintToString(missing);
    EXPECT_EQ(names.size(), model.size()) << "entries listed twice or extra";
  }
}

// The metadata service carries a removal or a rename out at once and holds its answer; the
// service then restarts, the answer is lost, and the client library's retry finds no such name:
// the NFS call is answered NFS4ERR_NOENT although the change was made. The host's cached listing
// still held the old name; it must not list it any more (a removal the host believes failed
// leaves its entry in the host's cache).
TEST_F(ListingAclTest, AChangeWhoseAnswerWasLostLeavesTheHostsListingAsTheServiceHasIt) {
  std::unique_ptr<Nfs4Client> client = Connect();
  ASSERT_NE(client, nullptr);
  struct Case {
    const char* how;
    uint32_t proc;  // of the metadata service's interface 22001
  };
  for (const Case& c : {Case{"remove", 5}, Case{"rename", 8}}) {
    SCOPED_TRACE(c.how);
    const std::string dir = std::string("/volume/lost-answer-") + c.how;
    ASSERT_EQ(client->Create(dir, nullptr), Nfs4Client::kOk) << client->error();
    std::set<std::string> model;
    for (const char* name : {"f0", "f1", "f2", "f3"}) {
      CreateFile(client.get(), dir + "/" + name);
      model.insert(name);
    }
    std::vector<std::string> names;
    int calls = 0;
    for (const char* when : {"before the change", "from the host's cache"}) {
      ASSERT_EQ(client->ReadDir(dir, &names, &calls), Nfs4Client::kOk) << when << client->error();
      ASSERT_EQ(std::set<std::string>(names.begin(), names.end()), model) << when;
    }
    ASSERT_EQ(cluster_->Command("delay metadata:volume 22001 " + std::to_string(c.proc) +
                                " 60000 1"),
              "ok");
    const bool rename = c.how == std::string("rename");
    uint32_t answered = Nfs4Client::kOk;
    std::string error;
    std::thread change([&] {
      std::unique_ptr<Nfs4Client> changer = Connect();
      if (changer == nullptr) return;
      answered = rename ? changer->Rename(dir, "f2", "g2") : changer->Remove(dir + "/f2");
      error = changer->error();
    });
    // The service has made the change (its namespace no longer holds f2): now it goes down and
    // up again, and the held answer with it.
    const auto gone = [&] {
      std::vector<std::string> lines;
      if (!cluster_->CommandWithLines("namespace volume", &lines)) return false;
      const std::string path = std::string(" /lost-answer-") + c.how + "/f2";
      for (const std::string& line : lines) {
        if (line.size() > path.size() &&
            line.compare(line.size() - path.size(), path.size(), path) == 0) {
          return false;
        }
      }
      return true;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gone() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone()) << "the service did not carry the change out";
    EXPECT_EQ(cluster_->Command("restart-metadata volume"), "ok");
    change.join();
    // The retry found the change made: no such name.
    EXPECT_EQ(answered, Nfs4Client::kNoEntry) << Nfs4Client::StatusName(answered) << " " << error;
    model.erase("f2");
    if (rename) model.insert("g2");
    ASSERT_EQ(client->ReadDir(dir, &names, &calls), Nfs4Client::kOk) << client->error();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), model) << "after the change";
  }
}

// The resident memory of process `pid` in bytes (VmRSS), 0 when it cannot be read.
int64_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// A metadata service that answers every chunk of a listing with 1,000 names it never gave before
// and a new cursor, without end, at the default bound of a listing ("readdir-max-entries"): the
// client's READDIRs, each from the cookie the one before ended at, answer NFS4ERR_IO once the
// listing would pass that bound (100,000 names), and the host, which keeps every name it is handed
// until the directory changes, grows by less than 1 GiB meanwhile. How long that takes is the
// machine's: about 11 s alone in the sanitizer build, over 100 s on three cores loaded threefold,
// each READDIR within the request bound.
TEST_F(ListingAclTest, AListingWithoutEndEndsWithIoBeforeTheHostsMemoryGrows) {
  {
    std::unique_ptr<Nfs4Client> client = Connect();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Create("/volume/endless", nullptr), Nfs4Client::kOk) << client->error();
  }
  // The host and the module forget the new directory's empty listing.
  ASSERT_NO_FATAL_FAILURE(RestartHost());
  std::unique_ptr<Nfs4Client> client = Connect();
  ASSERT_NE(client, nullptr);
  std::vector<std::string> names;
  int calls = 0;
  ASSERT_EQ(client->ReadDir("/volume", &names, &calls), Nfs4Client::kOk) << client->error();
  ASSERT_EQ(cluster_->Command("endless-listing volume 1000000"), "ok");
  const int64_t before = ResidentBytes(host_->host_pid());
  ASSERT_GT(before, 0);
  const auto start = std::chrono::steady_clock::now();
  const uint32_t status = client->ReadDir("/volume/endless", &names, &calls);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  const int64_t grown = ResidentBytes(host_->host_pid()) - before;
  printf("READDIR of a directory without end: %s after %d calls, %zu names, %lld ms; the host "
         "grew by %lld KiB (%lld bytes a name)\n",
         Nfs4Client::StatusName(status).c_str(), calls, names.size(), static_cast<long long>(ms),
         static_cast<long long>(grown / 1024),
         static_cast<long long>(names.empty() ? 0 : grown / static_cast<int64_t>(names.size())));
  EXPECT_EQ(status, Nfs4Client::kIo);
#if !defined(NORVANE_THREAD_SANITIZER)
  // Under the thread checker the host's resident memory is mostly the checker's shadow of what
  // the host touches, several times the host's own: the bound is the host's, checked where its
  // memory is what the resident size shows. The host keeps each name it was handed until the
  // directory changes, some KiB a name in this build (9 KiB at the first thousands, less past
  // the host's own cache of objects): the default bound of 100,000 names holds it below 1 GiB,
  // where the listing without end went on for GiBs before.
  EXPECT_LT(grown, int64_t{1} << 30);
#endif
  // The client was handed no more names than the listing's bound allows.
  EXPECT_LE(names.size(), 100000u);
  ASSERT_EQ(cluster_->Command("clear-scripts"), "ok");
}

}  // namespace
}  // namespace norvane::testing

int main(int argc, char** argv) {
  return norvane::testing::RunRealHostTestProgram(argc, argv, &norvane::testing::private_namespace);
}
