// IbVerbs: the table through which every verbs call of the process goes. libibverbs is not a
// link-time dependency: Load() opens it at run time, so the process starts (and runs over
// sockets) on hosts without it. The same table can be filled with an in-process provider.
//
// Usage:
//   std::unique_ptr<IbVerbs> verbs = IbVerbs::Load();   // null when the library is unusable
//   if (verbs) IbVerbs::Set(std::move(verbs));
//   ... IbVerbs::Get()->ibv_alloc_pd(context) ...
//
// Operations the library provides inline through a device context's own operation table
// (posting work requests, polling a completion queue, arming notification) are not entries: they
// reach whatever provider created the context.
//
// Thread-safety: Get() is a plain read. Set() runs during initialisation, before any RDMA thread
// exists, and must not run while other threads use the table.

#ifndef NORVANE_RPC_RDMA_VERBS_IB_VERBS_H_
#define NORVANE_RPC_RDMA_VERBS_IB_VERBS_H_

#include <infiniband/verbs.h>

#include <functional>
#include <memory>
#include <string>

// verbs.h routes these three names through inline wrappers for newer ABIs. The table binds the
// exported functions of the same names, so the macros would rewrite calls through its members.
#undef ibv_get_device_list
#undef ibv_query_port
#undef ibv_reg_mr

namespace norvane {

class DynamicLibrary;

class IbVerbs {
 public:
  // The library Load() opens.
  static constexpr const char* kLibraryName = "libibverbs.so.1";

  // Every entry empty and no library: for in-process providers, which fill the entries.
  IbVerbs();
  // Takes `library` and binds every entry by its symbol name, in table order.
  // Throws std::runtime_error "Failed to resolve function <name>: <loader text>" for the first
  // name that does not resolve; the library is closed again.
  explicit IbVerbs(std::unique_ptr<DynamicLibrary> library);
  // Closes the library, if any.
  ~IbVerbs();
  IbVerbs(const IbVerbs&) = delete;
  IbVerbs& operator=(const IbVerbs&) = delete;

  // Opens the library (kLibraryName, or the name set by SetLibraryNameForTest) and binds all
  // entries. Logs the failure at Error and returns null when it cannot be loaded or an entry is
  // missing; there is no partial table.
  static std::unique_ptr<IbVerbs> Load();
  // Installs `verbs` as the process-wide table and destroys the previous one.
  static void Set(std::unique_ptr<IbVerbs> verbs);
  // The installed table, or null.
  static IbVerbs* Get();
  // Makes Load() open `name` instead (empty: kLibraryName again).
  static void SetLibraryNameForTest(const std::string& name);
  // Makes Load() return what `loader` returns instead of opening a library (an empty function
  // restores the library), so that tests initialise RDMA over an in-process provider.
  static void SetLoaderForTest(std::function<std::unique_ptr<IbVerbs>()> loader);

  int (*ibv_get_cq_event)(ibv_comp_channel* channel, ibv_cq** cq, void** cq_context) = nullptr;
  void (*ibv_ack_cq_events)(ibv_cq* cq, unsigned int nevents) = nullptr;
  int (*ibv_modify_qp)(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask) = nullptr;
  int (*ibv_query_gid)(ibv_context* context, uint8_t port_num, int index, ibv_gid* gid) = nullptr;
  const char* (*ibv_get_device_name)(ibv_device* device) = nullptr;
  ibv_comp_channel* (*ibv_create_comp_channel)(ibv_context* context) = nullptr;
  int (*ibv_destroy_comp_channel)(ibv_comp_channel* channel) = nullptr;
  ibv_device** (*ibv_get_device_list)(int* num_devices) = nullptr;
  void (*ibv_free_device_list)(ibv_device** list) = nullptr;
  ibv_context* (*ibv_open_device)(ibv_device* device) = nullptr;
  int (*ibv_close_device)(ibv_context* context) = nullptr;
  int (*ibv_query_device)(ibv_context* context, ibv_device_attr* device_attr) = nullptr;
  ibv_pd* (*ibv_alloc_pd)(ibv_context* context) = nullptr;
  int (*ibv_dealloc_pd)(ibv_pd* pd) = nullptr;
  ibv_cq* (*ibv_create_cq)(ibv_context* context, int cqe, void* cq_context,
                           ibv_comp_channel* channel, int comp_vector) = nullptr;
  int (*ibv_destroy_cq)(ibv_cq* cq) = nullptr;
  ibv_qp* (*ibv_create_qp)(ibv_pd* pd, ibv_qp_init_attr* qp_init_attr) = nullptr;
  int (*ibv_query_qp)(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask,
                      ibv_qp_init_attr* init_attr) = nullptr;
  int (*ibv_destroy_qp)(ibv_qp* qp) = nullptr;
  int (*ibv_query_port)(ibv_context* context, uint8_t port_num, ibv_port_attr* port_attr) = nullptr;
  ibv_mr* (*ibv_reg_mr)(ibv_pd* pd, void* addr, size_t length, int access) = nullptr;
  int (*ibv_dereg_mr)(ibv_mr* mr) = nullptr;
  ibv_srq* (*ibv_create_srq)(ibv_pd* pd, ibv_srq_init_attr* srq_init_attr) = nullptr;
  int (*ibv_destroy_srq)(ibv_srq* srq) = nullptr;
  const char* (*ibv_wc_status_str)(ibv_wc_status status) = nullptr;

 private:
  std::unique_ptr<DynamicLibrary> library_;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_VERBS_IB_VERBS_H_
