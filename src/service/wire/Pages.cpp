/*
 * Obtains, grows and frees raw memory ranges: through mmap, mremap and munmap on Linux, through
 * malloc, realloc and free elsewhere. A failure to obtain or grow becomes std::bad_alloc. The
 * Linux calls need the range's current length, so callers must keep it.
 */
#include "service/wire/Pages.h"

#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vendas {

#if defined(__linux__)
namespace {

// The whole mapping, so that it stays one mapping that mremap can move.
void adviseHugePages(char* data, size_t size) {
#if defined(MADV_HUGEPAGE)
  ::madvise(data, size, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

char* mapPages(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not null.
  if (p == MAP_FAILED) throw std::bad_alloc();
  adviseHugePages(static_cast<char*>(p), bytes);
  return static_cast<char*>(p);
}

char* growPages(char* data, size_t bytes, size_t newBytes) {
  void* p = ::mremap(data, bytes, newBytes, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  adviseHugePages(static_cast<char*>(p), newBytes);
  return static_cast<char*>(p);
}

void unmapPages(char* data, size_t bytes) noexcept { ::munmap(data, bytes); }
#else
char* mapPages(size_t bytes) {
  char* p = static_cast<char*>(std::malloc(bytes));
  if (!p) throw std::bad_alloc();
  return p;
}

char* growPages(char* data, size_t, size_t newBytes) {
  char* p = static_cast<char*>(std::realloc(data, newBytes));
  // A failed realloc leaves the old block allocated, so the caller still owns `data` after the
  // throw.
  if (!p) throw std::bad_alloc();
  return p;
}

void unmapPages(char* data, size_t) noexcept { std::free(data); }
#endif

}  // namespace vendas
