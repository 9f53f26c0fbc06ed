/*
 * Wraps one dlopen handle, where null means closed or moved from. The constructor throws rather
 * than leave it null, Close() and moves reset it, and GetSymbol() refuses to resolve without it.
 */
#include "client/base/dynamic_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <utility>

namespace norvane {

DynamicLibrary::DynamicLibrary(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_LAZY)) {
  if (handle_ == nullptr) throw std::runtime_error("Failed to load library " + path);
}

DynamicLibrary::~DynamicLibrary() {
  Close();
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void* DynamicLibrary::GetSymbol(const std::string& name) {
  if (handle_ == nullptr) {
    throw std::runtime_error("Failed to resolve function " + name + ": library is closed");
  }
  dlerror();  // Clears an earlier error, so the text below is about this lookup.
  void* address = dlsym(handle_, name.c_str());
  if (address == nullptr) {
    // dlsym also gives null for a symbol whose value is null; dlerror then has no text.
    const char* error = dlerror();
    throw std::runtime_error("Failed to resolve function " + name + ": " +
                             (error != nullptr ? error : "symbol is null"));
  }
  return address;
}

void DynamicLibrary::Close() {
  // The field is already null when dlclose runs, so a later Close() or the destructor cannot close
  // the handle twice.
  if (handle_ != nullptr) dlclose(std::exchange(handle_, nullptr));
}

}  // namespace norvane
