#include "service/QueryDatasets.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "data/TDM.h"
#include "service/FirebirdImage.h"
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
    std::string text;
    text.reserve(total + total / 8 + kReplyRoom);
    for (auto& piece : pieces_) {
      text += piece;
      std::string().swap(piece);
    }
    pieces_.clear();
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
      pieces_.emplace_back();
      pieces_.back().reserve(std::max(pieces_.size() == 1 ? size_t(64) << 10 : kPieceSize, text.size()));
    }
    pieces_.back().append(text);
  }

  std::vector<std::string> pieces_;
  std::string afterHead_;  // the first two stream bytes after the head
  Base64Writer base64_;
  DeferredPrefixDeflater deflater_;
};

std::atomic<size_t> gWholeImageLimit{size_t(64) << 20};

// Keeps an image as it is written, in pieces, and joins it once it is complete:
// for a compressor that takes the whole image at once. An image that grows past
// gWholeImageLimit is handed to a streaming sink instead, so memory stays bounded.
class WholeImageSink : public image::ImageSink {
 public:
  void body(std::string_view bytes) override {
    if (streaming_) {
      streaming_->body(bytes);
      return;
    }
    held_ += bytes.size();
    if (held_ > gWholeImageLimit.load()) {
      streaming_ = std::make_unique<Base64ZlibImageSink>();
      for (auto& piece : pieces_) {
        streaming_->body(piece);
        std::string().swap(piece);
      }
      pieces_.clear();
      streaming_->body(bytes);
      return;
    }
    if (pieces_.empty() || pieces_.back().size() + bytes.size() > pieces_.back().capacity()) {
      pieces_.emplace_back();
      pieces_.back().reserve(std::max(kPieceSize, bytes.size()));
    }
    pieces_.back().append(bytes);
  }

  void finish(std::string_view header, std::string_view dictionary) override {
    if (streaming_) {
      streaming_->finish(header, dictionary);
      return;
    }
    size_ = header.size() + dictionary.size();
    for (const auto& piece : pieces_) size_ += piece.size();
    image_.reset(new char[size_]);
    char* p = image_.get();
    std::memcpy(p, header.data(), header.size());
    p += header.size();
    for (auto& piece : pieces_) {
      std::memcpy(p, piece.data(), piece.size());
      p += piece.size();
      std::string().swap(piece);
    }
    pieces_.clear();
    std::memcpy(p, dictionary.data(), dictionary.size());
  }

  // The encoded text of the image; the image goes as soon as it is compressed.
  std::string encode() {
    if (streaming_) return streaming_->take();
    std::string text;
    ZlibCompressWhole(std::string_view(image_.get(), size_), [&](std::string_view compressed) {
      image_.reset();
      const size_t length = (compressed.size() + 2) / 3 * 4 + compressed.size() / 57 * 2;
      text.reserve(length + length / 8 + 1024);  // room for the reply (see takeListNode)
      PutBase64(&text, compressed);
    });
    return text;
  }

 private:
  static constexpr size_t kPieceSize = size_t(1) << 20;
  std::vector<std::string> pieces_;
  size_t held_ = 0;
  std::unique_ptr<Base64ZlibImageSink> streaming_;
  std::unique_ptr<char[]> image_;
  size_t size_ = 0;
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
