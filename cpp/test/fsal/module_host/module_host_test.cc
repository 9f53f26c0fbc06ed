// The module as NFS-Ganesha uses it: loaded with dlopen into the stand-in host, registering
// "Norvane", creating exports from FSAL blocks against the service doubles (norvane-testcluster,
// a child process, reached over loopback sockets), serving operations through its bridge,
// telling systemd it is ready, and unloading without leaving a thread behind.
//
// This program links no part of the client library: the module's copy is the only one in the
// process. It reaches the bridge functions of the module by their C names.

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bridge/fsal_operations.h"
#include "fsal/FSAL_NORVANE/export.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/ganesha_host/ganesha_host.h"
#include "testing/main/beside_program.h"
#include "testing/process/cluster_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using norvane::testing::BesideProgram;
using norvane::testing::TestClusterProcess;
using norvane::testing::ConfigNode;
using norvane::testing::GaneshaHost;
using norvane::testing::HostRequest;
using norvane::testing::LoopbackHttpGet;
using norvane::testing::StartSanitizerThreads;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

int CountThreads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// A loopback port that nothing listens on (bound once and let go); 0 when none could be had.
int UnusedLoopbackPort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  if (probe < 0) return 0;
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t address_length = sizeof(address);
  const bool bound =
      bind(probe, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(probe, reinterpret_cast<struct sockaddr*>(&address), &address_length) == 0;
  close(probe);
  return bound ? ntohs(address.sin_port) : 0;
}

// Whether the process comes down to `count` threads within a minute. A joined thread may still be
// listed for a moment after its join returned (the kernel removes it after waking the joiner).
bool ThreadsComeDownTo(int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (CountThreads() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    sched_yield();
  }
  return CountThreads() == count;
}

// The notification socket that systemd would provide, named by NOTIFY_SOCKET while it lives.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
    unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next datagram, or "" when none arrives within the time-out.
  std::string Receive(int timeout_ms = 5000) {
    struct pollfd poll_fd = {fd_, POLLIN, 0};
    if (poll(&poll_fd, 1, timeout_ms) <= 0) return "";
    char buffer[256];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  bool Pending() {
    struct pollfd poll_fd = {fd_, POLLIN, 0};
    return poll(&poll_fd, 1, 0) > 0;
  }

 private:
  std::string path_;
  int fd_;
};

// The module's C symbols that the test calls directly.
struct Bridge {
  const char** host_cfg_path;
  decltype(&get_request_context) request_context;
  decltype(&fsal_op_lookup_path) lookup_path;
  decltype(&fsal_op_lookup) lookup;
  decltype(&fsal_op_getattr) getattr;
  decltype(&fsal_op_mkdir) mkdir;
  decltype(&fsal_op_symlink) symlink;
  decltype(&fsal_op_readlink) readlink;
  decltype(&fsal_op_opendir) opendir;
  decltype(&fsal_op_readdir) readdir;
  decltype(&fsal_op_releasedir) releasedir;
  decltype(&fsal_op_statvfs) statvfs;
  decltype(&fsal_op_setxattr) setxattr;
  decltype(&fsal_op_getxattr) getxattr;
  decltype(&fsal_op_getacl) getacl;
  decltype(&fsal_op_rename) rename;
  decltype(&fsal_op_unlink) unlink;
  decltype(&fsal_op_rmdir) rmdir;

  template <typename T>
  static void Find(void* library, const char* name, T* out) {
    *out = reinterpret_cast<T>(dlsym(library, name));
    ASSERT_NE(*out, nullptr) << name;
  }
  void FindAll(void* library) {
    Find(library, "norvane_host_cfg_path", &host_cfg_path);
    Find(library, "get_request_context", &request_context);
    Find(library, "fsal_op_lookup_path", &lookup_path);
    Find(library, "fsal_op_lookup", &lookup);
    Find(library, "fsal_op_getattr", &getattr);
    Find(library, "fsal_op_mkdir", &mkdir);
    Find(library, "fsal_op_symlink", &symlink);
    Find(library, "fsal_op_readlink", &readlink);
    Find(library, "fsal_op_opendir", &opendir);
    Find(library, "fsal_op_readdir", &readdir);
    Find(library, "fsal_op_releasedir", &releasedir);
    Find(library, "fsal_op_statvfs", &statvfs);
    Find(library, "fsal_op_setxattr", &setxattr);
    Find(library, "fsal_op_getxattr", &getxattr);
    Find(library, "fsal_op_getacl", &getacl);
    Find(library, "fsal_op_rename", &rename);
    Find(library, "fsal_op_unlink", &unlink);
    Find(library, "fsal_op_rmdir", &rmdir);
  }
};

// What the per-entry function of a listing saw. It reads the attributes of every entry through
// the bridge again, as the host's callback may: the listing's context is not current meanwhile.
struct Listing {
  const Bridge* bridge = nullptr;
  const fsal_request_context* ctx = nullptr;
  std::vector<std::string> names;
  std::vector<int> validities;
  std::vector<unsigned long> cookies;
  std::vector<int> nested_getattr_results;
  // Each entry's ACL as "type/flags/mask/principal" items ("-" when the listing gave none).
  std::map<std::string, std::string> acls;
};

// `acl` as a text of "type/flags/mask/principal" items.
std::string AclText(const norvane_access_control_list* acl) {
  if (acl == nullptr) return "-";
  std::string text;
  for (int32_t i = 0; i < acl->count; ++i) {
    const norvane_access_control_entry& entry = acl->entries[i];
    text += std::to_string(entry.type) + "/" + std::to_string(entry.flags) + "/" +
            std::to_string(entry.mask) + "/" + entry.principal + " ";
  }
  return text;
}

bool CollectEntry(fsal_uint128_t volume, struct stat* st, int validity,
                  const norvane_access_control_list* acl, const char* name, void* dir_state,
                  unsigned long, unsigned long cookie, void (*)()) {
  auto* listing = static_cast<Listing*>(dir_state);
  listing->names.push_back(name);
  listing->acls[name] = AclText(acl);
  listing->validities.push_back(validity);
  listing->cookies.push_back(cookie);
  if (strcmp(name, "dir") == 0) {
    struct stat again;
    int again_validity = 0;
    listing->nested_getattr_results.push_back(
        listing->bridge->getattr(listing->ctx, volume, st->st_ino, &again, &again_validity,
                                 nullptr));
  }
  return true;
}

class ModuleInHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/fsal_module_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    log_file_ = dir_ + "/norvane.log";
    client_cfg_ = dir_ + "/nfs-adapter.cfg";
    // No status server (no port to bind) and no time sync (the doubles' time is the host's).
    WriteFile(client_cfg_, "no-statuspage-server\nno-timesync\n");
  }
  void TearDown() override {
    for (const char* name : {"norvane.log", "nfs-adapter.cfg", "host.cfg", "notify"}) {
      unlink((dir_ + "/" + name).c_str());
    }
    rmdir(dir_.c_str());
  }

  ConfigNode ExportBlock(const std::string& volume_url) const {
    return ConfigNode{{{"volume_url", volume_url},
                       {"log_file", log_file_},
                       {"log_level", "INFO"},
                       {"cfg", client_cfg_}}};
  }

  // The module with an export of the volume of `cluster` at "/export/volume". The loader keeps
  // the module mapped once loaded ("nodelete"): a module that an earlier test of this process
  // loaded stays registered and is used again. Fails fatally when either cannot be had.
  void ExportTheVolume(const TestClusterProcess& cluster, struct fsal_module** module,
                       struct fsal_export** exp) {
    ASSERT_FALSE(cluster.registry().empty()) << "norvane-testcluster did not start";
    GaneshaHost& host = GaneshaHost::Get();
    std::string error;
    *module = host.FindModule("Norvane");
    if (*module == nullptr)
      *module = host.LoadModule(BesideProgram(NORVANE_FSAL_MODULE_PATH), &error);
    ASSERT_NE(*module, nullptr) << error;
    ASSERT_EQ(host.CreateExport(*module, ExportBlock(cluster.registry() + "/volume"),
                                "/export/volume", exp)
                  .major,
              ERR_FSAL_NO_ERROR)
        << ReadFile(log_file_);
  }

  // The steps of LoadsRegistersAndServesExportsAgainstTheDoubles, in their order; each needs the
  // members below set and leaves no export behind.
  void BlocksThatCannotMakeAnExportAttachNone();
  void AnUnreachableRegistryLeavesNoInstance();
  void ADownRegistryFailsTheExportInBoundedTime();
  void TheOptionsRefuseAnObjectCacheBelow128MiB();
  void TheFirstExportCreatesTheInstance();
  // REQUIRES: `exp` is the first export, the only one.
  void OtherRegistryTargetsAreRefusedTheSameOnesJoin(struct fsal_export* exp);
  // REQUIRES: an instance exists; `root_id` is the root of `volume`.
  void EachItemIsOneArgumentWhateverItHolds(fsal_uint128_t volume, uint64_t root_id);
  void AnExportAfterTheLastStartsTheThreadsAgain();
  // Steps of ScriptedSessionThroughTheObjectHandles in the directory `dir` of export `exp`.
  void RegularFileThroughOpen2(struct fsal_export* exp, HostRequest* request,
                               const struct fsal_obj_ops* ops, struct fsal_obj_handle* dir);
  void ExtendedAttributesInTheUserNamespace(const struct fsal_obj_ops* ops,
                                            struct fsal_obj_handle* dir);

  std::string dir_;
  std::string log_file_;
  std::string client_cfg_;
  // Set by the test that loads the module itself, for its steps.
  TestClusterProcess* cluster_ = nullptr;
  NotifySocket* notify_ = nullptr;
  struct fsal_module* module_ = nullptr;
  Bridge bridge_;
  int threads_before_ = 0;
};

