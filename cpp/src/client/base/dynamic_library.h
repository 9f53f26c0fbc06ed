// A shared library bound at run time (dlopen), from which functions are resolved by name. Used
// for optional dependencies: when the library is missing, its user runs without it.
//
// Thread-safety: the object is not synchronised; resolving symbols from several threads is safe
// only while no thread closes or moves the library.

#ifndef NORVANE_BASE_DYNAMIC_LIBRARY_H_
#define NORVANE_BASE_DYNAMIC_LIBRARY_H_

#include <string>

namespace norvane {

class DynamicLibrary {
 public:
  // Opens the library at `path` with lazy binding (dlopen with RTLD_LAZY).
  // Throws std::runtime_error "Failed to load library " + path when it cannot be loaded.
  explicit DynamicLibrary(const std::string& path);

  // Closes the library unless Close() has done so already. Addresses resolved from it are
  // invalid afterwards.
  ~DynamicLibrary();

  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Moves ownership of the handle; the moved-from object holds none and closes nothing.
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;

  // The address of the symbol `name` (never null).
  // Throws std::runtime_error "Failed to resolve function " + name + ": " + the loader's
  // explanation when the library does not define it or has been closed.
  void* GetSymbol(const std::string& name);

  // Closes the library (dlclose). Calling it again, or on a moved-from object, does nothing.
  void Close();

 private:
  void* handle_;
};

}  // namespace norvane

#endif  // NORVANE_BASE_DYNAMIC_LIBRARY_H_
