// The lexical rules of SQL text that the program needs to find its way through a
// statement without parsing it: string literals and quoted names ('...' and
// "...", a doubled quote standing for one) and comments (-- to the line's end,
// /* to */). A reader steps over them with these two functions, so a placeholder,
// a keyword or a table name is only ever found outside them.
#pragma once

#include <cstddef>
#include <string_view>

namespace vendas::sql {

// The position after the literal, quoted name or comment that starts at `i`, or
// `i` itself when none starts there. An unclosed one runs to the end of `s`.
size_t skipQuotedOrComment(std::string_view s, size_t i);

// The first position from `i` that is neither a blank (a character up to ' ') nor
// inside a comment; s.size() when there is none.
size_t skipBlanks(std::string_view s, size_t i);

}  // namespace vendas::sql