void ModuleInHostTest::BlocksThatCannotMakeAnExportAttachNone() {
  SCOPED_TRACE("blocks that cannot make an export attach none");
  GaneshaHost& host = GaneshaHost::Get();
  const std::string missing_cfg = dir_ + "/missing.cfg";
  struct fsal_export* exp = nullptr;
  struct stat etc_cfg;
  if (stat("/etc/norvane/nfs-adapter.cfg", &etc_cfg) != 0) {
    // The default client configuration is missing here, so the client library refuses the
    // options after the command line has been made.
    EXPECT_EQ(host.CreateExport(module_,
                                ConfigNode{{{"volume_url", "r1:7861/vol"},
                                            {"log_file", "/var/log/export.log"}}},
                                "/export/vol", &exp)
                  .major,
              ERR_FSAL_INVAL);
    EXPECT_TRUE(
        host.Logged("Configuring Norvane export from volume url r1:7861/vol for volume "
                    "and directory /vol"));
    EXPECT_TRUE(
        host.Logged("Starting Norvane adapter fsal_norvane -d INFO -l "
                    "/var/log/export.log r1:7861/vol /vol "
                    "--cfg=/etc/norvane/nfs-adapter.cfg"));
    EXPECT_TRUE(host.Logged("Failed to start NFS adapter: "));
  }

  // A file that is no client configuration (one in the password file's format) is refused by
  // its line's number: no line of it reaches a log.
  const std::string shadow = dir_ + "/shadow";
  WriteFile(shadow, "root:$6$saltsalt$hunter2:19000:0:99999:7:::\n");
  ConfigNode shadow_block = ExportBlock("r1:7861/vol");
  shadow_block.items.back().second = shadow;
  host.ClearLog();
  EXPECT_EQ(host.CreateExport(module_, shadow_block, "/export/shadow", &exp).major, ERR_FSAL_INVAL);
  EXPECT_TRUE(host.Logged("Failed to start NFS adapter: Failed to parse config file: " + shadow +
                          " Error: unrecognised option in line 1"));
  for (const norvane::testing::HostLogLine& line : host.LogLines()) {
    EXPECT_THAT(line.text, Not(HasSubstr("hunter2")));
  }
  EXPECT_THAT(ReadFile(log_file_), Not(HasSubstr("hunter2")));
  unlink(shadow.c_str());
  // A number outside the range of its option is refused with the option and the range.
  const std::string range_cfg = dir_ + "/range.cfg";
  WriteFile(range_cfg, "no-timesync\nretry-delay = 0\n");
  ConfigNode range_block = ExportBlock("r1:7861/vol");
  range_block.items.back().second = range_cfg;
  EXPECT_EQ(host.CreateExport(module_, range_block, "/export/range", &exp).major, ERR_FSAL_INVAL);
  EXPECT_TRUE(host.Logged("Failed to start NFS adapter: Failed to parse config file: " +
                          range_cfg + " Error: option 'retry-delay' in line 2 takes values from 1 "
                          "to 3600"));
  unlink(range_cfg.c_str());

  // The module reads the path while exports are made; it outlives them.
  static std::string host_cfg;
  host_cfg = dir_ + "/host.cfg";
  *bridge_.host_cfg_path = host_cfg.c_str();
  WriteFile(host_cfg, "# the cluster\nregistry=a:1,b:2\nregistry=c:3\n");
  EXPECT_EQ(host.CreateExport(module_, ConfigNode{{{"volume_uuid", "u"}, {"cfg", missing_cfg}}},
                              "/export/u", &exp)
                .major,
            ERR_FSAL_INVAL);
  EXPECT_TRUE(host.Logged("Using registry a:1,b:2 from " + host_cfg));
  EXPECT_TRUE(
      host.Logged("Starting Norvane adapter fsal_norvane -d INFO --registry=a:1,b:2 "
                  "--mount_point=/u/ --cfg=" +
                  missing_cfg));
  EXPECT_EQ(
      host.CreateExport(
              module_,
              ConfigNode{{{"volume_uuid", "abc"}, {"volume_path", "d/e"}, {"cfg", missing_cfg}}},
              "/export/abc", &exp)
          .major,
      ERR_FSAL_INVAL);
  EXPECT_TRUE(host.Logged("--registry=a:1,b:2 --mount_point=/abc/d/e --cfg="));
  EXPECT_EQ(
      host.CreateExport(module_, ConfigNode{{{"cfg", missing_cfg}}}, "/export/all", &exp).major,
      ERR_FSAL_INVAL);
  EXPECT_TRUE(host.Logged("--registry=a:1,b:2 --mount_point=/ --cfg="));

  for (const std::string& text : {std::string("#registry=a\n"), std::string(" registry=a\n")}) {
    WriteFile(host_cfg, text);
    host.ClearLog();
    EXPECT_EQ(
        host.CreateExport(module_, ConfigNode{{{"volume_uuid", "u"}}}, "/export/u", &exp).major,
        ERR_FSAL_INVAL);
    EXPECT_TRUE(host.Logged("Could not find registry= in " + host_cfg)) << text;
  }
  unlink(host_cfg.c_str());
  host.ClearLog();
  EXPECT_EQ(host.CreateExport(module_, ConfigNode{}, "/export/none", &exp).major, ERR_FSAL_INVAL);
  EXPECT_TRUE(host.Logged("Could not find registry= in " + host_cfg));

  EXPECT_EQ(host.CreateExport(module_, ConfigNode{{{"volume_path", "p"}}}, "/export/p", &exp).major,
            ERR_FSAL_INVAL);
  EXPECT_TRUE(host.Logged("Can't use option \"volume_path\" without \"volume_uuid\""));
  EXPECT_EQ(
      host.CreateExport(module_, ConfigNode{{{"volume_url", "noslash"}}}, "/export/n", &exp).major,
      ERR_FSAL_INVAL);
  EXPECT_TRUE(host.Logged("Volume URL (noslash) does not contain a slash"));
  EXPECT_EQ(
      host.CreateExport(module_, ConfigNode{{{"log_level", "FAR_TOO_LONG"}}}, "/export/l", &exp)
          .major,
      ERR_FSAL_INVAL);
  EXPECT_TRUE(host.Logged("Incorrect or missing parameters for export /export/l"));
  EXPECT_TRUE(host.ExportsOf(module_).empty());
  EXPECT_FALSE(notify_->Pending());
}

