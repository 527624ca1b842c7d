// Memory for objects of one size that come and go by the thousand (the
// listener's connections): blocks carved from slabs that hold nothing else, and
// a slab whose blocks are all free goes back to the system.
//
// Why: in the general allocator a connection sat between small allocations that
// outlive it (the socket registrations Asio keeps for reuse), so after a burst of
// a few thousand connections the freed ones stayed resident as holes of 2 KB that
// no trim can return: megabytes for good.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace vendas {

class BlockPool {
 public:
  // Blocks of `blockBytes` (rounded up to 16), `blocksPerSlab` to a slab; up to
  // `spareSlabs` empty slabs are kept for reuse until trim(), so that a count going
  // up and down under load maps and unmaps nothing.
  // REQUIRES: blockBytes >= 1, blocksPerSlab >= 1.
  BlockPool(size_t blockBytes, size_t blocksPerSlab, size_t spareSlabs);
  ~BlockPool();  // REQUIRES: every block given back
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block of at least `bytes`, aligned to 16; a request larger than the
  // pool's blocks gets memory of its own. Throws std::bad_alloc.
  void* allocate(size_t bytes);
  // Gives back a block from allocate.
  void deallocate(void* block) noexcept;

  // Gives back the empty slabs kept for reuse (when the listener has nothing to do).
  void trim() noexcept;

  // Slabs held now (for tests).
  size_t slabs() const;

 private:
  struct Slab;
  Slab* newSlab();
  void freeSlab(Slab* slab) noexcept;

  const size_t blockBytes_, blocksPerSlab_, slabBytes_, maxSpares_;
  mutable std::mutex mutex_;
  Slab* withRoom_ = nullptr;  // slabs with a free block, a doubly linked list
  Slab* spares_ = nullptr;    // empty slabs kept, linked through `next`
  size_t spareCount_ = 0;
  size_t slabs_ = 0;
};

// A standard allocator over one BlockPool, for std::allocate_shared.
template <class T>
struct BlockPoolAllocator {
  using value_type = T;
  BlockPool* pool;
  explicit BlockPoolAllocator(BlockPool& p) noexcept : pool(&p) {}
  template <class U>
  BlockPoolAllocator(const BlockPoolAllocator<U>& other) noexcept : pool(other.pool) {}
  T* allocate(size_t n) { return static_cast<T*>(pool->allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { pool->deallocate(p); }
  template <class U>
  bool operator==(const BlockPoolAllocator<U>& other) const noexcept {
    return pool == other.pool;
  }
};

}  // namespace vendas
