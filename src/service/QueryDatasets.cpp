#include "service/QueryDatasets.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>
#include <memory>
#include <vector>

#include "data/TDM.h"
#include "service/CallMemory.h"
#include "service/FirebirdImage.h"
#include "service/wire/ReusedBuffer.h"
#include "service/wire/Base64.h"
#include "service/wire/DatasetImage.h"
#include "service/wire/Zlib.h"

namespace vendas {

namespace {

// Writes the encoded form of an image while the image is being written: each
// piece of the image is compressed as it arrives and each piece of the zlib
// stream is written in Base64 as it comes out, so neither the image nor the
// compressed stream is ever held whole. The stream starts with bytes known only
// at the end (the image's header, see DeferredPrefixDeflater): their text is
// written over a placeholder of the same length then. The text is kept in
// pieces and joined once, at its exact size, when taken.
class Base64ZlibImageSink : public image::ImageSink {
 public:
  Base64ZlibImageSink()
      : base64_([this](std::string_view text) { keep(text); }),
        deflater_([this](std::string_view bytes) { compressed(bytes); }) {
    base64_.append(std::string(kHeadBytes, '\0'));
  }

  void body(std::string_view bytes) override { deflater_.append(bytes); }

  void finish(std::string_view header, std::string_view dictionary) override {
    deflater_.append(dictionary);
    std::string head = deflater_.finish(header);  // the rest of the stream goes out first
    base64_.finish();
    if (head.size() != kHeadBytes || afterHead_.size() != 2 || pieces_.empty())
      throw std::logic_error("dataset image: unexpected zlib stream head");
    head += afterHead_;  // 21 bytes: seven whole groups at the start of the first line
    const std::string text = Base64Writer::HeadText(head);
    pieces_.front().replace(0, text.size(), text);
  }

  // The whole text, with room behind it for its JSON escapes (about 4%: "/" is
  // one character in 64, CR LF two in 78) and the reply around it (see
  // takeListNode), so the reply can be made in its place. Room never written
  // takes no memory.
  std::string take() {
    size_t total = 0;
    for (const auto& piece : pieces_) total += piece.size();
    const size_t capacity = total + total / 8 + kReplyRoom;
    held_.set(held_.held() + capacity);  // for a moment, the pieces and the text
    std::string text;
    text.reserve(capacity);
    for (auto& piece : pieces_) {
      text += piece;
      std::string().swap(piece);
    }
    pieces_.clear();
    held_.set(text.capacity());
    held_.keep();  // the reply is made in this text
    return text;
  }

 private:
  static constexpr size_t kHeadBytes = DeferredPrefixDeflater::kHeadBytes + image::kHeaderSize;
  static constexpr size_t kPieceSize = size_t(1) << 20;
  static constexpr size_t kReplyRoom = 1024;

  void compressed(std::string_view bytes) {
    if (afterHead_.size() < 2) afterHead_.append(bytes.substr(0, 2 - afterHead_.size()));
    base64_.append(bytes);
  }

  void keep(std::string_view text) {
    if (pieces_.empty() || pieces_.back().size() + text.size() > pieces_.back().capacity()) {
      const size_t capacity = std::max(pieces_.empty() ? size_t(64) << 10 : kPieceSize, text.size());
      held_.set(held_.held() + capacity);
      pieces_.emplace_back();
      pieces_.back().reserve(capacity);
    }
    pieces_.back().append(text);
  }

