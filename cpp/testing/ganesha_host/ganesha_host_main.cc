// norvane-ganesha-host: the stand-in NFS-Ganesha host as a program. It loads a file system module,
// creates one export from the FSAL block given on the command line, serves a few requests on it
// and ends the export again:
//
//   norvane-ganesha-host <module.so> [<item>=<value>]...
//
// The requests: the export's root by its path, the file-system statistics, a new directory
// "norvane-run-<pid>" in the root, its attributes, a listing of the root, and the directory's
// removal. Each prints one line. The exit status is 0 when every request succeeded. The host's
// log lines go to standard error.

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fsal/fsal_operations.h"
#include "testing/ganesha_host/ganesha_host.h"

namespace {

using norvane::testing::ConfigNode;
using norvane::testing::GaneshaHost;
using norvane::testing::HostRequest;

constexpr char kExportPath[] = "/export";

template <typename T>
bool FindSymbol(void* library, const char* name, T* out) {
  *out = reinterpret_cast<T>(dlsym(library, name));
  if (*out == nullptr) fprintf(stderr, "norvane-ganesha-host: the module lacks %s\n", name);
  return *out != nullptr;
}

struct Listing {
  std::vector<std::string> names;
};

bool ListEntry(fsal_uint128_t, struct stat*, int, const char* name, void* dir_state, unsigned long,
               unsigned long, void (*)()) {
  static_cast<Listing*>(dir_state)->names.push_back(name);
  return true;
}

// The path inside the cluster that the FSAL block exports, as the module derives it.
std::string MountPathOf(const ConfigNode& node) {
  std::string url, uuid, path;
  for (const auto& [item, value] : node.items) {
    if (item == "volume_url") url = value;
    if (item == "volume_uuid") uuid = value;
    if (item == "volume_path") path = value;
  }
  if (!url.empty()) return url.find('/') == std::string::npos ? "/" : url.substr(url.find('/'));
  return uuid.empty() ? "/" : "/" + uuid + "/" + path;
}

// The requests on the export; true when all succeeded.
bool ServeRequests(void* library, struct fsal_export* exp, const std::string& mount_path) {
  decltype(&get_request_context) request_context;
  decltype(&fsal_op_lookup_path) lookup_path;
  decltype(&fsal_op_mkdir) make_directory;
  decltype(&fsal_op_getattr) getattr;
  decltype(&fsal_op_opendir) opendir;
  decltype(&fsal_op_readdir) readdir;
  decltype(&fsal_op_releasedir) releasedir;
  decltype(&fsal_op_rmdir) remove_directory;
  if (!FindSymbol(library, "get_request_context", &request_context) ||
      !FindSymbol(library, "fsal_op_lookup_path", &lookup_path) ||
      !FindSymbol(library, "fsal_op_mkdir", &make_directory) ||
      !FindSymbol(library, "fsal_op_getattr", &getattr) ||
      !FindSymbol(library, "fsal_op_opendir", &opendir) ||
      !FindSymbol(library, "fsal_op_readdir", &readdir) ||
      !FindSymbol(library, "fsal_op_releasedir", &releasedir) ||
      !FindSymbol(library, "fsal_op_rmdir", &remove_directory)) {
    return false;
  }

  HostRequest request;
  request.SetCaller(getuid(), getgid()).SetExportPath(kExportPath).SetFsalExport(exp);
  struct fsal_obj_handle* root = nullptr;
  fsal_status_t status = exp->exp_ops.lookup_path(exp, kExportPath, &root, nullptr);
  printf("lookup_path %s: %s\n", kExportPath, msg_fsal_err(status.major));
  if (FSAL_IS_ERROR(status)) return false;

  bool ok = true;
  fsal_dynamicfsinfo_t info;
  memset(&info, 0, sizeof(info));
  status = exp->exp_ops.get_fs_dynamic_info(exp, root, &info);
  printf("dynamic info: %s, %llu bytes, %llu free, %llu files\n", msg_fsal_err(status.major),
         static_cast<unsigned long long>(info.total_bytes),
         static_cast<unsigned long long>(info.free_bytes),
         static_cast<unsigned long long>(info.total_files));
  ok = ok && !FSAL_IS_ERROR(status);

  fsal_request_context ctx;
  request_context(&ctx);
  struct stat st;
  fsal_uint128_t volume = {0, 0};
  int validity = 0;
  int result = lookup_path(&ctx, mount_path.c_str(), "", &st, &volume, &validity);
  printf("lookup %s: %d\n", mount_path.c_str(), result);
  if (result != 0) {
    root->obj_ops->release(root);
    return false;
  }
  const uint64_t parent = st.st_ino;
  const std::string name = "norvane-run-" + std::to_string(getpid());
  result = make_directory(&ctx, volume, parent, name.c_str(), 0755, &st, &validity);
  printf("mkdir %s: %d\n", name.c_str(), result);
  ok = ok && result == 0;
  if (result == 0) {
    result = getattr(&ctx, volume, st.st_ino, &st, &validity, nullptr);
    printf("getattr %s: %d, mode %o, valid for %d s\n", name.c_str(), result, st.st_mode,
           validity);
    ok = ok && result == 0;
  }
  void* listing_handle = nullptr;
  result = opendir(&ctx, volume, parent, &listing_handle);
  if (result == 0) {
    Listing listing;
    bool eof = false;
    result = readdir(&ctx, volume, parent, 0, listing_handle, &listing, ListEntry, nullptr, 0,
                     &eof);
    std::string names;
    for (const std::string& entry : listing.names) names += " " + entry;
    printf("readdir: %d,%s\n", result, names.c_str());
    releasedir(&listing_handle);
  } else {
    printf("opendir: %d\n", result);
  }
  ok = ok && result == 0;
  result = remove_directory(&ctx, volume, parent, name.c_str());
  printf("rmdir %s: %d\n", name.c_str(), result);
  ok = ok && result == 0;
  root->obj_ops->release(root);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || strcmp(argv[1], "--help") == 0) {
    fprintf(stderr, "usage: norvane-ganesha-host <module.so> [<item>=<value>]...\n");
    return 2;
  }
  ConfigNode node;
  for (int i = 2; i < argc; ++i) {
    const char* equals = strchr(argv[i], '=');
    if (equals == nullptr) {
      fprintf(stderr, "norvane-ganesha-host: \"%s\" is not <item>=<value>\n", argv[i]);
      return 2;
    }
    node.items.emplace_back(std::string(argv[i], static_cast<size_t>(equals - argv[i])),
                            std::string(equals + 1));
  }

