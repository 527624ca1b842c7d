#include "host/BlockPool.h"

#include <cstdint>
#include <new>

#include "service/wire/Pages.h"

namespace vendas {

namespace {

constexpr size_t kAlign = 16;
size_t roundUp(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// Each block starts with the slab it belongs to (null: memory of its own), so the
// object behind it keeps the 16-byte alignment.
constexpr size_t kHeader = kAlign;

}  // namespace

struct BlockPool::Slab {
  Slab* prev = nullptr;  // in withRoom_
  Slab* next = nullptr;
  void* freeList = nullptr;  // free blocks, each holding the next
  size_t used = 0;
  bool listed = false;  // in withRoom_
};

BlockPool::BlockPool(size_t blockBytes, size_t blocksPerSlab, size_t spareSlabs)
    : blockBytes_(kHeader + roundUp(blockBytes)),
      blocksPerSlab_(blocksPerSlab),
      slabBytes_(roundUp(sizeof(Slab)) + blockBytes_ * blocksPerSlab),
      maxSpares_(spareSlabs) {}

BlockPool::~BlockPool() { trim(); }

void BlockPool::trim() noexcept {
  std::lock_guard lock(mutex_);
  while (spares_) {
    Slab* slab = spares_;
    spares_ = slab->next;
    freeSlab(slab);
  }
  spareCount_ = 0;
}

BlockPool::Slab* BlockPool::newSlab() {
  // A slab's memory is its own mapping (Pages.h), so giving it back unmaps it.
  auto* slab = new (mapPages(slabBytes_)) Slab();
  char* first = reinterpret_cast<char*>(slab) + roundUp(sizeof(Slab));
  for (size_t i = blocksPerSlab_; i-- > 0;) {
    char* block = first + i * blockBytes_;
    *reinterpret_cast<void**>(block) = slab->freeList;
    slab->freeList = block;
  }
  ++slabs_;
  return slab;
}

void BlockPool::freeSlab(Slab* slab) noexcept {
  --slabs_;
  slab->~Slab();
  unmapPages(reinterpret_cast<char*>(slab), slabBytes_);
}

void* BlockPool::allocate(size_t bytes) {
  if (kHeader + roundUp(bytes) > blockBytes_) {
    auto* own = static_cast<char*>(::operator new(kHeader + bytes));
    *reinterpret_cast<Slab**>(own) = nullptr;
    return own + kHeader;
  }
  std::lock_guard lock(mutex_);
  Slab* slab = withRoom_;
  if (!slab) {
    if (spares_) {
      slab = spares_;
      spares_ = slab->next;
      --spareCount_;
    } else {
      slab = newSlab();
    }
    slab->prev = nullptr;
    slab->next = nullptr;
    slab->listed = true;
    withRoom_ = slab;
  }
  char* block = static_cast<char*>(slab->freeList);
  slab->freeList = *reinterpret_cast<void**>(block);
  ++slab->used;
  if (!slab->freeList) {  // full: leaves the list
    withRoom_ = slab->next;
    if (withRoom_) withRoom_->prev = nullptr;
    slab->listed = false;
  }
  *reinterpret_cast<Slab**>(block) = slab;
  return block + kHeader;
}

void BlockPool::deallocate(void* p) noexcept {
  if (!p) return;
  char* block = static_cast<char*>(p) - kHeader;
  Slab* slab = *reinterpret_cast<Slab**>(block);
  if (!slab) {
    ::operator delete(block);
    return;
  }
  std::lock_guard lock(mutex_);
  *reinterpret_cast<void**>(block) = slab->freeList;
  slab->freeList = block;
  --slab->used;
  if (slab->used == 0) {
    // Empty: out of the list, kept as a spare or given back.
    if (slab->listed) {
      if (slab->prev) slab->prev->next = slab->next;
      else withRoom_ = slab->next;
      if (slab->next) slab->next->prev = slab->prev;
      slab->listed = false;
    }
    if (spareCount_ < maxSpares_) {
      slab->next = spares_;
      spares_ = slab;
      ++spareCount_;
    } else {
      freeSlab(slab);
    }
    return;
  }
  if (!slab->listed) {  // was full: has room again
    slab->prev = nullptr;
    slab->next = withRoom_;
    if (withRoom_) withRoom_->prev = slab;
    withRoom_ = slab;
    slab->listed = true;
  }
}

size_t BlockPool::slabs() const {
  std::lock_guard lock(mutex_);
  return slabs_;
}

}  // namespace vendas
