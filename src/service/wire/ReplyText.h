// Text made in pieces: a reply of many megabytes is never one buffer, and each
// piece can be freed as soon as it has been sent.
//
// The pieces are ReusedBuffers (their pages are kept for the next reply). The
// first holds up to kFirstPieceBytes, the others up to kReplyPieceBytes; a writer
// asks for room for what it is about to write (room), writes into it and says how
// much it wrote (commit).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "service/wire/ReusedBuffer.h"

namespace vendas {

inline constexpr size_t kFirstPieceBytes = size_t(64) << 10;
inline constexpr size_t kReplyPieceBytes = size_t(1) << 20;

class ReplyText {
 public:
  // `grow`, when given, is told the room of each new piece before it is taken;
  // it may throw to stop the writing.
  explicit ReplyText(std::function<void(size_t)> grow = {}) : grow_(std::move(grow)) {}

  // At least `n` bytes of room after the text (in a new piece when the last has
  // less). REQUIRES: n <= kReplyPieceBytes.
  char* room(size_t n);
  // Adds `n` bytes written into the room to the text. REQUIRES: n <= the room.
  void commit(size_t n);
  void append(std::string_view text);

  size_t size() const { return size_; }
  // The text in order; the pieces may be taken (moved from) by whoever sends them.
  std::deque<ReusedBuffer>& pieces() { return pieces_; }
  // The whole text in one string.
  std::string joined() const;

 private:
  std::function<void(size_t)> grow_;
  std::deque<ReusedBuffer> pieces_;
  size_t size_ = 0;
  size_t limit_ = 0;  // what the last piece may hold
};

}  // namespace vendas
