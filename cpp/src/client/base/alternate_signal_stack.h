// The alternate signal stack of a thread. A crash signal raised by a stack overflow can only be
// handled on a stack of its own (SA_ONSTACK); the kernel keeps that stack per thread, so every
// thread the client starts asks for one when it begins.
//
// Thread-safety: works on the calling thread only.

#ifndef NORVANE_BASE_ALTERNATE_SIGNAL_STACK_H_
#define NORVANE_BASE_ALTERNATE_SIGNAL_STACK_H_

#include <cstddef>

namespace norvane {

// The size of the stacks EnsureAlternateSignalStack sets.
inline constexpr size_t kAlternateSignalStackSize = 256 * 1024;

// Gives the calling thread an alternate signal stack unless it has one (a thread's own, or the
// sanitizer runtime's); a stack set here is released when the thread ends. False when the thread
// has none afterwards (no memory for it).
bool EnsureAlternateSignalStack();

}  // namespace norvane

#endif  // NORVANE_BASE_ALTERNATE_SIGNAL_STACK_H_