  MemoryHold held_{currentCallMemory()};  // the pieces, then the text
  std::vector<std::string> pieces_;
  std::string afterHead_;  // the first two stream bytes after the head
  Base64Writer base64_;
  DeferredPrefixDeflater deflater_;
};

std::atomic<size_t> gWholeImageLimit{size_t(64) << 20};

// Keeps an image as it is written, in one buffer, and hands it whole to a
// compressor that takes the whole image at once. The header (known only at the
// end) has its place kept at the front, so the finished image is never copied.
// The image and its compressed stream are written into buffers that earlier
// calls used (ReusedBuffer): their pages are mapped in already. The call counts
// what it writes, its room doubling as it grows. An image that grows past
// gWholeImageLimit is handed to a streaming sink instead, so memory stays bounded.
class WholeImageSink : public image::ImageSink {
 public:
  WholeImageSink() { put(std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0", image::kHeaderSize)); }

  void body(std::string_view bytes) override {
    if (streaming_) {
      streaming_->body(bytes);
      return;
    }
    if (image_.size() + bytes.size() > gWholeImageLimit.load()) {
      streaming_ = std::make_unique<Base64ZlibImageSink>();
      streaming_->body(image_.view().substr(image::kHeaderSize));
      image_.release();
      counted_ = 0;
      held_.set(0);
      streaming_->body(bytes);
      return;
    }
    put(bytes);
  }

  void finish(std::string_view header, std::string_view dictionary) override {
    if (streaming_) {
      streaming_->finish(header, dictionary);
      return;
    }
    std::memcpy(image_.data(), header.data(), image::kHeaderSize);
    put(dictionary);
  }

  // The encoded text of the image; the image goes as soon as it is compressed.
  std::string encode() {
    if (streaming_) return streaming_->take();
    const size_t size = image_.size();
    const size_t bound = ZlibCompressWholeBound(size);
    held_.set(counted_ + bound);  // the image and its compressed stream
    ReusedBuffer compressed = ReusedBuffer::atLeast(bound);
    compressed.setSize(ZlibCompressWholeInto(image_.view(), compressed.data(), compressed.capacity()));
    image_.release();
    const size_t n = compressed.size();
    const size_t length = (n + 2) / 3 * 4 + n / 57 * 2;
    const size_t capacity = length + length / 8 + 1024;  // room for the reply (see takeListNode)
    held_.set(n + capacity);  // the stream and its text
    std::string text;
    text.reserve(capacity);
    PutBase64(&text, compressed.view());
    compressed.release();
    held_.set(text.capacity());
    held_.keep();  // the reply is made in this text
    return text;
  }

 private:
  static constexpr size_t kFirstCapacity = size_t(1) << 20;

  void put(std::string_view bytes) {
    if (image_.size() + bytes.size() > counted_) {
      counted_ = std::max({kFirstCapacity, 2 * counted_, image_.size() + bytes.size()});
      held_.set(counted_);
      if (!image_.data()) image_ = ReusedBuffer::largest(counted_);
      image_.reserve(counted_);
    }
    image_.append(bytes);
  }

  MemoryHold held_{currentCallMemory()};  // the image, then its stream and text
  ReusedBuffer image_;  // the header's place, then the body (and at the end the dictionary)
  size_t counted_ = 0;  // the image's room as the call counts it
  std::unique_ptr<Base64ZlibImageSink> streaming_;
};

}  // namespace

namespace TFDJSONDataSetsWriter {

void SetWholeImageLimit(size_t bytes) { gWholeImageLimit = bytes; }

void ListAdd(TFDJSONDataSets& list, Query& dataset) {
  TFDJSONDataSets::Entry entry;
  entry.name = dataset.name();
  if (ZlibCompressWholeIsFast()) {
    // The fast compressor takes the image whole: it costs the image's size in
    // memory for a moment (up to 64 MB; larger images stream through zlib), and
    // saves about half the time of a download.
    WholeImageSink sink;
    WriteQueryImage(dataset, sink);
    entry.encoded = sink.encode();
  } else {
    Base64ZlibImageSink sink;
    WriteQueryImage(dataset, sink);
    entry.encoded = sink.take();
  }
  list.FDataSets.push_back(std::move(entry));
  list.FOwnsDataSets = false;
}

}  // namespace TFDJSONDataSetsWriter

}  // namespace vendas
