// The contract's reply texts and the request path's percent decoding, byte for byte.
#include <gtest/gtest.h>

#include "service/DSContract.h"
#include "service/HttpMessage.h"
#include "service/wire/JsonText.h"

namespace vendas {
namespace {

TEST(ReplyText, ResultAndErrorReplies) {
  DSResult text;
  text.type = DSType::Text;
  text.text = "a/b";
  EXPECT_EQ(writeResultReply(text), R"({"result":["a\/b"]})");

  // A result whose type is never set yields an empty array, not null.
  DSResult none;
  EXPECT_EQ(writeResultReply(none), R"({"result":[]})");

  DSResult number;
  number.type = DSType::Int32;
  // Built by subtraction because 2147483648 alone does not fit a 32-bit int.
  number.int32 = -2147483647 - 1;
  EXPECT_EQ(writeResultReply(number), R"({"result":[-2147483648]})");

  DSResult yes, no;
  yes.type = no.type = DSType::Boolean;
  yes.boolean = true;
  EXPECT_EQ(writeResultReply(yes), R"({"result":[true]})");
  // Relies on the boolean member defaulting to false, since only its type was set.
  EXPECT_EQ(writeResultReply(no), R"({"result":[false]})");

  EXPECT_EQ(writeErrorReply("N\xC3\xA3o \"x\""), R"({"error":"N\u00E3o \"x\""})");
}

TEST(PercentDecode, BytesUtf16UnitsAndMalformedEscapes) {
  // A surrogate pair joins into one four-byte character, while a lone D83D keeps its three-byte
  // form ED A0 BD. The stray byte FF becomes U+FFFD, and incomplete or non-hex escapes pass
  // through unchanged.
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
  // With the flag set a literal plus turns into a space, but an escaped %2B must still come out as
  // a plus.
  EXPECT_EQ(percentDecode("a+b%2B", true), "a b+");
}

}  // namespace
}  // namespace vendas
