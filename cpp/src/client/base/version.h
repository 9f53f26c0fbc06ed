// The version texts of this build: the full version (short version and source commit), the
// short version and the release version, whether this is a release build, and the operating
// system the build is packaged for.
//
// Thread-safety: the texts are created once and never change; safe from any thread, also during
// static initialisation and destruction of other units.

#ifndef NORVANE_BASE_VERSION_H_
#define NORVANE_BASE_VERSION_H_

#include <string>
#include <string_view>

namespace norvane {

// "3.25 (" followed by the 10-character commit id and ")".
const std::string& GetFullVersion();

// "3.25".
const std::string& GetShortVersion();

// "3.25".
const std::string& GetReleaseVersion();

// The operating system the build is packaged for ("Debian GNU/Linux 12 (bookworm)"), fixed when
// the build is configured.
const std::string& GetPackageOsName();

// True unless `full_version` begins with "trunk version ", which marks development builds.
bool IsReleaseVersion(std::string_view full_version);

// IsReleaseVersion(GetFullVersion()).
bool IsReleaseBuild();

}  // namespace norvane

#endif  // NORVANE_BASE_VERSION_H_
