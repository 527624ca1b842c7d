/*
 * Steps over SQL literals, quoted names and comments by position alone; skipBlanks builds on
 * skipQuotedOrComment and takes an unmoved position as the sign that no comment starts there.
 */
#include "text/SqlText.h"

namespace vendas::sql {

size_t skipQuotedOrComment(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  const char c = s[i];
  if (c == '\'' || c == '"') {
    for (size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] != c) continue;
      if (j + 1 < s.size() && s[j + 1] == c) {
        ++j;  // a doubled quote stands for one
        continue;
      }
      return j + 1;
    }
    return s.size();
  }
  if (s.substr(i, 2) == "--") {
    const size_t end = s.find('\n', i + 2);
    return end == std::string_view::npos ? s.size() : end;
  }
  if (s.substr(i, 2) == "/*") {
    const size_t end = s.find("*/", i + 2);
    return end == std::string_view::npos ? s.size() : end + 2;
  }
  return i;
}

size_t skipBlanks(std::string_view s, size_t i) {
  for (;;) {
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
    // A quote has to stop the scan here, because skipQuotedOrComment would step over the literal
    // as readily as over a comment.
    if (i >= s.size() || s[i] == '\'' || s[i] == '"') return i;
    const size_t after = skipQuotedOrComment(s, i);
    if (after == i) return i;
    i = after;
  }
}

}  // namespace vendas::sql
