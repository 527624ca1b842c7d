/*
 * Turns whole buffers or arriving pieces into zlib streams and back, on top of zlib or, for whole
 * buffers in builds that have it, libdeflate. The zlib paths drive a z_stream in a loop, handing
 * it bounded input and output windows and adding up what each step produced. Inflating keeps its
 * output in one string whose growth is capped and announced through a callback before memory is
 * taken. The deferred-prefix path deflates raw data first and builds header, prefix and checksum
 * around it at the end, so its appends must come before its single finish.
 */
#include "service/wire/Zlib.h"

#include <zlib.h>
#if defined(VENDAS_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vendas {

namespace {

// Positive, this asks zlib for its own header and checksum; negated, as in DeferredPrefixDeflater,
// it gives a raw deflate stream. The two header bytes that finish() writes by hand state this
// window size, so they must change together.
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 8;
constexpr size_t kChunk = 64 * 1024;

// Runs deflate over `in` with `flush`, appending everything produced to *out.
void deflateInto(z_stream& zs, std::string_view in, int flush, std::string* out) {
  // zlib declares next_in without const unless told otherwise, but deflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    const size_t used = out->size();
    out->resize(used + kChunk);
    zs.next_out = reinterpret_cast<Bytef*>(out->data() + used);
    zs.avail_out = static_cast<uInt>(kChunk);
    rc = deflate(&zs, flush);
    out->resize(used + kChunk - zs.avail_out);
    // Z_BUF_ERROR is not a failure here: when the call before filled its chunk exactly and nothing
    // is pending, the extra call reports it, adds no bytes and ends the loop.
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("zlib: compression failed");
  } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
}

