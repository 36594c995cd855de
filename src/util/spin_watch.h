// spin_watch: busy-waits up to a short deadline for a condition another
// thread makes true, instead of sleeping on it.
//
//   if (!spin_watch(std::chrono::microseconds(50), [&] { return head_.load() != seen; })) sleep_on_it();
//
// For hand-offs that come every few tens of microseconds: waking a sleeping
// thread is a system call for the waker (and an interrupt to another core,
// costly on a virtual machine), where a thread that watches sees the change
// at once. The deadline bounds the CPU spent when nothing comes.
#pragma once

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quorvel {

// Tells the core this is a wait loop (it yields to the other hyperthread).
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// True as soon as `ready()` is; false once `limit` has passed without it.
template <typename Ready>
bool spin_watch(std::chrono::microseconds limit, Ready&& ready) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned spins = 1;; ++spins) {
    if (ready()) return true;
    // The clock is read now and then: it costs more than a check.
    if (spins % 16 == 0 && std::chrono::steady_clock::now() >= until) return false;
    spin_pause();
  }
}

}  // namespace quorvel
