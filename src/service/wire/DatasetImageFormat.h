// The byte-level pieces of the binary dataset image that its writer, reader and
// value conversion share (the format itself is stated in DatasetImage.h): the
// object markers, the names the format writes, each type's payload size and the
// fixed-width little-endian coding. Internal to the image codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/wire/DatasetImage.h"
#include "text/Text.h"

namespace vendas::image::format {

inline constexpr uint8_t kObjectBegin = 0xFF;
inline constexpr uint8_t kObjectEnd = 0xFE;

inline constexpr const char* kDataTypeNames[kDataTypeCount] = {
    "dtUnknown", "dtBoolean", "dtSByte", "dtInt16", "dtInt32", "dtInt64", "dtByte", "dtUInt16",
    "dtUInt32", "dtUInt64", "dtSingle", "dtDouble", "dtExtended", "dtCurrency", "dtBCD",
    "dtFmtBCD", "dtDateTime", "dtTime", "dtDate", "dtDateTimeStamp", "dtTimeIntervalFull",
    "dtTimeIntervalYM", "dtTimeIntervalDS", "dtAnsiString", "dtWideString", "dtByteString",
    "dtBlob", "dtMemo", "dtWideMemo", "dtXML", "dtHBlob", "dtHMemo", "dtWideHMemo", "dtHBFile",
    "dtRowSetRef", "dtCursorRef", "dtRowRef", "dtArrayRef", "dtParentRowRef", "dtGUID",
    "dtObject"};

inline constexpr const char* kRowStateNames[kRowStateCount] = {
    "rsInitializing", "rsDetached", "rsInserted", "rsDeleted", "rsModified",
    "rsUnchanged", "rsEditing", "rsCalculating", "rsChecking", "rsDestroying",
    "rsForceWrite", "rsImportingCurent", "rsImportingOriginal", "rsImportingProposed"};

// Attribute and option properties in their write order (bit k = entry k).
inline constexpr const char* kAttrNames[16] = {
    "Searchable", "AllowNull", "FixedLen", "BlobData", "ReadOnly", "AutoInc", "ROWID", "Default",
    "RowVersion", "Internal", "Calculated", "Volatile", "Unnamed", "Virtual", "Base", "Expr"};
inline constexpr const char* kOptionNames[8] = {"OAllowNull", "OUnique",  "OReadOnly",        "OInUpdate",
                                         "OInWhere",   "OInKey",   "OAfterInsChanged", "OAfterUpdChanged"};

inline constexpr const char* kValueSetNames[3] = {"Original", "Current", "Proposed"};

using text::iequals;

inline constexpr size_t kVariableSize = SIZE_MAX;

// The size of a fixed-size row payload; kVariableSize for the counted types (and
// for types that never carry a payload).
inline size_t PayloadSize(DataType t) {
  switch (t) {
    case dtObject: return 0;
    case dtSByte: case dtByte: return 1;
    case dtBoolean: case dtInt16: case dtUInt16: return 2;
    case dtInt32: case dtUInt32: case dtSingle: case dtTime: case dtDate: case dtParentRowRef: return 4;
    case dtInt64: case dtUInt64: case dtDouble: case dtCurrency: case dtDateTime: return 8;
    case dtExtended: return 10;
    case dtDateTimeStamp: case dtGUID: return 16;
    case dtTimeIntervalFull: case dtTimeIntervalYM: case dtTimeIntervalDS: return 25;
    default: return kVariableSize;
  }
}

inline void PutFixed8(std::string* dst, uint8_t v) { dst->push_back(static_cast<char>(v)); }
inline void PutFixed16(std::string* dst, uint16_t v) {
  const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  dst->append(b, 2);
}
inline void PutFixed32(std::string* dst, uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  dst->append(b, 4);
}
inline void PutFixed64(std::string* dst, uint64_t v) {
  PutFixed32(dst, static_cast<uint32_t>(v));
  PutFixed32(dst, static_cast<uint32_t>(v >> 32));
}
inline uint16_t DecodeFixed16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
inline uint32_t DecodeFixed32(const char* p) {
  return uint32_t(DecodeFixed16(p)) | (uint32_t(DecodeFixed16(p + 2)) << 16);
}
inline uint64_t DecodeFixed64(const char* p) {
  return uint64_t(DecodeFixed32(p)) | (uint64_t(DecodeFixed32(p + 4)) << 32);
}

}  // namespace vendas::image::format
