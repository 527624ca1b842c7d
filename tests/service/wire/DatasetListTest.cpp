// The dataset list: its JSON node form in replies, the shapes of uploaded lists,
// and the reader operations the intakes call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "service/wire/Base64.h"
#include "service/wire/ImageFixtures.h"
#include "service/wire/TFDJSONDataSets.h"
#include "service/wire/Zlib.h"
#include "support/ErrorOf.h"

using namespace vendas;
using nlohmann::json;

namespace {

using testsupport::errorOf;

// dump() adds the surrounding quotes itself, so the result is spliced straight after a key. It
// leaves "/" as it is, so the uploads built here carry plain slashes where the reply form has
// "\/".
std::string jsonQuoted(const std::string& text) { return json(text).dump(); }

std::string stringNode(int id, const std::string& text) {
  return R"({"type":"System.JSON.TJSONString","id":)" + std::to_string(id) + R"(,"fields":{"FValue":)" +
         jsonQuoted(text) + R"(,"FIsNull":false,"FOwned":true}})";
}

// Both arguments are spliced in as finished JSON, which lets a case pass a ref node, an object
// node or a bare null in place of a string node.
std::string pairNode(int id, const std::string& nameNode, const std::string& valueNode) {
  return R"({"type":"System.JSON.TJSONPair","id":)" + std::to_string(id) + R"(,"fields":{"FJsonString":)" + nameNode +
         R"(,"FJsonValue":)" + valueNode + R"(,"FOwned":true}})";
}

// The list and its member object take ids 1 and 2, so callers number their nodes from 3. Without
// pairs the result has "FMembers":[], which is an empty list and not a null one.
std::string listText(const std::vector<std::string>& pairs) {
  std::string members;
  for (const std::string& p : pairs) members += (members.empty() ? "" : ",") + p;
  return R"({"type":"Data.FireDACJSONReflect.TFDJSONDataSets","id":1,"fields":{"FDataSets":)"
         R"({"type":"System.JSON.TJSONObject","id":2,"fields":{"FMembers":[)" +
         members + R"(],"FOwned":true}}}})";
}

std::unique_ptr<TFDJSONDataSets> read(const std::string& text) { return readListNode(json::parse(text)); }

// Encoded on the first call and shared after that; a test that alters the text works on a copy.
const std::string& uploadA() {
  static const std::string text = EncodeDataset(fixtures::hexDump(fixtures::kClientUploadA));
  return text;
}
const std::string& uploadB() {
  static const std::string text = EncodeDataset(fixtures::hexDump(fixtures::kClientUploadB));
  return text;
}

// Gives the cells of one column in row order. A cell without a value becomes "<null>", which keeps
// a NULL apart from an empty text. The table must have the named column, since its index is used
// as it comes.
std::vector<std::string> column(const MemTable& t, const char* name) {
  std::vector<std::string> values;
  const int c = t.fieldIndex(name);
  for (const auto& row : t.rows) values.push_back(row[size_t(c)] ? row[size_t(c)]->text : "<null>");
  return values;
}

}  // namespace

