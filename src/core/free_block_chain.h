// A chain of free blocks of one size, linked through each block's first bytes: the
// given-back slots of the slab allocators that keep small, short-lived objects off the
// general heap. A block on a chain is poisoned for the address checker until it is taken
// again, as freed heap memory would be.
#pragma once

#include <cstddef>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define QUORLIN_ASAN_POISONING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORLIN_ASAN_POISONING 1
#endif
#endif
#ifdef QUORLIN_ASAN_POISONING
#include <sanitizer/asan_interface.h>
#endif

// The block after block on its chain (null at the end); block is taken off, unpoisoned.
inline void* NextFreeBlock(void* block, size_t bytes) {
#ifdef QUORLIN_ASAN_POISONING
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#else
  (void)bytes;
#endif
  void* next;
  memcpy(&next, block, sizeof(next));
  return next;
}

// Puts block of the given size at the head of chain.
inline void PushFreeBlock(void*& chain, void* block, size_t bytes) {
  memcpy(block, &chain, sizeof(chain));
#ifdef QUORLIN_ASAN_POISONING
  ASAN_POISON_MEMORY_REGION(block, bytes);
#else
  (void)bytes;
#endif
  chain = block;
}