// The zlib format stores its closing Adler-32 with the most significant byte first.
void appendBigEndian32(std::string* out, uLong v) {
  out->push_back(static_cast<char>((v >> 24) & 0xFF));
  out->push_back(static_cast<char>((v >> 16) & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
  out->push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

std::string ZlibCompress(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib: cannot start compression");
  }
  std::string out;
  out.reserve(data.size() / 2 + 64);
  try {
    // Feed at most 1 GiB per call: avail_in is 32 bits wide.
    constexpr size_t kPiece = size_t(1) << 30;
    // 2.5 GiB goes in as two Z_NO_FLUSH pieces and a last half GiB with Z_FINISH. Empty data skips
    // the loop but still gets the Z_FINISH call, which makes it a complete, empty stream.
    while (data.size() > kPiece) {
      deflateInto(zs, data.substr(0, kPiece), Z_NO_FLUSH, &out);
      data.remove_prefix(kPiece);
    }
    deflateInto(zs, data, Z_FINISH, &out);
  } catch (...) {
    // z_stream has no destructor, so its state has to be released here when a step throws, be it
    // from deflate or from growing the output.
    deflateEnd(&zs);
    throw;
  }
  deflateEnd(&zs);
  return out;
}

size_t ZlibCompressWholeBound(size_t size) {
#if defined(VENDAS_HAVE_LIBDEFLATE)
  // With no compressor given, libdeflate answers a bound that holds for any level.
  return libdeflate_zlib_compress_bound(nullptr, size);
#else
  return compressBound(static_cast<uLong>(size));
#endif
}

size_t ZlibCompressWholeInto(std::string_view data, char* out, size_t capacity) {
#if defined(VENDAS_HAVE_LIBDEFLATE)
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  if (!c) throw std::runtime_error("zlib: cannot start compression");
  const size_t n = libdeflate_zlib_compress(c, data.data(), data.size(), out, capacity);
  libdeflate_free_compressor(c);
  // libdeflate answers 0 when the stream does not fit in `capacity`.
  if (n == 0) throw std::runtime_error("zlib: compression failed");
  return n;
#else
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib: cannot start compression");
  // At most 1 GiB in or out per step: the counts are 32 bits wide.
  constexpr size_t kPiece = size_t(1) << 30;
  size_t done = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // The next piece is loaded only once zlib has consumed the last one; a step that stopped for
    // lack of output room continues with the input it still has.
    if (zs.avail_in == 0 && !data.empty()) {
      const size_t in = std::min(kPiece, data.size());
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs.avail_in = static_cast<uInt>(in);
      data.remove_prefix(in);
    }
    const size_t room = std::min(kPiece, capacity - done);
    zs.next_out = reinterpret_cast<Bytef*>(out + done);
    zs.avail_out = static_cast<uInt>(room);
    // `data` was already shortened by the piece just loaded, so the call that starts on the last
    // piece uses Z_FINISH, and every later one does too.
    rc = deflate(&zs, data.empty() ? Z_FINISH : Z_NO_FLUSH);
    done += room - zs.avail_out;
    // A step that wrote nothing and reports Z_BUF_ERROR cannot get further, for example because
    // `out` is full; without this exit the loop would spin forever.
    if (rc == Z_STREAM_ERROR || (rc == Z_BUF_ERROR && zs.avail_out == room)) break;
  }
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("zlib: compression failed");
  return done;
#endif
}

void ZlibCompressWhole(std::string_view data, const std::function<void(std::string_view)>& output) {
  const size_t bound = ZlibCompressWholeBound(data.size());
  // Not initialised: only the pages the stream is written to are ever touched.
  std::unique_ptr<char[]> out(new char[bound]);
  output(std::string_view(out.get(), ZlibCompressWholeInto(data, out.get(), bound)));
}

bool ZlibCompressWholeIsFast() {
#if defined(VENDAS_HAVE_LIBDEFLATE)
  return true;
#else
  return false;
#endif
}

struct ZlibInflater::Impl {
  z_stream zs{};
  size_t maxOutput = 0;
  bool ended = false;
  std::string out;
  std::function<void(size_t)> grow;

  // Also runs when the inflater's constructor throws because inflateInit2 failed; zs then has no
  // state and inflateEnd just returns an error code.
  ~Impl() { inflateEnd(&zs); }

  // Gives the output room for `capacity` bytes, telling `grow` first.
  void reserve(size_t capacity) {
    if (capacity <= out.capacity()) return;
    // Told the difference only, and before the allocation, so a callback that throws leaves the
    // output as it was.
    if (grow) grow(capacity - out.capacity());
    out.reserve(capacity);
  }

  // Makes room for `room` more bytes of output: doubling, but never past maxOutput.
  char* room(size_t room) {
    const size_t used = out.size();
    // With 192 KiB used, a capacity of 192 KiB and 64 KiB wanted, this reserves 384 KiB, or
    // maxOutput if that is less. Callers limit `room` to maxOutput - used, so the cap never cuts
    // below what is needed.
    if (out.capacity() < used + room) reserve(std::min(maxOutput, std::max(used + room, 2 * out.capacity())));
    out.resize(used + room);
    return out.data() + used;
  }
};

ZlibInflater::ZlibInflater(size_t maxOutput, std::function<void(size_t)> grow) : impl_(std::make_unique<Impl>()) {
  if (inflateInit2(&impl_->zs, kWindowBits) != Z_OK) throw std::runtime_error("zlib: cannot start decompression");
  impl_->maxOutput = maxOutput;
  impl_->grow = std::move(grow);
}

ZlibInflater::~ZlibInflater() = default;

void ZlibInflater::reserve(size_t bytes) { impl_->reserve(std::min(bytes, impl_->maxOutput)); }

void ZlibInflater::append(std::string_view data) {
  Impl& s = *impl_;
  z_stream& zs = s.zs;
  while (!data.empty() && !s.ended) {
    const size_t piece = std::min<size_t>(data.size(), UINT32_MAX);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(piece);
    while (zs.avail_in > 0) {
      if (s.out.size() >= s.maxOutput) throw std::runtime_error("zlib: decompressed data exceeds the size limit");
      const size_t used = s.out.size();
      // The window shrinks near the limit, so the output can reach maxOutput but not pass it.
      const size_t room = std::min(kChunk, s.maxOutput - used);
      zs.next_out = reinterpret_cast<Bytef*>(s.room(room));
      zs.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&zs, Z_NO_FLUSH);
      // Cuts the string back to the bytes really written; the next step takes its size as the
      // write position.
      s.out.resize(used + room - zs.avail_out);
      if (rc == Z_STREAM_END) {
        s.ended = true;  // bytes after the end of the stream are ignored
        break;
      }
      if (rc == Z_BUF_ERROR) break;  // needs more input
      // A stream that asks for a preset dictionary also ends here, as none is ever supplied.
      // zs.msg can be null, hence the fallback text.
      if (rc != Z_OK) throw std::runtime_error(std::string("zlib: ") + (zs.msg ? zs.msg : "invalid data"));
    }
    data.remove_prefix(piece);
  }
}