// The five nodes are the list, its member object, the pair and the pair's two strings, numbered 1
// to 5 in the order they open. Only the start and the end of the output are compared literally,
// because the Base64 text between them depends on the compressor.
TEST(DatasetListNodeTest, ReplyListHasItsFiveNodes) {
  TFDJSONDataSets list;
  TFDJSONDataSets::Entry entry;
  entry.name = "fQRY_SQL";
  entry.encoded = EncodeDataset(fixtures::hexDump(fixtures::kWorkedExample));
  ASSERT_NE(entry.encoded.find("\r\n"), std::string::npos);
  list.FDataSets.push_back(std::move(entry));

  std::string out;
  writeListNode(out, &list);
  const std::string head =
      R"({"type":"Data.FireDACJSONReflect.TFDJSONDataSets","id":1,"fields":{"FDataSets":{"type":"System.JSON.TJSONObject",)"
      R"("id":2,"fields":{"FMembers":[{"type":"System.JSON.TJSONPair","id":3,"fields":{"FJsonString":{"type":)"
      R"("System.JSON.TJSONString","id":4,"fields":{"FValue":"fQRY_SQL","FIsNull":false,"FOwned":true}},"FJsonValue":)"
      R"({"type":"System.JSON.TJSONString","id":5,"fields":{"FValue":"eJ)";
  const std::string tail = R"(","FIsNull":false,"FOwned":true}},"FOwned":true}}],"FOwned":true}}}})";
  EXPECT_EQ(out.substr(0, head.size()), head);
  // On a shorter output the subtraction in the next check would wrap round and make substr throw.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // Line breaks travel as \r\n escapes, slashes as \/.
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_NE(out.find("\\r\\n"), std::string::npos);
  for (size_t at = out.find('/'); at != std::string::npos; at = out.find('/', at + 1)) EXPECT_EQ(out[at - 1], '\\');

  // The same text read back as an upload.
  const auto back = read(out);
  ASSERT_EQ(TFDJSONDataSetsReader::GetListCount(back.get()), 1);
  EXPECT_EQ(back->FDataSets[0].name, "fQRY_SQL");
  const MemTable& t = TFDJSONDataSetsReader::GetListValue(back.get(), 0);
  EXPECT_EQ(column(t, "NOME"), (std::vector<std::string>{"Ana", "<null>"}));
  EXPECT_EQ(column(t, "id"), (std::vector<std::string>{"1", "2"}));
}

// A null list and an empty one differ: null is written as the literal null, reads back as a null
// pointer and makes both reader operations throw, while the empty list in UploadShapes has a count
// of 0.
TEST(DatasetListNodeTest, NoListIsNull) {
  std::string out;
  writeListNode(out, nullptr);
  EXPECT_EQ(out, "null");
  const auto list = readListNode(json(nullptr));
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(errorOf([&] { TFDJSONDataSetsReader::GetListCount(list.get()); }), "Cannot read. List is nil");
  EXPECT_EQ(errorOf([&] { TFDJSONDataSetsReader::GetListValue(list.get(), 0); }), "Cannot read. List is nil");
}

