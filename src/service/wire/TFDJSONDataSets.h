// The dataset list: an ordered list of named datasets, the value in which every
// table travels between the mobile clients and the server.
//
// Outgoing lists hold each dataset already encoded (binary dataset image, zlib,
// Base64), added by ListAdd (service/QueryDatasets.h).
// Incoming lists hold decoded in-memory tables, owned by the list.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "service/wire/MemTable.h"
#include "service/wire/ReplyText.h"
#include "service/wire/ReusedBuffer.h"
#include "service/wire/Zlib.h"

namespace vendas {

class TFDJSONDataSets {
 public:
  struct Entry {
    std::string name;
    std::string encoded;              // Base64 text (outgoing entries)
    std::unique_ptr<MemTable> table;  // decoded table (incoming entries)
    // Outgoing entries may hold their zlib stream instead of its text: the text is
    // then written straight into the reply (writeListNode).
    ReusedBuffer compressed;
  };
  std::vector<Entry> FDataSets;
  bool FOwnsDataSets = true;
};

namespace TFDJSONDataSetsReader {
// The number of entries; throws std::runtime_error("Cannot read. List is nil") for no list.
int GetListCount(const TFDJSONDataSets* list);
// The table of entry `index`; throws "Cannot read. List is nil" / "Argument out of range".
MemTable& GetListValue(const TFDJSONDataSets* list, int index);
}  // namespace TFDJSONDataSetsReader

// Appends the list's JSON node (or null for no list) to a reply: the list node
// (id 1), the table node (id 2), and per entry k a pair node (id 3 + 3k) holding
// its name node and its value node, both strings (an entry's value: its encoded
// text, or the text of its compressed stream, written as it is made).
void writeListNode(ReplyText& out, const TFDJSONDataSets* list);
void writeListNode(std::string& out, const TFDJSONDataSets* list);
// The encoded text of an outgoing entry (its `encoded` text, or the text of its
// compressed stream).
std::string EncodedText(const TFDJSONDataSets::Entry& entry);
// What the encoded datasets of one request may inflate to, all of them together.
struct InflateBudget {
  size_t remaining = kMaxInflatedImage;
  // Told, when given, before the decoded images and their tables take more memory,
  // by how many bytes; may throw to refuse the request.
  std::function<void(size_t)> grow;
};

// Reads a list node; a JSON null gives no list. Member order is free; a
// {"type","ref"} node stands for the earlier node with that "id"; a string node
// may hold its text in an "FStrBuffer" string builder; entries whose value node is
// neither a string nor a number node are skipped. Throws std::runtime_error with
// the message of the failing step for anything that cannot be read.
// Only the first `maxDecoded` entries are decoded; the others are counted as
// entries without name or table and never read, so an operation that takes one
// dataset sees how many came and refuses them without their cost.
std::unique_ptr<TFDJSONDataSets> readListNode(const nlohmann::json& node, InflateBudget& budget,
                                              size_t maxDecoded);
// The same, decoding every entry, with a budget of its own.
std::unique_ptr<TFDJSONDataSets> readListNode(const nlohmann::json& node);

// The encoded form of a dataset image: Base64 (CR LF every 76 characters) of its
// zlib stream.
std::string EncodeDataset(std::string_view image);
// The table an encoded dataset holds (deleted rows left out, current values else
// original ones), its image taken from `budget`. Throws std::runtime_error from
// the failing step (inflating, loading the image).
MemTable DecodeDataset(std::string_view text, InflateBudget& budget);
// The same with a budget of its own.
MemTable DecodeDataset(std::string_view text);

}  // namespace vendas
