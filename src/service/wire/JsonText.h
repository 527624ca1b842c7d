// The reply writer's JSON text rules: compact output; in strings '"', '\\' and '/'
// are escaped with a backslash; \b \t \n \f \r; every other character below 32 or
// above 127 becomes \u and four upper-case hex digits (UTF-16 code units, so a
// character outside the basic plane becomes two escapes).
#pragma once

#include <string>
#include <string_view>

namespace vendas {

// Appends `utf8` as a quoted JSON string. Invalid UTF-8 bytes are written as U+FFFD.
void appendJsonString(std::string& out, std::string_view utf8);
// The bytes appendJsonString appends for `utf8` (quotes included), so a reply can
// be counted and allocated at its size before it is written: at most 6 per byte.
size_t jsonStringLength(std::string_view utf8);

// The body of every failed call and refused request: {"error":"<message>"}.
std::string writeErrorReply(std::string_view message);

}  // namespace vendas
