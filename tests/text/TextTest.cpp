// The text module: Windows-1252 both ways, UTF-16 with and without lone halves,
// malformed UTF-8, and the ASCII case rules.
#include <gtest/gtest.h>

#include "text/Text.h"

using namespace vendas::text;

TEST(Text, EveryWin1252ByteSurvivesTheTripThroughUtf8) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += char(b);
  const std::string utf8 = win1252ToUtf8(all);
  EXPECT_TRUE(isValidUtf8(utf8));
  EXPECT_EQ(utf8ToWin1252(utf8), all);
  // The five bytes the code page leaves undefined are their C1 controls both ways.
  for (unsigned char b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) {
    std::string c1;
    appendUtf8(c1, b);
    EXPECT_EQ(win1252ToUtf8(std::string(1, char(b))), c1) << int(b);
    EXPECT_EQ(utf8ToWin1252(c1), std::string(1, char(b))) << int(b);
  }
  EXPECT_EQ(win1252ToUtf8("\x80\x9F"), "\xE2\x82\xAC\xC5\xB8");        // the euro sign, Y with diaeresis
  EXPECT_EQ(utf8ToWin1252("\xE2\x82\xAC\xE4\xB8\xAD\xC3\xA9"), "\x80?\xE9");  // a character outside the page is '?'
  EXPECT_EQ(utf8ToWin1252("\xC2\x80"), "?");  // U+0080 has no byte: 0x80 is the euro sign
}

TEST(Text, MalformedUtf8ReadsAsReplacementOneByteAtATime) {
  const struct {
    const char* name;
    std::string bytes;
    std::u16string units;
  } cases[] = {
      {"overlong", "\xC0\x80", u"\uFFFD\uFFFD"},
      {"truncated", "a\xE2\x82", u"a\uFFFD\uFFFD"},
      {"bad continuation", "\xE2\x41", u"\uFFFDA"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"stray continuation", "\x80z", u"\uFFFDz"},
      {"a pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8ToUtf16(c.bytes), c.units) << c.name;
    EXPECT_EQ(isValidUtf8(c.bytes), std::string(c.name) == "a pair") << c.name;
  }
  EXPECT_TRUE(isValidUtf8("\xEF\xBF\xBD"));  // a genuine U+FFFD
}

TEST(Text, LoneHalvesAreKeptOrReplacedAsAsked) {
  const std::u16string lone = u"a\xD83D" u"b";
  const std::string kept = utf16ToUtf8(lone, LoneHalf::keep);
  EXPECT_EQ(kept, "a\xED\xA0\xBD" "b");
  EXPECT_FALSE(isValidUtf8(kept));
  EXPECT_EQ(utf8ToUtf16(kept, LoneHalf::keep), lone);
  EXPECT_EQ(utf16ToUtf8(lone), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8ToUtf16(kept), u"a\uFFFDb");
  EXPECT_EQ(utf8ToWin1252(kept), "a?b");

  // UTF-16LE bytes (dataset images) pair halves and replace lone ones.
  std::string le;
  appendUtf16leFromUtf8(le, "\xF0\x9F\x98\x80" "\xC3\xA9");
  EXPECT_EQ(le, std::string("\x3D\xD8\x00\xDE\xE9\x00", 6));
  std::string back;
  appendUtf8FromUtf16le(back, le + std::string("\x3D\xD8", 2) + "x");  // a lone high half, an odd last byte
  EXPECT_EQ(back, "\xF0\x9F\x98\x80\xC3\xA9\xEF\xBF\xBD");
}

TEST(Text, CaseRulesAreAsciiOnly) {
  EXPECT_TRUE(iequals("DataSnap", "dATAsNAP"));
  EXPECT_FALSE(iequals("\xC3\xA9", "\xC3\x89"));  // e acute and E acute are different
  EXPECT_FALSE(iequals("abc", "abcd"));
  EXPECT_TRUE(iequals(std::u16string_view(u"Clientes"), std::u16string_view(u"CLIENTES")));
  EXPECT_TRUE(istartsWith("/DATASNAP/rest", "/datasnap"));
  EXPECT_FALSE(istartsWith("/data", "/datasnap"));
  EXPECT_EQ(toUpperAscii("execute block \xC3\xA9"), "EXECUTE BLOCK \xC3\xA9");
  EXPECT_EQ(toLowerAscii("Content-TYPE"), "content-type");
}
