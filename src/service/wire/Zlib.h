// zlib streams (RFC 1950) as dataset lists carry them: window 15 bits, memory
// level 8, default strategy, default compression level; the stream starts 78 9C.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vendas {

// The zlib stream of `data`.
std::string ZlibCompress(std::string_view data);

// The bytes that the zlib stream `data` holds. Throws std::runtime_error when the
// stream is malformed, truncated, fails its checksum, or would inflate to more
// than `maxOutput` bytes. Bytes after the end of the stream are ignored.
std::string ZlibInflate(std::string_view data, size_t maxOutput);

// Inflates a zlib stream that arrives in pieces, with the same rules and errors
// as ZlibInflate.
class ZlibInflater {
 public:
  // `grow`, when given, is told before the output's room grows, by how many
  // bytes; it may throw to stop the inflating.
  explicit ZlibInflater(size_t maxOutput, std::function<void(size_t)> grow = {});
  ~ZlibInflater();
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  // Room for the output (at most maxOutput): memory is taken as the output is
  // written. Beyond it the room doubles, never past maxOutput.
  void reserve(size_t bytes);
  // Inflates the next bytes of the stream.
  void append(std::string_view compressed);
  // The whole output. Throws when the stream has not ended. REQUIRES: called once.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Compresses a whole buffer into one zlib stream at the default level and hands
// the stream to `output` (it lives only during the call). Where the build has
// libdeflate (VENDAS_HAVE_LIBDEFLATE) it compresses, at its level 6, about twice as
// fast as zlib; the stream is the same format (header 78 9C, window 15 bits).
void ZlibCompressWhole(std::string_view data, const std::function<void(std::string_view)>& output);
// The room ZlibCompressWholeInto needs to compress `size` bytes.
size_t ZlibCompressWholeBound(size_t size);
// Compresses `data` as ZlibCompressWhole does into `out`, which has room for
// `capacity` bytes (at least ZlibCompressWholeBound(data.size())); answers the
// stream's length. For a caller that keeps its output buffer between calls.
size_t ZlibCompressWholeInto(std::string_view data, char* out, size_t capacity);
// Whether ZlibCompressWhole is the fast one.
bool ZlibCompressWholeIsFast();

// Ceiling for inflating the dataset images of one request, all of them together.
inline constexpr size_t kMaxInflatedImage = size_t(64) << 20;
// Ceiling for one image, by what was sent of it: kInflateAllowance plus
// kMaxInflateRatio times its encoded text. Real uploads compress about five to
// one (a table of NULL rows some hundreds to one, within the allowance); a stream
// of one repeated byte a thousand to one, which would let a few KB sent hold
// megabytes of the sender's memory share for as long as the call runs.
inline constexpr size_t kInflateAllowance = size_t(1) << 20;
inline constexpr size_t kMaxInflateRatio = 32;

// Compresses a byte stream whose first bytes (a fixed-size prefix, such as a
// header that records the stream's final length) are known only at the end,
// without holding the uncompressed stream in memory: the rest is deflated as it
// arrives, and finish() puts the prefix in front as a stored deflate block.
// The result is one ordinary zlib stream that any inflater reads.
class DeferredPrefixDeflater {
 public:
  using Output = std::function<void(std::string_view)>;

  DeferredPrefixDeflater();
  // Hands the stream after the prefix to `output` as it is produced (nothing of it
  // is kept); finish() then sends the rest of it, checksum included, to `output`
  // and answers only the head: the bytes that go in front of everything sent.
  explicit DeferredPrefixDeflater(Output output);
  ~DeferredPrefixDeflater();
  DeferredPrefixDeflater(const DeferredPrefixDeflater&) = delete;
  DeferredPrefixDeflater& operator=(const DeferredPrefixDeflater&) = delete;

  // Deflates the next bytes after the prefix.
  void append(std::string_view bytes);
  // The zlib stream of prefix + everything appended (with an output function: its
  // head, kHeadBytes + prefix.size() bytes).
  // REQUIRES: prefix.size() <= 65535; called once.
  std::string finish(std::string_view prefix);

  // Bytes of the head besides the prefix: the zlib header and a stored block's header.
  static constexpr size_t kHeadBytes = 7;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vendas
