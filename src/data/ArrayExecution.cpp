// Running a statement, and an array of DML rows in EXECUTE BLOCK statements of many
// rows each (one round trip per block instead of per row).
#include "data/TDMInternal.h"

#include <cctype>
#include <cstring>
#include <functional>

#include "text/Text.h"

namespace vendas {

using namespace Firebird;
using namespace fbapi;

// ---------------------------------------------------------------------------
// Array execution in blocks
//
// Over TCP every execution of a statement is one round trip, so running an
// array-bound statement once per row makes the network, not the database, set the
// pace of an upload. An array of DML rows is therefore run as EXECUTE BLOCK
// statements of up to kBlockRows rows each: the block declares one input variable
// per parameter and row, typed exactly as the statement describes that parameter,
// and repeats the statement once per row with the parameters replaced by the
// variables. The values travel in the block's input message just as they would
// in the statement's own, so the engine converts them the same way; the rows run
// in order, inside the same transaction. A block that fails has no effect (a
// failed statement is undone as a whole) and its rows are then run one by one,
// so a failing array stops at the same row with the same error as before.

namespace {

constexpr int kBlockRows = 100;
constexpr size_t kBlockTextLimit = 60000;     // statement texts are limited to 64 KB
constexpr size_t kBlockMessageLimit = 48000;  // and so are messages

// The first keyword of a DML statement that may stand inside a block.
bool blockableStatement(const std::string& sql) {
  size_t b = sql.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return false;
  size_t e = b;
  while (e < sql.size() && std::isalpha(static_cast<unsigned char>(sql[e]))) ++e;
  const std::string word = text::toUpperAscii(sql.substr(b, e - b));
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "MERGE";
}

// The statement text for one row of a block: every placeholder (":NAME" or "?",
// outside literals, quoted names and comments, found as parseParams finds them)
// replaced by the variable ":P<row>_<placeholder>".
std::string blockRowSql(const std::string& sql, int row) {
  int k = 0;
  const std::string prefix = ":P" + std::to_string(row) + "_";
  return replacePlaceholders(sql, true, [&](size_t, size_t) { return prefix + std::to_string(k++); });
}

// The name and width of a character set, read once per attachment.
const CharsetInfo& charsetInfo(std::map<unsigned, CharsetInfo>& cache, IAttachment* att, ITransaction* tra,
                               unsigned id) {
  if (auto it = cache.find(id); it != cache.end()) return it->second;
  CharsetInfo info;
  ThrowStatusWrapper status(master()->getStatus());
  IStatement* st = nullptr;
  IResultSet* rs = nullptr;
  try {
    const char* sql =
        "SELECT TRIM(RDB$CHARACTER_SET_NAME), COALESCE(RDB$BYTES_PER_CHARACTER, 1) FROM RDB$CHARACTER_SETS "
        "WHERE RDB$CHARACTER_SET_ID = ?";
    st = att->prepare(&status, tra, 0, sql, 3, IStatement::PREPARE_PREFETCH_METADATA);
    IMetadataBuilder* b = master()->getMetadataBuilder(&status, 1);
    b->setType(&status, 0, SQL_LONG + 1);
    b->setLength(&status, 0, 4);
    IMessageMetadata* inMeta = b->getMetadata(&status);
    b->release();
    unsigned char inBuf[16] = {};
    const int32_t idValue = int32_t(id);
    std::memcpy(inBuf + inMeta->getOffset(&status, 0), &idValue, 4);
    IMessageMetadata* out = st->getOutputMetadata(&status);
    std::vector<unsigned char> buf(out->getMessageLength(&status));
    const unsigned nameOff = out->getOffset(&status, 0), bpcOff = out->getOffset(&status, 1);
    const unsigned bpcType = out->getType(&status, 1) & ~1u;
    rs = st->openCursor(&status, tra, inMeta, inBuf, out, 0);
    if (rs->fetchNext(&status, buf.data()) == IStatus::RESULT_OK) {
      uint16_t len;
      std::memcpy(&len, buf.data() + nameOff, 2);
      info.name.assign(reinterpret_cast<const char*>(buf.data() + nameOff + 2), len);
      int64_t bpc = bpcType == SQL_SHORT ? readInt(buf.data() + bpcOff, 2) : readInt(buf.data() + bpcOff, 4);
      info.bytesPerChar = bpc > 0 ? unsigned(bpc) : 1;
    }
    rs->close(&status);
    rs = nullptr;
    out->release();
    inMeta->release();
    st->release();
    status.dispose();
  } catch (const FbException&) {
    if (rs) rs->release();
    if (st) st->release();
    status.dispose();
    info.name.clear();  // unknown: the rows run one by one
  }
  return cache[id] = info;
}

// The type of a block variable that receives a value exactly as the described
// parameter would; "" when there is no such declaration (the rows then run one by one).
std::string declaredType(const DescribedParam& p, const std::function<const CharsetInfo&(unsigned)>& charset) {
  const std::string scale = std::to_string(-p.scale);
  switch (p.type) {
    case SQL_TEXT:
    case SQL_VARYING: {
      const CharsetInfo& cs = charset(p.charSet);
      if (cs.name.empty()) return "";
      const unsigned chars = std::max(1u, p.length / std::max(1u, cs.bytesPerChar));
      return std::string(p.type == SQL_TEXT ? "CHAR(" : "VARCHAR(") + std::to_string(chars) + ") CHARACTER SET " +
             cs.name;
    }
    case SQL_SHORT: return p.scale < 0 ? "NUMERIC(4," + scale + ")" : p.scale == 0 ? "SMALLINT" : "";
    case SQL_LONG: return p.scale < 0 ? "NUMERIC(9," + scale + ")" : p.scale == 0 ? "INTEGER" : "";
    case SQL_INT64: return p.scale < 0 ? "NUMERIC(18," + scale + ")" : p.scale == 0 ? "BIGINT" : "";
    case SQL_FLOAT: return "FLOAT";
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return "DOUBLE PRECISION";
    case SQL_TYPE_DATE: return "DATE";
    case SQL_TYPE_TIME: return "TIME";
    case SQL_TIMESTAMP: return "TIMESTAMP";
    case SQL_BOOLEAN: return "BOOLEAN";
    case SQL_BLOB: {
      const int subType = int(p.subType);
      if (subType != 1) return "BLOB SUB_TYPE " + std::to_string(subType);
      const CharsetInfo& cs = charset(p.charSet);
      return cs.name.empty() ? "" : "BLOB SUB_TYPE 1 CHARACTER SET " + cs.name;
    }
    default: return "";
  }
}

// Bytes a value takes in an input message, roughly (for sizing blocks).
size_t messageBytes(const Value& v) {
  return (v.kind() == Value::Kind::Text || v.kind() == Value::Kind::Bytes ? v.asText().size() : 8) + 12;
}

}  // namespace

void Query::execute(int times) {
  close();
  slot_.transaction();  // first: it may open the attachment again, dropping prepared statements
  ensurePrepared();
  int n = times > 0 ? times : std::max(arraySize_, 1);
  if (n > std::max(arraySize_, 1)) throw DbError("Array size is smaller than the rows to execute");
  applyNumberRule(n);
  auto* tra = static_cast<ITransaction*>(slot_.transaction());
  auto* att = static_cast<IAttachment*>(slot_.attachment());
  ThrowStatusWrapper status(master()->getStatus());
  auto started = Clock::now();  // of the engine call now running
  bool hasOut = false;
  try {
    std::vector<unsigned char> outBuf(impl_->row.size());
    hasOut = impl_->out->getCount(&status) > 0;
    const size_t placeholders = paramPositions_.size();
    std::vector<const Value*> row(placeholders);
    auto runRow = [&](int r) {
      for (size_t k = 0; k < placeholders; ++k) row[k] = &values_[size_t(paramPositions_[k])][size_t(r)];
      InputMessage in;
      buildInput(status, att, tra, row, impl_->inCharSets, slot_.noneIsUtf8_, in);
      started = Clock::now();
      impl_->stmt->execute(&status, tra, in.meta, in.buffer.data(), hasOut ? impl_->out : nullptr,
                           hasOut ? outBuf.data() : nullptr);
    };

    // The block's declarations, one per placeholder (empty when some type has none).
    std::vector<std::string> types;
    if (n > 1 && !hasOut && placeholders > 0 && blockableStatement(sql_)) {
      auto charset = [&](unsigned id) -> const CharsetInfo& {
        return charsetInfo(slot_.impl_->charsets, att, tra, id);
      };
      for (const auto& p : impl_->inParams) {
        types.push_back(declaredType(p, charset));
        if (types.back().empty()) {
          types.clear();
          break;
        }
      }
    }
    std::string rowText0;
    size_t declBytes = 0, describedBytes = 0;
    if (!types.empty()) {
      rowText0 = blockRowSql(sql_, 0);
      for (size_t k = 0; k < placeholders; ++k) {
        declBytes += types[k].size() + 16;
        const auto& p = impl_->inParams[k];
        describedBytes += (p.type == SQL_BLOB ? 8 : p.length) + 12;
      }
    }
    const size_t perRowText = rowText0.size() + 16 + declBytes;
    const int maxRows = types.empty() ? 0
                                      : int(std::min<size_t>({size_t(kBlockRows), kBlockTextLimit / perRowText,
                                                              kBlockMessageLimit / describedBytes}));

    int r = 0;
    while (r < n) {
      // The rows of the next block: as many as fit, at most maxRows.
      int end = r;
      size_t sent = 0;
      while (end < n && end - r < maxRows) {
        size_t bytes = 0;
        for (size_t k = 0; k < placeholders; ++k) bytes += messageBytes(values_[size_t(paramPositions_[k])][size_t(end)]);
        if (end > r && sent + bytes > kBlockMessageLimit) break;
        sent += bytes;
        ++end;
      }
      if (end - r < 2) {
        runRow(r++);
        continue;
      }
      std::string text = "EXECUTE BLOCK (";
      for (int b = 0; b < end - r; ++b)
        for (size_t k = 0; k < placeholders; ++k) {
          if (b || k) text += ',';
          text += "P" + std::to_string(b) + "_" + std::to_string(k) + " " + types[k] + "=?";
        }
      text += ") AS BEGIN\n";
      for (int b = 0; b < end - r; ++b) {
        text += b == 0 ? rowText0 : blockRowSql(sql_, b);
        text += ";\n";
      }
      text += "END";
      text = utf8ToDb(text, 0, slot_.noneIsUtf8_);
      std::vector<const Value*> blockValues;
      std::vector<unsigned> blockCharSets;
      blockValues.reserve(size_t(end - r) * placeholders);
      for (int b = r; b < end; ++b)
        for (size_t k = 0; k < placeholders; ++k) {
          blockValues.push_back(&values_[size_t(paramPositions_[k])][size_t(b)]);
          blockCharSets.push_back(impl_->inCharSets[k]);
        }
      ThrowStatusWrapper blockStatus(master()->getStatus());
      IStatement* block = nullptr;
      try {
        block = slot_.impl_->takeBlock(text);
        if (!block) block = att->prepare(&blockStatus, tra, 0, text.c_str(), 3, 0);
        InputMessage in;
        buildInput(blockStatus, att, tra, blockValues, blockCharSets, slot_.noneIsUtf8_, in);
        started = Clock::now();
        block->execute(&blockStatus, tra, in.meta, in.buffer.data(), nullptr, nullptr);
        slot_.impl_->keepBlock(std::move(text), block);
        blockStatus.dispose();
        r = end;
        continue;
      } catch (const FbException& e) {
        if (block) block->release();
        DbError err = errorOf(e.getStatus(), slot_.lockTimeoutS_, Clock::now() - started);
        blockStatus.dispose();
        if (err.fault() == DbFault::connectionLost) {
          status.dispose();
          slot_.disconnect();
          throw err;
        }
        // Another writer's lock: running the rows one by one would only wait for it again.
        // A unique key taken is left to the rows, which name the row that meets it.
        if (err.fault() != DbFault::other && err.fault() != DbFault::keyTaken) {
          status.dispose();
          slot_.statementFailed();
          throw err;
        }
      }
      // The block failed and left nothing behind: its rows run one by one.
      for (; r < end; ++r) runRow(r);
    }
    if (hasOut) impl_->row = outBuf;
    status.dispose();
  } catch (const FbException& e) {
    DbError err = errorOf(e.getStatus(), slot_.lockTimeoutS_, Clock::now() - started);
    bool lost = err.fault() == DbFault::connectionLost;
    status.dispose();
    if (lost) slot_.disconnect();
    else slot_.statementFailed();
    throw err;
  }
  // A statement that returns values (INSERT ... RETURNING) leaves those of its last
  // row as the current row.
  eof_ = !hasOut;
  slot_.statementDone();
}

}  // namespace vendas
