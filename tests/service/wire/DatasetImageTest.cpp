// The binary dataset image: the writer against reference images byte for byte,
// every data type's payload both ways, the reader's tolerance of what clients
// send, and its clean rejection of malformed images.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "service/wire/DatasetImage.h"
#include "service/wire/ImageFixtures.h"
#include "service/wire/Zlib.h"
#include "support/ErrorOf.h"

using namespace vendas;
using namespace vendas::image;
using fixtures::Assembler;

namespace {

// Writes each byte as two uppercase digits, with one space between bytes and none at the ends, so
// "\xFE\xFF" gives "FE FF". The loop variable is unsigned char because a plain char may be signed,
// and a byte of 0x80 or more would then index digits with a negative number.
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    if (!s.empty()) s += ' ';
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Reads two digits at a time and skips the spaces between pairs, so "FE FF" gives the bytes FE and
// FF. Text that is not hexadecimal makes std::stoul throw, which fails the test instead of
// producing a wrong byte.
std::string unhex(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size() + 1;) {
    while (i < text.size() && text[i] == ' ') ++i;
    // Trailing spaces can bring i to the end of the text after the outer condition has passed;
    // without this exit std::stoul would get an empty string and throw.
    if (i >= text.size()) break;
    bytes.push_back(static_cast<char>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

Column column(std::string name, int sourceId, DataType type, uint32_t attrs, uint32_t options) {
  Column c;
  // The assignment runs from right to left: originColName takes the moved string and the other two
  // are copied from it, so all three names are equal. The sizes and originTabName keep their
  // defaults until a caller sets them.
  c.name = c.sourceName = c.originColName = std::move(name);
  c.sourceId = sourceId;
  c.dataType = type;
  c.attrs = attrs;
  c.options = options;
  return c;
}

// The worked example's query columns: ID INTEGER NOT NULL primary key, NOME VARCHAR(10).
std::vector<Column> workedExampleColumns() {
  // Only ID carries coInKey, and it lacks the two allow-null flags that NOME has.
  // ReadsTheWorkedExample compares these columns with what the reader returns, so a change here
  // must agree with the reference image too.
  Column id = column("ID", 1, dtInt32, caSearchable | caBase, coInUpdate | coInWhere | coInKey);
  id.originTabName = "CLIENTE";
  Column nome = column("NOME", 2, dtAnsiString, caSearchable | caAllowNull | caBase,
                       coAllowNull | coInUpdate | coInWhere);
  nome.size = nome.sourceSize = 10;
  nome.originTabName = "CLIENTE";
  return {id, nome};
}

ManagerProps datasetManager() {
  ManagerProps m;
  m.updatesRegistry = true;
  return m;
}

// Sets the table properties of the worked example. tabId is not set here, which is why
// ReadsTheWorkedExample puts 0 into its expected copy before comparing with the table it read.
TableProps queryTable() {
  TableProps t;
  t.name = "fQRY_SQL";
  t.sourceName = "CLIENTE";
  t.sourceId = 1;
  t.enforceConstraints = false;
  t.minimumCapacity = 50;
  return t;
}

// Shows the full call order the writer is driven in: begin, then for each row beginRow,
// beginValues, the puts, endValues and endRow, and finish at the end. The image ends up in the
// sink, so the same rows can go to a plain or a compressing one.
std::string writeWorkedExample(ImageSink& sink) {
  ImageWriter w(sink);
  w.begin(datasetManager(), queryTable(), workedExampleColumns());
  w.beginRow(0);
  w.beginValues(ValueSet::Original);
  w.putInt32(0, 1);
  w.putBytes(1, "Ana");
  w.endValues();
  w.endRow();
  w.beginRow(1);
  w.beginValues(ValueSet::Original);
  // Row 1 puts only its ID. NOME is NULL, and a NULL is expressed by putting nothing for the
  // column.
  w.putInt32(0, 2);
  w.endValues();
  w.endRow();
  w.finish();
  return {};
}

// The client table of the upload examples.
std::vector<Column> clientColumns() {
  const uint32_t attrs = caSearchable | caAllowNull | caBase;
  const uint32_t options = coAllowNull | coInUpdate | coInWhere;
  Column id = column("PED_ID", 1, dtAnsiString, attrs, options);
  id.size = id.sourceSize = 20;
  // The memo differs from its neighbours in its attributes: caBlobData is added and caSearchable
  // is dropped, while the options stay the same.
  return {id, column("PED_IDCLI", 2, dtInt32, attrs, options), column("PED_TPEDIDO", 3, dtDouble, attrs, options),
          column("PED_OBS", 4, dtMemo, caAllowNull | caBlobData | caBase, options)};
}

TableProps clientTable() {
  TableProps t;
  t.name = "FDMemTable1";
  t.sourceName = "Table";
  t.enforceConstraints = false;
  t.minimumCapacity = 50;
  t.checkNotNull = false;
  return t;
}

// Writes the client upload; cached updates on gives inserted rows and a journal.
std::string writeClientUpload(bool cachedUpdates) {
  MemoryImageSink sink;
  ImageWriter w(sink);
  w.begin(datasetManager(), clientTable(), clientColumns());
  // An inserted row has no earlier version, so its values go into the Current set; an unchanged
  // row has only the Original set. State and set must be switched together to match the two
  // reference uploads.
  const RowState state = cachedUpdates ? rsInserted : rsUnchanged;
  const ValueSet set = cachedUpdates ? ValueSet::Current : ValueSet::Original;
  w.beginRow(0, state);
  w.beginValues(set);
  w.putBytes(0, "A1");
  w.putInt32(1, 101);
  w.putDouble(2, 150.5);
  w.putBytes(3, "obs");
  w.endValues();
  w.endRow();
  w.beginRow(1, state);
  w.beginValues(set);
  // The second row puts only PED_ID, so its other three columns are NULL; the decoding tests rely
  // on that.
  w.putBytes(0, "A2");
  w.endValues();
  w.endRow();
  if (cachedUpdates) {
    // The first argument, 2, is what the reader later returns as savePoint. The second number in
    // each Change is the RowID it refers to, here rows 0 and 1, which must match the ids passed to
    // beginRow.
    w.finish(2, {Change{0, 0, 0}, Change{0, 1, 1}});
  } else {
    w.finish(2);
  }
  return sink.image;
}

// A hand assembler for images the writer never produces.
using testsupport::errorOf;

}  // namespace

// ---------------------------------------------------------------------------
// Writer: reference images byte for byte

TEST(ImageWriterTest, WorkedExampleIsByteExact) {
  MemoryImageSink sink;
  writeWorkedExample(sink);
  // Both sides go through hex so that a mismatch prints readable bytes instead of raw binary.
  EXPECT_EQ(hex(sink.image), hex(fixtures::hexDump(fixtures::kWorkedExample)));
}

TEST(ImageWriterTest, ClientUploadsAreByteExact) {
  // Unchanged rows with an empty journal, and inserted rows with their journal
  // entries: row states, Current objects and journal entries as a client writes them.
  EXPECT_EQ(hex(writeClientUpload(false)), hex(fixtures::hexDump(fixtures::kClientUploadA)));
  EXPECT_EQ(hex(writeClientUpload(true)), hex(fixtures::hexDump(fixtures::kClientUploadB)));
}

TEST(ImageWriterTest, CompressingSinkHoldsTheSameImage) {
  ZlibImageSink sink;
  writeWorkedExample(sink);
  ASSERT_GE(sink.compressed.size(), 2u);
  // 78 9C is the usual zlib header for a 32K window and the default compression level, so this
  // pins the stream format as well as the level. The deflated bytes after it are not compared,
  // only what they inflate to.
  EXPECT_EQ(hex(sink.compressed.substr(0, 2)), "78 9C");
  EXPECT_EQ(hex(ZlibInflate(sink.compressed, 1 << 20)), hex(fixtures::hexDump(fixtures::kWorkedExample)));
}

TEST(ImageWriterTest, ChangedDefaultsAddExactlyTheirProperty) {
  // A table that enforces its constraints (the default) omits that property; the
  // image is one property (2-byte index + 1-byte value) shorter in its body.
  MemoryImageSink a, b;
  TableProps t = queryTable();
  // Both sinks share one TableProps that changes at the end of the loop body: the first pass
  // writes enforceConstraints as false into a, the second writes it as true into b.
  for (auto* sink : {&a, &b}) {
    ImageWriter w(*sink);
    w.begin(datasetManager(), t, workedExampleColumns());
    w.finish();
    t.enforceConstraints = true;
  }
  const Image ia = ReadImage(a.image), ib = ReadImage(b.image);
  EXPECT_FALSE(ia.tables[0].props.enforceConstraints);
  EXPECT_TRUE(ib.tables[0].props.enforceConstraints);
  // Reads the low two bytes of the little-endian dictionary offset that starts at byte 8, which is
  // enough for images this small. The casts keep bytes of 0x80 and above from being sign-extended.
  // The offset marks where the body ends, so the comparison leaves out any change in the
  // dictionary, which a comparison of whole image sizes would include.
  auto dictOffset = [](const std::string& img) { return uint8_t(img[8]) | (uint8_t(img[9]) << 8); };
  EXPECT_EQ(dictOffset(a.image) - dictOffset(b.image), 3);
}

TEST(ImageWriterTest, BlobValuesFollowTheOtherColumnsAndOrderIsEnforced) {
  MemoryImageSink sink;
  ImageWriter w(sink);
  w.begin(datasetManager(), queryTable(),
          {column("A", 1, dtInt32, 0, 0), column("M", 2, dtMemo, 0, 0), column("B", 3, dtInt32, 0, 0),
           column("S", 4, dtByteString, 0, 0)});
  // The two plain integers come first and the memo and byte string follow, each group in column
  // order. Values must be put in this order, not by column number, so column 2 comes before column
  // 1.
  EXPECT_EQ(w.passOrder(), (std::vector<int>{0, 2, 1, 3}));
  w.beginRow(0);
  w.beginValues(ValueSet::Original);
  w.putInt32(0, 7);
  w.putInt32(2, 9);
  // Column 0 comes before column 2 in the pass order, so going back to it is refused. The error is
  // a logic_error because the caller broke the call order; bad input to the reader gives a
  // runtime_error instead. A refused put must also leave nothing behind, since the same row is
  // completed afterwards and its bytes are checked.
  EXPECT_THROW(w.putInt32(0, 1), std::logic_error);
  w.putBytes(1, "");  // an empty memo is a value, not NULL
  EXPECT_THROW(w.putInt32(2, 1), std::logic_error) << "plain columns cannot follow a late one";
  w.endValues();
  w.endRow();
  w.finish();
  // Column 0, column 2, then the memo (column 1) with length 0; S is NULL: absent.
  EXPECT_NE(sink.image.find(unhex("00 00 07 00 00 00 02 00 09 00 00 00 01 00 00 00 00 00 FE FE")), std::string::npos);
  const Image img = ReadImage(sink.image);
  const Row& row = img.tables[0].rows[0];
  // The reader indexes values by column number again, whatever order they had in the image. The
  // empty memo comes back as an empty string and the absent S as no value, so the two stay
  // distinct.
  EXPECT_EQ(row.original()->at(1), std::string());
  EXPECT_FALSE(row.original()->at(3).has_value());
}

// ---------------------------------------------------------------------------
// Every data type, both ways

struct TypeCase {
  const char* label;
  DataType type;
  std::function<void(ImageWriter&)> put;  // puts column 0
  const char* wire;                       // bytes after the column index, hex
  std::string text;                       // MemTable text
};

TEST(ImageValuesTest, EveryDataTypeRoundTrips) {
  // In the wire form these become six 16-bit fields, year to second, followed by a 32-bit field
  // for the 250: E8 07 is 2024 and FA 00 00 00 is 250.
  TimeStamp ts{2024, 3, 15, 13, 45, 30, 250};
  // A BCD value is a length byte, a digit count, a scale byte whose top bit is the sign, and
  // digits packed two to a byte from the left. 125 at scale 1 gives 04 03 01 12 50: four bytes
  // follow, three digits, scale 1, and a zero nibble fills the last byte. Currency is a 64-bit
  // integer in ten-thousandths, so 125000 reads as 12.5. A datetime is a double of milliseconds:
  // day 738960 times 86400000 plus 49530250 gives 63846193530250.
  const std::vector<TypeCase> cases = {
      {"boolean true", dtBoolean, [](ImageWriter& w) { w.putBoolean(0, true); }, "FF FF", "True"},
      {"boolean false", dtBoolean, [](ImageWriter& w) { w.putBoolean(0, false); }, "00 00", "False"},
      {"sbyte", dtSByte, [](ImageWriter& w) { w.putRaw(0, "\xFE"); }, "FE", "-2"},
      {"byte", dtByte, [](ImageWriter& w) { w.putRaw(0, "\xFE"); }, "FE", "254"},
      {"int16", dtInt16, [](ImageWriter& w) { w.putInt16(0, -2); }, "FE FF", "-2"},
      {"uint16", dtUInt16, [](ImageWriter& w) { w.putRaw(0, unhex("FE FF")); }, "FE FF", "65534"},
      {"int32", dtInt32, [](ImageWriter& w) { w.putInt32(0, 101); }, "65 00 00 00", "101"},
      {"uint32", dtUInt32, [](ImageWriter& w) { w.putRaw(0, unhex("FF FF FF FF")); }, "FF FF FF FF", "4294967295"},
      {"int64", dtInt64, [](ImageWriter& w) { w.putInt64(0, -9000000000); }, "00 E6 8E E7 FD FF FF FF",
       "-9000000000"},
      {"uint64", dtUInt64, [](ImageWriter& w) { w.putRaw(0, std::string(8, '\xFF')); }, "FF FF FF FF FF FF FF FF",
       "18446744073709551615"},
      {"single", dtSingle, [](ImageWriter& w) { w.putSingle(0, 1.5f); }, "00 00 C0 3F", "1.5"},
      {"double", dtDouble, [](ImageWriter& w) { w.putDouble(0, 150.5); }, "00 00 00 00 00 D0 62 40", "150.5"},
      {"double exponent", dtDouble, [](ImageWriter& w) { w.putDouble(0, 1e20); }, "40 8C B5 78 1D AF 15 44", "1E20"},
      {"extended", dtExtended, [](ImageWriter& w) { w.putRaw(0, unhex("00 00 00 00 00 00 00 C0 00 40")); },
       "00 00 00 00 00 00 00 C0 00 40", "3"},
      {"currency", dtCurrency, [](ImageWriter& w) { w.putInt64(0, 125000); }, "48 E8 01 00 00 00 00 00", "12.5"},
      {"currency negative", dtCurrency, [](ImageWriter& w) { w.putInt64(0, -500); }, "0C FE FF FF FF FF FF FF",
       "-0.05"},
      {"bcd 12.50", dtBCD, [](ImageWriter& w) { w.putBcdScaled(0, 1250, 2); }, "04 04 02 12 50", "12.5"},
      {"bcd 5000.00", dtBCD, [](ImageWriter& w) { w.putBcdScaled(0, 500000, 2); }, "05 06 02 50 00 00", "5000"},
      {"bcd 12.5 odd digits", dtBCD, [](ImageWriter& w) { w.putBcdScaled(0, 125, 1); }, "04 03 01 12 50", "12.5"},
      {"bcd -0.05", dtBCD, [](ImageWriter& w) { w.putBcdScaled(0, -5, 2); }, "03 02 82 05", "-0.05"},
      {"bcd 0.00", dtBCD, [](ImageWriter& w) { w.putBcdScaled(0, 0, 2); }, "03 02 02 00", "0"},
      {"fmtbcd 18 digits", dtFmtBCD, [](ImageWriter& w) { w.putBcdScaled(0, -123456789012345678, 6); },
       "0B 12 86 12 34 56 78 90 12 34 56 78", "-123456789012.345678"},
      {"datetime", dtDateTime, [](ImageWriter& w) { w.putDouble(0, 63846193530250.0); }, "00 C5 C2 D7 AC 08 CD 42",
       "2024-03-15 13:45:30.250"},
      {"time", dtTime, [](ImageWriter& w) { w.putInt32(0, 49530250); }, "8A C5 F3 02", "13:45:30.250"},
      {"date", dtDate, [](ImageWriter& w) { w.putInt32(0, DateOrdinal(2024, 3, 15)); }, "90 46 0B 00", "2024-03-15"},
      {"timestamp", dtDateTimeStamp, [&](ImageWriter& w) { w.putTimeStamp(0, ts); },
       "E8 07 03 00 0F 00 0D 00 2D 00 1E 00 FA 00 00 00", "2024-03-15 13:45:30.250"},
      {"ansi windows-1252", dtAnsiString, [](ImageWriter& w) { w.putBytes(0, "Jo\xE3o \x80"); },
       "06 00 00 00 4A 6F E3 6F 20 80", "Jo\xC3\xA3o \xE2\x82\xAC"},
      {"ansi empty", dtAnsiString, [](ImageWriter& w) { w.putBytes(0, ""); }, "00 00 00 00", ""},
      {"wide", dtWideString, [](ImageWriter& w) { w.putBytes(0, unhex("41 00 E7 00 3D D8 00 DE")); },
       "08 00 00 00 41 00 E7 00 3D D8 00 DE", "A\xC3\xA7\xF0\x9F\x98\x80"},
      {"byte string", dtByteString, [](ImageWriter& w) { w.putBytes(0, std::string("\0\x01", 2)); },
       "02 00 00 00 00 01", std::string("\0\x01", 2)},
      {"blob", dtBlob, [](ImageWriter& w) { w.putBytes(0, "\x89PNG"); }, "04 00 00 00 89 50 4E 47", "\x89PNG"},
      {"memo", dtMemo, [](ImageWriter& w) { w.putBytes(0, "obs"); }, "03 00 00 00 6F 62 73", "obs"},
      {"wide memo", dtWideMemo, [](ImageWriter& w) { w.putBytes(0, unhex("6F 00 62 00")); },
       "04 00 00 00 6F 00 62 00", "ob"},
      {"guid", dtGUID, [](ImageWriter& w) { w.putRaw(0, unhex("78 56 34 12 34 12 78 56 01 02 03 04 05 06 07 08")); },
       "78 56 34 12 34 12 78 56 01 02 03 04 05 06 07 08", "{12345678-1234-5678-0102-030405060708}"},
  };
  // Each type gets its own one-column table with two rows, one with a value and one without, so
  // the writer, the stored bytes, the raw reader and the text conversion are all checked on the
  // same image.
  for (const TypeCase& tc : cases) {
    SCOPED_TRACE(tc.label);
    MemoryImageSink sink;
    ImageWriter w(sink);
    Column c = column("V", 1, tc.type, 0, 0);
    c.size = 100;
    w.begin(datasetManager(), queryTable(), {c});
    w.beginRow(0);
    w.beginValues(ValueSet::Original);
    tc.put(w);
    w.endValues();
    w.endRow();
    w.beginRow(1);  // NULL: no value at all
    w.beginValues(ValueSet::Original);
    w.endValues();
    w.endRow();
    w.finish();

    const std::string wire = unhex(tc.wire);
    // The search text is bounded on both sides: two zero bytes for column index 0 in front, and
    // the FE FE that follows the last value behind. A payload with missing or extra bytes
    // therefore fails, which a search for the payload alone would not show.
    EXPECT_NE(sink.image.find(std::string(2, '\0') + wire + "\xFE\xFE"), std::string::npos) << hex(sink.image);
    const Image img = ReadImage(sink.image);
    const Table& t = img.tables.at(0);
    // These stop the test at once on a mismatch, because the lines below index the rows and
    // dereference the values.
    ASSERT_EQ(t.columns.at(0).dataType, tc.type);
    ASSERT_EQ(t.rows.size(), 2u);
    ASSERT_TRUE(t.rows[0].original()->at(0).has_value());
    EXPECT_FALSE(t.rows[1].original()->at(0).has_value());

    // ReadMemTable takes the same image through to display text. The NULL row must stay without a
    // value there and not turn into empty text or zero.
    const MemTable m = ReadMemTable(sink.image);
    ASSERT_TRUE(m.rows[0][0].has_value());
    EXPECT_FALSE(m.rows[1][0].has_value());
    EXPECT_EQ(m.rows[0][0]->text, tc.text);
  }
}

TEST(ImageValuesTest, NumbersCarryTheirValue) {
  struct Case {
    DataType type;
    // The payload as ToMemValue takes it, without the length that precedes variable-size values in
    // the image: -0.05 is 02 82 05 here but 03 02 82 05 on the wire.
    std::string payload;
    double number;
    bool isNumber;
  };
  // The text "12.5" is not treated as a number although it looks like one, and its number stays 0.
  // A date fills in number but is not flagged as a number. Its payload is the smallest 32-bit
  // integer, and taking 693594 from it gives -2148177242, which no longer fits in 32 bits, so the
  // subtraction has to be done in a wider type.
  const std::vector<Case> cases = {
      {dtInt32, unhex("9C FF FF FF"), -100, true},
      {dtCurrency, unhex("48 E8 01 00 00 00 00 00"), 12.5, true},
      {dtBCD, unhex("02 82 05"), -0.05, true},
      {dtDouble, unhex("00 00 00 00 00 D0 62 40"), 150.5, true},
      {dtAnsiString, "12.5", 0, false},
      {dtDate, unhex("00 00 00 80"), -2147483648.0 - 693594, false},  // the day count, from 1899-12-30
  };
  for (const Case& c : cases) {
    const MemValue v = ToMemValue(c.type, c.payload);
    EXPECT_EQ(v.isNumber, c.isNumber) << DataTypeName(c.type);
    EXPECT_DOUBLE_EQ(v.number, c.number) << DataTypeName(c.type);
  }
  EXPECT_TRUE(ToMemValue(dtBlob, "x").isBytes);
  // A payload of the wrong size is refused, not over-read.
  EXPECT_THROW(ToMemValue(dtInt64, "1234"), std::runtime_error);
  // The longest record is 34 bytes: two leading bytes plus 32 bytes of packed digits, 64 in all.
  // Here the digit count itself is a harmless 1, so only the length of 35 can cause the refusal.
  EXPECT_THROW(ToMemValue(dtBCD, std::string(35, '\x01')), std::runtime_error);
  // A BCD nibble that is no decimal digit, or more digits than a record holds, is
  // malformed: never a number made up from it. Digits past the payload read as 0.
  const struct {
    const char* payload;
    const char* text;  // "" for refused
  } bcd[] = {
      {"04 02 1A 50", ""}, {"04 02 F2 50", ""}, {"02 02 0F", ""}, {"41 00", ""},
      {"04 02 12", "12"},   {"04 02 12 50", "12.5"},
  };
  // The refused payloads have a bad nibble in a different place each (1A, F2, 0F), or claim 0x41 =
  // 65 digits, one above the limit. 04 02 12 claims four digits but holds two, so it reads as
  // 12.00 and prints "12".
  for (const auto& c : bcd) {
    if (*c.text) {
      EXPECT_EQ(ToMemValue(dtBCD, unhex(c.payload)).text, c.text) << c.payload;
    } else {
      EXPECT_THROW(ToMemValue(dtBCD, unhex(c.payload)), std::runtime_error) << c.payload;
    }
  }
}

TEST(ImageValuesTest, AnsiTextThatIsUtf8IsKept) {
  // Mobile clients may write their "ANSI" strings as UTF-8; well-formed UTF-8
  // with non-ASCII characters is taken as it is, anything else as Windows-1252.
  EXPECT_EQ(ToMemValue(dtAnsiString, "Jo\xC3\xA3o").text, "Jo\xC3\xA3o");
  EXPECT_EQ(ToMemValue(dtAnsiString, "Jo\xE3o").text, "Jo\xC3\xA3o");
}

TEST(ImageValuesTest, DateOrdinalMatchesTheCalendar) {
  // The count starts at 1 for 1 January of year 1. 693594 is 1899-12-30, the same number that
  // ToMemValue takes from a date.
  EXPECT_EQ(DateOrdinal(1, 1, 1), 1);
  EXPECT_EQ(DateOrdinal(1858, 11, 17), 678576);
  EXPECT_EQ(DateOrdinal(1899, 12, 30), 693594);
  EXPECT_EQ(DateOrdinal(2024, 3, 15), 738960);
  // The round trip covers the places where calendar arithmetic tends to slip: 59 and 60 are 28
  // February and 1 March of year 1, which is no leap year, 730179 is 29 February 2000, and 3652059
  // is 31 December 9999.
  for (int32_t ordinal : {1, 59, 60, 693594, 730179, 738960, 3652059}) {
    int y, m, d;
    DateFromOrdinal(ordinal, y, m, d);
    EXPECT_EQ(DateOrdinal(y, m, d), ordinal);
  }
}

// ---------------------------------------------------------------------------
// Reader: what clients send

TEST(ImageReaderTest, ReadsTheWorkedExample) {
  const Image img = ReadImage(fixtures::hexDump(fixtures::kWorkedExample));
  EXPECT_EQ(img.version, 15);
  EXPECT_TRUE(img.manager.updatesRegistry);
  ASSERT_EQ(img.tables.size(), 1u);
  const Table& t = img.tables[0];
  TableProps expected = queryTable();
  expected.tabId = 0;
  EXPECT_EQ(t.props, expected);
  EXPECT_EQ(t.columns, workedExampleColumns());
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[1].rowId, 1u);
  // A journal without entries is still present in the image, so hasJournal is true while changes
  // is empty. A hand-built image without a journal reads as false in
  // ReservedEntriesAndHighNameIndices.
  EXPECT_TRUE(img.hasJournal);
  EXPECT_TRUE(img.changes.empty());
}

TEST(ImageReaderTest, DecodesClientUploadWithCachedUpdatesOff) {
  const Image img = ReadImage(fixtures::hexDump(fixtures::kClientUploadA));
  const Table& t = img.tables.at(0);
  EXPECT_EQ(t.props.name, "FDMemTable1");
  EXPECT_EQ(t.props.sourceName, "Table");
  EXPECT_FALSE(t.props.checkNotNull);
  EXPECT_EQ(t.columns, clientColumns());
  // The save point is the number handed to finish, here 2, and is kept even when no change is
  // recorded.
  EXPECT_EQ(img.savePoint, 2u);
  EXPECT_TRUE(img.changes.empty());
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0].state, rsUnchanged);
  EXPECT_FALSE(t.rows[0].current().has_value());

  const MemTable m = ReadMemTable(fixtures::hexDump(fixtures::kClientUploadA));
  ASSERT_EQ(m.columns.size(), 4u);
  // Field lookup ignores case, as PED_TPEDIDO is found by its lowercase name, and an unknown name
  // gives -1 instead of an error.
  EXPECT_EQ(m.fieldIndex("ped_tpedido"), 2);
  EXPECT_EQ(m.fieldIndex("MISSING"), -1);
  ASSERT_EQ(m.rows.size(), 2u);
  EXPECT_EQ(m.rows[0][0]->text, "A1");
  EXPECT_EQ(m.rows[0][1]->text, "101");
  EXPECT_EQ(m.rows[0][2]->text, "150.5");
  EXPECT_DOUBLE_EQ(m.rows[0][2]->number, 150.5);
  EXPECT_EQ(m.rows[0][3]->text, "obs");
  EXPECT_EQ(m.rows[1][0]->text, "A2");
  // Each operand is an optional tested for presence, so this holds only if all three columns are
  // NULL.
  EXPECT_FALSE(m.rows[1][1] || m.rows[1][2] || m.rows[1][3]);
}

