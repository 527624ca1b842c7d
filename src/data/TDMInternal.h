// What the database module's files share: the state behind a pooled slot (its
// attachment, transaction and caches) and behind a statement. Private to src/data.
#pragma once

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "data/FirebirdApi.h"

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

struct Slot::Impl {
  Firebird::IAttachment* att = nullptr;
  Firebird::ITransaction* tra = nullptr;
  std::map<std::string, std::vector<std::string>> primaryKeys;
  std::map<unsigned, CharsetInfo> charsets;  // by id, looked up when a block declares text
  std::map<std::string, std::map<std::string, ColumnNumber>> numericColumns;  // by table, then column
  std::list<std::pair<std::string, Firebird::IStatement*>> blocks;  // most recently used first

  // The prepared statement of a block text, taken out of the cache; nullptr if none.
  Firebird::IStatement* takeBlock(const std::string& text) {
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
      if (it->first != text) continue;
      Firebird::IStatement* stmt = it->second;
      blocks.erase(it);
      return stmt;
    }
    return nullptr;
  }
  // Keeps a prepared block for its next use (the least recently used goes).
  void keepBlock(std::string text, Firebird::IStatement* stmt) {
    if (!att) {
      stmt->release();
      return;
    }
    blocks.emplace_front(std::move(text), stmt);
    if (blocks.size() > kCachedBlocks) {
      blocks.back().second->release();
      blocks.pop_back();
    }
  }
  void dropBlocks() {
    for (auto& b : blocks) b.second->release();
    blocks.clear();
  }
};

// An input parameter as a prepared statement describes it.
struct DescribedParam {
  unsigned type = 0, subType = 0, length = 0, charSet = 0;  // type without its nullable bit
  int scale = 0;
};

struct Query::Impl {
  Firebird::IStatement* stmt = nullptr;
  Firebird::IResultSet* cursor = nullptr;
  Firebird::IMessageMetadata* out = nullptr;
  std::vector<unsigned char> row;
  std::vector<unsigned> offsets, nullOffsets;
  bool resultOpen = false;  // the statement has an open result (rows may still be buffered)
  std::vector<unsigned> inCharSets;  // described character set of each input parameter
  unsigned inCount = 0;
  std::vector<DescribedParam> inParams;  // each input parameter as the statement describes it
  std::string blockText;  // the statement's text, under which it goes back to the slot's cache

  void closeCursor() {
    if (!cursor) return;
    Firebird::ThrowStatusWrapper status(fbapi::master()->getStatus());
    try {
      cursor->close(&status);
    } catch (const Firebird::FbException&) {
      cursor->release();
    }
    cursor = nullptr;
    status.dispose();
  }
  // `cache`: where the statement goes instead of being released (nullptr: released).
  void freeStatement(Slot::Impl* cache = nullptr) {
    closeCursor();
    if (out) { out->release(); out = nullptr; }
    if (stmt) {
      if (cache && !blockText.empty()) cache->keepBlock(std::move(blockText), stmt);
      else stmt->release();
      stmt = nullptr;
    }
    blockText.clear();
    resultOpen = false;
  }
};

}  // namespace vendas
