// A download's dataset is encoded while its rows are fetched: the image is
// compressed piece by piece and the compressed stream written in Base64 as it
// comes out, its first bytes filled in at the end. The text must be the one that
// encoding the whole stream at once gives, whatever the sizes of the pieces (the
// same pipeline fed by a real query: QueryImageTest).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "service/wire/Base64.h"
#include "service/wire/DatasetImage.h"
#include "service/wire/JsonText.h"
#include "service/wire/TFDJSONDataSets.h"
#include "service/wire/Zlib.h"

using namespace vendas;

namespace {

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

TEST(StreamingEncode, Base64WriterWritesWhatPutBase64Writes) {
  for (size_t n : {0, 1, 2, 3, 56, 57, 58, 113, 114, 115, 171, 100000, 262147}) {
    const std::string data = randomBytes(n, unsigned(n));
    std::string whole;
    PutBase64(&whole, data);
    for (size_t piece : {1, 2, 5, 57, 1000, 70000}) {
      std::string streamed;
      Base64Writer writer([&](std::string_view text) { streamed += text; });
      for (size_t at = 0; at < n; at += piece) writer.append(std::string_view(data).substr(at, piece));
      writer.finish();
      EXPECT_EQ(streamed, whole) << n << " bytes in pieces of " << piece;
    }
  }
  // The text of a stream's first bytes, to write over a placeholder.
  const std::string data = randomBytes(200, 7);
  std::string whole;
  PutBase64(&whole, data);
  EXPECT_EQ(Base64Writer::HeadText(data.substr(0, 21)), whole.substr(0, 28));
  EXPECT_EQ(Base64Writer::HeadText(data.substr(0, 57)), whole.substr(0, 76));
}

TEST(StreamingEncode, StreamedDeflateIsTheKeptOne) {
  const std::string data = randomBytes(300000, 3) + std::string(200000, 'a');
  DeferredPrefixDeflater kept;
  std::string tail;
  DeferredPrefixDeflater streamed([&](std::string_view bytes) { tail += bytes; });
  for (size_t at = 0; at < data.size(); at += 77777) {
    kept.append(std::string_view(data).substr(at, 77777));
    streamed.append(std::string_view(data).substr(at, 77777));
  }
  const std::string stream = kept.finish("HEAD");
  const std::string head = streamed.finish("HEAD");
  EXPECT_EQ(head.size(), DeferredPrefixDeflater::kHeadBytes + 4);
  EXPECT_EQ(head + tail, stream);
  EXPECT_EQ(ZlibInflate(stream, 1 << 20), "HEAD" + data);
}

// The reply writer escapes Base64 text by a fast path of its own: it must write
// what the general JSON writer writes, for any text.
TEST(StreamingEncode, ListNodesEscapeLikeTheJsonWriter) {
  std::vector<std::string> texts;
  for (size_t n : {0, 1, 15, 16, 17, 57, 58, 100, 1000, 70000}) {
    std::string b64;
    PutBase64(&b64, randomBytes(n, unsigned(n) + 1));
    texts.push_back(b64);
  }
  texts.push_back(std::string(40, '/') + "\r\n" + std::string(40, '/'));
  texts.push_back("abc/def\r\n\"quoted\"\\");  // not Base64: the general writer
  texts.push_back(std::string(30, 'A') + "\xC3\xA9" + std::string(30, '/'));
  texts.push_back(std::string(33, 'A') + '\t');
  for (const std::string& text : texts) {
    TFDJSONDataSets list;
    TFDJSONDataSets::Entry entry;
    entry.name = "fQRY_SQL";
    entry.encoded = text;
    list.FDataSets.push_back(std::move(entry));
    std::string out;
    writeListNode(out, &list);
    std::string value;
    appendJsonString(value, text);
    const std::string head = R"("id":5,"fields":{"FValue":)";
    const size_t at = out.find(head);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(out.substr(at + head.size(), value.size()), value) << text.size();
    EXPECT_EQ(out.substr(at + head.size() + value.size(), 15), R"(,"FIsNull":fals)") << text.size();
  }
}

// An entry that holds its compressed stream is written as the entry holding the
// stream's Base64 text (escaped by the general JSON writer) would be, whatever
// the stream's length (last group, line ends, a run of "/") and wherever the
// reply's pieces split the text.
TEST(StreamingEncode, StreamsAreWrittenAsTheirBase64Text) {
  std::vector<std::vector<std::string>> lists = {{""}, {"\xFF"}, {"ab"}, {"abc", ""}};
  for (size_t n : {size_t(56), size_t(57), size_t(58), size_t(114), size_t(1000), size_t(100000), size_t(2500000)}) lists.push_back({randomBytes(n, unsigned(n) + 9)});
  lists.push_back({std::string(3000, '\xFF'), randomBytes(1200000, 5) + std::string(900, '\xFF')});
  for (const auto& streams : lists) {
    TFDJSONDataSets list;
    std::string expected = R"({"result":[)";
    {
      TFDJSONDataSets texts;
      for (const std::string& bytes : streams) {
        TFDJSONDataSets::Entry entry;
        entry.name = "fQRY_SQL";
        entry.compressed = ReusedBuffer::atLeast(bytes.size() + 1);
        entry.compressed.append(bytes);
        list.FDataSets.push_back(std::move(entry));
        std::string text;
        PutBase64(&text, bytes);
        texts.FDataSets.push_back({"fQRY_SQL", text, nullptr});
      }
      std::string node;
      writeListNode(node, &texts);
      expected += node + "]}";
      for (const auto& entry : texts.FDataSets) {
        std::string value;
        appendJsonString(value, entry.encoded);
        ASSERT_NE(expected.find(value), std::string::npos);  // the general writer's escapes
      }
    }
    ReplyText reply;
    reply.append(R"({"result":[)");
    writeListNode(reply, &list);
    reply.append("]}");
    EXPECT_EQ(reply.joined(), expected) << streams.size() << " " << streams.back().size();
    for (const ReusedBuffer& piece : reply.pieces()) EXPECT_LE(piece.size(), kReplyPieceBytes);
    EXPECT_EQ(EncodedText(list.FDataSets.back()), [&] {
      std::string text;
      PutBase64(&text, streams.back());
      return text;
    }());
  }
  std::string none;
  writeListNode(none, nullptr);
  EXPECT_EQ(none, "null");
}

}  // namespace