TEST(ImageReaderTest, DecodesClientUploadWithCachedUpdatesOn) {
  const Image img = ReadImage(fixtures::hexDump(fixtures::kClientUploadB));
  const Table& t = img.tables.at(0);
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0].state, rsInserted);
  // writeClientUpload passes no prior state for its rows, and the reader reports that as
  // rsDetached.
  EXPECT_EQ(t.rows[0].priorState, rsDetached);
  EXPECT_FALSE(t.rows[0].original().has_value());
  EXPECT_EQ(img.savePoint, 2u);
  EXPECT_EQ(img.changes, (std::vector<Change>{{0, 0, 0}, {0, 1, 1}}));
  const MemTable m = ReadMemTable(fixtures::hexDump(fixtures::kClientUploadB));
  ASSERT_EQ(m.rows.size(), 2u);
  EXPECT_EQ(m.rows[0][3]->text, "obs");
  EXPECT_EQ(m.rows[1][0]->text, "A2");
  EXPECT_FALSE(m.rows[1][3].has_value());
}

TEST(ImageReaderTest, WideStringClientColumnDecodes) {
  // A mobile client's wide-string field: UTF-16LE counted in bytes.
  MemoryImageSink sink;
  ImageWriter w(sink);
  std::vector<Column> cols = clientColumns();
  // Only the data type changes; the other columns and all the flags stay as in the other uploads.
  cols[0].dataType = dtWideString;
  w.begin(datasetManager(), clientTable(), cols);
  w.beginRow(0, rsInserted);
  w.beginValues(ValueSet::Current);
  w.putBytes(0, unhex("41 00 31 00"));
  w.endValues();
  w.endRow();
  w.finish(1, {Change{0, 0, 0}});
  // The needle is column index 0, the length 4 and then the text. The length is 4 and not 2
  // because it counts bytes, not characters.
  EXPECT_NE(sink.image.find(unhex("00 00 04 00 00 00 41 00 31 00")), std::string::npos);
  EXPECT_EQ(ReadMemTable(sink.image).rows[0][0]->text, "A1");
}

