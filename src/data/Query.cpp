// The statement object: its SQL text and parameters, preparing it on the slot's
// attachment, opening a result and reading rows and columns.
#include "data/TDMInternal.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "text/Number.h"
#include "text/Text.h"

namespace vendas {

using namespace Firebird;
using namespace fbapi;

Query::Query(Slot& slot, std::string name) : slot_(slot), name_(std::move(name)) {}

Query::~Query() {
  if (impl_) impl_->freeStatement();
}

void Query::invalidate() {
  if (impl_) impl_->freeStatement(slot_.impl_.get());
  impl_.reset();
  columns_.clear();
  eof_ = true;
}

bool Query::active() const { return impl_ && impl_->resultOpen; }
bool Query::cursorOpen() const { return impl_ && impl_->cursor; }

void Query::close() {
  bool had = impl_ && (impl_->cursor || impl_->resultOpen);
  if (impl_) {
    impl_->closeCursor();
    impl_->resultOpen = false;
  }
  eof_ = true;
  if (had) slot_.statementDone();
}

void Query::sqlClear() {
  close();
  invalidate();
  sql_.clear();
  parseParams();
}

void Query::sqlAdd(const std::string& line) {
  close();
  invalidate();
  if (!sql_.empty()) sql_ += "\n";
  sql_ += line;
  parseParams();
}

// Finds the ":NAME" parameters outside literals, quoted names and comments. An
// EXECUTE BLOCK uses its own ":variables" inside the body, so only "?" counts there.
void Query::parseParams() {
  params_.clear();
  paramPositions_.clear();
  std::string head = sql_.substr(0, sql_.find_first_not_of(" \t\r\n") == std::string::npos ? 0 : 64);
  size_t b = head.find_first_not_of(" \t\r\n");
  bool block = b != std::string::npos && text::toUpperAscii(head.substr(b, 13)) == "EXECUTE BLOCK";
  int unnamed = 0;
  forEachPlaceholder(sql_, !block, [&](size_t begin, size_t end) {
    if (sql_[begin] == '?') {
      params_.push_back("?" + std::to_string(++unnamed));
      paramPositions_.push_back(int(params_.size()) - 1);
      return;
    }
    std::string n = text::toUpperAscii(sql_.substr(begin + 1, end - begin - 1));
    auto it = std::find(params_.begin(), params_.end(), n);
    paramPositions_.push_back(int(it - params_.begin()));
    if (it == params_.end()) params_.push_back(n);
  });
  // A new text starts with a fresh parameter list of one element each.
  arraySize_ = 1;
  values_.assign(params_.size(), std::vector<Value>(1));
}

const std::string& Query::paramName(int index) const {
  if (index < 0 || index >= paramCount()) throw DbError("Parameter index out of range");
  return params_[size_t(index)];
}

void Query::setArraySize(int n) {
  if (n < 0) throw DbError("Invalid array size");
  arraySize_ = n;
  for (auto& v : values_) v.resize(size_t(std::max(n, 1)));
}

void Query::bindAt(int index, Value v, int row) {
  if (index < 0 || index >= paramCount()) throw DbError("Parameter index out of range");
  if (row < 0 || row >= std::max(arraySize_, 1)) throw DbError("Parameter array index out of range");
  values_[size_t(index)][size_t(row)] = std::move(v);
}

void Query::bind(const std::string& name, Value v, int row) {
  std::string n = text::toUpperAscii(name);
  for (int i = 0; i < paramCount(); ++i)
    if (params_[size_t(i)] == n) return bindAt(i, std::move(v), row);
  throw DbError("Parameter '" + name + "' not found");
}

// The text sent to Firebird: ":NAME" placeholders replaced by "?".
static std::string positionalSql(const std::string& sql, bool block) {
  if (block) return sql;
  return replacePlaceholders(sql, true, [](size_t, size_t) { return std::string("?"); });
}

void Query::ensurePrepared() {
  if (impl_ && impl_->stmt) return;
  if (sql_.empty()) throw DbError("Command text must not be empty");
  auto* tra = static_cast<ITransaction*>(slot_.transaction());
  auto* att = static_cast<IAttachment*>(slot_.attachment());
  if (!impl_) impl_ = std::make_unique<Impl>();
  size_t b = sql_.find_first_not_of(" \t\r\n");
  bool block = b != std::string::npos && text::toUpperAscii(sql_.substr(b, 13)) == "EXECUTE BLOCK";
  // The connection carries no character set: literals travel in the database's own.
  std::string text = utf8ToDb(positionalSql(sql_, block), 0, slot_.noneIsUtf8_);
  ThrowStatusWrapper status(master()->getStatus());
  try {
    // Every statement goes back to the slot's cache when the query lets go of it
    // (the intakes run the same few statements again and again).
    impl_->stmt = slot_.impl_->takeBlock(text);
    if (!impl_->stmt) impl_->stmt = att->prepare(&status, tra, 0, text.c_str(), 3, IStatement::PREPARE_PREFETCH_METADATA);
    impl_->blockText = text;
    IMessageMetadata* in = impl_->stmt->getInputMetadata(&status);
    impl_->inCount = in->getCount(&status);
    impl_->inCharSets.assign(impl_->inCount, 0);
    impl_->inParams.assign(impl_->inCount, {});
    for (unsigned i = 0; i < impl_->inCount; ++i) {
      unsigned t = in->getType(&status, i) & ~1u;
      if (t == SQL_TEXT || t == SQL_VARYING) impl_->inCharSets[i] = in->getCharSet(&status, i);
      auto& p = impl_->inParams[i];
      p.type = t;
      p.subType = unsigned(in->getSubType(&status, i));
      p.length = in->getLength(&status, i);
      p.charSet = in->getCharSet(&status, i);
      p.scale = in->getScale(&status, i);
    }
    in->release();
    impl_->out = impl_->stmt->getOutputMetadata(&status);
    unsigned n = impl_->out->getCount(&status);
    impl_->row.assign(impl_->out->getMessageLength(&status), 0);
    impl_->offsets.resize(n);
    impl_->nullOffsets.resize(n);
    columns_.clear();
    for (unsigned i = 0; i < n; ++i) {
      ColumnInfo c;
      c.name = impl_->out->getAlias(&status, i);
      c.field = impl_->out->getField(&status, i);
      c.relation = impl_->out->getRelation(&status, i);
      unsigned t = impl_->out->getType(&status, i);
      c.type = toSqlType(t);
      c.subType = impl_->out->getSubType(&status, i);
      c.scale = impl_->out->getScale(&status, i);
      c.length = impl_->out->getLength(&status, i);
      c.charSet = impl_->out->getCharSet(&status, i);
      c.nullable = impl_->out->isNullable(&status, i);
      c.dbKey = c.field == "DB_KEY";
      impl_->offsets[i] = impl_->out->getOffset(&status, i);
      impl_->nullOffsets[i] = impl_->out->getNullOffset(&status, i);
      columns_.push_back(std::move(c));
    }
  } catch (const FbException& e) {
    DbError err = errorOf(e.getStatus(), slot_.lockTimeoutS_);
    bool lost = isConnectionLost(e.getStatus()->getErrors());
    status.dispose();
    invalidate();
    if (lost) slot_.disconnect();
    else slot_.statementFailed();
    throw err;
  }
  status.dispose();
  if (impl_->inCount != paramPositions_.size())
    throw DbError("The statement has " + std::to_string(impl_->inCount) + " parameters, the text names " +
                  std::to_string(paramPositions_.size()));
}

// A text bound to a numeric parameter reaches the engine only in the plain form
// of what the number rule reads from it (text/Number.h), because the engine's own
// conversion takes more: "0x10" as 16, " 5" as 5, "5.5" as 6 for an integer. An
// integer parameter takes a plain integer; a scaled one a decimal, rounded to its
// scale as the column stores it; a floating one a decimal.
static std::string numberText(const std::string& s, const DescribedParam& p) {
  if ((p.type == SQL_SHORT || p.type == SQL_LONG || p.type == SQL_INT64) && p.scale == 0) {
    if (!text::isPlainInteger(s)) throw DbError("'" + s + "' is not a valid integer value");
    return text::decimalText(*text::parseDecimal(s));
  }
  const std::optional<text::Decimal> d = text::parseDecimal(s);
  if (!d) throw DbError("'" + s + "' is not a valid floating point value");
  return text::decimalText(p.scale < 0 ? text::rounded(*d, -p.scale) : *d);
}

void Query::applyNumberRule(int rows) {
  for (size_t k = 0; k < paramPositions_.size() && k < impl_->inParams.size(); ++k) {
    const DescribedParam& p = impl_->inParams[k];
    if (p.type != SQL_SHORT && p.type != SQL_LONG && p.type != SQL_INT64 && p.type != SQL_FLOAT &&
        p.type != SQL_DOUBLE && p.type != SQL_D_FLOAT)
      continue;
    auto& column = values_[size_t(paramPositions_[k])];
    for (size_t r = 0; r < size_t(rows) && r < column.size(); ++r) {
      if (column[r].kind() != Value::Kind::Text) continue;
      try {
        column[r] = Value::text(numberText(column[r].asText(), p));
      } catch (const DbError&) {
        slot_.statementFailed();  // nothing ran: an auto-started transaction ends here
        throw;
      }
    }
  }
}

void Query::open() {
  close();
  slot_.transaction();  // first: it may open the attachment again, dropping prepared statements
  ensurePrepared();
  applyNumberRule(1);
  auto* tra = static_cast<ITransaction*>(slot_.transaction());
  auto* att = static_cast<IAttachment*>(slot_.attachment());
  ThrowStatusWrapper status(master()->getStatus());
  const auto started = Clock::now();
  try {
    std::vector<const Value*> row(paramPositions_.size());
    for (size_t k = 0; k < paramPositions_.size(); ++k) row[k] = &values_[size_t(paramPositions_[k])][0];
    InputMessage in;
    buildInput(status, att, tra, row, impl_->inCharSets, slot_.noneIsUtf8_, in);
    if (impl_->out->getCount(&status) == 0) {
      // A statement without columns (e.g. an UPDATE) run through open.
      impl_->stmt->execute(&status, tra, in.meta, in.buffer.data(), nullptr, nullptr);
      status.dispose();
      eof_ = true;
      slot_.statementDone();
      return;
    }
    impl_->cursor = impl_->stmt->openCursor(&status, tra, in.meta, in.buffer.data(), impl_->out, 0);
    impl_->resultOpen = true;
    status.dispose();
  } catch (const FbException& e) {
    status.dispose();
    resultFailed(errorOf(e.getStatus(), slot_.lockTimeoutS_, Clock::now() - started));
  }
  eof_ = false;
  next();
}

void Query::next() {
  if (!impl_ || !impl_->cursor) {
    eof_ = true;
    return;
  }
  ThrowStatusWrapper status(master()->getStatus());
  const auto started = Clock::now();  // a fetch WITH LOCK waits for the row
  try {
    if (impl_->cursor->fetchNext(&status, impl_->row.data()) == IStatus::RESULT_OK) {
      status.dispose();
      return;
    }
    status.dispose();
  } catch (const FbException& e) {
    status.dispose();  // the exception holds its own copy of the status
    resultFailed(errorOf(e.getStatus(), slot_.lockTimeoutS_, Clock::now() - started));
  }
  // The last row has been read: the cursor closes; the result stays open (at its end).
  eof_ = true;
  impl_->closeCursor();
  slot_.statementDone();
}

// A failed open or fetch: the result is closed, the slot drops a lost connection or
// ends the statement's own transaction, and the error goes to the caller.
void Query::resultFailed(const DbError& error) {
  impl_->closeCursor();
  impl_->resultOpen = false;
  eof_ = true;
  if (error.fault() == DbFault::connectionLost) slot_.disconnect();
  else slot_.statementFailed();
  throw error;
}

int Query::columnIndex(const std::string& name) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (text::iequals(columns_[i].name, name)) return int(i);
  return -1;
}

