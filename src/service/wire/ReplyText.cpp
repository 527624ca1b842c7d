/*
 * Builds a reply as a chain of buffers: room() gives a write position in the last piece or opens a
 * new one, commit() counts what was written there, and append() repeats the two until its text is
 * used up.
 */
#include "service/wire/ReplyText.h"

#include <algorithm>
#include <cstring>

namespace vendas {

char* ReplyText::room(size_t n) {
  if (pieces_.empty() || limit_ - pieces_.back().size() < n) {
    const size_t capacity = std::max(n, pieces_.empty() ? kFirstPieceBytes : kReplyPieceBytes);
    // Runs before anything changes, so a throw leaves the text as it was.
    if (grow_) grow_(capacity);
    pieces_.push_back(ReusedBuffer::fresh(capacity));
    limit_ = capacity;  // a reused buffer may have more room: a piece holds what was counted
  }
  ReusedBuffer& last = pieces_.back();
  return last.data() + last.size();
}

void ReplyText::commit(size_t n) {
  ReusedBuffer& last = pieces_.back();
  last.setSize(last.size() + n);
  size_ += n;
}

void ReplyText::append(std::string_view text) {
  while (!text.empty()) {
    const size_t n = std::min(text.size(), kReplyPieceBytes);
    char* w = room(std::min(n, size_t(4096)));
    // Fills the piece's tail first: with 10000 bytes free and 50000 to add, 10000 go here and the
    // next turn opens a piece.
    const size_t fits = std::min(n, limit_ - pieces_.back().size());
    std::memcpy(w, text.data(), fits);
    commit(fits);
    text.remove_prefix(fits);
  }
}

std::string ReplyText::joined() const {
  std::string text;
  text.reserve(size_);
  for (const ReusedBuffer& piece : pieces_) text.append(piece.view());
  return text;
}

}  // namespace vendas