TEST(ImageReaderTest, RowsAsTheIntakesSeeThem) {
  // Modified rows give their Current values, deleted rows are left out, RowIDs
  // are the client's own (sparse), and the journal is kept in its order.
  MemoryImageSink sink;
  ImageWriter w(sink);
  w.begin(datasetManager(), clientTable(), {column("K", 1, dtInt32, 0, 0), column("V", 2, dtAnsiString, 0, 0)});
  auto row = [&](uint32_t id, RowState st, RowState prior, std::optional<std::string> orig,
                 std::optional<std::string> cur) {
    // Writes whichever value sets are given, Original before Current. Each set carries its own
    // column values, so the key is put again in both. Using the RowID as the key lets the final
    // check tell from the text alone which rows survived.
    w.beginRow(id, st, prior);
    if (orig) {
      w.beginValues(ValueSet::Original);
      w.putInt32(0, static_cast<int32_t>(id));
      w.putBytes(1, *orig);
      w.endValues();
    }
    if (cur) {
      w.beginValues(ValueSet::Current);
      w.putInt32(0, static_cast<int32_t>(id));
      w.putBytes(1, *cur);
      w.endValues();
    }
    w.endRow();
  };
  row(10, rsUnchanged, rsDetached, "same", std::nullopt);
  row(17, rsModified, rsUnchanged, "before", "after");
  // The two deleted rows differ in what they hold: row 23 has only Original values, row 24 also
  // has Current ones. Both must be left out, so having Current values is not enough for a row to
  // be listed; its state decides.
  row(23, rsDeleted, rsDetached, "gone", std::nullopt);
  row(24, rsDeleted, rsUnchanged, "gone too", "edited");
  row(40, rsInserted, rsDetached, std::nullopt, "new");
  // Row 10 is unchanged and therefore has no entry. The four entries refer to rows by their sparse
  // RowIDs, not by position, so the last one must read back as row 40 although that row is the
  // fifth in the table.
  w.finish(9, {{0, 17, 5}, {0, 23, 6}, {0, 24, 7}, {0, 40, 8}});

  const Image img = ReadImage(sink.image);
  const Table& t = img.tables[0];
  ASSERT_EQ(t.rows.size(), 5u);
  EXPECT_EQ(t.rows[1].state, rsModified);
  EXPECT_EQ(t.rows[1].priorState, rsUnchanged);
  EXPECT_EQ(t.rows[1].original()->at(1), "before");
  EXPECT_EQ(t.rows[3].priorState, rsUnchanged);
  EXPECT_EQ(img.changes.size(), 4u);
  EXPECT_EQ(img.changes[3].rowId, 40u);

  const MemTable m = ReadMemTable(sink.image);
  std::vector<std::string> seen;
  for (const auto& r : m.rows) seen.push_back(r[0]->text + "=" + r[1]->text);
  EXPECT_EQ(seen, (std::vector<std::string>{"10=same", "17=after", "40=new"}));
}