RawField Query::raw(int column) const {
  RawField f;
  if (!impl_ || column < 0 || column >= columnCount() || eof_) return f;
  const unsigned char* base = impl_->row.data();
  int16_t nullFlag;
  std::memcpy(&nullFlag, base + impl_->nullOffsets[size_t(column)], 2);
  if (nullFlag) return f;
  const auto& c = columns_[size_t(column)];
  const unsigned char* p = base + impl_->offsets[size_t(column)];
  f.null = false;
  if (c.type == SqlType::VarText) {
    uint16_t len;
    std::memcpy(&len, p, 2);
    f.data = p + 2;
    f.size = len;
  } else {
    f.data = p;
    f.size = c.length;
  }
  return f;
}

bool Query::readBlob(int column, std::string& out) const {
  out.clear();
  RawField f = raw(column);
  if (f.null) return false;
  auto* att = static_cast<IAttachment*>(slot_.impl_->att);
  auto* tra = static_cast<ITransaction*>(slot_.impl_->tra);
  if (!att || !tra) throw DbError("The blob's transaction is no longer active");
  ISC_QUAD id;
  std::memcpy(&id, f.data, 8);
  ThrowStatusWrapper status(master()->getStatus());
  IBlob* blob = nullptr;
  try {
    blob = att->openBlob(&status, tra, &id, 0, nullptr);
    char buf[32768];
    for (;;) {
      unsigned got = 0;
      int rc = blob->getSegment(&status, sizeof buf, buf, &got);
      if (rc == IStatus::RESULT_OK || rc == IStatus::RESULT_SEGMENT) out.append(buf, got);
      else break;
    }
    blob->close(&status);
    status.dispose();
  } catch (const FbException& e) {
    DbError err = errorOf(e.getStatus(), slot_.lockTimeoutS_);
    if (blob) blob->release();
    status.dispose();
    throw err;
  }
  return true;
}

