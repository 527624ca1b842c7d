/*
 * Feeds arbitrary bytes to three dataset decoders. A std::runtime_error is the expected refusal of
 * bad input and is swallowed; other exception types, nlohmann's own included, leave the function
 * and so show up as failures.
 */
#include "service/CodecFuzz.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string_view>

#include "service/DatasetImage.h"
#include "service/TFDJSONDataSets.h"

namespace vendas {

namespace {
std::string_view view(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
}  // namespace

int FuzzDatasetImage(const uint8_t* data, size_t size) {
  try {
    image::ReadMemTable(std::string(view(data, size)));
  } catch (const std::runtime_error&) {
  }
  return 0;
}

int FuzzEncodedDataset(const uint8_t* data, size_t size) {
  try {
    DecodeDataset(view(data, size));
  } catch (const std::runtime_error&) {
  }
  return 0;
}

int FuzzDatasetList(const uint8_t* data, size_t size) {
  const nlohmann::json node = nlohmann::json::parse(view(data, size), nullptr, /*allow_exceptions=*/false);
  // Text that is not JSON stops here without an exception, so readListNode sees only parsed
  // values.
  if (node.is_discarded()) return 0;
  try {
    readListNode(node);
  } catch (const std::runtime_error&) {
  }
  return 0;
}

}  // namespace vendas