TEST(ImageReaderTest, ToleratesPaddingAndVersions12To16) {
  std::string img = fixtures::hexDump(fixtures::kWorkedExample);
  // Bytes 6 and 7 are the padding after the version. They keep these odd values for the whole
  // test, so every version check below runs with them in place.
  img[6] = '\xAB';
  img[7] = '\xCD';
  for (uint16_t version : {12, 13, 14, 15, 16}) {
    img[4] = static_cast<char>(version);
    EXPECT_EQ(ReadImage(img).version, version);
  }
  // 0x0100 + 15 is 271, whose low byte is the accepted version 15. It is rejected only if the
  // reader compares both bytes, and the message must name the full number.
  for (uint16_t version : {11, 17, 0x0100 + 15}) {
    img[4] = static_cast<char>(version & 0xFF);
    img[5] = static_cast<char>(version >> 8);
    EXPECT_NE(errorOf([&] { ReadImage(img); }).find("version " + std::to_string(version)), std::string::npos);
  }
}

TEST(ImageReaderTest, ReservedEntriesAndHighNameIndices) {
  // Object names below 254, fillers, the two reserved entries at 254 and 255,
  // and every property name above them.
  Assembler a;
  // Registering names in advance fixes their dictionary positions. The object names go in first to
  // stay below 254, the fillers push the count up to 254, and the two reserved entries take 254
  // and 255, so names first used after this point start at 256.
  for (const char* n : {"Manager", "TableList", "Table", "ColumnList", "Column", "RowList", "Row", "Original"}) a.idx(n);
  while (a.dict.size() < 254) a.idx("Filler" + std::to_string(a.dict.size()));
  a.idx("<end>");
  a.idx("<begin>");
  // end(6) closes Original, Row, RowList, Table, TableList and Manager, the last two objects
  // opened here and the four that tableStart leaves open.
  a.tableStart().obj("Row").name("RowID").u32(7).obj("Original").u16(0).u32(42).end(6);
  const Image img = ReadImage(a.image());
  // Guards the setup: unless some names really lie above 255, the test would pass without
  // exercising the high indices.
  ASSERT_GT(a.dict.size(), 256u);
  ASSERT_EQ(img.tables.at(0).rows.size(), 1u);
  EXPECT_EQ(img.tables[0].rows[0].rowId, 7u);
  EXPECT_EQ(ReadMemTable(a.image()).rows[0][0]->text, "42");
  EXPECT_FALSE(img.hasJournal);
}