void ModuleInHostTest::AnUnreachableRegistryLeavesNoInstance() {
  SCOPED_TRACE("a first export whose registry cannot be reached leaves no instance behind");
  GaneshaHost& host = GaneshaHost::Get();
  // A registry port that nothing listens on, tried once.
  const int port = UnusedLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string once_cfg = dir_ + "/once.cfg";
  WriteFile(once_cfg, "no-statuspage-server\nno-timesync\nmax-attempts = 1\nretry-delay = 1\n");
  ConfigNode block = ExportBlock("127.0.0.1:" + std::to_string(port) + "/volume");
  block.items.back().second = once_cfg;
  struct fsal_export* exp = nullptr;
  EXPECT_TRUE(FSAL_IS_ERROR(host.CreateExport(module_, block, "/export/down", &exp)));
  unlink(once_cfg.c_str());
  EXPECT_TRUE(host.ExportsOf(module_).empty());
  EXPECT_FALSE(notify_->Pending());
  fsal_request_context ctx;
  bridge_.request_context(&ctx);
  struct stat st;
  fsal_uint128_t volume = {0, 0};
  int validity = 0;
  EXPECT_EQ(bridge_.lookup_path(&ctx, "/volume", "", &st, &volume, &validity), -ENODEV);
  // Nor any thread: the pools that the failed start used are joined.
  EXPECT_TRUE(ThreadsComeDownTo(threads_before_)) << CountThreads();
}

void ModuleInHostTest::ADownRegistryFailsTheExportInBoundedTime() {
  SCOPED_TRACE("a registry that is down fails the export in bounded time, whatever the options");
  GaneshaHost& host = GaneshaHost::Get();
  const int port = UnusedLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string forever_cfg = dir_ + "/forever.cfg";
  WriteFile(forever_cfg,
            "no-statuspage-server\nno-timesync\nrpc-retry-mode = forever\nretry-delay = 1\n");
  ConfigNode block = ExportBlock("127.0.0.1:" + std::to_string(port) + "/volume");
  block.items.back().second = forever_cfg;
  struct fsal_export* exp = nullptr;
  EXPECT_TRUE(FSAL_IS_ERROR(host.CreateExport(module_, block, "/export/down", &exp)));
  unlink(forever_cfg.c_str());
  EXPECT_TRUE(host.ExportsOf(module_).empty());
  EXPECT_TRUE(ThreadsComeDownTo(threads_before_)) << CountThreads();
}

void ModuleInHostTest::TheOptionsRefuseAnObjectCacheBelow128MiB() {
  SCOPED_TRACE("the client options refuse an object cache below 128 MiB");
  GaneshaHost& host = GaneshaHost::Get();
  const std::string small_cfg = dir_ + "/small.cfg";
  for (const std::string size : {"64M", "80M"}) {
    WriteFile(small_cfg, "no-statuspage-server\nno-timesync\ncache-size = " + size + "\n");
    ConfigNode block = ExportBlock(cluster_->registry() + "/volume");
    block.items.back().second = small_cfg;
    host.ClearLog();
    struct fsal_export* exp = nullptr;
    EXPECT_EQ(host.CreateExport(module_, block, "/export/small", &exp).major, ERR_FSAL_INVAL)
        << size;
    EXPECT_TRUE(
        host.Logged("Failed to start NFS adapter: Configured object cache size is too "
                    "small. Configure at least 134217728"))
        << size;
  }
  unlink(small_cfg.c_str());
  EXPECT_TRUE(host.ExportsOf(module_).empty());
  EXPECT_FALSE(notify_->Pending());
}

