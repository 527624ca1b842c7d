// Images and lists crafted to make the readers take memory out of proportion to
// what was sent: each is read within its bound, or refused with the dataset error.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "service/wire/UploadFixture.h"
#include "service/wire/DatasetImage.h"
#include "service/wire/TFDJSONDataSets.h"
#include "service/wire/Zlib.h"
#include "support/ErrorOf.h"

namespace vendas {
namespace {

using image::ReadMemTable;

using testsupport::errorOf;

// An image of `columns` dtInt32 columns and `rows` rows; row r holds the value r
// in column r % columns when `oneValue`, else nothing (all NULL).
std::string wideImage(int columns, int rows, bool oneValue) {
  using namespace image;
  MemoryImageSink sink;
  ImageWriter w(sink);
  std::vector<Column> cols(static_cast<size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    cols[size_t(i)].name = "C" + std::to_string(i);
    cols[size_t(i)].dataType = dtInt32;
    cols[size_t(i)].attrs = caAllowNull;
  }
  w.begin(ManagerProps{}, TableProps{}, cols);
  for (int r = 0; r < rows; ++r) {
    w.beginRow(uint32_t(r));
    w.beginValues(ValueSet::Original);
    if (oneValue) w.putInt32(r % columns, r);
    w.endValues();
    w.endRow();
  }
  w.finish();
  return sink.image;
}

TEST(HostileImage, NullCellsCostNothingAndATableStaysWithinThreeTimesItsImage) {
  // 200 columns x 20,000 rows: 4,000,000 cells, all NULL or one value a row.
  for (const bool oneValue : {false, true}) {
    const std::string img = wideImage(200, 20000, oneValue);
    const MemTable m = ReadMemTable(img);
    ASSERT_EQ(m.rows.size(), 20000u);
    EXPECT_LE(m.rows.heldBytes(), 3 * img.size()) << "image of " << img.size() << " bytes, one value a row: " << oneValue;
    EXPECT_EQ(m.rows[123][123 % 200].has_value(), oneValue);
    EXPECT_FALSE(m.rows[123][124].has_value());
    if (oneValue) EXPECT_EQ(m.rows[19999][19999 % 200]->text, "19999");
  }
}

TEST(HostileImage, EntriesBeyondTheOneTakenAreCountedNotDecoded) {
  // One image and nine references to it: ten entries, one decoded.
  const std::string img = fixtures::uploadImage({{"A", image::dtInt32}}, {{"1"}, {"2"}});
  nlohmann::json node = fixtures::listNode({img});
  nlohmann::json& members = node["fields"]["FDataSets"]["fields"]["FMembers"];
  for (int k = 0; k < 9; ++k) members.push_back({{"type", "System.JSON.TJSONPair"}, {"ref", 3}});

  InflateBudget budget;
  const auto list = readListNode(node, budget, 1);
  ASSERT_EQ(TFDJSONDataSetsReader::GetListCount(list.get()), 10);
  EXPECT_EQ(TFDJSONDataSetsReader::GetListValue(list.get(), 0).rows.size(), 2u);
  EXPECT_EQ(budget.remaining, kMaxInflatedImage - img.size()) << "only the first entry was inflated";
  EXPECT_THROW(TFDJSONDataSetsReader::GetListValue(list.get(), 1), std::runtime_error);

  // Decoding them all inflates the same image ten times from one budget.
  InflateBudget all;
  EXPECT_EQ(TFDJSONDataSetsReader::GetListCount(readListNode(node, all, SIZE_MAX).get()), 10);
  EXPECT_EQ(all.remaining, kMaxInflatedImage - 10 * img.size());
}

TEST(HostileImage, TheInflateCapCountsForTheWholeRequest) {
  // Three datasets of a little over a third of the budget each: the third fails.
  const std::string img = wideImage(4, 3000, true);
  InflateBudget budget{img.size() * 3 - 1};
  const nlohmann::json node = fixtures::listNode({img, img, img});
  EXPECT_EQ(errorOf([&] { readListNode(node, budget, SIZE_MAX); }), "zlib: decompressed data exceeds the size limit");
  InflateBudget enough{img.size() * 3};
  EXPECT_EQ(TFDJSONDataSetsReader::GetListCount(readListNode(node, enough, SIZE_MAX).get()), 3);
}

// An image that inflates far beyond what was sent (a few KB of compressed zeros
// behind a valid magic) is refused once it passes a fixed multiple of its
// compressed size, having taken little more than that; images that compress as
// well as real uploads (a wide table of NULL rows) still read.
TEST(HostileImage, AnImageInflatesToABoundedMultipleOfWhatWasSent) {
  std::string bomb = wideImage(2, 1, false);
  bomb.resize(size_t(48) << 20, '\0');  // 48 MiB: within the request's ceiling, about 48 KB compressed
  const std::string text = EncodeDataset(bomb);
  size_t grown = 0;
  InflateBudget budget;
  budget.grow = [&](size_t bytes) { grown += bytes; };
  EXPECT_EQ(errorOf([&] { DecodeDataset(text, budget); }), "zlib: decompressed data exceeds the size limit");
  EXPECT_LE(grown, kInflateAllowance + kMaxInflateRatio * text.size()) << "compressed text of " << text.size();

  const std::string nulls = wideImage(200, 20000, false);
  const std::string nullsText = EncodeDataset(nulls);
  InflateBudget enough;
  EXPECT_EQ(DecodeDataset(nullsText, enough).rows.size(), 20000u)
      << nulls.size() << " bytes sent as " << nullsText.size();
}

}  // namespace
}  // namespace vendas
