// Firebird result -> dataset image: the column metadata a Firebird description
// maps to, and the rows written straight from the fetched row buffers.
//
// Mapping (the database's own character set describes text, no connection set):
//   SMALLINT/INTEGER/BIGINT            dtInt16/dtInt32/dtInt64
//   scaled SMALLINT/INTEGER, scale<=4  dtCurrency, precision 4/9 (above 4: dtFmtBCD)
//   scaled BIGINT, scale<=4            dtBCD, precision 18 (above 4: dtFmtBCD)
//   FLOAT / DOUBLE PRECISION           dtSingle (precision 8) / dtDouble (16)
//   CHAR/VARCHAR single-byte sets      dtAnsiString, the stored bytes (CHAR: FixedLen,
//                                      trailing blanks removed)
//   CHAR/VARCHAR UTF8 / UNICODE_FSS    dtWideString (UTF-16LE)
//   CHAR/VARCHAR OCTETS                dtByteString
//   BLOB text / binary                 dtMemo / dtBlob (BlobData, not Searchable)
//   DATE / TIME / TIMESTAMP / BOOLEAN  dtDate / dtTime / dtDateTimeStamp / dtBoolean
//   RDB$DB_KEY                         dtByteString size 8, ROWID
// A column of the first table after FROM is a base column (updatable, in the
// WHERE of updates, key columns marked); columns of other tables are read-only
// non-base columns; columns without a table are read-only expressions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "data/TDM.h"
#include "service/wire/DatasetImage.h"

namespace vendas {

// The first table named after the top-level FROM of a SELECT, as typed (quotes
// included); "" when the text has none or selects from a derived table.
std::string FirstTableAfterFrom(std::string_view sql);

// The relation name Firebird reports for a table named as typed in SQL: unquoted
// names in upper case, quoted names as written between the quotes.
std::string RelationNameOf(std::string_view typedName);

// How a fetched value becomes a row payload.
enum class FbValue : uint8_t {
  Integer,       // SMALLINT/INTEGER/BIGINT copied at their width
  Currency,      // scaled integer -> value x 10000
  Bcd,           // scaled integer -> normalised BCD
  Single,
  Double,
  Date,          // days since 1858-11-17 -> day number
  Time,          // 1/10000 s -> ms
  TimeStamp,
  Boolean,
  Bytes,         // stored bytes as they are
  BytesTrimmed,  // CHAR: trailing blanks removed
  Wide,          // UTF-8 -> UTF-16LE
  WideTrimmed,
  Blob,          // read with readBlob, bytes as stored
};

struct FirebirdColumnPlan {
  FbValue value = FbValue::Bytes;
  int scale = 0;  // digits after the point for Currency and Bcd
};

// Everything needed to write a query's result.
struct FirebirdImagePlan {
  image::ManagerProps manager;
  image::TableProps table;
  std::vector<image::Column> columns;
  std::vector<FirebirdColumnPlan> values;
};

// The dataset column for the Firebird column `info` at 0-based `position`.
// `baseRelation` is the relation name of the query's base table ("" for none);
// `primaryKey` that table's key column names (upper case). Throws
// std::runtime_error for a type that cannot be sent (e.g. arrays).
image::Column ColumnFromFirebird(const ColumnInfo& info, int position, std::string_view baseRelation,
                                 const std::vector<std::string>& primaryKey, FirebirdColumnPlan* plan);

// The plan for a result described by `columns`, produced by `sql`, sent as table
// `tableName`. Duplicate column names get the suffixes _1, _2, ...
FirebirdImagePlan PlanFirebirdImage(const std::vector<ColumnInfo>& columns, std::string_view sql,
                                    const std::string& tableName, const std::vector<std::string>& primaryKey);

// Writes the current row's non-null values into the value set just begun.
// RowSource provides: RawField raw(int) const; bool readBlob(int, std::string&) const.
// `blob` and `wide` are scratch buffers kept across rows.
template <class RowSource>
void PutFirebirdValues(image::ImageWriter& w, const FirebirdImagePlan& plan, const RowSource& row,
                       std::string& blob, std::string& wide);

void PutFirebirdValue(image::ImageWriter& w, int col, const FirebirdColumnPlan& plan, const RawField& f,
                      std::string& wide);

// Writes every row from the current one to the end: each an unchanged row with
// its values as the original ones, RowID counting from 0.
// RowSource additionally provides: bool eof() const; void next().
template <class RowSource>
void WriteFirebirdRows(image::ImageWriter& w, const FirebirdImagePlan& plan, RowSource& rows) {
  std::string blob, wide;
  for (uint32_t rowId = 0; !rows.eof(); ++rowId, rows.next()) {
    w.beginRow(rowId);
    w.beginValues(image::ValueSet::Original);
    PutFirebirdValues(w, plan, rows, blob, wide);
    w.endValues();
    w.endRow();
  }
}

template <class RowSource>
void PutFirebirdValues(image::ImageWriter& w, const FirebirdImagePlan& plan, const RowSource& row,
                       std::string& blob, std::string& wide) {
  // A row that selects one stored blob in several columns (a picture sent twice)
  // reads it once: the same blob id is the same blob.
  std::string_view blobId;  // of the blob `blob` holds, in the row's buffer
  for (int col : w.passOrder()) {
    const FirebirdColumnPlan& p = plan.values[col];
    if (p.value == FbValue::Blob) {
      const RawField f = row.raw(col);
      const std::string_view id(reinterpret_cast<const char*>(f.data), f.null ? 0 : f.size);
      if (!f.null && !blobId.empty() && id == blobId) {
        w.putBytes(col, blob);
      } else if (row.readBlob(col, blob)) {
        w.putBytes(col, blob);
        blobId = id;
      }
      continue;
    }
    const RawField f = row.raw(col);
    if (!f.null) PutFirebirdValue(w, col, p, f, wide);
  }
}

// Writes the open result of `query` (opening it when it is not open) as a dataset
// image named after the query, into `sink`. The query is left open at its end.
void WriteQueryImage(Query& query, image::ImageSink& sink);

}  // namespace vendas