bool Query::isNull(const std::string& column) const {
  int i = columnIndex(column);
  if (i < 0) throw DbError(name_ + ": Field '" + column + "' not found");
  return raw(i).null;
}

std::string Query::asString(int column) const {
  if (column < 0 || column >= columnCount()) throw DbError(name_ + ": Field index out of range");
  RawField f = raw(column);
  if (f.null) return "";
  const auto& c = columns_[size_t(column)];
  IUtil* util = master()->getUtilInterface();
  switch (c.type) {
    case SqlType::Text: {
      unsigned n = f.size;
      while (n > 0 && f.data[n - 1] == ' ') --n;  // CHAR values lose their padding
      return textToUtf8(f.data, n, c.charSet, slot_.noneIsUtf8_);
    }
    case SqlType::VarText:
      return textToUtf8(f.data, f.size, c.charSet, slot_.noneIsUtf8_);
    case SqlType::Short:
    case SqlType::Long:
    case SqlType::Int64:
      return scaledToText(readInt(f.data, f.size), c.scale);
    case SqlType::Float: { float x; std::memcpy(&x, f.data, 4); return doubleToText(x); }
    case SqlType::Double: { double x; std::memcpy(&x, f.data, 8); return doubleToText(x); }
    case SqlType::Boolean: return *f.data ? "True" : "False";
    case SqlType::Date:
    case SqlType::Timestamp: {
      ISC_DATE d;
      std::memcpy(&d, f.data, 4);
      unsigned y, m, dd;
      util->decodeDate(d, &y, &m, &dd);
      char buf[40];
      std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", y, m, dd);
      std::string s = buf;
      if (c.type == SqlType::Timestamp) {
        ISC_TIME t;
        std::memcpy(&t, f.data + 4, 4);
        unsigned h, mi, se, fr;
        util->decodeTime(t, &h, &mi, &se, &fr);
        std::snprintf(buf, sizeof buf, " %02u:%02u:%02u", h, mi, se);
        s += buf;
      }
      return s;
    }
    case SqlType::Time: {
      ISC_TIME t;
      std::memcpy(&t, f.data, 4);
      unsigned h, mi, se, fr;
      util->decodeTime(t, &h, &mi, &se, &fr);
      char buf[16];
      std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", h, mi, se);
      return buf;
    }
    case SqlType::Blob: {
      std::string data;
      readBlob(column, data);
      return c.subType == 1 ? textToUtf8(reinterpret_cast<const unsigned char*>(data.data()),
                                         unsigned(data.size()), c.charSet, slot_.noneIsUtf8_)
                            : data;
    }
    default:
      throw DbError(name_ + ": Field '" + c.name + "' has a type that cannot be read as text");
  }
}

