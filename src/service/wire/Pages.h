// Memory straight from the system, for buffers of their own: on Linux an
// anonymous mapping, which grows by moving its pages (mremap) instead of copying
// them, whose whole 2 MB stretches may be huge pages (one fault per 2 MB instead
// of one per 4 KB), and which goes back to the system whole when unmapped;
// elsewhere the C allocator's.
#pragma once

#include <cstddef>

namespace vendas {

// `bytes` of room. Throws std::bad_alloc.
char* mapPages(size_t bytes);
// The room of `data` (`bytes` long) grown to `newBytes`, keeping its contents; it
// may move. Throws std::bad_alloc (then `data` is unchanged).
char* growPages(char* data, size_t bytes, size_t newBytes);
// Gives the room back. `bytes` is what it was mapped (or grown) with.
void unmapPages(char* data, size_t bytes) noexcept;

}  // namespace vendas
