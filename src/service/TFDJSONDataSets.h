// The dataset list: an ordered list of named datasets, the value in which every
// table travels between the mobile clients and the server.
//
// Outgoing lists hold each dataset already encoded (binary dataset image, zlib,
// Base64): ListAdd encodes the statement's result at once, while the caller still
// holds its database lease, so nothing can change the result before the reply.
// Incoming lists hold decoded in-memory tables, owned by the list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "service/MemTable.h"

namespace vendas {

class Query;

class TFDJSONDataSets {
 public:
  struct Entry {
    std::string name;
    std::string encoded;              // Base64 text (outgoing entries)
    std::unique_ptr<MemTable> table;  // decoded table (incoming entries)
  };
  std::vector<Entry> FDataSets;
  bool FOwnsDataSets = true;
};

namespace TFDJSONDataSetsWriter {
// Appends an entry named after the statement ("fQRY_SQL"), holding its whole
// result encoded; opens the statement when it is not open. Clears FOwnsDataSets.
void ListAdd(TFDJSONDataSets& list, Query& dataset);
}  // namespace TFDJSONDataSetsWriter

namespace TFDJSONDataSetsReader {
// The number of entries; throws std::runtime_error("Cannot read. List is nil") for no list.
int GetListCount(const TFDJSONDataSets* list);
// The table of entry `index`; throws "Cannot read. List is nil" / "Argument out of range".
MemTable& GetListValue(const TFDJSONDataSets* list, int index);
}  // namespace TFDJSONDataSetsReader

// Appends the list's JSON node (or null for no list) to a reply.
void writeListNode(std::string& out, const TFDJSONDataSets* list);
// Reads a list node; a JSON null gives no list. Throws std::runtime_error with the
// message of the failing step for anything that cannot be read.
std::unique_ptr<TFDJSONDataSets> readListNode(const nlohmann::json& node);

}  // namespace vendas