std::string ZlibInflater::finish() {
  Impl& s = *impl_;
  z_stream& zs = s.zs;
  // Output that inflate still holds back needs no more input.
  while (!s.ended) {
    if (s.out.size() >= s.maxOutput) throw std::runtime_error("zlib: decompressed data exceeds the size limit");
    const size_t used = s.out.size();
    const size_t room = std::min(kChunk, s.maxOutput - used);
    zs.next_in = nullptr;
    zs.avail_in = 0;
    zs.next_out = reinterpret_cast<Bytef*>(s.room(room));
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    s.out.resize(used + room - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    // Without input, no progress means that everything held back is already out and the end of the
    // stream was never seen. With a limit above zero, empty input is reported this way too.
    if (rc == Z_BUF_ERROR) throw std::runtime_error("zlib: compressed data is truncated");
    if (rc != Z_OK) throw std::runtime_error(std::string("zlib: ") + (zs.msg ? zs.msg : "invalid data"));
  }
  return std::move(s.out);
}

std::string ZlibInflate(std::string_view data, size_t maxOutput) {
  ZlibInflater inflater(maxOutput);
  inflater.append(data);
  return inflater.finish();
}

// ---------------------------------------------------------------------------

struct DeferredPrefixDeflater::Impl {
  z_stream zs{};
  // True while zs holds deflate state. finish() releases that state and clears the flag, so the
  // destructor does not release it twice.
  bool started = false;
  std::string raw;           // raw deflate output of the bytes after the prefix
  // Checksum of the uncompressed bytes after the prefix, kept by hand because a raw deflate stream
  // carries none. It starts at 1, the Adler-32 of no data.
  uLong adler = adler32(0L, Z_NULL, 0);
  uint64_t length = 0;       // bytes appended so far
  Output output;             // when set, raw output goes here as it is produced
  std::vector<unsigned char> chunk;  // its buffer

  // Deflates `in` with `flush`: kept in `raw`, or handed to `output` chunk by chunk.
  void deflate(std::string_view in, int flush) {
    if (!output) {
      deflateInto(zs, in, flush, &raw);
      return;
    }
    chunk.resize(kChunk);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    int rc;
    do {
      zs.next_out = chunk.data();
      zs.avail_out = static_cast<uInt>(kChunk);
      rc = ::deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("zlib: compression failed");
      const size_t produced = kChunk - zs.avail_out;
      // The view points into `chunk`, which the next step overwrites, so `output` must use or copy
      // the bytes before it returns.
      if (produced > 0) output(std::string_view(reinterpret_cast<const char*>(chunk.data()), produced));
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
};

DeferredPrefixDeflater::DeferredPrefixDeflater() : DeferredPrefixDeflater(Output()) {}

DeferredPrefixDeflater::DeferredPrefixDeflater(Output output) : impl_(std::make_unique<Impl>()) {
  impl_->output = std::move(output);
  // A raw deflate stream (negative window bits): the zlib header, the prefix and
  // the checksum are put around it by finish().
  if (deflateInit2(&impl_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -kWindowBits, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib: cannot start compression");
  }
  impl_->started = true;
}

DeferredPrefixDeflater::~DeferredPrefixDeflater() {
  if (impl_->started) deflateEnd(&impl_->zs);
}

void DeferredPrefixDeflater::append(std::string_view bytes) {
  constexpr size_t kPiece = size_t(1) << 30;
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, kPiece);
    impl_->adler = adler32(impl_->adler, reinterpret_cast<const Bytef*>(piece.data()),
                           static_cast<uInt>(piece.size()));
    impl_->length += piece.size();
    // With Z_NO_FLUSH zlib may hold compressed bytes back, so an append need not produce output;
    // finish() drains the rest.
    impl_->deflate(piece, Z_NO_FLUSH);
    bytes.remove_prefix(piece.size());
  }
}

std::string DeferredPrefixDeflater::finish(std::string_view prefix) {
  // The length field of a stored block is 16 bits wide.
  if (prefix.size() > 65535) throw std::logic_error("deferred prefix longer than one stored block");
  impl_->deflate({}, Z_FINISH);
  deflateEnd(&impl_->zs);
  impl_->started = false;

  const uLong prefixAdler = adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(prefix.data()),
                                    static_cast<uInt>(prefix.size()));
  // Gives the checksum of the prefix followed by the appended bytes from their two separate
  // checksums. It needs the length of the second part, which is why append() counts it.
  const uLong streamAdler = adler32_combine(prefixAdler, impl_->adler, static_cast<z_off_t>(impl_->length));
  std::string out;
  out.reserve(kHeadBytes + prefix.size() + (impl_->output ? 0 : impl_->raw.size() + 4));
  out.push_back(static_cast<char>(0x78));  // CM 8, window 15
  out.push_back(static_cast<char>(0x9C));  // default level, no preset dictionary
  // A non-final stored block: header bits 000, padded to the byte boundary,
  // then LEN and its one's complement.
  const auto len = static_cast<uint16_t>(prefix.size());
  out.push_back(0);
  // Low byte first: a prefix of 300 bytes (0x012C) gives 2C 01, then the complement D3 FE.
  out.push_back(static_cast<char>(len & 0xFF));
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(~len & 0xFF));
  out.push_back(static_cast<char>((~len >> 8) & 0xFF));
  out.append(prefix);
  if (impl_->output) {
    std::string trailer;
    appendBigEndian32(&trailer, streamAdler);
    // The deflate call above already sent the end of the raw stream, so only the four checksum
    // bytes remain.
    impl_->output(trailer);
    return out;
  }
  // The raw stream starts on a byte boundary and only refers back into its own
  // data, so it continues the stream as it is.
  out.append(impl_->raw);
  appendBigEndian32(&out, streamAdler);
  // Swapping with an empty string gives the memory back, which clear() need not do.
  std::string().swap(impl_->raw);
  return out;
}

}  // namespace vendas