TEST(ImageReaderTest, ColumnIndicesThatLookLikeObjectMarkers) {
  // Values of columns 254 (FE 00), 255 (FF 00) and 510 (FE 01): the reader walks
  // the columns instead of peeking at marker bytes.
  std::vector<Column> cols;
  // More than 510 columns are needed to reach index 510. Indices are stored low byte first, so 510
  // = 0x01FE begins with the byte FE, just as 254 does.
  for (int i = 0; i < 520; ++i) cols.push_back(column("C" + std::to_string(i), i + 1, dtInt32, 0, 0));
  MemoryImageSink sink;
  ImageWriter w(sink);
  w.begin(datasetManager(), queryTable(), cols);
  w.beginRow(0);
  w.beginValues(ValueSet::Original);
  w.putInt32(254, 1);
  w.putInt32(255, 2);
  w.putInt32(510, 3);
  w.endValues();
  w.endRow();
  w.finish();
  const MemTable m = ReadMemTable(sink.image);
  ASSERT_EQ(m.rows.size(), 1u);
  EXPECT_EQ(m.rows[0][254]->text, "1");
  EXPECT_EQ(m.rows[0][255]->text, "2");
  EXPECT_EQ(m.rows[0][510]->text, "3");
  // The neighbour just below the first value must stay NULL, which shows that the values were not
  // shifted by a column.
  EXPECT_FALSE(m.rows[0][253].has_value());
}

