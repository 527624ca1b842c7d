// Base64 and zlib as dataset lists carry them.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <random>

#include "service/wire/Base64.h"
#include "service/wire/Zlib.h"

using namespace vendas;

namespace {

std::string base64(std::string_view data) {
  std::string s;
  PutBase64(&s, data);
  return s;
}

std::string unbase64(std::string_view text) {
  std::string s;
  GetBase64(text, &s);
  return s;
}

// The standard fixes what mt19937 yields for a seed, so the same call gives the same bytes on each
// run and platform, and a failure can be repeated.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

std::string withoutCr(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

std::string withoutBreaks(std::string s) {
  s = withoutCr(std::move(s));
  s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
  return s;
}

}  // namespace

TEST(Base64Test, StandardAlphabetAndPadding) {
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64("foobar"), "Zm9vYmFy");
  // The 24 bits of FB FF BF split into the six-bit values 62, 63, 62, 63, the two symbols where
  // the standard and URL-safe alphabets differ.
  EXPECT_EQ(base64("\xFB\xFF\xBF"), "+/+/");
  for (const char* s : {"", "f", "fo", "foo", "foobar", "\xFB\xFF\xBF"}) EXPECT_EQ(unbase64(base64(s)), s);
}

TEST(Base64Test, LineBreaksFollowOnlyCompleteGroups) {
  // One line per 57 input bytes; CR LF after a full line, never after the padded
  // last group; the text ends with CR LF exactly for positive multiples of 57.
  struct Case {
    size_t bytes;
    // 57 bytes are 19 groups of three, giving 19 * 4 = 76 characters. 56 bytes also fill 76, the
    // last group padded, so only endsWithBreak tells those two cases apart.
    std::vector<size_t> lines;  // line lengths, in order
    bool endsWithBreak;
  };
  const std::vector<Case> cases = {
      {1, {4}, false},          {56, {76}, false},       {57, {76}, true},
      {58, {76, 4}, false},     {113, {76, 76}, false},  {114, {76, 76}, true},
      {115, {76, 76, 4}, false}, {171, {76, 76, 76}, true},
  };
  for (const Case& c : cases) {
    const std::string text = base64(randomBytes(c.bytes, static_cast<unsigned>(c.bytes)));
    std::vector<size_t> lines;
    size_t start = 0;
    // start moves past both break characters. For 57 bytes the break is at 76 and start ends at
    // 78, the text's size, so the next line adds no empty last entry.
    for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2) lines.push_back(at - start);
    if (start < text.size()) lines.push_back(text.size() - start);
    EXPECT_EQ(lines, c.lines) << c.bytes << " bytes";
    EXPECT_EQ(text.size() >= 2 && text.substr(text.size() - 2) == "\r\n", c.endsWithBreak) << c.bytes << " bytes";
    // A lone CR or LF would not split a line in the search above; unequal counts reveal it.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'));
  }
}

TEST(Base64Test, ReaderIgnoresLineBreaksOfAnyKindAndStrayCharacters) {
  const std::string data = randomBytes(1000, 7);
  const std::string crlf = base64(data);
  ASSERT_NE(crlf.find("\r\n"), std::string::npos);
  std::string noisy = withoutBreaks(crlf);
  // The odd step makes i alternate between even and odd, so the two insertions take turns: LF at
  // 10, blank and tab at 47, LF at 84. Index 10 lies inside a group of four, not between groups.
  for (size_t i = 10; i < noisy.size(); i += 37) noisy.insert(i, i % 2 ? " \t" : "\n");
  for (const std::string& text : {crlf, withoutCr(crlf), withoutBreaks(crlf), noisy}) {
    EXPECT_EQ(unbase64(text), data);
  }
  // A last group without its padding still gives its bytes.
  EXPECT_EQ(unbase64("Zm8"), "fo");
  EXPECT_EQ(unbase64("Zg"), "f");
}

TEST(ZlibTest, DefaultParametersAndRoundTrips) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "linha " + std::to_string(i % 97) + "\n";
  for (const std::string& data : {std::string(), std::string("x"), text, randomBytes(300000, 3)}) {
    const std::string z = ZlibCompress(data);
    ASSERT_GE(z.size(), 2u);
    // 0x78 names deflate with a 32 KiB window; 0x9C marks the default level and makes 0x789C a
    // multiple of 31, as the zlib header requires.
    EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(z[1]), 0x9C);
    EXPECT_EQ(ZlibInflate(z, data.size() + 1), data);
  }
}

TEST(ZlibTest, DeferredPrefixGivesAnOrdinaryStream) {
  // The prefix (a header known only at the end) goes in front as a stored block;
  // any inflater, zlib's own uncompress included, reads the whole.
  const std::string prefix = "ADBS\x0F\x00\x00\x00\x10\x20\x30\x40";
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "row " + std::to_string(i) + " " + randomBytes(i % 13, i);
  for (const std::string& rest : {std::string(), body}) {
    DeferredPrefixDeflater d;
    // substr shortens the last piece to what is left. An empty rest never enters the loop, so
    // finish alone must build the stream.
    for (size_t at = 0; at < rest.size(); at += 7777) d.append(std::string_view(rest).substr(at, 7777));
    const std::string z = d.finish(prefix);
    EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(z[1]), 0x9C);
    EXPECT_EQ(ZlibInflate(z, 1 << 24), prefix + rest);
    std::string out(prefix.size() + rest.size(), '\0');
    // outLen goes in as the room available and comes back as the bytes written.
    uLongf outLen = out.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &outLen, reinterpret_cast<const Bytef*>(z.data()),
                         z.size()),
              Z_OK);
    EXPECT_EQ(out.substr(0, outLen), prefix + rest);
  }
}

TEST(ZlibTest, RejectsBadStreams) {
  const std::string data = randomBytes(5000, 11) + std::string(5000, 'a');
  const std::string z = ZlibCompress(data);
  std::string badSum = z;
  // The stream ends in the checksum of the plain data, so flipping a bit there leaves the
  // compressed part intact and only the final comparison can fail.
  badSum.back() = static_cast<char>(badSum.back() ^ 1);
  std::string gzip = z;
  gzip[0] = '\x1F';
  gzip[1] = '\x8B';
  struct Case {
    const char* label;
    std::string stream;
    size_t limit;
    const char* message;
  };
  // The last stream is about a kilobyte but inflates to 1048576 bytes, far beyond its limit of
  // 1000.
  const std::vector<Case> cases = {
      {"empty", "", 1 << 20, "truncated"},
      {"truncated", z.substr(0, z.size() / 2), 1 << 20, "truncated"},
      {"bad checksum", badSum, 1 << 20, "check"},
      {"gzip, not zlib", gzip, 1 << 20, "zlib:"},
      {"over the limit", ZlibCompress(std::string(1 << 20, '\0')), 1000, "size limit"},
  };
  for (const Case& c : cases) {
    try {
      ZlibInflate(c.stream, c.limit);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.label << ": " << e.what();
    }
  }
  EXPECT_EQ(ZlibInflate(z + "trailing", 1 << 20), data) << "bytes after the stream end are ignored";
}
