// The lists of subnodes that AddSubnode gives a node on its first subnode: carved from
// slabs, a thread's own while it runs, its unused rest passed on to the next thread when
// it ends. A list is never given back (the node keeps it through the pool).
//
// A list's first storage (room for kSubnodeListFirstCapacity subnodes, what AddSubnode
// reserves) comes from slabs too: a parse makes thousands of small lists, and a malloc
// each cost more than the rest of adding the subnode. Storage given back (a list that
// grew past it, or whose node is destroyed) is kept by the thread that gave it back for
// its next list; a thread that ends passes what it kept on. Larger storage is the heap's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class ConfigNode;

// Most lists stay small: of the ~6,800 lists a report page's parse makes, 94 % end with
// four subnodes or fewer (a call's arguments, an operator's operands). Room for four
// keeps their storage to one 32-byte piece each, so a parse touches a quarter of the
// fresh memory (and takes a quarter of the page faults) that room for sixteen did; the
// few lists that grow past it take the heap's storage, as larger lists always did.
constexpr size_t kSubnodeListFirstCapacity = 4;

// Storage for kSubnodeListFirstCapacity pointers, and its return.
void* TakeSubnodeListStorage();
void GiveBackSubnodeListStorage(void* storage) noexcept;

template <class T>
struct SubnodeListAllocator {
  using value_type = T;
  SubnodeListAllocator() noexcept = default;
  template <class U>
  SubnodeListAllocator(const SubnodeListAllocator<U>&) noexcept {}

  // The size decides where storage comes from, and a vector gives back the size it took.
  static constexpr bool FromSlab(size_t n) {
    return n == kSubnodeListFirstCapacity && sizeof(T) == sizeof(void*);
  }
  T* allocate(size_t n) {
    if (FromSlab(n)) return static_cast<T*>(TakeSubnodeListStorage());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (FromSlab(n)) {
      GiveBackSubnodeListStorage(p);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <class U>
  bool operator==(const SubnodeListAllocator<U>&) const noexcept {
    return true;
  }
};

using SubnodeList = std::vector<ConfigNode*, SubnodeListAllocator<ConfigNode*>>;

// A new empty list.
SubnodeList* NewSubnodeList();
// How many slabs of lists the process has taken.
int64_t SubnodeListSlabCount();
// How many slabs of list storage the process has taken.
int64_t SubnodeListStorageSlabCount();