// ---------------------------------------------------------------------------
// Reader: malformed images

TEST(ImageReaderTest, RejectsMalformedImages) {
  const std::string good = fixtures::hexDump(fixtures::kWorkedExample);
  // Overwrites bytes without changing the length, so the fixed positions used in the cases below
  // stay valid and each case differs from the good image in one place only.
  auto patched = [&](size_t at, std::string_view bytes) {
    std::string img = good;
    img.replace(at, bytes.size(), bytes);
    return img;
  };
  // Builds an otherwise valid image with one BCD value of n bytes, all 0x11. That reads as 17
  // digits at scale 17, which is well formed, so only the length decides: 35 must fail and 34 must
  // pass.
  auto bcdImage = [](uint8_t n) {
    Assembler a;
    a.obj("Manager").obj("TableList").obj("Table").obj("ColumnList").obj("Column").enumProp("DataType", "dtBCD");
    a.end(2).obj("RowList").obj("Row").obj("Original").u16(0).u8(n).body.append(n, '\x11');
    a.end(6);
    return a.image();
  };
  // Opens the same object depth times inside itself. The reader has to refuse the nesting by
  // checking which object is allowed at each place; descending 5000 levels first could exhaust the
  // stack.
  auto nested = [](const char* name, int depth) {
    Assembler a;
    for (int i = 0; i < depth; ++i) a.obj(name);
    a.end(depth);
    return a.image();
  };
  Assembler exception;
  exception.tableStart().obj("Row").obj("Exception").end(5);
  Assembler unordered;  // values of one column twice
  unordered.tableStart().obj("Row").obj("Original").u16(0).u32(1).u16(0).u32(2).end(6);

  struct Case {
    const char* label;
    std::string image;
    const char* message;
  };
  // An empty message means any reason will do, as the cut may surface in different places. The
  // patches at 0x26A + 2 and 0x248 + 2 replace the first UTF-16 letter of a dictionary name: 54 is
  // 'T', turning Searchable into Tearchable, and 65 is 'e', turning dtInt32 into etInt32. The
  // length F0 FF FF 7F is close to the 32-bit signed limit, where adding it to a position can
  // overflow.
  const std::vector<Case> cases = {
      {"empty", "", "bad magic"},
      {"bad magic", patched(0, "ADBX"), "bad magic"},
      {"header only", good.substr(0, 12), "dictionary offset"},
      {"dictionary offset past the end", patched(8, unhex("09 04 00 00")), "dictionary offset"},
      {"dictionary offset inside the header", patched(8, unhex("05 00 00 00")), "dictionary offset"},
      {"dictionary offset too early", patched(8, unhex("40 01 00 00")), ""},
      {"truncated dictionary", good.substr(0, good.size() - 3), ""},
      {"name index outside the dictionary", patched(0x0E, unhex("40 00")), "outside the dictionary"},
      {"unknown property name", patched(0x26A + 2, unhex("54 00")), "unknown property 'Tearchable'"},
      {"string length past the end", patched(0x17, unhex("F0 FF FF 7F")), "truncated string"},
      {"odd string length", patched(0x17, unhex("0F 00 00 00")), "odd UTF-16"},
      {"unknown data type", patched(0x248 + 2, unhex("65 00")), "unknown data type 'etInt32'"},
      {"BCD longer than 34 bytes", bcdImage(35), "BCD value of 35 bytes"},
      {"row with an update error", exception.image(), "update error"},
      {"values out of order", unordered.image(), "out of order"},
      {"deep nesting", nested("Manager", 5000), "unexpected object 'Manager'"},
      {"deep table nesting", nested("TableList", 5000), "expected object 'Manager'"},
  };
  for (const Case& c : cases) {
    const std::string error = errorOf([&] { ReadImage(c.image); });
    // errorOf gives an empty string when nothing is thrown, so this common prefix also catches an
    // image that was wrongly accepted, including in the cases with an empty message.
    EXPECT_NE(error.find("Invalid dataset image"), std::string::npos) << c.label << ": " << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.label << ": " << error;
  }
  // The other side of the length limit: without it, a reader that refused every BCD value would
  // pass the case above.
  EXPECT_EQ(errorOf([&] { ReadImage(bcdImage(34)); }), "");
}

