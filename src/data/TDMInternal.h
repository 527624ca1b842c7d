// What the database module's files share: the state behind a pooled slot (its
// attachment, transaction and caches) and behind a statement, both owned by their
// slot or query and touched only by the thread that holds the slot's lease.
// Private to src/data.
#pragma once

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "data/FirebirdApi.h"
#include "data/Query.h"
#include "data/Slot.h"
#include "data/TDM.h"

namespace vendas {

// A character set's name and its longest character in bytes.
struct CharsetInfo {
  std::string name;
  unsigned bytesPerChar = 1;
};

// Prepared statements kept per attachment, by their text: the intakes run the
// same few statements and blocks again and again, and preparing one costs more
// than running it (about 2.5 ms for a block of 20 items, 0.3 ms for a one-line
// statement, and a round trip over TCP). An upload of items runs 9 of them.
inline constexpr size_t kCachedBlocks = 12;

// The engine objects of a slot. Members are destroyed in reverse order: the
// cached statements, then the transaction, then the attachment they belong to.
struct Slot::Impl {
  fbapi::Ref<Firebird::IAttachment> att;
  fbapi::Ref<Firebird::ITransaction> tra;
  std::map<std::string, std::vector<std::string>> primaryKeys;
  std::map<unsigned, CharsetInfo> charsets;  // by id, looked up when a block declares text
  std::map<std::string, std::map<std::string, ColumnNumber>> numericColumns;  // by table, then column
  std::list<std::pair<std::string, fbapi::Ref<Firebird::IStatement>>> blocks;  // most recently used first

  // The prepared statement of a block text, taken out of the cache; empty if none.
  fbapi::Ref<Firebird::IStatement> takeBlock(const std::string& text) {
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
      if (it->first != text) continue;
      fbapi::Ref<Firebird::IStatement> stmt = std::move(it->second);
      blocks.erase(it);
      return stmt;
    }
    return {};
  }
  // Keeps a prepared block for its next use (the least recently used goes); a
  // statement of an attachment that has gone is let go.
  void keepBlock(std::string text, fbapi::Ref<Firebird::IStatement> stmt) {
    if (!att) return;
    blocks.emplace_front(std::move(text), std::move(stmt));
    if (blocks.size() > kCachedBlocks) blocks.pop_back();
  }
  void dropBlocks() { blocks.clear(); }
};

// An input parameter as a prepared statement describes it.
struct DescribedParam {
  unsigned type = 0, subType = 0, length = 0, charSet = 0;  // type without its nullable bit
  int scale = 0;
};

struct Query::Impl {
  fbapi::Ref<Firebird::IStatement> stmt;
  fbapi::Ref<Firebird::IResultSet> cursor;
  fbapi::Ref<Firebird::IMessageMetadata> out;
  std::vector<unsigned char> row;
  std::vector<unsigned> offsets, nullOffsets;
  bool resultOpen = false;  // the statement has an open result (rows may still be buffered)
  std::vector<unsigned> inCharSets;  // described character set of each input parameter
  std::vector<DescribedParam> inParams;  // each input parameter as the statement describes it
  std::string blockText;  // the statement's text, under which it goes back to the slot's cache

  // Closes the result set on the server; one the engine refuses to close is let go.
  void closeCursor() {
    if (!cursor) return;
    fbapi::Status status;
    try {
      cursor.end([&](Firebird::IResultSet* rs) { rs->close(&status); });
    } catch (const Firebird::FbException&) {
      cursor.reset();
    }
  }
  // `cache`: where the statement goes instead of being let go (nullptr: let go).
  void freeStatement(Slot::Impl* cache = nullptr) {
    closeCursor();
    out.reset();
    if (cache && stmt && !blockText.empty()) cache->keepBlock(std::move(blockText), std::move(stmt));
    stmt.reset();
    blockText.clear();
    resultOpen = false;
  }
};

}  // namespace vendas