void ModuleInHostTest::TheFirstExportCreatesTheInstance() {
  SCOPED_TRACE("the first export creates the instance");
  GaneshaHost& host = GaneshaHost::Get();
  struct fsal_export* exp = nullptr;
  const fsal_status_t status = host.CreateExport(
      module_, ExportBlock(cluster_->registry() + "/volume"), "/export/volume", &exp);
  ASSERT_EQ(status.major, ERR_FSAL_NO_ERROR) << ReadFile(log_file_);
  ASSERT_NE(exp, nullptr);
  EXPECT_EQ(notify_->Receive(), "READY=1");
  EXPECT_THAT(host.ExportsOf(module_), ::testing::ElementsAre(exp));
  EXPECT_TRUE(host.Logged("Starting Norvane adapter fsal_norvane -d INFO -l " + log_file_ + " " +
                          cluster_->registry() + "/volume /volume --cfg=" + client_cfg_));
  EXPECT_TRUE(host.Logged("Successfully created export /export/volume"));

  HostRequest request;
  request.SetCaller(0, 0).SetExportPath("/export/volume").SetFsalExport(exp);
  struct fsal_obj_handle* root = nullptr;
  ASSERT_EQ(exp->exp_ops.lookup_path(exp, "/export/volume", &root, nullptr).major,
            ERR_FSAL_NO_ERROR);
  EXPECT_EQ(root->type, DIRECTORY);

  // Operations through the bridge, as the caller of the request.
  fsal_request_context ctx;
  bridge_.request_context(&ctx);
  EXPECT_EQ(ctx.uid, 0u);
  struct stat st;
  fsal_uint128_t volume = {0, 0};
  int validity = -1;
  ASSERT_EQ(bridge_.lookup_path(&ctx, "/volume/", "//", &st, &volume, &validity), 0);
  EXPECT_EQ(validity, -1);
  const uint64_t root_id = st.st_ino;
  ASSERT_EQ(bridge_.mkdir(&ctx, volume, root_id, "dir", 0755, &st, &validity), 0);
  const uint64_t dir_id = st.st_ino;
  fsal_uint128_t found = {0, 0};
  ASSERT_EQ(bridge_.lookup(&ctx, volume, root_id, "dir", &st, &found, &validity), 0);
  EXPECT_EQ(st.st_ino, dir_id);
  EXPECT_EQ(found.high, volume.high);
  EXPECT_EQ(found.low, volume.low);
  EXPECT_EQ(bridge_.lookup(&ctx, volume, root_id, "dir", &st, nullptr, &validity), 0);
  EXPECT_EQ(bridge_.lookup(&ctx, volume, root_id, "missing", &st, nullptr, &validity), -ENOENT);
  ASSERT_EQ(bridge_.symlink(&ctx, "abc", volume, root_id, "link", &st, &validity), 0);
  char* content = nullptr;
  size_t length = 0;
  ASSERT_EQ(bridge_.readlink(&ctx, volume, st.st_ino, &content, &length), 0);
  EXPECT_STREQ(content, "abc");
  EXPECT_EQ(length, 4u);
  free(content);

  void* listing_handle = nullptr;
  ASSERT_EQ(bridge_.opendir(&ctx, volume, root_id, 0, &listing_handle), 0);
  Listing listing;
  listing.bridge = &bridge_;
  listing.ctx = &ctx;
  bool eof = false;
  ASSERT_EQ(bridge_.readdir(&ctx, volume, root_id, 0, listing_handle, &listing, CollectEntry,
                            nullptr, 0, &eof),
            0);
  EXPECT_TRUE(eof);
  EXPECT_THAT(listing.names, ::testing::IsSupersetOf({"dir", "link"}));
  EXPECT_THAT(listing.nested_getattr_results, ::testing::ElementsAre(0));
  // Lifetimes reach the host in seconds (in milliseconds, any lifetime of a second or more
  // would read 1000 or more).
  for (size_t i = 0; i < listing.validities.size(); ++i) {
    EXPECT_GT(listing.validities[i], 0) << listing.names[i];
    EXPECT_LT(listing.validities[i], 1000) << listing.names[i];
  }
  for (size_t i = 0; i < listing.cookies.size(); ++i) EXPECT_GT(listing.cookies[i], 0u);
  ASSERT_EQ(bridge_.releasedir(&listing_handle), 0);
  EXPECT_EQ(listing_handle, nullptr);

  ASSERT_EQ(bridge_.setxattr(&ctx, volume, dir_id, "user.colour", "blue", 4, 0), 0);
  char value[16] = {0};
  EXPECT_EQ(bridge_.getxattr(&ctx, volume, dir_id, "user.colour", value, sizeof(value)), 4);
  EXPECT_STREQ(value, "blue");
  EXPECT_LT(bridge_.getxattr(&ctx, volume, dir_id, "user.none", value, sizeof(value)), 0);
  EXPECT_LT(bridge_.getattr(&ctx, volume, 987654321, &st, &validity, nullptr), 0);

  norvane_access_control_list acl = {0, nullptr};
  ASSERT_EQ(bridge_.getacl(&ctx, volume, dir_id, &acl, 0755), 0);
  ASSERT_GT(acl.count, 0);
  // The listing gave the directory the ACL that getacl answers (here the one of its mode).
  EXPECT_EQ(listing.acls["dir"], AclText(&acl));
  for (int32_t i = 0; i < acl.count; ++i) {
    EXPECT_NE(acl.entries[i].principal, nullptr);
    free(acl.entries[i].principal);
  }
  free(acl.entries);

  // The dynamic information is the volume's statistics in bytes; statvfs is zeroed first.
  struct statvfs vfs;
  memset(&vfs, 0xff, sizeof(vfs));
  ASSERT_EQ(bridge_.statvfs(&ctx, volume, root_id, &vfs), 0);
  EXPECT_EQ(vfs.f_favail, 0u);
  fsal_dynamicfsinfo_t info;
  memset(&info, 0, sizeof(info));
  ASSERT_EQ(exp->exp_ops.get_fs_dynamic_info(exp, root, &info).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(info.total_bytes, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_bsize);
  EXPECT_EQ(info.avail_bytes, static_cast<uint64_t>(vfs.f_bavail) * vfs.f_bsize);
  EXPECT_EQ(exp->exp_ops.get_fs_dynamic_info(exp, root, nullptr).major, ERR_FSAL_FAULT);
  EXPECT_EQ(exp->exp_ops.get_quota(exp, "/", 0, 0, nullptr).major, ERR_FSAL_NOTSUPP);
  EXPECT_EQ(exp->exp_ops.set_quota(exp, "/", 0, 0, nullptr, nullptr).major, ERR_FSAL_NOTSUPP);

  ASSERT_EQ(bridge_.rename(&ctx, volume, root_id, "link", dir_id, "moved"), 0);
  EXPECT_EQ(bridge_.unlink(&ctx, volume, dir_id, "moved"), 0);
  EXPECT_EQ(bridge_.rmdir(&ctx, volume, root_id, "dir"), 0);

  ASSERT_NO_FATAL_FAILURE(EachItemIsOneArgumentWhateverItHolds(volume, root_id));
  ASSERT_NO_FATAL_FAILURE(OtherRegistryTargetsAreRefusedTheSameOnesJoin(exp));

  root->obj_ops->release(root);
  exp->exp_ops.release(exp);
  EXPECT_TRUE(host.ExportsOf(module_).empty());
  // Without an instance the bridge answers, it does not crash.
  EXPECT_EQ(bridge_.lookup_path(&ctx, "/volume", "", &st, &volume, &validity), -ENODEV);
  // The last export took every thread of the client library with it.
  EXPECT_TRUE(ThreadsComeDownTo(threads_before_)) << CountThreads();
}

void ModuleInHostTest::EachItemIsOneArgumentWhateverItHolds(fsal_uint128_t volume,
                                                            uint64_t root_id) {
  SCOPED_TRACE("each item of the block is one argument, whatever it holds");
  GaneshaHost& host = GaneshaHost::Get();
  fsal_request_context ctx;
  bridge_.request_context(&ctx);
  struct stat st;
  int validity = 0;
  ASSERT_EQ(bridge_.mkdir(&ctx, volume, root_id, "my", 0755, &st, &validity), 0);
  const uint64_t my_id = st.st_ino;
  ASSERT_EQ(bridge_.mkdir(&ctx, volume, root_id, "my dir", 0755, &st, &validity), 0);
  const uint64_t my_dir_id = st.st_ino;
  // Paths with a blank: the exported directory and the client configuration.
  const std::string blank_cfg = dir_ + "/my client.cfg";
  WriteFile(blank_cfg, "no-statuspage-server\nno-timesync\n");
  const std::string host_cfg = dir_ + "/host.cfg";
  WriteFile(host_cfg, "registry=" + cluster_->registry() + "\n");
  const std::vector<ConfigNode> blocks = {
      ConfigNode{{{"volume_url", cluster_->registry() + "/volume/my dir"},
                  {"log_file", log_file_},
                  {"cfg", blank_cfg}}},
      ConfigNode{{{"volume_uuid", "volume"},
                  {"volume_path", "my dir"},
                  {"log_file", log_file_},
                  {"cfg", blank_cfg}}},
  };
  for (const ConfigNode& block : blocks) {
    SCOPED_TRACE(block.items.front().first);
    struct fsal_export* joined = nullptr;
    ASSERT_EQ(host.CreateExport(module_, block, "/export/blanks", &joined).major,
              ERR_FSAL_NO_ERROR)
        << ReadFile(log_file_);
    EXPECT_EQ(notify_->Receive(), "READY=1");
    HostRequest request;
    request.SetCaller(0, 0).SetExportPath("/export/blanks").SetFsalExport(joined);
    struct fsal_obj_handle* root = nullptr;
    ASSERT_EQ(joined->exp_ops.lookup_path(joined, "/export/blanks", &root, nullptr).major,
              ERR_FSAL_NO_ERROR);
    // The export serves "my dir", not "my".
    EXPECT_EQ(root->fileid, my_dir_id);
    EXPECT_NE(root->fileid, my_id);
    root->obj_ops->release(root);
    joined->exp_ops.release(joined);
  }
  // A value that reads like further options is a file name with blanks, not options of its own
  // (such as a status server on every interface).
  ConfigNode injected = ExportBlock(cluster_->registry() + "/volume");
  const std::string cfg_value = client_cfg_ + " --http-bind-address=0.0.0.0 --http-port=1";
  injected.items.back().second = cfg_value;
  host.ClearLog();
  struct fsal_export* refused = nullptr;
  EXPECT_EQ(host.CreateExport(module_, injected, "/export/injected", &refused).major,
            ERR_FSAL_INVAL);
  EXPECT_TRUE(host.Logged("Failed to start NFS adapter: Failed to parse config file: " +
                          cfg_value + " Error: Configuration file '" + cfg_value +
                          "' is not readable."));
  unlink(blank_cfg.c_str());
  unlink(host_cfg.c_str());
  EXPECT_EQ(bridge_.rmdir(&ctx, volume, root_id, "my dir"), 0);
  EXPECT_EQ(bridge_.rmdir(&ctx, volume, root_id, "my"), 0);
}

void ModuleInHostTest::OtherRegistryTargetsAreRefusedTheSameOnesJoin(struct fsal_export* exp) {
  SCOPED_TRACE("other registry targets are refused; the same ones join");
  GaneshaHost& host = GaneshaHost::Get();
  fsal_request_context ctx;
  bridge_.request_context(&ctx);
  struct stat st;
  fsal_uint128_t volume = {0, 0};
  int validity = 0;
  struct fsal_export* other = nullptr;
  const std::string port = cluster_->registry().substr(cluster_->registry().find(':') + 1);
  const std::string targets = "127.0.0.1:" + port + ",localhost:" + port;
  EXPECT_EQ(
      host.CreateExport(module_, ExportBlock(targets + "/volume"), "/export/other", &other).major,
      ERR_FSAL_INVAL);
  EXPECT_EQ(other, nullptr);
  EXPECT_THAT(ReadFile(log_file_),
              HasSubstr("Cannot create export for volume using registry " + targets +
                        " as the NFS Proxy is already configured to use " + cluster_->registry() +
                        ". Exporting volumes of different registries is not supported. Note "
                        "that the registry targets must match exactly."));

  // A refused export is an error of its configuration, not the end of the NFS server.
  bool logged_critical = false;
  for (const norvane::testing::HostLogLine& line : host.LogLines()) {
    if (line.text == "Error initializing Norvane export /export/other: Invalid argument") {
      logged_critical = line.level == NIV_CRIT;
    }
  }
  EXPECT_TRUE(logged_critical);

  EXPECT_EQ(host.CreateExport(module_, ExportBlock(cluster_->registry() + "/volume/nosuchdir"),
                              "/export/missing", &other)
                .major,
            ERR_FSAL_NOENT);
  EXPECT_THAT(host.ExportsOf(module_), ::testing::ElementsAre(exp));

  struct fsal_export* joined = nullptr;
  ASSERT_EQ(host.CreateExport(module_, ExportBlock(cluster_->registry() + "/volume"),
                              "/export/again", &joined)
                .major,
            ERR_FSAL_NO_ERROR);
  EXPECT_EQ(notify_->Receive(), "READY=1");
  EXPECT_EQ(host.ExportsOf(module_).size(), 2u);
  joined->exp_ops.release(joined);

  // The process has one log: a later export naming another log file is told so, and its
  // file is never made.
  const std::string other_log = dir_ + "/other.log";
  ConfigNode other_log_block = ExportBlock(cluster_->registry() + "/volume");
  other_log_block.items[1].second = other_log;
  ASSERT_EQ(host.CreateExport(module_, other_log_block, "/export/other-log", &joined).major,
            ERR_FSAL_NO_ERROR);
  EXPECT_EQ(notify_->Receive(), "READY=1");
  EXPECT_THAT(ReadFile(log_file_),
              ::testing::ContainsRegex("The log file \"" + other_log +
                                       "\" of export .* is ignored: the NFS Proxy logs "
                                       "every export to \"" +
                                       log_file_ + "\""));
  EXPECT_NE(access(other_log.c_str(), F_OK), 0);
  joined->exp_ops.release(joined);
  // The instance lives on for the first export.
  EXPECT_EQ(bridge_.lookup_path(&ctx, "/volume", "", &st, &volume, &validity), 0);
}

void ModuleInHostTest::AnExportAfterTheLastStartsTheThreadsAgain() {
  SCOPED_TRACE("an export after the last one starts the client's threads again");
  GaneshaHost& host = GaneshaHost::Get();
  // With the smallest object cache the client options accept.
  const std::string smallest_cfg = dir_ + "/smallest.cfg";
  WriteFile(smallest_cfg, "no-statuspage-server\nno-timesync\ncache-size = 128M\n");
  ConfigNode block = ExportBlock(cluster_->registry() + "/volume");
  block.items.back().second = smallest_cfg;
  struct fsal_export* exp = nullptr;
  const fsal_status_t status = host.CreateExport(module_, block, "/export/volume", &exp);
  unlink(smallest_cfg.c_str());
  ASSERT_EQ(status.major, ERR_FSAL_NO_ERROR) << ReadFile(log_file_);
  EXPECT_EQ(notify_->Receive(), "READY=1");
  EXPECT_GT(CountThreads(), threads_before_);
  fsal_request_context ctx;
  bridge_.request_context(&ctx);
  struct stat st;
  fsal_uint128_t volume = {0, 0};
  int validity = 0;
  ASSERT_EQ(bridge_.lookup_path(&ctx, "/volume", "", &st, &volume, &validity), 0);
  ASSERT_EQ(bridge_.mkdir(&ctx, volume, st.st_ino, "again", 0755, &st, &validity), 0);
  struct statvfs vfs;
  EXPECT_EQ(bridge_.statvfs(&ctx, volume, st.st_ino, &vfs), 0);
  exp->exp_ops.release(exp);
  EXPECT_TRUE(ThreadsComeDownTo(threads_before_)) << CountThreads();
}

TEST_F(ModuleInHostTest, LoadsRegistersAndServesExportsAgainstTheDoubles) {
  TestClusterProcess cluster(BesideProgram(NORVANE_TESTCLUSTER_PATH), {}, 3);
  ASSERT_FALSE(cluster.registry().empty()) << "norvane-testcluster did not start";
  NotifySocket notify(dir_ + "/notify");
  StartSanitizerThreads();
  threads_before_ = CountThreads();
  GaneshaHost& host = GaneshaHost::Get();
  std::string error;
  struct fsal_module* module = host.LoadModule(BesideProgram(NORVANE_FSAL_MODULE_PATH), &error);
  ASSERT_NE(module, nullptr) << error;
  EXPECT_STREQ(module->name, "Norvane");
  EXPECT_EQ(host.FindModule("Norvane"), module);
  void* library = dlopen(BesideProgram(NORVANE_FSAL_MODULE_PATH).c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  ASSERT_NO_FATAL_FAILURE(bridge_.FindAll(library));
  cluster_ = &cluster;
  notify_ = &notify;
  module_ = module;
  ASSERT_NO_FATAL_FAILURE(BlocksThatCannotMakeAnExportAttachNone());
  ASSERT_NO_FATAL_FAILURE(AnUnreachableRegistryLeavesNoInstance());
  ASSERT_NO_FATAL_FAILURE(ADownRegistryFailsTheExportInBoundedTime());
  ASSERT_NO_FATAL_FAILURE(TheOptionsRefuseAnObjectCacheBelow128MiB());
  ASSERT_NO_FATAL_FAILURE(TheFirstExportCreatesTheInstance());
  ASSERT_NO_FATAL_FAILURE(AnExportAfterTheLastStartsTheThreadsAgain());

  dlclose(library);
  host.UnloadModule(module);
}

// What the host's readdir callback collected: names and cookies; it releases every object.
struct HostEntries {
  std::vector<std::string> names;
  fsal_cookie_t last_cookie = 0;
  size_t chunk = 0;  // entries per call, 0 for all
  size_t in_chunk = 0;
};

fsal_dir_result CollectHostEntries(const char* name, struct fsal_obj_handle* obj,
                                   struct fsal_attrlist* attrs, void* dir_state,
                                   fsal_cookie_t cookie) {
  auto* entries = static_cast<HostEntries*>(dir_state);
  entries->names.push_back(name);
  entries->last_cookie = cookie;
  obj->obj_ops->release(obj);
  if (entries->chunk != 0 && ++entries->in_chunk >= entries->chunk) {
    entries->in_chunk = 0;
    return DIR_TERMINATE;
  }
  return DIR_CONTINUE;
}

struct fsal_attrlist Attributes(attrmask_t request) {
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  attrs.request_mask = request;
  return attrs;
}

struct fsal_attrlist ModeToSet(uint32_t mode) {
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  attrs.valid_mask = ATTR_MODE;
  attrs.mode = mode;
  return attrs;
}

// Every completion of a read or write.
struct IoCompletions {
  std::vector<fsal_status_t> statuses;
};

void RecordIoCompletion(struct fsal_obj_handle*, fsal_status_t status, void*, void* caller_data) {
  static_cast<IoCompletions*>(caller_data)->statuses.push_back(status);
}

// The loopback TCP ports this process listens on: the sockets among its descriptors that
// /proc/self/net/tcp lists as listening on 127.0.0.1. (The log that names the status server's
// port is the first export's of the process only.)
std::vector<int> OwnLoopbackListeningPorts() {
  std::vector<std::string> inodes;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (struct dirent* entry = readdir(fds)) {
      char target[64];
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (strncmp(target, "socket:[", 8) == 0) {
        inodes.emplace_back(target + 8, strlen(target + 8) - 1);
      }
    }
    closedir(fds);
  }
  std::vector<int> ports;
  std::istringstream table(ReadFile("/proc/self/net/tcp"));
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state != "0A" || local.compare(0, 9, "0100007F:") != 0) continue;
    if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
    ports.push_back(static_cast<int>(strtol(local.c_str() + 9, nullptr, 16)));
  }
  return ports;
}

