// Base64 as dataset lists carry it: the standard alphabet ("+", "/") with "="
// padding. The writer puts CR LF after every 76 characters produced from complete
// three-byte groups (one line per 57 input bytes) and never after the padded last
// group, so the text ends with CR LF exactly when the input length is a positive
// multiple of 57. The reader skips every character outside the alphabet (CR, LF,
// blanks, "=") and so reads text with CR LF, LF or no line breaks alike.
#pragma once

#include <string>
#include <string_view>

namespace vendas {

// Appends the Base64 text of `data` to *dst.
void PutBase64(std::string* dst, std::string_view data);

// Appends the bytes that `text` encodes to *dst. Never fails: characters outside
// the alphabet are skipped, and a trailing single character (6 bits, not a byte)
// is ignored.
void GetBase64(std::string_view text, std::string* dst);

}  // namespace vendas
