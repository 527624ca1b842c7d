// The download writer and the readers: random tables (every data type a row can
// hold, NULLs, row states, value sets) written as an image, in memory and
// through the compressing sink, then read back: the columns and every payload
// come back as written, and the intakes' table holds each row's current (else
// original) values, also after the trip through the encoded form.
#include <cstdio>
#include <cstdlib>

#include "Generators.h"
#include "service/wire/DatasetImage.h"
#include "service/wire/TFDJSONDataSets.h"
#include "service/wire/Zlib.h"

namespace {

using namespace vendas;
using namespace vendas::image;

// The abort is what makes the fuzzer record the input as a failure.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// A payload of the type's shape; BCD through the writer's own encoder.
std::string payloadFor(fuzzing::Choices& c, DataType t) {
  // Indexed by the DataType value, so the entries must stay in the enum's order, as in the image
  // generator's payload().
  static const int kSizes[] = {0, 2, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 10, 8, 0, 0, 8, 4, 4, 16, 25, 25, 25,
                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 16, 0};
  if (t == dtBCD || t == dtFmtBCD) {
    std::string bcd;
    // A 32-bit number shifted by at most 30 stays below 2^62, so it fits int64_t and is never
    // negative.
    PutBcdFromScaled(&bcd, int64_t(c.u32()) << c.below(31) | c.byte(), int(c.below(20)));
    return bcd.substr(1);  // without its count, as the reader keeps it
  }
  if (IsCountedType(t)) return c.bytes(c.below(40));
  return c.bytes(size_t(kSizes[t]));
}

}  // namespace

// Feeds the same calls to two writers while keeping the expected values in `rows`, then compares
// what the readers return. The image is valid by construction, so no exception is caught: a reader
// that throws fails the run too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Choices c(data, size);
  std::vector<Column> columns(c.below(12));
  for (size_t i = 0; i < columns.size(); ++i) {
    Column& col = columns[i];
    col.name = "F" + std::to_string(i) + std::string(c.below(3), char('a' + c.below(26)));
    // Draws again while the type is a reference, which gets no value in a row. An exhausted input
    // would repeat the same draw, hence the second condition and the dtInt32 fallback.
    do col.dataType = DataType(1 + c.below(kDataTypeCount - 1));
    while (IsReferenceType(col.dataType) && !c.empty());
    if (IsReferenceType(col.dataType)) col.dataType = dtInt32;
    col.size = int32_t(c.below(300));
    col.precision = int32_t(c.below(20));
    col.scale = int32_t(c.below(8));
    col.attrs = c.u32() & 0xFFFF;
    col.options = c.byte();
    if (c.chance(20)) col.originTabName = "T" + std::to_string(c.below(9));
  }
  ManagerProps manager;
  manager.updatesRegistry = c.chance(50);
  TableProps props;
  props.name = c.chance(50) ? "fQRY_SQL" : "Table";

  struct WrittenRow {
    RowState state;
    // Indexed by ValueSet. The outer optional tells a missing set and the inner one a NULL, so a
    // set full of NULLs differs from no set.
    std::array<std::optional<std::vector<std::optional<std::string>>>, 3> sets;
  };
  std::vector<WrittenRow> rows(c.below(40));
  MemoryImageSink memory;
  ZlibImageSink zlib;
  ImageWriter w(memory), wz(zlib);
  w.begin(manager, props, columns);
  wz.begin(manager, props, columns);
  for (size_t r = 0; r < rows.size(); ++r) {
    WrittenRow& row = rows[r];
    row.state = RowState(c.below(kRowStateCount));
    w.beginRow(uint32_t(r), row.state);
    wz.beginRow(uint32_t(r), row.state);
    for (size_t s = 0; s < 3; ++s) {
      if (!c.chance(s == 0 ? 80 : 30)) continue;
      // Starts with a NULL for each column, so the columns skipped below already hold their
      // expected value.
      auto& values = row.sets[s].emplace(columns.size());
      w.beginValues(ValueSet(s));
      wz.beginValues(ValueSet(s));
      // Values go out in the writer's own pass order, but `col` is still the column's index, so
      // the expected values are stored by column.
      for (int col : w.passOrder()) {
        if (c.chance(30)) continue;  // NULL
        const DataType t = columns[size_t(col)].dataType;
        std::string payload = payloadFor(c, t);
        // Stored before the count byte goes in front, because the readers return BCD without it: 3
        // bytes kept here are written as 4, the first being 3.
        values[size_t(col)] = payload;
        if (t == dtBCD || t == dtFmtBCD) payload.insert(0, 1, char(payload.size()));
        if (IsCountedType(t)) {
          w.putBytes(col, payload);
          wz.putBytes(col, payload);
        } else {
          w.putRaw(col, payload);
          wz.putRaw(col, payload);
        }
      }
      w.endValues();
      wz.endValues();
    }
    w.endRow();
    wz.endRow();
  }
  w.finish();
  wz.finish();

  // With both outputs equal byte for byte, the checks below need to read just the one in memory.
  if (ZlibInflate(zlib.compressed, memory.image.size() + 1) != memory.image) fail("the compressing sink differs");
  const Image img = ReadImage(memory.image);
  if (img.tables.size() != 1 || img.tables[0].columns != columns) fail("columns");
  const auto& readRows = img.tables[0].rows;
  if (readRows.size() != rows.size()) fail("row count");
  for (size_t r = 0; r < rows.size(); ++r) {
    // Row ids were handed out as 0, 1, 2 and so on, so each must equal its position.
    if (readRows[r].state != rows[r].state || readRows[r].rowId != r) fail("row state or id");
    for (size_t s = 0; s < 3; ++s)
      if (readRows[r].values[s] != rows[r].sets[s]) fail("row values");
  }

  const MemTable direct = ReadMemTable(memory.image);
  // The same image after encoding and decoding; both tables must pass the same checks below.
  const MemTable decoded = DecodeDataset(EncodeDataset(memory.image));
  size_t m = 0;
  for (const WrittenRow& row : rows) {
    // The intakes' table leaves out deleted rows, so `m` counts separately: if row 0 is deleted,
    // written row 1 is intake row 0.
    if (row.state == rsDeleted) continue;
    if (m >= direct.rows.size() || m >= decoded.rows.size()) fail("intake row count");
    // Set 1 wins over set 0, and set 2 is not looked at. A row with neither must read as NULL in
    // each column.
    const auto& values = row.sets[1] ? row.sets[1] : row.sets[0];
    for (size_t col = 0; col < columns.size(); ++col) {
      std::optional<std::string> payload;
      if (values) payload = (*values)[col];
      for (const MemTable* t : {&direct, &decoded}) {
        const std::optional<MemValue> v = t->rows[m][col];
        if (v.has_value() != payload.has_value()) fail("intake NULL");
        if (v && v->text != ToMemValue(columns[col].dataType, *payload).text) fail("intake value");
      }
    }
    ++m;
  }
  // The check inside the loop finds missing rows; this one finds extra rows at the end.
  if (m != direct.rows.size() || m != decoded.rows.size()) fail("intake row count");
  return 0;
}
