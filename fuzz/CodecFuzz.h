// Entry points of the byte-level fuzz targets for the decoders of uploaded data
// (fuzz-only: not part of the program). Each returns 0 both when the input
// decodes and when it is rejected cleanly; a crash, a hang, an over-read or an
// exception of another kind is a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/wire/DatasetImage.h"
#include "service/wire/TFDJSONDataSets.h"

namespace vendas {

inline std::string_view fuzzView(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// A binary dataset image: read into the table the intakes read.
inline int FuzzDatasetImage(const uint8_t* data, size_t size) {
  try {
    image::ReadMemTable(std::string(fuzzView(data, size)));
  } catch (const std::runtime_error&) {
  }
  return 0;
}

// An encoded dataset (Base64 text of a zlib stream of an image).
inline int FuzzEncodedDataset(const uint8_t* data, size_t size) {
  try {
    DecodeDataset(fuzzView(data, size));
  } catch (const std::runtime_error&) {
  }
  return 0;
}

// JSON text holding a dataset-list node.
inline int FuzzDatasetList(const uint8_t* data, size_t size) {
  const nlohmann::json node = nlohmann::json::parse(fuzzView(data, size), nullptr, /*allow_exceptions=*/false);
  if (node.is_discarded()) return 0;
  try {
    readListNode(node);
  } catch (const std::runtime_error&) {
  }
  return 0;
}

}  // namespace vendas