TEST(ImageReaderTest, EveryTruncationIsRejected) {
  // Every proper prefix of a valid image fails cleanly (run under the sanitizers
  // this also shows that nothing is read past the given bytes).
  for (const char* dump : {fixtures::kWorkedExample, fixtures::kClientUploadB}) {
    const std::string img = fixtures::hexDump(dump);
    // Runs from the empty prefix to one byte short of the full image; the full length is left out
    // because it is valid.
    for (size_t n = 0; n < img.size(); ++n) {
      const std::string prefix = img.substr(0, n);
      EXPECT_THROW(ReadImage(prefix), std::runtime_error) << n;
    }
  }
}

TEST(ImageReaderTest, RandomCorruptionsFailCleanly) {
  // Byte flips, insertions and deletions anywhere in valid images: every result
  // is either an image or a std::runtime_error (never another exception, a crash
  // or, under the sanitizers, an over-read). Deterministic seed.
  std::mt19937 gen(20240315);
  int rejected = 0;
  for (const char* dump : {fixtures::kWorkedExample, fixtures::kClientUploadA, fixtures::kClientUploadB}) {
    const std::string good = fixtures::hexDump(dump);
    for (int round = 0; round < 3000; ++round) {
      std::string img = good;
      const int edits = 1 + static_cast<int>(gen() % 3);
      for (int e = 0; e < edits; ++e) {
        // The position is drawn anew from the current size, since earlier edits may have changed
        // it. At most three bytes are removed from an image far longer than that, so the size
        // cannot reach zero and the remainder is defined.
        const size_t at = gen() % img.size();
        switch (gen() % 3) {
          case 0: img[at] = static_cast<char>(gen()); break;
          case 1: img.insert(at, 1, static_cast<char>(gen())); break;
          default: img.erase(at, 1); break;
        }
      }
      try {
        // ReadMemTable is used because it also converts the values, so damaged payloads are
        // covered as well as damaged structure. Any exception other than runtime_error passes the
        // handler and fails the test.
        ReadMemTable(img);
      } catch (const std::runtime_error&) {
        ++rejected;
      }
    }
  }
  // Some edits leave a readable image, such as a byte replaced by itself, so the exact count is
  // not checked, only that the corruptions do reach the rejecting paths.
  EXPECT_GT(rejected, 0);
}
