/*
 * Resolves the verbs functions by name from a library opened at run time and keeps one table of
 * them for the process. Load() only builds a table, from the library or from a loader set by a
 * test, and it is Set() that makes it visible to Get(). The library name and the loader are
 * process-wide settings that Load() reads at each call, so they must be set before it.
 */
#include "client/rpc/rdma/verbs/ib_verbs.h"

#include <exception>
#include <utility>

#include "client/base/dynamic_library.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

std::unique_ptr<IbVerbs>& InstalledTable() {
  // Destroyed at process exit, which closes the library.
  static auto* table = new std::unique_ptr<IbVerbs>();
  return *table;
}

// Read without a lock by Get(); written only during initialisation.
IbVerbs* installed = nullptr;

std::string& LibraryName() {
  static auto* name = new std::string(IbVerbs::kLibraryName);
  return *name;
}

std::function<std::unique_ptr<IbVerbs>()>& Loader() {
  static auto* loader = new std::function<std::unique_ptr<IbVerbs>()>();
  return *loader;
}

// F is deduced from the table entry, so the cast takes whatever type the header declares. The
// compiler cannot check that type against the real symbol; a wrong declaration shows up only when
// called.
template <typename F>
void Bind(DynamicLibrary* library, const char* name, F* entry) {
  *entry = reinterpret_cast<F>(library->GetSymbol(name));
}

}  // namespace

IbVerbs::IbVerbs() = default;

// library_ is initialised before the first Bind(), so if a lookup throws, the finished member is
// still destroyed although ~IbVerbs() does not run.
IbVerbs::IbVerbs(std::unique_ptr<DynamicLibrary> library) : library_(std::move(library)) {
  DynamicLibrary* const l = library_.get();
  Bind(l, "ibv_get_cq_event", &ibv_get_cq_event);
  Bind(l, "ibv_ack_cq_events", &ibv_ack_cq_events);
  Bind(l, "ibv_modify_qp", &ibv_modify_qp);
  Bind(l, "ibv_query_gid", &ibv_query_gid);
  Bind(l, "ibv_get_device_name", &ibv_get_device_name);
  Bind(l, "ibv_create_comp_channel", &ibv_create_comp_channel);
  Bind(l, "ibv_destroy_comp_channel", &ibv_destroy_comp_channel);
  Bind(l, "ibv_get_device_list", &ibv_get_device_list);
  Bind(l, "ibv_free_device_list", &ibv_free_device_list);
  Bind(l, "ibv_open_device", &ibv_open_device);
  Bind(l, "ibv_close_device", &ibv_close_device);
  Bind(l, "ibv_query_device", &ibv_query_device);
  Bind(l, "ibv_alloc_pd", &ibv_alloc_pd);
  Bind(l, "ibv_dealloc_pd", &ibv_dealloc_pd);
  Bind(l, "ibv_create_cq", &ibv_create_cq);
  Bind(l, "ibv_destroy_cq", &ibv_destroy_cq);
  Bind(l, "ibv_create_qp", &ibv_create_qp);
  Bind(l, "ibv_query_qp", &ibv_query_qp);
  Bind(l, "ibv_destroy_qp", &ibv_destroy_qp);
  Bind(l, "ibv_query_port", &ibv_query_port);
  Bind(l, "ibv_reg_mr", &ibv_reg_mr);
  Bind(l, "ibv_dereg_mr", &ibv_dereg_mr);
  Bind(l, "ibv_create_srq", &ibv_create_srq);
  Bind(l, "ibv_destroy_srq", &ibv_destroy_srq);
  Bind(l, "ibv_wc_status_str", &ibv_wc_status_str);
}

// Defined here, where DynamicLibrary is a complete type, as the unique_ptr member needs to delete
// it.
IbVerbs::~IbVerbs() = default;

std::unique_ptr<IbVerbs> IbVerbs::Load() {
  // A test loader takes precedence over any library name and runs outside the try below.
  if (Loader()) {
    return Loader()();
  }
  try {
    return std::make_unique<IbVerbs>(std::make_unique<DynamicLibrary>(LibraryName()));
  } catch (const std::runtime_error& error) {
    LOG(ERROR) << error.what();
    return nullptr;
  }
}

void IbVerbs::Set(std::unique_ptr<IbVerbs> verbs) {
  // Read before the move, which leaves verbs null. The pointer also changes before the old table
  // is destroyed, so Get() does not return a dying table. Passing null makes Get() return null.
  installed = verbs.get();
  InstalledTable() = std::move(verbs);
}

IbVerbs* IbVerbs::Get() {
  return installed;
}

void IbVerbs::SetLibraryNameForTest(const std::string& name) {
  LibraryName() = name.empty() ? std::string(kLibraryName) : name;
}

void IbVerbs::SetLoaderForTest(std::function<std::unique_ptr<IbVerbs>()> loader) {
  Loader() = std::move(loader);
}

}  // namespace norvane
