// The statement object: its SQL text and parameters, preparing it on the slot's
// attachment, opening a result and reading rows and columns.
#include "data/Query.h"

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

// A text that starts with EXECUTE BLOCK (after blanks).
static bool isBlock(const std::string& sql) {
  const size_t b = sql.find_first_not_of(" \t\r\n");
  return b != std::string::npos && text::toUpperAscii(sql.substr(b, 13)) == "EXECUTE BLOCK";
}

// Finds the ":NAME" parameters outside literals, quoted names and comments. An
// EXECUTE BLOCK uses its own ":variables" inside the body, so only "?" counts there.
void Query::parseParams() {
  params_.clear();
  paramPositions_.clear();
  const bool block = isBlock(sql_);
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

// Prepares the statement on the slot's attachment (or takes it prepared from the
// slot's cache) and reads what it takes and returns. A failure closes the query
// and ends what the statement started on the slot.
// REQUIRES: the slot's transaction is active (readyToRun).
void Query::ensurePrepared() {
  if (impl_ && impl_->stmt) return;
  if (sql_.empty()) throw DbError("Command text must not be empty");
  if (!impl_) impl_ = std::make_unique<Impl>();
  try {
    prepareStatement();
    describeInput();
    describeOutput();
  } catch (const FbException& e) {
    const DbError error = errorOf(e.getStatus(), slot_.lockTimeoutS_);
    invalidate();
    failed(error);
  }
  if (impl_->inParams.size() != paramPositions_.size())
    throw DbError("The statement has " + std::to_string(impl_->inParams.size()) + " parameters, the text names " +
                  std::to_string(paramPositions_.size()));
}

// The statement of the text from the slot's cache, or prepared now. Every
// statement goes back to the cache when the query lets go of it (the intakes run
// the same few statements again and again).
void Query::prepareStatement() {
  IAttachment* att = slot_.impl_->att.get();
  ITransaction* tra = slot_.impl_->tra.get();
  // The connection carries no character set: literals travel in the database's own.
  std::string text = utf8ToDb(positionalSql(sql_, isBlock(sql_)), 0, slot_.noneIsUtf8_);
  impl_->stmt = slot_.impl_->takeBlock(text);
  Status status;
  if (!impl_->stmt)
    impl_->stmt.reset(att->prepare(&status, tra, 0, text.c_str(), 3, IStatement::PREPARE_PREFETCH_METADATA));
  impl_->blockText = std::move(text);
}

// Each input parameter as the statement describes it.
void Query::describeInput() {
  Status status;
  Ref<IMessageMetadata> in(impl_->stmt->getInputMetadata(&status));
  const unsigned count = in->getCount(&status);
  impl_->inCharSets.assign(count, 0);
  impl_->inParams.assign(count, {});
  for (unsigned i = 0; i < count; ++i) {
    DescribedParam& p = impl_->inParams[i];
    p.type = in->getType(&status, i) & ~1u;
    p.subType = unsigned(in->getSubType(&status, i));
    p.length = in->getLength(&status, i);
    p.charSet = in->getCharSet(&status, i);
    p.scale = in->getScale(&status, i);
    if (p.type == SQL_TEXT || p.type == SQL_VARYING) impl_->inCharSets[i] = p.charSet;
  }
}

// The result's columns and where each lies in the fetched row.
void Query::describeOutput() {
  Status status;
  impl_->out.reset(impl_->stmt->getOutputMetadata(&status));
  IMessageMetadata* out = impl_->out.get();
  const unsigned n = out->getCount(&status);
  impl_->row.assign(out->getMessageLength(&status), 0);
  impl_->offsets.resize(n);
  impl_->nullOffsets.resize(n);
  columns_.clear();
  for (unsigned i = 0; i < n; ++i) {
    ColumnInfo c;
    c.name = out->getAlias(&status, i);
    c.field = out->getField(&status, i);
    c.relation = out->getRelation(&status, i);
    c.type = toSqlType(out->getType(&status, i));
    c.subType = out->getSubType(&status, i);
    c.scale = out->getScale(&status, i);
    c.length = out->getLength(&status, i);
    c.charSet = out->getCharSet(&status, i);
    c.nullable = out->isNullable(&status, i);
    c.dbKey = c.field == "DB_KEY";
    impl_->offsets[i] = out->getOffset(&status, i);
    impl_->nullOffsets[i] = out->getNullOffset(&status, i);
    columns_.push_back(std::move(c));
  }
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

// Everything before a statement runs for `rows` rows: the open result closed, the
// transaction started (which may open the attachment again, dropping prepared
// statements, so it comes first), the statement prepared and the numeric texts
// put through the number rule.
void Query::readyToRun(int rows) {
  close();
  slot_.transaction();
  ensurePrepared();
  applyNumberRule(rows);
}

// The values of one row of the parameter arrays, one per placeholder of the text.
std::vector<const Value*> Query::rowValues(int row) const {
  std::vector<const Value*> values(paramPositions_.size());
  for (size_t k = 0; k < paramPositions_.size(); ++k) values[k] = &values_[size_t(paramPositions_[k])][size_t(row)];
  return values;
}

void Query::open() {
  readyToRun(1);
  if (columns_.empty()) {
    // A statement without columns (e.g. an UPDATE) run through open.
    runRows(1);
    return;
  }
  Status status;
  const auto started = Clock::now();
  try {
    InputMessage in;
    buildInput(status, slot_.impl_->att.get(), slot_.impl_->tra.get(), rowValues(0), impl_->inCharSets,
               slot_.noneIsUtf8_, in);
    impl_->cursor.reset(impl_->stmt->openCursor(&status, slot_.impl_->tra.get(), in.meta.get(), in.buffer.data(),
                                                impl_->out.get(), 0));
    impl_->resultOpen = true;
  } catch (const FbException& e) {
    failed(errorOf(e.getStatus(), slot_.lockTimeoutS_, Clock::now() - started));
  }
  eof_ = false;
  next();
}

void Query::execute(int times) {
  const int rows = times > 0 ? times : std::max(arraySize_, 1);
  if (rows > std::max(arraySize_, 1)) throw DbError("Array size is smaller than the rows to execute");
  readyToRun(rows);
  runRows(rows);
}

// Runs the prepared statement for rows [0, rows) of its parameters, as one batch
// when it can (ArrayExecution.cpp). A statement that returns values (INSERT ...
// RETURNING) leaves those of its last row as the current row.
void Query::runRows(int rows) {
  try {
    if (rows > 1 && columns_.empty()) executeInBlocks(rows);
    else
      for (int r = 0; r < rows; ++r) executeRow(r);
  } catch (const DbError& error) {
    failed(error);
  }
  eof_ = columns_.empty();
  slot_.statementDone();
}

// Runs the prepared statement once with row `row` of its parameters; what it
// returns goes to the current row. Throws DbError.
void Query::executeRow(int row) {
  ITransaction* tra = slot_.impl_->tra.get();
  const bool returns = !columns_.empty();
  Status status;
  auto started = Clock::now();
  try {
    InputMessage in;
    buildInput(status, slot_.impl_->att.get(), tra, rowValues(row), impl_->inCharSets, slot_.noneIsUtf8_, in);
    started = Clock::now();
    impl_->stmt->execute(&status, tra, in.meta.get(), in.buffer.data(), returns ? impl_->out.get() : nullptr,
                         returns ? impl_->row.data() : nullptr);
  } catch (const FbException& e) {
    throw errorOf(e.getStatus(), slot_.lockTimeoutS_, Clock::now() - started);
  }
}

void Query::next() {
  if (!impl_ || !impl_->cursor) {
    eof_ = true;
    return;
  }
  Status status;
  const auto started = Clock::now();  // a fetch WITH LOCK waits for the row
  try {
    if (impl_->cursor->fetchNext(&status, impl_->row.data()) == IStatus::RESULT_OK) return;
  } catch (const FbException& e) {
    failed(errorOf(e.getStatus(), slot_.lockTimeoutS_, Clock::now() - started));
  }
  // The last row has been read: the cursor closes; the result stays open (at its end).
  eof_ = true;
  impl_->closeCursor();
  slot_.statementDone();
}

// A statement that failed to prepare, open, fetch or run: its result is closed,
// the slot drops a lost connection or ends the statement's own transaction, and
// the error goes to the caller.
void Query::failed(const DbError& error) {
  if (impl_) {
    impl_->closeCursor();
    impl_->resultOpen = false;
  }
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
  IAttachment* att = slot_.impl_->att.get();
  ITransaction* tra = slot_.impl_->tra.get();
  if (!att || !tra) throw DbError("The blob's transaction is no longer active");
  ISC_QUAD id;
  std::memcpy(&id, f.data, 8);
  Status status;
  try {
    Ref<IBlob> blob(att->openBlob(&status, tra, &id, 0, nullptr));
    char buf[32768];
    for (;;) {
      unsigned got = 0;
      int rc = blob->getSegment(&status, sizeof buf, buf, &got);
      if (rc == IStatus::RESULT_OK || rc == IStatus::RESULT_SEGMENT) out.append(buf, got);
      else break;
    }
    blob.end([&](IBlob* b) { b->close(&status); });
  } catch (const FbException& e) {
    throw errorOf(e.getStatus(), slot_.lockTimeoutS_);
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
  const std::string key = text::toUpperAscii(table);
  auto& cache = slot_.impl_->primaryKeys;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::vector<std::string> columns;
  Query q(slot_, "primaryKey");
  q.setSql(
      "SELECT TRIM(S.RDB$FIELD_NAME) FROM RDB$RELATION_CONSTRAINTS C "
      "JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = C.RDB$INDEX_NAME "
      "WHERE C.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' AND C.RDB$RELATION_NAME = CAST(:T AS VARCHAR(63)) "
      "ORDER BY S.RDB$FIELD_POSITION");
  q.bind("T", Value::text(key));
  for (q.open(); !q.eof(); q.next()) columns.push_back(q.asString(0));
  return cache[key] = std::move(columns);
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