// The port of this process's status server: the loopback listener that answers "/oft/json";
// 0 without one.
int StatusPort() {
  for (const int port : OwnLoopbackListeningPorts()) {
    if (LoopbackHttpGet(port, "/oft/json").rfind("{\"files\": [", 0) == 0) return port;
  }
  return 0;
}

// The status page `path` once it holds `wanted`, read again every 20 ms for at most a minute (the
// last one read when it never does): for what work in the background changes after the call
// that started it answered.
std::string PageOnceItHolds(int port, const std::string& path, const std::string& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string page = LoopbackHttpGet(port, path);
  while (page.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    page = LoopbackHttpGet(port, path);
  }
  return page;
}

// A regular file through open2: the volume's open-file record serves the create, the open and
// the close.
void ModuleInHostTest::RegularFileThroughOpen2(struct fsal_export* exp, HostRequest* request,
                                               const struct fsal_obj_ops* ops,
                                               struct fsal_obj_handle* dir) {
  struct fsal_attrlist attrs;
  struct state_t* state = exp->exp_ops.alloc_state(exp, STATE_TYPE_SHARE, nullptr);
  ASSERT_NE(state, nullptr);
  struct fsal_attrlist create = ModeToSet(0644);
  struct fsal_obj_handle* regular = nullptr;
  fsal_verifier_t verifier = {};
  bool caller_perm_check = false;
  ASSERT_EQ(ops->open2(dir, state, FSAL_O_RDWR, FSAL_UNCHECKED, "regular", &create, verifier,
                       &regular, nullptr, &caller_perm_check, nullptr, nullptr)
                .major,
            ERR_FSAL_NO_ERROR)
      << ReadFile(log_file_);
  ASSERT_NE(regular, nullptr);
  attrs = Attributes(ATTR_TYPE | ATTR_MODE);
  ASSERT_EQ(regular->obj_ops->getattrs(regular, &attrs).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(attrs.type, REGULAR_FILE);

  // Data through the state's descriptor: a write, an exact and a short read.
  const struct fsal_obj_ops* file_ops = regular->obj_ops;
  std::string data = "0123456789abcdef";
  struct iovec vector = {data.data(), data.size()};
  struct fsal_io_arg io;
  memset(&io, 0, sizeof(io));
  io.state = state;
  io.iov_count = 1;
  io.iov = &vector;
  IoCompletions done;
  file_ops->write2(regular, false, RecordIoCompletion, &io, &done);
  ASSERT_EQ(done.statuses.size(), 1u);
  ASSERT_EQ(done.statuses[0].major, ERR_FSAL_NO_ERROR) << ReadFile(log_file_);
  EXPECT_EQ(io.io_amount, data.size());
  char read_back[32];
  for (const auto& [offset, length, expected, end_of_file] :
       std::vector<std::tuple<uint64_t, size_t, std::string, bool>>{{4, 6, "456789", false},
                                                                    {10, 16, "abcdef", true}}) {
    memset(read_back, 'x', sizeof(read_back));
    vector = {read_back, length};
    io.offset = offset;
    io.io_amount = 0;
    done = IoCompletions();
    file_ops->read2(regular, false, RecordIoCompletion, &io, &done);
    ASSERT_EQ(done.statuses.size(), 1u);
    ASSERT_EQ(done.statuses[0].major, ERR_FSAL_NO_ERROR) << ReadFile(log_file_);
    EXPECT_EQ(std::string(read_back, io.io_amount), expected);
    EXPECT_EQ(io.end_of_file, end_of_file);
  }

  // Commits of both NFS versions, and a deallocation that reads back as zeros.
  for (const uint32_t version : {3u, 4u}) {
    request->SetNfsVersion(version);
    EXPECT_EQ(file_ops->commit2(regular, 0, 0).major, ERR_FSAL_NO_ERROR) << ReadFile(log_file_);
  }
  ASSERT_EQ(file_ops->fallocate(regular, state, 2, 4, false).major, ERR_FSAL_NO_ERROR)
      << ReadFile(log_file_);
  EXPECT_EQ(file_ops->fallocate(regular, state, 2, 0, false).major, ERR_FSAL_INVAL);
  memset(read_back, 'x', sizeof(read_back));
  vector = {read_back, 16};
  io.offset = 0;
  done = IoCompletions();
  file_ops->read2(regular, false, RecordIoCompletion, &io, &done);
  ASSERT_EQ(done.statuses.size(), 1u);
  EXPECT_EQ(std::string(read_back, io.io_amount), "01" + std::string(4, '\0') + "6789abcdef");

  // Byte-range locks of two owners, kept by the storage double.
  struct state_owner_t first = {};
  struct state_owner_t second = {};
  fsal_lock_param_t held = {.lock_type = FSAL_LOCK_W, .lock_start = 0, .lock_length = 10};
  fsal_lock_param_t conflict = {.lock_type = FSAL_LOCK_R, .lock_start = 7, .lock_length = 7};
  ASSERT_EQ(file_ops->lock_op2(regular, state, &first, FSAL_OP_LOCK, &held, &conflict).major,
            ERR_FSAL_NO_ERROR)
      << ReadFile(log_file_);
  EXPECT_EQ(conflict.lock_type, FSAL_NO_LOCK);
  fsal_lock_param_t probe = {.lock_type = FSAL_LOCK_R, .lock_start = 5, .lock_length = 2};
  ASSERT_EQ(file_ops->lock_op2(regular, state, &second, FSAL_OP_LOCKT, &probe, &conflict).major,
            ERR_FSAL_DELAY);
  EXPECT_EQ(conflict.lock_type, FSAL_LOCK_W);
  EXPECT_EQ(conflict.lock_start, 0u);
  EXPECT_EQ(conflict.lock_length, 10u);
  fsal_lock_param_t free_range = {.lock_type = FSAL_LOCK_W, .lock_start = 20, .lock_length = 5};
  ASSERT_EQ(
      file_ops->lock_op2(regular, state, &second, FSAL_OP_LOCKT, &free_range, &conflict).major,
      ERR_FSAL_NO_ERROR);
  EXPECT_EQ(conflict.lock_type, FSAL_NO_LOCK);
  EXPECT_EQ(conflict.lock_start, 0u);
  EXPECT_EQ(conflict.lock_length, 0u);
  EXPECT_EQ(file_ops->lock_op2(regular, state, &second, FSAL_OP_LOCK, &probe, &conflict).major,
            ERR_FSAL_DELAY);
  EXPECT_EQ(conflict.lock_start, 5u);
  EXPECT_EQ(conflict.lock_length, 2u);
  ASSERT_EQ(file_ops->lock_op2(regular, state, &first, FSAL_OP_UNLOCK, &held, nullptr).major,
            ERR_FSAL_NO_ERROR);
  EXPECT_EQ(file_ops->lock_op2(regular, state, &second, FSAL_OP_LOCK, &probe, nullptr).major,
            ERR_FSAL_NO_ERROR);

  EXPECT_EQ(regular->obj_ops->close2(regular, state).major, ERR_FSAL_NO_ERROR);
  state->state_free(state);
  EXPECT_EQ(ops->unlink(dir, regular, "regular", nullptr, nullptr).major, ERR_FSAL_NO_ERROR);
  regular->obj_ops->release(regular);
}

// Extended attributes in the user namespace.
void ModuleInHostTest::ExtendedAttributesInTheUserNamespace(const struct fsal_obj_ops* ops,
                                                            struct fsal_obj_handle* dir) {
  std::string name = "colour";
  xattrkey4 key = {static_cast<uint32_t>(name.size()), name.data()};
  std::string blue = "blue";
  xattrvalue4 value = {static_cast<uint32_t>(blue.size()), blue.data()};
  ASSERT_EQ(ops->setxattrs(dir, SETXATTR4_CREATE, &key, &value).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(ops->setxattrs(dir, SETXATTR4_CREATE, &key, &value).major, ERR_FSAL_EXIST);
  char buffer[16];
  memset(buffer, 'x', sizeof(buffer));
  xattrvalue4 read_back = {sizeof(buffer), buffer};
  ASSERT_EQ(ops->getxattrs(dir, &key, &read_back).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(std::string(buffer, read_back.utf8string_len), "blue");
  uint64_t cookie = 0;
  bool_t listed_all = false;
  xattrlist4 names = {0, nullptr};
  ASSERT_EQ(ops->listxattrs(dir, 4096, &cookie, &listed_all, &names).major, ERR_FSAL_NO_ERROR);
  std::vector<std::string> listed;
  for (uint32_t i = 0; i < names.xl4_count; ++i) {
    listed.emplace_back(names.xl4_entries[i].utf8string_val, names.xl4_entries[i].utf8string_len);
  }
  EXPECT_THAT(listed, ::testing::Contains("colour"));
  ASSERT_EQ(ops->removexattrs(dir, &key).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(ops->getxattrs(dir, &key, &read_back).major, ERR_FSAL_NOXATTR);
  EXPECT_EQ(ops->removexattrs(dir, &key).major, ERR_FSAL_NOXATTR);
}

// A session of NFS operations through the module's object handles, as the host makes them, with
// each result checked by looking the namespace up again through the doubles.
TEST_F(ModuleInHostTest, ScriptedSessionThroughTheObjectHandles) {
  TestClusterProcess cluster(BesideProgram(NORVANE_TESTCLUSTER_PATH), {}, 3);
  GaneshaHost& host = GaneshaHost::Get();
  struct fsal_module* module = nullptr;
  struct fsal_export* exp = nullptr;
  ASSERT_NO_FATAL_FAILURE(ExportTheVolume(cluster, &module, &exp));

  HostRequest request;
  request.SetCaller(0, 0).SetExportPath("/export/volume").SetFsalExport(exp);
  struct fsal_obj_handle* root = nullptr;
  ASSERT_EQ(exp->exp_ops.lookup_path(exp, "/export/volume", &root, nullptr).major,
            ERR_FSAL_NO_ERROR);
  const struct fsal_obj_ops* ops = root->obj_ops;

  // mkdir: the export's umask 022 applies.
  struct fsal_attrlist set = ModeToSet(0777);
  struct fsal_obj_handle* dir = nullptr;
  struct fsal_attrlist attrs = Attributes(ATTR_TYPE | ATTR_MODE | ATTR_FILEID);
  ASSERT_EQ(ops->mkdir(root, "session", &set, &dir, &attrs, nullptr, nullptr).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(attrs.type, DIRECTORY);
  EXPECT_EQ(attrs.mode, 0755u);
  dir->obj_ops->release(dir);
  struct fsal_obj_handle* found = nullptr;
  EXPECT_EQ(ops->mkdir(root, "session", &set, &found, nullptr, nullptr, nullptr).major, ERR_FSAL_EXIST);
  EXPECT_EQ(found, nullptr);
  ASSERT_EQ(ops->lookup(root, "session", &found, nullptr).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(found->fileid, attrs.fileid);
  found->obj_ops->release(found);
  dir = nullptr;
  ASSERT_EQ(ops->lookup(root, "session", &dir, nullptr).major, ERR_FSAL_NO_ERROR);

  // Files through mknode (a FIFO keeps its mode: no umask) and symlink.
  set = ModeToSet(0644);
  struct fsal_obj_handle* fifo = nullptr;
  ASSERT_EQ(ops->mknode(dir, "fifo", FIFO_FILE, &set, &fifo, nullptr, nullptr, nullptr).major, ERR_FSAL_NO_ERROR);
  attrs = Attributes(ATTR_TYPE | ATTR_MODE);
  ASSERT_EQ(ops->getattrs(fifo, &attrs).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(attrs.type, FIFO_FILE);
  EXPECT_EQ(attrs.mode, 0644u);

  ASSERT_NO_FATAL_FAILURE(RegularFileThroughOpen2(exp, &request, ops, dir));

  // setattr2: 0600 stays, 0666 becomes 0644 through the umask.
  for (const uint32_t mode : {0600u, 0666u}) {
    set = ModeToSet(mode);
    ASSERT_EQ(ops->setattr2(fifo, false, nullptr, &set).major, ERR_FSAL_NO_ERROR);
    attrs = Attributes(ATTR_MODE);
    ASSERT_EQ(ops->getattrs(fifo, &attrs).major, ERR_FSAL_NO_ERROR);
    EXPECT_EQ(attrs.mode, mode & ~022u);
  }

  struct fsal_attrlist none;
  memset(&none, 0, sizeof(none));
  struct fsal_obj_handle* link = nullptr;
  ASSERT_EQ(ops->symlink(dir, "link", "fifo", &none, &link, nullptr, nullptr, nullptr).major, ERR_FSAL_NO_ERROR);
  struct gsh_buffdesc content = {nullptr, 0};
  ASSERT_EQ(ops->readlink(link, &content, false).major, ERR_FSAL_NO_ERROR);
  EXPECT_STREQ(static_cast<char*>(content.addr), "fifo");
  EXPECT_EQ(content.len, 5u);
  free(content.addr);

  // A hard link, then a rename over the existing name: the link's name now names the FIFO.
  ASSERT_EQ(ops->link(fifo, dir, "hard", nullptr, nullptr).major, ERR_FSAL_NO_ERROR);
  attrs = Attributes(ATTR_NUMLINKS);
  ASSERT_EQ(ops->getattrs(fifo, &attrs).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(attrs.numlinks, 2u);
  ASSERT_EQ(ops->mknode(dir, "other", SOCKET_FILE, &set, &found, nullptr, nullptr, nullptr).major,
            ERR_FSAL_NO_ERROR);
  ASSERT_EQ(ops->rename(fifo, dir, "hard", dir, "other", nullptr, nullptr, nullptr, nullptr).major, ERR_FSAL_NO_ERROR);
  found->obj_ops->release(found);
  ASSERT_EQ(ops->lookup(dir, "other", &found, nullptr).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(found->fileid, fifo->fileid);
  found->obj_ops->release(found);
  EXPECT_EQ(ops->lookup(dir, "hard", &found, nullptr).major, ERR_FSAL_NOENT);

  ASSERT_NO_FATAL_FAILURE(ExtendedAttributesInTheUserNamespace(ops, dir));

  // A listing of 1000 entries read in chunks of 64, each chunk resumed from the last cookie.
  struct fsal_obj_handle* big = nullptr;
  set = ModeToSet(0755);
  ASSERT_EQ(ops->mkdir(dir, "big", &set, &big, nullptr, nullptr, nullptr).major, ERR_FSAL_NO_ERROR);
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    char entry[16];
    snprintf(entry, sizeof(entry), "f%04d", i);
    expected.push_back(entry);
    struct fsal_obj_handle* made = nullptr;
    ASSERT_EQ(ops->mknode(big, entry, FIFO_FILE, &set, &made, nullptr, nullptr, nullptr).major, ERR_FSAL_NO_ERROR)
        << entry;
    made->obj_ops->release(made);
  }
  HostEntries entries;
  entries.chunk = 64;
  fsal_cookie_t whence = 0;
  bool eof = false;
  int calls = 0;
  while (!eof && calls < 100) {
    ++calls;
    ASSERT_EQ(ops->readdir(big, &whence, &entries, CollectHostEntries, ATTR_TYPE, &eof).major,
              ERR_FSAL_NO_ERROR);
    whence = entries.last_cookie;
  }
  EXPECT_TRUE(eof);
  EXPECT_GE(calls, 16);
  // A cookie beyond the listing's signed positions is refused, not followed.
  HostEntries beyond;
  whence = (static_cast<fsal_cookie_t>(1) << 63) + 5;
  EXPECT_EQ(ops->readdir(big, &whence, &beyond, CollectHostEntries, ATTR_TYPE, &eof).major,
            ERR_FSAL_INVAL);
  EXPECT_TRUE(beyond.names.empty());
  std::vector<std::string> sorted = entries.names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected);
  for (const std::string& entry : expected) {
    ASSERT_EQ(ops->unlink(big, fifo, entry.c_str(), nullptr, nullptr).major, ERR_FSAL_NO_ERROR) << entry;
  }

  // Removal, and the file-system statistics.
  EXPECT_EQ(ops->unlink(dir, big, "big", nullptr, nullptr).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(ops->unlink(root, dir, "session", nullptr, nullptr).major, ERR_FSAL_NOTEMPTY);
  for (const char* entry : {"fifo", "link", "other"}) {
    EXPECT_EQ(ops->unlink(dir, fifo, entry, nullptr, nullptr).major, ERR_FSAL_NO_ERROR) << entry;
  }
  EXPECT_EQ(ops->lookup(dir, "fifo", &found, nullptr).major, ERR_FSAL_NOENT);
  EXPECT_EQ(ops->unlink(root, dir, "session", nullptr, nullptr).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(ops->lookup(root, "session", &found, nullptr).major, ERR_FSAL_NOENT);
  fsal_dynamicfsinfo_t info;
  memset(&info, 0, sizeof(info));
  ASSERT_EQ(exp->exp_ops.get_fs_dynamic_info(exp, root, &info).major, ERR_FSAL_NO_ERROR);
  EXPECT_GT(info.total_bytes, 0u);

  for (struct fsal_obj_handle* obj : {big, link, fifo, dir, root}) obj->obj_ops->release(obj);
  exp->exp_ops.release(exp);
  host.UnloadModule(module);
}

// An NFS client writes 1 MiB of a file and reads it back: the status server's "/oft" and
// "/oft/json" list the open file with both megabytes under a process named by the client's
// address, and every outside text on the page is escaped; after the close the file has no row.
TEST_F(ModuleInHostTest, TheOpenFileTablePageShowsTheFileOfAnNfsClient) {
  // The status server on a free loopback port.
  WriteFile(client_cfg_, "no-timesync\nhttp-bind-address = 127.0.0.1\n");
  TestClusterProcess cluster(BesideProgram(NORVANE_TESTCLUSTER_PATH), {}, 3);
  GaneshaHost& host = GaneshaHost::Get();
  struct fsal_module* module = nullptr;
  struct fsal_export* exp = nullptr;
  ASSERT_NO_FATAL_FAILURE(ExportTheVolume(cluster, &module, &exp));
  const int port = StatusPort();
  ASSERT_GT(port, 0) << ReadFile(log_file_);

  HostRequest request;
  request.SetCaller(0, 0)
      .SetCallerAddress("10.1.2.3")
      .SetExportPath("/export/volume")
      .SetFsalExport(exp);
  struct fsal_obj_handle* root = nullptr;
  ASSERT_EQ(exp->exp_ops.lookup_path(exp, "/export/volume", &root, nullptr).major,
            ERR_FSAL_NO_ERROR);
  const std::string name = "<img src=x onerror=alert(1)>";
  struct state_t* state = exp->exp_ops.alloc_state(exp, STATE_TYPE_SHARE, nullptr);
  ASSERT_NE(state, nullptr);
  struct fsal_attrlist create = ModeToSet(0644);
  struct fsal_obj_handle* file = nullptr;
  fsal_verifier_t verifier = {};
  bool caller_perm_check = false;
  ASSERT_EQ(root->obj_ops
                ->open2(root, state, FSAL_O_RDWR, FSAL_UNCHECKED, name.c_str(), &create, verifier,
                        &file, nullptr, &caller_perm_check, nullptr, nullptr)
                .major,
            ERR_FSAL_NO_ERROR)
      << ReadFile(log_file_);

  // 1 MiB written and read back.
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  struct iovec vector = {data.data(), data.size()};
  struct fsal_io_arg io;
  memset(&io, 0, sizeof(io));
  io.state = state;
  io.iov_count = 1;
  io.iov = &vector;
  // A stable write, done before it answers: no write-back runs on the pool threads that outlive
  // the export (LeakSanitizer cannot read their thread-local blocks of the module at exit).
  io.fsal_stable = true;
  IoCompletions done;
  file->obj_ops->write2(file, false, RecordIoCompletion, &io, &done);
  ASSERT_EQ(done.statuses.size(), 1u);
  ASSERT_EQ(done.statuses[0].major, ERR_FSAL_NO_ERROR) << ReadFile(log_file_);
  ASSERT_EQ(io.io_amount, data.size());
  // Read back in quarters from the end: a pattern that starts no prefetch on those threads.
  std::string read_back(data.size(), 'x');
  const size_t quarter = data.size() / 4;
  for (int part = 3; part >= 0; --part) {
    vector = {read_back.data() + part * quarter, quarter};
    io.offset = part * quarter;
    io.io_amount = 0;
    done = IoCompletions();
    file->obj_ops->read2(file, false, RecordIoCompletion, &io, &done);
    ASSERT_EQ(done.statuses.size(), 1u);
    ASSERT_EQ(done.statuses[0].major, ERR_FSAL_NO_ERROR) << ReadFile(log_file_);
    ASSERT_EQ(io.io_amount, quarter);
  }
  EXPECT_TRUE(read_back == data);

  const std::string json = LoopbackHttpGet(port, "/oft/json");
  EXPECT_THAT(json, ::testing::StartsWith("{\"files\": [{\n"));
  EXPECT_THAT(json, HasSubstr("\"total\": {\n            \"bytes\": 2097152,\n"));
  EXPECT_THAT(json, HasSubstr("\"mode\": \"R/W\""));
  const std::string page = LoopbackHttpGet(port, "/oft");
  EXPECT_THAT(page, HasSubstr("<b>Open files</b>: 1<table"));
  // The client's process, beside the host's own that created the export.
  EXPECT_THAT(page, ::testing::ContainsRegex("<tr class=\"mainTable\"><td>\\{[-0-9a-f]+, 0, "
                                             "[0-9]+\\} \\(10\\.1\\.2\\.3\\)</td><td>"));
  EXPECT_THAT(page, HasSubstr("<td>2.00 MiB ("));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("<img"))) << page;

  // Closed: no row and no export; the record waits for the analysis. The record's close runs on
  // the close pool, and its row goes once that has ended, some time after close2 answered.
  EXPECT_EQ(file->obj_ops->close2(file, state).major, ERR_FSAL_NO_ERROR);
  state->state_free(state);
  EXPECT_THAT(PageOnceItHolds(port, "/oft", "<b>Open files</b>: 0<table"),
              HasSubstr("<b>Open files</b>: 0<table"));
  EXPECT_EQ(LoopbackHttpGet(port, "/oft/json"), "{\"files\": []}");

  EXPECT_EQ(root->obj_ops->unlink(root, file, name.c_str(), nullptr, nullptr).major, ERR_FSAL_NO_ERROR);
  file->obj_ops->release(file);
  root->obj_ops->release(root);
  exp->exp_ops.release(exp);
  host.UnloadModule(module);
}

// Whether the dynamic loader has the file mapped into this process.
bool Mapped(const char* path) {
  char* real = realpath(path, nullptr);
  if (real == nullptr) return false;
  const std::string wanted = real;
  free(real);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos && line.compare(slash, std::string::npos, wanted) == 0) {
      return true;
    }
  }
  return false;
}

// The module's unload, twice in one process: its destructor unregisters "Norvane", no thread of
// the client library is left (the last export's release ends them, as the test above shows),
// dlclose unmaps it, and a second load registers and serves an export again.
//
// Disabled because the module cannot be unmapped soundly while it uses the system's shared
// libprotobuf. Today the loader keeps it mapped until the process exits (dlclose runs no
// destructor): the module exports its C++ symbols, and libprotobuf and libboost_regex/filesystem,
// which the loader never unloads (their own GNU-unique symbols), bind to the module's copies of
// protobuf and boost inline and template code. Exporting only the C interface does unmap it, but
// libprotobuf keeps the encoded descriptors and file names that the module's generated code
// registered (the generated pool cannot drop a file), so the second load stops in protobuf's
// fatal check "File already exists in database", whose exception reaches the terminate handler
// that the client library set, inside the unmapped first copy. LeakSanitizer also reports at exit
// what only the unmapped module referred to: protobuf's reflection data and the client library's
// process-wide objects. A real unload needs protobuf linked statically into the module (with
// google::protobuf::ShutdownProtobufLibrary at unload), and Debian's libprotobuf.a is built for
// executables only (local-exec TLS in arena.o), so it cannot go into a shared object.
TEST_F(ModuleInHostTest, DISABLED_UnloadUnregistersAndLeavesNoThread) {
  TestClusterProcess cluster(BesideProgram(NORVANE_TESTCLUSTER_PATH), {}, 3);
  ASSERT_FALSE(cluster.registry().empty()) << "norvane-testcluster did not start";
  StartSanitizerThreads();
  const int threads_before = CountThreads();
  GaneshaHost& host = GaneshaHost::Get();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("load " + std::to_string(round));
    std::string error;
    struct fsal_module* module = host.LoadModule(BesideProgram(NORVANE_FSAL_MODULE_PATH), &error);
    ASSERT_NE(module, nullptr) << error;
    EXPECT_TRUE(Mapped(BesideProgram(NORVANE_FSAL_MODULE_PATH).c_str()));
    struct fsal_export* exp = nullptr;
    ASSERT_EQ(host.CreateExport(module, ExportBlock(cluster.registry() + "/volume"),
                                "/export/volume", &exp)
                  .major,
              ERR_FSAL_NO_ERROR)
        << ReadFile(log_file_);
    exp->exp_ops.release(exp);
    host.UnloadModule(module);
    EXPECT_EQ(host.FindModule("Norvane"), nullptr);
    EXPECT_FALSE(Mapped(BesideProgram(NORVANE_FSAL_MODULE_PATH).c_str()));
    EXPECT_TRUE(ThreadsComeDownTo(threads_before)) << CountThreads();
  }
}

}  // namespace
