/*
 * Builds the version and package texts from one version constant and two build macros. Each getter
 * creates its text on first call and then returns the same object; an initializer in this unit
 * calls them all at load time, and an earlier call from another unit's initializer works too.
 */
#include "client/base/version.h"

#include <utility>

#ifndef NORVANE_COMMIT_ID
#error "NORVANE_COMMIT_ID must name the source commit of this build"
#endif
#ifndef NORVANE_PACKAGE_OS_NAME
#error "NORVANE_PACKAGE_OS_NAME must name the operating system this build is packaged for"
#endif

namespace norvane {

namespace {

constexpr std::string_view kVersion = "3.25";
constexpr std::string_view kDevelopmentPrefix = "trunk version ";

// The texts are never destroyed: log lines written by exit-time destructors still use them.
const std::string& MakeText(std::string text) {
  // The object is deliberately left allocated, so references from the getters stay valid until the
  // process ends.
  return *new std::string(std::move(text));
}

// Creates the texts while the library loads.
[[maybe_unused]] const bool kInitialized = [] {
  GetFullVersion();
  GetShortVersion();
  GetReleaseVersion();
  GetPackageOsName();
  return true;
}();

}  // namespace

const std::string& GetFullVersion() {
  static const std::string& full = MakeText(std::string(kVersion) + " (" + NORVANE_COMMIT_ID + ")");
  return full;
}

const std::string& GetShortVersion() {
  static const std::string& short_version = MakeText(std::string(kVersion));
  return short_version;
}

const std::string& GetReleaseVersion() {
  static const std::string& release = MakeText(std::string(kVersion));
  return release;
}

const std::string& GetPackageOsName() {
  static const std::string& os_name = MakeText(NORVANE_PACKAGE_OS_NAME);
  return os_name;
}

bool IsReleaseVersion(std::string_view full_version) {
  // substr shortens the count to the text's length, so a text shorter than the prefix, even an
  // empty one, counts as a release.
  return full_version.substr(0, kDevelopmentPrefix.size()) != kDevelopmentPrefix;
}

bool IsReleaseBuild() {
  return IsReleaseVersion(GetFullVersion());
}

}  // namespace norvane
