// Base64 as dataset lists carry it: the standard alphabet ("+", "/") with "="
// padding. The writer puts CR LF after every 76 characters produced from complete
// three-byte groups (one line per 57 input bytes) and never after the padded last
// group, so the text ends with CR LF exactly when the input length is a positive
// multiple of 57. The reader skips every character outside the alphabet (CR, LF,
// blanks, "=") and so reads text with CR LF, LF or no line breaks alike.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "service/wire/ReplyText.h"

namespace vendas {

// Appends the Base64 text of `data` to *dst.
void PutBase64(std::string* dst, std::string_view data);

// Appends the Base64 text of `data` as PutBase64 writes it, escaped as the
// content of a JSON string: "/" as \/, each CR LF as \r\n (the other characters
// of Base64 text need no escape).
void PutBase64JsonText(ReplyText& out, std::string_view data);

// Writes the Base64 text of a byte stream that arrives in pieces: the text that
// PutBase64 writes for the whole stream, handed to `output` in pieces as it is made.
class Base64Writer {
 public:
  using Output = std::function<void(std::string_view)>;
  explicit Base64Writer(Output output) : output_(std::move(output)) {}

  void append(std::string_view bytes);
  // Writes the last group (padded) and hands out what is left. REQUIRES: called once.
  void finish();

  // The text of the stream's first bytes, for putting in the place of the text of
  // bytes that were not known when they were written: `head` encodes to
  // 4 * (head.size() / 3) characters at the very start of the text.
  // REQUIRES: head.size() <= 57 (the first line).
  static std::string HeadText(std::string_view head);

 private:
  void flush();

  Output output_;
  unsigned char carry_[3] = {};
  size_t carried_ = 0;    // bytes of an incomplete group
  size_t lineBytes_ = 0;  // bytes encoded on the current line
  std::string text_;      // text not yet handed out
};

// Appends the bytes that `text` encodes to *dst. Never fails: characters outside
// the alphabet are skipped, and a trailing single character (6 bits, not a byte)
// is ignored.
void GetBase64(std::string_view text, std::string* dst);
// The same bytes, handed to `output` in pieces of at most 48 KB as they are decoded.
void GetBase64(std::string_view text, const std::function<void(std::string_view)>& output);

}  // namespace vendas