  GaneshaHost& host = GaneshaHost::Get();
  host.SetLogLevel(NIV_EVENT);
  std::string error;
  struct fsal_module* module = host.LoadModule(argv[1], &error);
  if (module == nullptr) {
    fprintf(stderr, "norvane-ganesha-host: %s\n", error.c_str());
    return 1;
  }
  printf("module %s registered\n", module->name);
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);

  struct fsal_export* exp = nullptr;
  const fsal_status_t status = host.CreateExport(module, node, kExportPath, &exp);
  printf("create export %s: %s\n", kExportPath, msg_fsal_err(status.major));
  bool ok = !FSAL_IS_ERROR(status);
  if (ok) {
    ok = ServeRequests(library, exp, MountPathOf(node));
    exp->exp_ops.release(exp);
    printf("export %s released\n", kExportPath);
  }
  if (library != nullptr) dlclose(library);
  host.UnloadModule(module);
  for (const norvane::testing::HostLogLine& line : host.LogLines()) {
    fprintf(stderr, "host log %d %s: %s\n", static_cast<int>(line.level), line.function.c_str(),
            line.text.c_str());
  }
  fflush(stdout);
  fflush(stderr);
  // The client library's process-wide workers stay until the process ends: leave without running
  // the static destructors under their feet.
  _exit(ok ? 0 : 1);
}
