// Running an array of DML rows in EXECUTE BLOCK statements of many rows each (one
// round trip per block instead of per row); a single row runs in Query.cpp.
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

// The name and width of a character set, read once per attachment. Read with the
// engine's calls alone, inside the statement's transaction, which a failure here
// leaves as it was: an unknown character set (name "") makes the rows run one by one.
const CharsetInfo& charsetInfo(std::map<unsigned, CharsetInfo>& cache, IAttachment* att, ITransaction* tra,
                               unsigned id) {
  if (auto it = cache.find(id); it != cache.end()) return it->second;
  CharsetInfo info;
  try {
    Status status;
    const char* sql =
        "SELECT TRIM(RDB$CHARACTER_SET_NAME), COALESCE(RDB$BYTES_PER_CHARACTER, 1) FROM RDB$CHARACTER_SETS "
        "WHERE RDB$CHARACTER_SET_ID = ?";
    Ref<IStatement> st(att->prepare(&status, tra, 0, sql, 3, IStatement::PREPARE_PREFETCH_METADATA));
    const Value idValue = Value::integer(id);
    InputMessage in;
    buildInput(status, att, tra, {&idValue}, {0}, false, in);
    Ref<IMessageMetadata> out(st->getOutputMetadata(&status));
    std::vector<unsigned char> buf(out->getMessageLength(&status));
    const unsigned nameOff = out->getOffset(&status, 0), bpcOff = out->getOffset(&status, 1);
    const unsigned bpcType = out->getType(&status, 1) & ~1u;
    Ref<IResultSet> rs(st->openCursor(&status, tra, in.meta.get(), in.buffer.data(), out.get(), 0));
    if (rs->fetchNext(&status, buf.data()) == IStatus::RESULT_OK) {
      uint16_t len;
      std::memcpy(&len, buf.data() + nameOff, 2);
      info.name.assign(reinterpret_cast<const char*>(buf.data() + nameOff + 2), len);
      int64_t bpc = readInt(buf.data() + bpcOff, bpcType == SQL_SHORT ? 2 : 4);
      info.bytesPerChar = bpc > 0 ? unsigned(bpc) : 1;
    }
    rs.end([&](IResultSet* r) { r->close(&status); });
  } catch (const FbException&) {
    info.name.clear();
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

// What the blocks of one array execution share: each parameter's declaration, the
// statement text of a block's first row, and the most rows a block may take.
struct Query::BlockPlan {
  std::vector<std::string> types;  // one per placeholder
  std::string firstRowText;
  int maxRows = 0;                 // below 2: no blocks, every row runs alone
};

// The plan of blocks for the statement: none when it is no DML statement, takes
// no parameters, or has a parameter no block variable can receive exactly.
Query::BlockPlan Query::planBlocks() {
  BlockPlan plan;
  const size_t placeholders = paramPositions_.size();
  if (placeholders == 0 || !blockableStatement(sql_)) return plan;
  auto charset = [&](unsigned id) -> const CharsetInfo& {
    return charsetInfo(slot_.impl_->charsets, slot_.impl_->att.get(), slot_.impl_->tra.get(), id);
  };
  size_t declBytes = 0, describedBytes = 0;
  for (const DescribedParam& p : impl_->inParams) {
    plan.types.push_back(declaredType(p, charset));
    if (plan.types.back().empty()) return {};
    declBytes += plan.types.back().size() + 16;
    describedBytes += (p.type == SQL_BLOB ? 8 : p.length) + 12;
  }
  plan.firstRowText = blockRowSql(sql_, 0);
  const size_t perRowText = plan.firstRowText.size() + 16 + declBytes;
  plan.maxRows = int(std::min<size_t>({size_t(kBlockRows), kBlockTextLimit / perRowText,
                                       kBlockMessageLimit / describedBytes}));
  return plan;
}

// Runs rows [0, rows) in blocks of as many rows as fit; a row that fits no block
// with another, and the rows of a block that failed, run alone.
void Query::executeInBlocks(int rows) {
  const BlockPlan plan = planBlocks();
  for (int r = 0; r < rows;) {
    const int end = blockEnd(plan, r, rows);
    if (end - r >= 2 && executeBlock(plan, r, end)) {
      r = end;
      continue;
    }
    for (; r < end; ++r) executeRow(r);
  }
}

// The end of the block that starts at row `first`: as many rows as fit its
// message, at most plan.maxRows (at least one row).
int Query::blockEnd(const BlockPlan& plan, int first, int rows) const {
  int end = first;
  size_t sent = 0;
  while (end < rows && end - first < plan.maxRows) {
    size_t bytes = 0;
    for (const Value* v : rowValues(end)) bytes += messageBytes(*v);
    if (end > first && sent + bytes > kBlockMessageLimit) break;
    sent += bytes;
    ++end;
  }
  return std::max(end, first + 1);
}

// Runs rows [first, end) as one EXECUTE BLOCK. False when the block failed in a
// way its rows, run one by one, may not (it left nothing behind); throws DbError
// for a lost connection and for another writer's lock, which running the rows one
// by one would only meet again.
bool Query::executeBlock(const BlockPlan& plan, int first, int end) {
  const size_t placeholders = paramPositions_.size();
  std::string text = "EXECUTE BLOCK (";
  for (int b = 0; b < end - first; ++b)
    for (size_t k = 0; k < placeholders; ++k) {
      if (b || k) text += ',';
      text += "P" + std::to_string(b) + "_" + std::to_string(k) + " " + plan.types[k] + "=?";
    }
  text += ") AS BEGIN\n";
  for (int b = 0; b < end - first; ++b) {
    text += b == 0 ? plan.firstRowText : blockRowSql(sql_, b);
    text += ";\n";
  }
  text += "END";
  text = utf8ToDb(text, 0, slot_.noneIsUtf8_);
  std::vector<const Value*> values;
  std::vector<unsigned> charSets;
  values.reserve(size_t(end - first) * placeholders);
  for (int r = first; r < end; ++r) {
    const std::vector<const Value*> row = rowValues(r);
    values.insert(values.end(), row.begin(), row.end());
    charSets.insert(charSets.end(), impl_->inCharSets.begin(), impl_->inCharSets.end());
  }
  IAttachment* att = slot_.impl_->att.get();
  ITransaction* tra = slot_.impl_->tra.get();
  Status status;
  auto started = Clock::now();
  try {
    Ref<IStatement> block = slot_.impl_->takeBlock(text);
    if (!block) block.reset(att->prepare(&status, tra, 0, text.c_str(), 3, 0));
    InputMessage in;
    buildInput(status, att, tra, values, charSets, slot_.noneIsUtf8_, in);
    started = Clock::now();
    block->execute(&status, tra, in.meta.get(), in.buffer.data(), nullptr, nullptr);
    slot_.impl_->keepBlock(std::move(text), std::move(block));
    return true;
  } catch (const FbException& e) {
    DbError error = errorOf(e.getStatus(), slot_.lockTimeoutS_, Clock::now() - started);
    // A unique key taken is left to the rows, which name the row that meets it.
    if (error.fault() != DbFault::other && error.fault() != DbFault::keyTaken) throw error;
    return false;
  }
}

}  // namespace vendas
