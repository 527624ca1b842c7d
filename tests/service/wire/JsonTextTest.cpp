// The reply writer's escaping, byte for byte.
#include <gtest/gtest.h>

#include "service/wire/JsonText.h"

namespace vendas {
namespace {

struct EscapeCase {
  const char* name;
  // A std::string and not a C string, because one input has a NUL byte in it and is built with an
  // explicit length.
  std::string input;
  std::string expected;
};

TEST(JsonText, EscapesEveryCharacterClassAsTheClientsExpect) {
  const EscapeCase cases[] = {
      {"plain ASCII", "abc XYZ 019~", R"("abc XYZ 019~")"},
      {"quote backslash slash", "a\"b\\c/d", R"("a\"b\\c\/d")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls upper-case hex", std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001F\u000B")"},
      {"DEL stays literal", "\x7f", "\"\x7f\""},
      {"two-byte character", "\xC3\xA9", R"("\u00E9")"},
      {"three-byte character", "\xE2\x82\xAC", R"("\u20AC")"},
      {"outside the basic plane: a pair", "\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
      {"lone high half kept", "\xED\xA0\xBD", R"("\uD83D")"},
      {"invalid byte", "a\xFF" "b", R"("a\uFFFDb")"},
      {"truncated sequence", "\xE2\x82", R"("\uFFFD\uFFFD")"},
      {"overlong slash is not a slash", "\xC0\xAF", R"("\uFFFD\uFFFD")"},
      {"Base64 line break", "QUJD\r\nREVG", R"("QUJD\r\nREVG")"},
  };
  for (const EscapeCase& c : cases) {
    std::string out;
    appendJsonString(out, c.input);
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_EQ(jsonStringLength(c.input), out.size()) << c.name;  // a reply is allocated at this size
  }
}

}  // namespace
}  // namespace vendas