double Query::asDouble(int column) const {
  if (column < 0 || column >= columnCount()) throw DbError(name_ + ": Field index out of range");
  RawField f = raw(column);
  if (f.null) return 0;
  const auto& c = columns_[size_t(column)];
  switch (c.type) {
    case SqlType::Short:
    case SqlType::Long:
    case SqlType::Int64:
      return double(readInt(f.data, f.size)) * std::pow(10.0, c.scale);
    case SqlType::Float: { float x; std::memcpy(&x, f.data, 4); return x; }
    case SqlType::Double: { double x; std::memcpy(&x, f.data, 8); return x; }
    case SqlType::Boolean: return *f.data ? 1 : 0;
    default: {
      std::string s = asString(column);
      size_t used = 0;
      double d = 0;
      try {
        d = std::stod(s, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used == 0 || used != s.size()) throw DbError("'" + s + "' is not a valid floating point value");
      return d;
    }
  }
}

int64_t Query::asInt(int column) const {
  if (column < 0 || column >= columnCount()) throw DbError(name_ + ": Field index out of range");
  RawField f = raw(column);
  if (f.null) return 0;
  const auto& c = columns_[size_t(column)];
  if ((c.type == SqlType::Short || c.type == SqlType::Long || c.type == SqlType::Int64) && c.scale == 0)
    return readInt(f.data, f.size);
  return static_cast<int64_t>(std::llround(asDouble(column)));
}

std::string Query::asString(const std::string& column) const {
  int i = columnIndex(column);
  if (i < 0) throw DbError(name_ + ": Field '" + column + "' not found");
  return asString(i);
}
double Query::asDouble(const std::string& column) const {
  int i = columnIndex(column);
  if (i < 0) throw DbError(name_ + ": Field '" + column + "' not found");
  return asDouble(i);
}
int64_t Query::asInt(const std::string& column) const {
  int i = columnIndex(column);
  if (i < 0) throw DbError(name_ + ": Field '" + column + "' not found");
  return asInt(i);
}

const std::vector<std::string>& Query::primaryKey(const std::string& table) {
  std::string key = text::toUpperAscii(table);
  auto& cache = slot_.impl_->primaryKeys;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto* tra = static_cast<ITransaction*>(slot_.transaction());
  auto* att = static_cast<IAttachment*>(slot_.attachment());
  std::vector<std::string> cols;
  ThrowStatusWrapper status(master()->getStatus());
  IStatement* st = nullptr;
  IResultSet* rs = nullptr;
  try {
    const char* sql =
        "SELECT TRIM(S.RDB$FIELD_NAME) FROM RDB$RELATION_CONSTRAINTS C "
        "JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = C.RDB$INDEX_NAME "
        "WHERE C.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' AND C.RDB$RELATION_NAME = CAST(? AS VARCHAR(63)) "
        "ORDER BY S.RDB$FIELD_POSITION";
    st = att->prepare(&status, tra, 0, sql, 3, IStatement::PREPARE_PREFETCH_METADATA);
    Value v = Value::text(key);
    std::vector<const Value*> row{&v};
    InputMessage in;
    buildInput(status, att, tra, row, {0}, slot_.noneIsUtf8_, in);
    IMessageMetadata* out = st->getOutputMetadata(&status);
    std::vector<unsigned char> buf(out->getMessageLength(&status));
    unsigned off = out->getOffset(&status, 0);
    rs = st->openCursor(&status, tra, in.meta, in.buffer.data(), out, 0);
    while (rs->fetchNext(&status, buf.data()) == IStatus::RESULT_OK) {
      uint16_t len;
      std::memcpy(&len, buf.data() + off, 2);
      cols.emplace_back(reinterpret_cast<const char*>(buf.data() + off + 2), len);
    }
    rs->close(&status);
    rs = nullptr;
    out->release();
    st->release();
    status.dispose();
  } catch (const FbException& e) {
    DbError err = errorOf(e.getStatus(), slot_.lockTimeoutS_);
    if (rs) rs->release();
    if (st) st->release();
    status.dispose();
    throw err;
  }
  slot_.statementDone();
  return cache[key] = std::move(cols);
}

std::optional<ColumnNumber> Slot::numericColumn(const std::string& table, const std::string& column) {
  const std::string t = text::toUpperAscii(table);
  auto it = impl_->numericColumns.find(t);
  if (it == impl_->numericColumns.end()) {
    std::map<std::string, ColumnNumber> columns;
    Query q(*this, "columns");
    q.setSql(
        "SELECT TRIM(RF.RDB$FIELD_NAME), F.RDB$FIELD_TYPE, COALESCE(F.RDB$FIELD_SCALE, 0), "
        "COALESCE(F.RDB$FIELD_PRECISION, 0) FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = "
        "RF.RDB$FIELD_SOURCE WHERE RF.RDB$RELATION_NAME = CAST(:T AS VARCHAR(63))");
    q.bind("T", Value::text(t));
    for (q.open(); !q.eof(); q.next()) {
      ColumnNumber c;
      switch (q.asInt(1)) {  // RDB$FIELD_TYPE
        case 7: c.type = SqlType::Short; break;
        case 8: c.type = SqlType::Long; break;
        case 16: c.type = SqlType::Int64; break;
        case 10: c.type = SqlType::Float; break;
        case 27: c.type = SqlType::Double; break;
        default: continue;
      }
      c.scale = int(q.asInt(2));
      c.precision = int(q.asInt(3));
      columns[q.asString(0)] = c;
    }
    it = impl_->numericColumns.emplace(t, std::move(columns)).first;
  }
  const auto found = it->second.find(text::toUpperAscii(column));
  if (found == it->second.end()) return std::nullopt;
  return found->second;
}

}  // namespace vendas
