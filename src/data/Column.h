// How the database module describes the columns of an open result and hands out
// their values, free of Firebird headers.
#pragma once

#include <string>

namespace vendas {

enum class SqlType {
  Text,       // CHAR(n): fixed length, blank padded
  VarText,    // VARCHAR(n)
  Short,      // SMALLINT storage (scale may be negative)
  Long,       // INTEGER storage
  Int64,      // BIGINT storage
  Float,
  Double,
  Date,       // days since 1858-11-17 (int32)
  Time,       // 1/10000 s since midnight (uint32)
  Timestamp,  // Date then Time
  Blob,
  Boolean,
  Other
};

// One column of a result, as the prepared statement describes it.
struct ColumnInfo {
  std::string name;      // the alias as the client sees it
  std::string field;     // base column name ("" for expressions)
  std::string relation;  // base table name ("" for expressions)
  SqlType type = SqlType::Other;
  int subType = 0;     // blob subtype, or 1/2 for NUMERIC/DECIMAL
  int scale = 0;       // 0 or negative
  unsigned length = 0; // bytes of the value as described
  unsigned charSet = 0;// Firebird character set id (0 NONE, 1 OCTETS, 4 UTF8, 53 WIN1252, ...)
  bool nullable = false;
  bool dbKey = false;  // RDB$DB_KEY
};

// What a numeric column stores: its storage type, its scale and its declared
// precision (digits of a NUMERIC or DECIMAL; 0 for the types that declare none).
struct ColumnNumber {
  SqlType type = SqlType::Other;  // Short, Long, Int64, Float or Double
  int scale = 0;                  // 0 or negative
  int precision = 0;
};

// One column of the current row, as the raw fetched bytes; valid until the query
// moves to another row or closes.
//   Text:    data/size are the stored bytes (CHAR includes its blank padding)
//   VarText: data/size are the stored bytes
//   numbers: data points at the little-endian storage; size is its width
//   Date/Time/Timestamp: data points at the Firebird encoding (see SqlType)
//   Blob:    use Query::readBlob
struct RawField {
  const unsigned char* data = nullptr;
  unsigned size = 0;
  bool null = true;
};

}  // namespace vendas
