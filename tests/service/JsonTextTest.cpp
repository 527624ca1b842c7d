// The reply writer's escaping, byte for byte.
#include <gtest/gtest.h>

#include "service/DSContract.h"
#include "service/HttpMessage.h"
#include "service/wire/JsonText.h"
#include "service/TServerMethods1.h"

namespace vendas {
namespace {

// Pins text conversion at both ends of a remote call: raw bytes become quoted JSON in replies, and
// percent-escaped request text becomes UTF-8 bytes. Table cases pair an input with its exact
// output, and a failure prints the case's name or input. Malformed input is covered beside valid
// input, since the conversions answer it with replacement or literal text.
struct EscapeCase {
  const char* name;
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
  }
}

TEST(JsonText, ResultAndErrorReplies) {
  DSResult text;
  text.type = DSType::Text;
  text.text = "a/b";
  EXPECT_EQ(writeResultReply(text), R"({"result":["a\/b"]})");

  DSResult none;
  EXPECT_EQ(writeResultReply(none), R"({"result":[]})");

  DSResult number;
  number.type = DSType::Int32;
  // Written as a subtraction because 2147483648 does not fit a 32-bit int before the minus
  // applies.
  number.int32 = -2147483647 - 1;
  EXPECT_EQ(writeResultReply(number), R"({"result":[-2147483648]})");

  DSResult yes, no;
  yes.type = no.type = DSType::Boolean;
  yes.boolean = true;
  EXPECT_EQ(writeResultReply(yes), R"({"result":[true]})");
  // Nothing sets this flag, so the reply also depends on its default being false.
  EXPECT_EQ(writeResultReply(no), R"({"result":[false]})");

  EXPECT_EQ(writeErrorReply("N\xC3\xA3o \"x\""), R"({"error":"N\u00E3o \"x\""})");
}

TEST(PercentDecode, BytesUtf16UnitsAndMalformedEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a%20b", "a b"},
      {"%C3%A9", "\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9"},
      {"%u00E9", "\xC3\xA9"},
      {"%uD83D%uDE00", "\xF0\x9F\x98\x80"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%uD83Dx", "\xED\xA0\xBDx"},
      {"%22EchoString%22", "\"EchoString\""},
      {"%FF", "\xEF\xBF\xBD"},
      {"%zz%", "%zz%"},
      {"%2", "%2"},
      {"%u12", "%u12"},
      {"a+b", "a+b"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(percentDecode(input), expected) << input;
  // With the flag set a literal plus becomes a space, while %2B still yields a plus.
  EXPECT_EQ(percentDecode("a+b%2B", true), "a b+");
}

}  // namespace
}  // namespace vendas
