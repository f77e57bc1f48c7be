// Allocation policies and the allocator template the foundation library's
// containers are written against. A policy supplies the three C-style
// allocation functions; the allocator hands out untyped blocks of T.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace common {

// The runtime library's malloc, realloc and free.
struct TAllocDefault {
  static void* Alloc(size_t bytes) { return std::malloc(bytes); }
  static void* Realloc(void* block, size_t bytes) { return std::realloc(block, bytes); }
  static void Free(void* block) { std::free(block); }
};

// Blocks of `count` elements of T (never constructed or destroyed: T is a
// trivially copyable element type such as unsigned char or char16_t).
template <typename T, typename TAlloc = TAllocDefault>
class allocator {
 public:
  static T* Allocate(size_t count) { return static_cast<T*>(TAlloc::Alloc(count * sizeof(T))); }
  static T* Reallocate(T* block, size_t count) {
    return static_cast<T*>(TAlloc::Realloc(block, count * sizeof(T)));
  }
  static void Deallocate(T* block) { TAlloc::Free(block); }
};

}  // namespace common
