/*
 * Routes every global operator new form through one allocator that bumps a per-thread counter and
 * takes memory from malloc or, for alignments beyond max_align_t, posix_memalign. Every operator
 * delete form passes the pointer to free, which accepts memory from either. The nothrow forms
 * reuse the throwing path and turn any exception into a null result.
 */
#include "testing/allocation_count.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// thread_local, so each thread counts only its own allocations, from zero, without
// synchronisation.
thread_local std::int64_t allocations = 0;

void *allocate(std::size_t size, std::size_t alignment) {
  // Counted once per call, before the retry loop, so a request that waits on the new handler or
  // fails still counts once.
  ++allocations;
  // A zero-byte request must still yield a distinct non-null pointer.
  if (size == 0) size = 1;
  // posix_memalign needs a multiple of sizeof(void *); the plain forms pass 0 and are raised here
  // too.
  if (alignment < sizeof(void *)) alignment = sizeof(void *);
  for (;;) {
    void *p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
      p = std::malloc(size);
    } else if (posix_memalign(&p, alignment, size) != 0) {
      p = nullptr;
    }
    if (p) return p;
    // As the standard operator new does: call an installed handler and retry, otherwise throw
    // bad_alloc.
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void *allocateNoThrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

namespace testing_support {

std::int64_t threadAllocations() { return allocations; }

}  // namespace testing_support

void *operator new(std::size_t size) { return allocate(size, 0); }
void *operator new[](std::size_t size) { return allocate(size, 0); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return allocateNoThrow(size, 0);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return allocateNoThrow(size, 0);
}
void *operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void *operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void *operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
  return allocateNoThrow(size, static_cast<std::size_t>(alignment));
}
void *operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t &) noexcept {
  return allocateNoThrow(size, static_cast<std::size_t>(alignment));
}

// The extra size and alignment arguments of the other forms go unused, since free takes any
// pointer from malloc or posix_memalign.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
