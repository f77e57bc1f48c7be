// An arena: memory taken in blocks of a fixed size and handed out piece by
// piece, never freed one by one; Reset (or the destructor) releases it all.
// Settings models keep every text and node here, so loading a file costs a
// handful of allocations however many lines it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/allocator.h"

namespace common {

template <typename TAlloc>
class t_heapT : public allocator<unsigned char, TAlloc> {
 public:
  using AllocFunction = void* (*)(size_t);
  using ReallocFunction = void* (*)(void*, size_t);
  using FreeFunction = void (*)(void*);

  explicit t_heapT(uint32_t block_size, AllocFunction alloc = TAlloc::Alloc,
                   ReallocFunction realloc = TAlloc::Realloc, FreeFunction release = TAlloc::Free)
      : alloc_(alloc), realloc_(realloc), free_(release), block_size_(block_size) {}
  virtual ~t_heapT() { Reset(); }
  t_heapT(const t_heapT&) = delete;
  t_heapT& operator=(const t_heapT&) = delete;

  // `n` bytes from the current block, or from a new block of max(block size,
  // n) bytes (the rest of the old block is abandoned); null when memory
  // cannot be obtained. Pieces are aligned for any object the models keep.
  void* Alloc(size_t n) {
    n = (n + kAlign - 1) & ~(kAlign - 1);
    if (current_ && current_->used < block_size_ && n <= block_size_ - current_->used) {
      void* p = Payload(current_) + current_->used;
      current_->used += n;
      return p;
    }
    size_t payload = n > block_size_ ? n : block_size_;
    auto* block = static_cast<Block*>(alloc_(sizeof(Block) + payload));
    if (!block) return nullptr;
    block->used = n;
    block->previous = current_;
    current_ = block;
    return Payload(block);
  }

  // A copy of `count` code units of `text` with a terminating NUL; null when
  // memory cannot be obtained.
  char16_t* CopyText(const char16_t* text, size_t count) {
    auto* copy = static_cast<char16_t*>(Alloc((count + 1) * sizeof(char16_t)));
    if (!copy) return nullptr;
    if (count) std::memcpy(copy, text, count * sizeof(char16_t));
    copy[count] = 0;
    return copy;
  }

  void Reset() {
    while (current_) {
      Block* previous = current_->previous;
      free_(current_);
      current_ = previous;
    }
  }

 protected:
  // Pieces are aligned as the heap aligns the blocks themselves: to twice a
  // pointer's size, which is what malloc guarantees on both builds (8 bytes on
  // 32-bit Windows, whose std::max_align_t asks for 16 its heap does not give),
  // and enough for every object the models keep.
  static constexpr size_t kAlign = 2 * sizeof(void*);
  // A block starts with its used byte count and the previous block, padded so
  // the payload after it starts aligned.
  struct alignas(kAlign) Block {
    size_t used;
    Block* previous;
  };
  static_assert(sizeof(Block) % kAlign == 0);

  static unsigned char* Payload(Block* block) { return reinterpret_cast<unsigned char*>(block + 1); }

  AllocFunction alloc_;
  ReallocFunction realloc_;
  FreeFunction free_;
  Block* current_ = nullptr;
  uint32_t block_size_;
};

class t_heap : public t_heapT<TAllocDefault> {
 public:
  using t_heapT<TAllocDefault>::t_heapT;
};

}  // namespace common