TEST(DatasetListNodeTest, UploadShapes) {
  const std::string a = uploadA(), b = uploadB();
  std::string builder = a;
  // jsonQuoted turns this break into an escape, and the decoder has to skip it once it is read
  // back. The node that carries the text also gives FLength as 3, far less than the real length,
  // so getting both rows back shows that the text is not cut to that length.
  builder.replace(10, 0, "\n");  // a line break of another kind inside the text
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> pedIds;  // PED_ID per entry
  };
  // Skipped entries leave no gap: of "obj", "ok" and "null" just "ok" is kept, at index 0. In the
  // ref case ids 4 and 5 are the first pair's name and value, so the second entry repeats both.
  // The last case puts fields ahead of type and id, so the reader cannot count on seeing those
  // first.
  const std::vector<Case> cases = {
      {"no dataset", listText({}), {}, {}},
      {"one dataset", listText({pairNode(3, stringNode(4, "FDMemTable1"), stringNode(5, a))}), {"FDMemTable1"},
       {{"A1", "A2"}}},
      {"two datasets",
       listText({pairNode(3, stringNode(4, "cab"), stringNode(5, a)), pairNode(6, stringNode(7, "itens"), stringNode(8, b))}),
       {"cab", "itens"},
       {{"A1", "A2"}, {"A1", "A2"}}},
      {"a ref node stands for an earlier node",
       listText({pairNode(3, stringNode(4, "x"), stringNode(5, a)),
                 pairNode(6, R"({"type":"System.JSON.TJSONString","ref":4})", R"({"type":"System.JSON.TJSONString","ref":5})")}),
       {"x", "x"},
       {{"A1", "A2"}, {"A1", "A2"}}},
      {"text in a string builder",
       listText({pairNode(3, stringNode(4, "sb"),
                          R"({"type":"System.JSON.TJSONString","id":5,"fields":{"FStrBuffer":{"type":)"
                          R"("System.SysUtils.TStringBuilder","id":6,"fields":{"FMaxCapacity":2147483647,"FData":)" +
                              jsonQuoted(builder) + R"(,"FLength":3}},"FIsNull":false,"FOwned":true}})")}),
       {"sb"},
       {{"A1", "A2"}}},
      {"an entry whose value is not a string is skipped",
       listText({pairNode(3, stringNode(4, "obj"), R"({"type":"System.JSON.TJSONObject","id":5,"fields":{"FMembers":[]}})"),
                 pairNode(6, stringNode(7, "ok"), stringNode(8, b)),
                 pairNode(9, stringNode(10, "null"), "null")}),
       {"ok"},
       {{"A1", "A2"}}},
      {"members in any order",
       R"({"fields":{"FDataSets":{"fields":{"FOwned":true,"FMembers":[{"fields":{"FOwned":true,"FJsonValue":)"
       R"({"fields":{"FOwned":true,"FIsNull":false,"FValue":)" +
           jsonQuoted(a) +
           R"(},"id":5,"type":"System.JSON.TJSONString"},"FJsonString":{"fields":{"FValue":"r"},"type":"System.JSON.TJSONString","id":4}},)"
           R"("id":3,"type":"System.JSON.TJSONPair"}]},"id":2,"type":"System.JSON.TJSONObject"}},"id":1,)"
           R"("type":"Data.FireDACJSONReflect.TFDJSONDataSets"})",
       {"r"},
       {{"A1", "A2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<TFDJSONDataSets> list;
    ASSERT_NO_THROW(list = read(c.text));
    ASSERT_EQ(TFDJSONDataSetsReader::GetListCount(list.get()), static_cast<int>(c.names.size()));
    EXPECT_TRUE(list->FOwnsDataSets);
    for (size_t k = 0; k < c.names.size(); ++k) {
      EXPECT_EQ(list->FDataSets[k].name, c.names[k]);
      EXPECT_EQ(column(TFDJSONDataSetsReader::GetListValue(list.get(), static_cast<int>(k)), "PED_ID"), c.pedIds[k]);
    }
    // Tries the index just below the valid range and the one just above it. For the empty list
    // these are -1 and 0, so index 0 is refused there too.
    EXPECT_EQ(errorOf([&] { TFDJSONDataSetsReader::GetListValue(list.get(), -1); }), "Argument out of range");
    EXPECT_EQ(errorOf([&] { TFDJSONDataSetsReader::GetListValue(list.get(), static_cast<int>(c.names.size())); }),
              "Argument out of range");
  }
}

TEST(DatasetListNodeTest, LineBreakFormsDecodeAlike) {
  const std::string crlf = uploadB();
  std::string lf = crlf, none = crlf;
  lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
  none.erase(std::remove_if(none.begin(), none.end(), [](char c) { return c == '\r' || c == '\n'; }), none.end());
  // If the fixture held no "\r", lf would equal crlf and the loop would only test the same form
  // twice.
  ASSERT_NE(lf, crlf);
  for (const std::string& text : {crlf, lf, none}) {
    const MemTable t = DecodeDataset(text);
    EXPECT_EQ(column(t, "PED_ID"), (std::vector<std::string>{"A1", "A2"}));
    EXPECT_EQ(column(t, "PED_OBS"), (std::vector<std::string>{"obs", "<null>"}));
  }
}

// The texts are all well-formed JSON, so the errors come from readListNode and not from the
// parser. One bad entry fails the whole list, even after a good one. A string node without text is
// an error too, unlike a value that is not a string, which is skipped.
TEST(DatasetListNodeTest, FailuresNameTheFailingStep) {
  std::string notAnImage;
  // This is valid Base64 of a valid zlib stream, so decoding gets past both steps and the image
  // check is what refuses it.
  PutBase64(&notAnImage, ZlibCompress("ADBX and more bytes"));
  struct Case {
    const char* label;
    std::string text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"not base64 of zlib", listText({pairNode(3, stringNode(4, "x"), stringNode(5, "bm90IHpsaWI="))}), "zlib:"},
      {"empty text", listText({pairNode(3, stringNode(4, "x"), stringNode(5, ""))}), "zlib:"},
      {"not an image", listText({pairNode(3, stringNode(4, "x"), stringNode(5, notAnImage))}), "Invalid dataset image"},
      {"second entry fails", listText({pairNode(3, stringNode(4, "x"), stringNode(5, uploadA())),
                                       pairNode(6, stringNode(7, "y"), stringNode(8, "AAAA"))}),
       "zlib:"},
      {"an array", "[1,2]", "expected an object"},
      {"no FDataSets", R"({"type":"x","id":1,"fields":{}})", "no FDataSets"},
      {"FMembers not an array", R"({"fields":{"FDataSets":{"fields":{"FMembers":{}}}}})", "not an array"},
      {"unknown ref", listText({pairNode(3, stringNode(4, "x"), R"({"type":"System.JSON.TJSONString","ref":77})")}),
       "unknown node 77"},
      {"string node without text",
       listText({pairNode(3, stringNode(4, "x"), R"({"type":"System.JSON.TJSONString","id":5,"fields":{}})")}),
       "holds no text"},
  };
  for (const Case& c : cases) {
    const std::string error = errorOf([&] { read(c.text); });
    EXPECT_NE(error.find(c.message), std::string::npos) << c.label << ": " << error;
  }
}

TEST(DatasetListNodeTest, RandomCorruptionsFailCleanly) {
  // Mutated list texts: each either decodes or fails with std::runtime_error.
  const std::string good = listText({pairNode(3, stringNode(4, "a"), stringNode(5, uploadA())),
                                     pairNode(6, R"({"type":"System.JSON.TJSONString","ref":4})",
                                              R"({"type":"System.JSON.TJSONString","ref":5})")});
  // A fixed seed, with plain remainders in place of library distributions, gives the same run of
  // random numbers on each platform, so a failure can be repeated.
  std::mt19937 gen(7);
  const std::string alphabet = "{}[]\":,0123456789 \\/=nulltruefalseAB";
  int decoded = 0, rejected = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string text = good;
    // The condition draws a new number on each pass. It holds for e = 0, then 3 times in 4 for e =
    // 1, half the time for e = 2, once in 4 for e = 3 and not at all for e = 4, so a text gets one
    // to four changes and seldom all four.
    for (int e = 0; e < 1 + static_cast<int>(gen() % 4); ++e) {
      text[gen() % text.size()] = alphabet[gen() % alphabet.size()];
    }
    // With exceptions off, text that is no longer JSON comes back as a discarded value. Those
    // rounds count in neither total, so both totals speak for the list reader alone.
    const json node = json::parse(text, nullptr, false);
    if (node.is_discarded()) continue;
    try {
      const std::unique_ptr<TFDJSONDataSets> list = readListNode(node);
      // What decodes is a whole list: no more entries than the text holds, and
      // the first, when there is one, is a table that can be read.
      const int count = TFDJSONDataSetsReader::GetListCount(list.get());
      ASSERT_GE(count, 0);
      ASSERT_LE(count, 2) << text;
      if (count > 0) {
        const MemTable& table = TFDJSONDataSetsReader::GetListValue(list.get(), 0);
        for (size_t r = 0; r < table.rows.size(); ++r)
          for (size_t c = 0; c < table.columns.size(); ++c) (void)table.rows[r][c];
      }
      ++decoded;
    } catch (const std::runtime_error&) {
      ++rejected;
    } catch (const std::exception& e) {
      // The JSON library's own exceptions derive from std::exception but not from
      // std::runtime_error, so one that escapes readListNode lands here and fails the test.
      ADD_FAILURE() << "failed with another kind of error: " << e.what() << "\n" << text;
    }
  }
  // Both outcomes were met, so the mutations neither always broke nor never touched the list.
  EXPECT_GT(decoded, 0);
  EXPECT_GT(rejected, 0);
}
