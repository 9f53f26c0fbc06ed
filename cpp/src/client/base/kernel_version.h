// The running kernel's release as numbers, so that code can use a kernel facility only on
// kernels new enough to offer it.
//
// Thread-safety: both functions are reentrant; any thread may call them.

#ifndef NORVANE_BASE_KERNEL_VERSION_H_
#define NORVANE_BASE_KERNEL_VERSION_H_

#include <cstdint>
#include <string>
#include <vector>

namespace norvane {

// The leading numeric components of the running kernel's release (uname), e.g. 5, 14, 0 for
// "5.14.0-362.el9.x86_64". Empty when uname fails. Never throws.
std::vector<int32_t> GetKernelVersion();

// The numbers of a release text: the text is split at "." with empty pieces dropped, and each
// piece is read from the left as std::stoi does (leading white space and a sign allowed, the rest
// of the piece after the number ignored). The list ends before the first piece that does not
// begin with a number or whose number does not fit into 32 bits. Never throws.
std::vector<int32_t> ParseKernelVersion(const std::string& release);

}  // namespace norvane

#endif  // NORVANE_BASE_KERNEL_VERSION_H_
