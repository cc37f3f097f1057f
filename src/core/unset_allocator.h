// A vector allocator that leaves the elements it makes by size unset (default-initialised
// rather than zeroed), for buffers that are written in whole right after they are sized
// or grown: zeroing them first costs as much as filling them.
#pragma once

#include <memory>
#include <new>
#include <utility>

template <typename T>
struct UnsetAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <typename U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
