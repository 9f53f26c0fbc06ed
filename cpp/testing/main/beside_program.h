// The paths of the build tree's programs, libraries and source files that a test or benchmark
// runs or reads (the module it loads, norvane-testcluster, a second program of its own, the
// schema files). The build passes them as compile definitions relative to the folder the program
// itself lands in ("../../src/fsal/FSAL_NORVANE/libfsalnorvane.so"): that text is the same in
// every clone and in every tree, so a clone in another folder compiles the same source and gets
// the compile from the compiler cache. The program makes them absolute from its own location
// (/proc/self/exe), which works the same under ctest and when run by hand from the build tree.
//
// Thread-safety: the functions only read /proc/self/exe; safe from any thread, but not in the
// child of a fork before exec (they allocate): take the path before forking.

#ifndef NORVANE_TESTING_MAIN_BESIDE_PROGRAM_H_
#define NORVANE_TESTING_MAIN_BESIDE_PROGRAM_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace norvane::testing {

// The absolute folder of the running program; empty when /proc/self/exe cannot be read.
inline std::filesystem::path ProgramFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return self.parent_path();
}

// `relative` (a path relative to the running program's folder, as the build writes it) as an
// absolute, lexically normal path ("a/../b" becomes "b", with no trailing "/"; symbolic links are
// not resolved). An absolute `relative` comes back unchanged. When the program's folder cannot be
// read, `relative` comes back as it is, which a test then reports as a file it cannot find.
inline std::string BesideProgram(std::string_view relative) {
  const std::filesystem::path path(relative);
  if (path.is_absolute()) return path.string();
  const std::filesystem::path folder = ProgramFolder();
  if (folder.empty()) return path.string();
  std::filesystem::path absolute = (folder / path).lexically_normal();
  // "a/b/.." normalises to "a/": a folder is named without the trailing separator.
  if (!absolute.has_filename() && absolute != absolute.root_path()) {
    absolute = absolute.parent_path();
  }
  return absolute.string();
}

// `text` with every "{program_folder}" replaced by the running program's absolute folder: for
// settings that carry paths inside a longer text (an LD_PRELOAD list, a sanitizer's options).
inline std::string WithProgramFolder(std::string text) {
  static constexpr std::string_view kMark = "{program_folder}";
  const std::string folder = ProgramFolder().string();
  for (size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at)) {
    text.replace(at, kMark.size(), folder);
    at += folder.size();
  }
  return text;
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_MAIN_BESIDE_PROGRAM_H_
