// The database module on the Firebird OO API. This is the only file that sees Firebird.
#include "data/TDM.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <list>
#include <map>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "data/IniFile.h"
#include "data/Platform.h"
#include "text/Text.h"
#include "data/Settings.h"

namespace vendas {

using namespace Firebird;

TDM* DM = nullptr;

namespace {

// The embedded engine's settings for the databases it opens in this process: a
// page cache of 256 pages (4 MB with 16 KB pages) instead of 2048.
constexpr const char* kEmbeddedConfig = "DefaultDbCachePages = 256";

IMaster* master() {
  static IMaster* m = fb_get_master_interface();
  return m;
}

// The kind of failure in an engine status: the first error code that tells one.
// A lock time-out comes as "lock time-out on wait transaction" followed by the
// conflict it waited on, so it is looked for first.
DbFault faultOf(const intptr_t* errors) {
  bool deadlock = false, updateConflict = false;
  for (const intptr_t* p = errors; p && *p != isc_arg_end;) {
    if (*p == isc_arg_gds) {
      switch (p[1]) {
        case isc_network_error:
        case isc_net_read_err:
        case isc_net_write_err:
        case isc_lost_db_connection:
        case isc_shutdown:
        case isc_att_shutdown:
          return DbFault::connectionLost;
        case isc_lock_timeout:
        case isc_lock_conflict:
          return DbFault::lockTimeout;
        case isc_update_conflict:
          updateConflict = true;
          break;
        case isc_deadlock:
          deadlock = true;
          break;
        default:
          break;
      }
    }
    p += (*p == isc_arg_cstring) ? 3 : 2;
  }
  if (updateConflict) return DbFault::updateConflict;
  if (deadlock) return DbFault::deadlock;
  return DbFault::other;
}

bool isConnectionLost(const intptr_t* errors) { return faultOf(errors) == DbFault::connectionLost; }

std::string formatStatus(IStatus* status) {
  char buf[2048];
  master()->getUtilInterface()->formatStatus(buf, sizeof buf, status);
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

int sqlCodeOf(IStatus* status) {
  return int(isc_sqlcode(status->getErrors()));
}

using Clock = std::chrono::steady_clock;

// The engine's message, SQL code and kind of failure, kept together so that callers
// can tell a lost race, a lock time-out or a lost connection from other errors.
// `waited` is how long the failing call ran. A record lock wait that ends at the
// transaction's lock time-out is reported by this engine version with the same
// codes as an update conflict (deadlock, update conflict, the other transaction's
// number); what tells the two apart is that the time-out comes after the whole
// wait, so a conflict reported after at least the time-out is a time-out.
DbError errorOf(IStatus* status, Clock::duration waited = {}) {
  DbFault fault = faultOf(status->getErrors());
  const auto timeout = std::chrono::seconds(Settings::get().dbLockTimeoutS);
  if ((fault == DbFault::updateConflict || fault == DbFault::deadlock) && waited >= timeout - std::chrono::milliseconds(250))
    fault = DbFault::lockTimeout;
  std::string message = formatStatus(status);
  if (fault == DbFault::lockTimeout) {
    message = "Gave up after waiting " + std::to_string(Settings::get().dbLockTimeoutS) +
              " s for a row that another transaction holds; nothing was stored. Try again.\n" + message;
  }
  return DbError(message, sqlCodeOf(status), fault);
}

[[noreturn]] void rethrow(const FbException& e) { throw errorOf(e.getStatus()); }

// Text columns in a single-byte character set are converted to UTF-8 here.
std::string textToUtf8(const unsigned char* data, unsigned size, unsigned charSet) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (charSet == 4 /*UTF8*/ || charSet == 3 /*UNICODE_FSS*/ || charSet == 1 /*OCTETS*/) return std::string(bytes);
  if (charSet == 0 && text::iequals(Settings::get().dbCharset, "UTF8")) return std::string(bytes);
  return text::win1252ToUtf8(bytes);
}

std::string utf8ToDb(const std::string& utf8, unsigned charSet) {
  if (charSet == 4 || charSet == 3 || charSet == 1) return utf8;
  if (charSet == 0 && text::iequals(Settings::get().dbCharset, "UTF8")) return utf8;
  return text::utf8ToWin1252(utf8);
}

SqlType toSqlType(unsigned t) {
  switch (t & ~1u) {
    case SQL_TEXT: return SqlType::Text;
    case SQL_VARYING: return SqlType::VarText;
    case SQL_SHORT: return SqlType::Short;
    case SQL_LONG: return SqlType::Long;
    case SQL_INT64: return SqlType::Int64;
    case SQL_FLOAT: return SqlType::Float;
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return SqlType::Double;
    case SQL_TYPE_DATE: return SqlType::Date;
    case SQL_TYPE_TIME: return SqlType::Time;
    case SQL_TIMESTAMP: return SqlType::Timestamp;
    case SQL_BLOB: return SqlType::Blob;
    case SQL_BOOLEAN: return SqlType::Boolean;
    default: return SqlType::Other;
  }
}

std::string scaledToText(int64_t v, int scale) {
  if (scale >= 0) {
    std::string s = std::to_string(v);
    if (v != 0) s.append(size_t(scale), '0');
    return s;
  }
  bool neg = v < 0;
  uint64_t u = neg ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  std::string digits = std::to_string(u);
  size_t places = size_t(-scale);
  if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
  std::string s = digits.substr(0, digits.size() - places) + "." + digits.substr(digits.size() - places);
  // Like a float's text form: no trailing zeros, no lone point.
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return neg && s != "0" ? "-" + s : s;
}

std::string doubleToText(double d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  return buf;
}

int64_t readInt(const unsigned char* p, unsigned size) {
  switch (size) {
    case 2: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case 4: { int32_t v; std::memcpy(&v, p, 4); return v; }
    default: { int64_t v; std::memcpy(&v, p, 8); return v; }
  }
}

// Walks an SQL text and calls onPlaceholder(begin, end) for every "?" and, when
// `named`, every ":NAME" that stands outside string literals, quoted names and comments.
template <typename F>
void forEachPlaceholder(const std::string& sql, bool named, F&& onPlaceholder) {
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < sql.size() && !(sql[j] == c && (j + 1 >= sql.size() || sql[j + 1] != c))) {
        if (sql[j] == c) ++j;  // a doubled quote stands for one
        ++j;
      }
      i = j;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string::npos ? sql.size() : end + 1;
    } else if (c == '?') {
      onPlaceholder(i, i + 1);
    } else if (named && c == ':' && i + 1 < sql.size() &&
               (std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_')) {
      size_t j = i + 1;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_' || sql[j] == '$'))
        ++j;
      onPlaceholder(i, j);
      i = j - 1;
    }
  }
}

// The text with every placeholder that forEachPlaceholder finds replaced by
// replacement(begin, end).
template <typename F>
std::string replacePlaceholders(const std::string& sql, bool named, F&& replacement) {
  std::string out;
  out.reserve(sql.size() + 64);
  size_t last = 0;
  forEachPlaceholder(sql, named, [&](size_t begin, size_t end) {
    out.append(sql, last, begin - last);
    out += replacement(begin, end);
    last = end;
  });
  out.append(sql, last, std::string::npos);
  return out;
}

}  // namespace

// ===========================================================================
// ConnectionParams

void ConnectionParams::set(const std::string& name, const std::string& value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](auto& e) { return text::iequals(e.first, name); });
  if (value.empty()) {
    if (it != entries_.end()) entries_.erase(it);
  } else if (it != entries_.end()) {
    it->second = value;
  } else {
    entries_.emplace_back(name, value);
  }
}

std::string ConnectionParams::get(const std::string& name) const {
  for (const auto& e : entries_)
    if (text::iequals(e.first, name)) return e.second;
  return "";
}

bool ConnectionParams::has(const std::string& name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](auto& e) { return text::iequals(e.first, name); });
}

// ===========================================================================
// Slot

// A character set's name and its longest character in bytes.
struct CharsetInfo {
  std::string name;
  unsigned bytesPerChar = 1;
};

// Prepared EXECUTE BLOCK statements kept per attachment, by their text: the
// intakes run the same few blocks again and again, and preparing one costs far
// more than running it (about 2.5 ms for a block of 20 items, against 0.3 ms for a
// one-line statement).
constexpr size_t kCachedBlocks = 4;

struct Slot::Impl {
  IAttachment* att = nullptr;
  ITransaction* tra = nullptr;
  std::map<std::string, std::vector<std::string>> primaryKeys;
  std::map<unsigned, CharsetInfo> charsets;  // by id, looked up when a block declares text
  std::list<std::pair<std::string, IStatement*>> blocks;  // most recently used first

  // The prepared statement of a block text, taken out of the cache; nullptr if none.
  IStatement* takeBlock(const std::string& text) {
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
      if (it->first != text) continue;
      IStatement* stmt = it->second;
      blocks.erase(it);
      return stmt;
    }
    return nullptr;
  }
  // Keeps a prepared block for its next use (the least recently used goes).
  void keepBlock(std::string text, IStatement* stmt) {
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

Slot::Slot(TDM& owner, int id)
    : fQRY_SQL(*this, "fQRY_SQL"), fQRY_PRO(*this, "fQRY_PRO"), owner_(owner), id_(id),
      impl_(std::make_unique<Impl>()) {}

Slot::~Slot() {
  try {
    disconnect();
  } catch (...) {
  }
}

bool Slot::connected() const { return impl_->att != nullptr; }
bool Slot::inTransaction() const { return impl_->tra != nullptr; }

// A slot built with older connection parameters is rebuilt only while no unit of
// work is open on it: closing it then would end that work half done.
void Slot::checkGeneration() {
  if (impl_->att && !impl_->tra && !explicitTx_ && generation_ != owner_.generation()) disconnect();
}

void Slot::connect() {
  checkGeneration();
  if (impl_->att) return;
  ConnectionParams p = owner_.params();
  const std::string database = p.get("Database");
  if (database.empty()) throw DbError("Database name is missing");
  const std::string server = p.get("Server");
  const std::string target = server.empty() ? database : server + ":" + database;
  ThrowStatusWrapper status(master()->getStatus());
  IXpbBuilder* dpb = nullptr;
  try {
    dpb = master()->getUtilInterface()->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0);
    if (p.has("User_name")) dpb->insertString(&status, isc_dpb_user_name, p.get("User_name").c_str());
    if (p.has("Password")) dpb->insertString(&status, isc_dpb_password, p.get("Password").c_str());
    // The embedded engine keeps its page cache in this process: a small one keeps
    // the server's memory small (pages it misses come from the system's file cache).
    // A database server sizes its own cache.
    if (server.empty()) dpb->insertString(&status, isc_dpb_config, kEmbeddedConfig);
    IProvider* prov = master()->getDispatcher();
    impl_->att = prov->attachDatabase(&status, target.c_str(), dpb->getBufferLength(&status),
                                      dpb->getBuffer(&status));
    prov->release();
    dpb->dispose();
    status.dispose();
  } catch (const FbException& e) {
    if (dpb) dpb->dispose();
    DbError err = errorOf(e.getStatus());
    status.dispose();
    throw err;
  }
  generation_ = owner_.generation();
}

void Slot::disconnect() {
  fQRY_SQL.invalidate();
  fQRY_PRO.invalidate();
  ThrowStatusWrapper status(master()->getStatus());
  if (impl_->tra) {
    // Closing the connection commits what auto-commit started, as the module always
    // has; an explicit unit of work that never reached its commit is rolled back.
    try {
      if (explicitTx_) impl_->tra->rollback(&status);
      else impl_->tra->commit(&status);
    } catch (const FbException&) {
      try { impl_->tra->rollback(&status); } catch (const FbException&) { impl_->tra->release(); }
    }
    impl_->tra = nullptr;
  }
  explicitTx_ = false;
  impl_->dropBlocks();  // before the attachment goes: they belong to it
  if (impl_->att) {
    try {
      impl_->att->detach(&status);
    } catch (const FbException&) {
      impl_->att->release();
    }
    impl_->att = nullptr;
  }
  impl_->primaryKeys.clear();
  impl_->charsets.clear();
  status.dispose();
}

void* Slot::attachment() {
  connect();
  return impl_->att;
}

// Starting a transaction is where a unit of work first reaches the server. An
// attachment that died while the slot was idle (the server was restarted) is
// found here, before anything was done in it, so it is opened again once and the
// work goes on; a loss in the middle of a transaction is never retried.
void* Slot::transaction() {
  attachment();  // connects, or connects again after a parameter change
  if (impl_->tra) return impl_->tra;
  // Read committed, record versions, waiting for a locked row at most the
  // setting's time (a 4-byte little-endian count of seconds).
  const auto wait = uint32_t(Settings::get().dbLockTimeoutS);
  const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                               isc_tpb_wait, isc_tpb_lock_timeout, 4, (unsigned char)(wait & 0xFF),
                               (unsigned char)((wait >> 8) & 0xFF), (unsigned char)((wait >> 16) & 0xFF),
                               (unsigned char)(wait >> 24)};
  for (int attempt = 1;; ++attempt) {
    auto* att = static_cast<IAttachment*>(attachment());
    ThrowStatusWrapper status(master()->getStatus());
    try {
      impl_->tra = att->startTransaction(&status, sizeof tpb, tpb);
      status.dispose();
      return impl_->tra;
    } catch (const FbException& e) {
      DbError err = errorOf(e.getStatus());
      bool lost = isConnectionLost(e.getStatus()->getErrors());
      status.dispose();
      if (!lost) throw err;
      disconnect();
      if (attempt >= 2) throw err;
    }
  }
}

void Slot::statementDone() {
  if (explicitTx_ || !impl_->tra) return;
  if (fQRY_SQL.cursorOpen() || fQRY_PRO.cursorOpen()) return;
  ThrowStatusWrapper status(master()->getStatus());
  try {
    impl_->tra->commit(&status);
    impl_->tra = nullptr;
  } catch (const FbException& e) {
    DbError err = errorOf(e.getStatus());
    status.dispose();
    statementFailed();
    throw err;
  }
  status.dispose();
}

void Slot::statementFailed() {
  if (explicitTx_ || !impl_->tra) return;
  if (fQRY_SQL.cursorOpen() || fQRY_PRO.cursorOpen()) return;
  ThrowStatusWrapper status(master()->getStatus());
  try {
    impl_->tra->rollback(&status);
  } catch (const FbException&) {
    impl_->tra->release();
  }
  impl_->tra = nullptr;
  status.dispose();
}

void Slot::CommitRetaining() {
  if (!impl_->tra) return;
  ThrowStatusWrapper status(master()->getStatus());
  try {
    impl_->tra->commitRetaining(&status);
  } catch (const FbException& e) {
    DbError err = errorOf(e.getStatus());
    status.dispose();
    throw err;
  }
  status.dispose();
}

int32_t Slot::fPegarGenerator(const std::string& xGen) {
  fQRY_SQL.sqlClear();
  fQRY_SQL.sqlAdd("SELECT GEN_ID(" + xGen + ",0) FROM RDB$DATABASE");
  fQRY_SQL.open();
  if (fQRY_SQL.eof()) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(fQRY_SQL.asInt(0)));
}

// ===========================================================================
// Transaction

Transaction::Transaction(Slot& slot) : slot_(slot) {
  slot_.fQRY_SQL.close();
  slot_.fQRY_PRO.close();
  slot_.statementDone();  // ends an auto-started transaction
  slot_.transaction();
  slot_.explicitTx_ = true;
}

Transaction::~Transaction() {
  if (open_) {
    try {
      rollback();
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  if (!open_) return;
  slot_.fQRY_SQL.close();
  slot_.fQRY_PRO.close();
  auto* tra = slot_.impl_->tra;
  open_ = false;
  slot_.explicitTx_ = false;
  if (!tra) throw DbError("The transaction was lost before commit");
  ThrowStatusWrapper status(master()->getStatus());
  try {
    tra->commit(&status);
    slot_.impl_->tra = nullptr;
  } catch (const FbException& e) {
    DbError err = errorOf(e.getStatus());
    bool lost = isConnectionLost(e.getStatus()->getErrors());
    try { tra->rollback(&status); } catch (const FbException&) { tra->release(); }
    slot_.impl_->tra = nullptr;
    status.dispose();
    if (lost) slot_.disconnect();
    throw err;
  }
  status.dispose();
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  slot_.fQRY_SQL.invalidate();
  slot_.fQRY_PRO.invalidate();
  slot_.explicitTx_ = false;
  auto* tra = slot_.impl_->tra;
  slot_.impl_->tra = nullptr;
  if (!tra) return;
  ThrowStatusWrapper status(master()->getStatus());
  try {
    tra->rollback(&status);
  } catch (const FbException&) {
    tra->release();
  }
  status.dispose();
}

// ===========================================================================
// Query

// An input parameter as a prepared statement describes it.
struct DescribedParam {
  unsigned type = 0, subType = 0, length = 0, charSet = 0;  // type without its nullable bit
  int scale = 0;
};

struct Query::Impl {
  IStatement* stmt = nullptr;
  IResultSet* cursor = nullptr;
  IMessageMetadata* out = nullptr;
  std::vector<unsigned char> row;
  std::vector<unsigned> offsets, nullOffsets;
  bool resultOpen = false;  // the statement has an open result (rows may still be buffered)
  std::vector<unsigned> inCharSets;  // described character set of each input parameter
  unsigned inCount = 0;
  std::vector<DescribedParam> inParams;  // each input parameter as the statement describes it
  std::string blockText;  // the text of a block statement, which goes back to the slot's cache

  void closeCursor() {
    if (!cursor) return;
    ThrowStatusWrapper status(master()->getStatus());
    try {
      cursor->close(&status);
    } catch (const FbException&) {
      cursor->release();
    }
    cursor = nullptr;
    status.dispose();
  }
  // `cache`: where a block statement goes instead of being released (nullptr: released).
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
  std::string text = utf8ToDb(positionalSql(sql_, block), 0);
  ThrowStatusWrapper status(master()->getStatus());
  try {
    if (block) impl_->stmt = slot_.impl_->takeBlock(text);
    if (!impl_->stmt) impl_->stmt = att->prepare(&status, tra, 0, text.c_str(), 3, IStatement::PREPARE_PREFETCH_METADATA);
    if (block) impl_->blockText = text;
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
    DbError err = errorOf(e.getStatus());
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

namespace {

// Builds the input message of one row: each parameter described by the kind of its value.
struct InputMessage {
  IMessageMetadata* meta = nullptr;
  std::vector<unsigned char> buffer;
  ~InputMessage() { if (meta) meta->release(); }
};

// Texts longer than this travel as a text blob: a message field carries at most
// 64 KB in all, and a VARCHAR field's length is two bytes. The engine converts the
// blob to the parameter's type, so a value too long for its column is refused with
// the engine's own error, never cut.
constexpr size_t kLongestMessageText = 8192;

// Writes `data` into a new blob of the transaction and returns its id.
ISC_QUAD putBlob(ThrowStatusWrapper& status, IAttachment* att, ITransaction* tra, const std::string& data) {
  ISC_QUAD id;
  IBlob* blob = att->createBlob(&status, tra, &id, 0, nullptr);
  for (size_t off = 0; off < data.size(); off += 32768) {
    unsigned n = unsigned(std::min<size_t>(32768, data.size() - off));
    blob->putSegment(&status, n, data.data() + off);
  }
  blob->close(&status);
  return id;
}

void buildInput(ThrowStatusWrapper& status, IAttachment* att, ITransaction* tra,
                const std::vector<const Value*>& values, const std::vector<unsigned>& charSets, InputMessage& msg) {
  IUtil* util = master()->getUtilInterface();
  IMetadataBuilder* b = master()->getMetadataBuilder(&status, unsigned(values.size()));
  std::vector<std::string> texts(values.size());
  std::vector<bool> asBlob(values.size(), false);
  for (unsigned i = 0; i < values.size(); ++i) {
    const Value& v = *values[i];
    switch (v.kind()) {
      case Value::Kind::Null:
      case Value::Kind::Text:
        texts[i] = v.isNull() ? std::string() : utf8ToDb(v.asText(), charSets[i]);
        if (texts[i].size() > kLongestMessageText) {
          asBlob[i] = true;
          b->setType(&status, i, SQL_BLOB + 1);
          b->setSubType(&status, i, 1);
          b->setLength(&status, i, 8);
          b->setCharSet(&status, i, charSets[i]);
          break;
        }
        b->setType(&status, i, SQL_VARYING + 1);
        b->setLength(&status, i, unsigned(std::max<size_t>(texts[i].size(), 1)));
        b->setCharSet(&status, i, charSets[i]);
        break;
      case Value::Kind::Int:
        b->setType(&status, i, SQL_INT64 + 1);
        b->setLength(&status, i, 8);
        b->setScale(&status, i, 0);
        break;
      case Value::Kind::Double:
        b->setType(&status, i, SQL_DOUBLE + 1);
        b->setLength(&status, i, 8);
        break;
      case Value::Kind::Date:
        b->setType(&status, i, SQL_TYPE_DATE + 1);
        b->setLength(&status, i, 4);
        break;
      case Value::Kind::Timestamp:
        b->setType(&status, i, SQL_TIMESTAMP + 1);
        b->setLength(&status, i, 8);
        break;
      case Value::Kind::Bytes:
        b->setType(&status, i, SQL_BLOB + 1);
        b->setSubType(&status, i, 0);
        b->setLength(&status, i, 8);
        break;
      case Value::Kind::Bool:
        b->setType(&status, i, SQL_BOOLEAN + 1);
        b->setLength(&status, i, 1);
        break;
    }
  }
  msg.meta = b->getMetadata(&status);
  b->release();
  msg.buffer.assign(msg.meta->getMessageLength(&status), 0);
  for (unsigned i = 0; i < values.size(); ++i) {
    const Value& v = *values[i];
    unsigned char* p = msg.buffer.data() + msg.meta->getOffset(&status, i);
    auto* nullFlag = reinterpret_cast<int16_t*>(msg.buffer.data() + msg.meta->getNullOffset(&status, i));
    *nullFlag = v.isNull() ? -1 : 0;
    switch (v.kind()) {
      case Value::Kind::Null:
        break;
      case Value::Kind::Text: {
        if (asBlob[i]) {
          // The parameter's metadata gives the blob its character set.
          const ISC_QUAD id = putBlob(status, att, tra, texts[i]);
          std::memcpy(p, &id, 8);
          break;
        }
        const auto len = uint16_t(texts[i].size());  // at most kLongestMessageText
        std::memcpy(p, &len, 2);
        std::memcpy(p + 2, texts[i].data(), len);
        break;
      }
      case Value::Kind::Int: { int64_t x = v.asInt(); std::memcpy(p, &x, 8); break; }
      case Value::Kind::Double: { double x = v.asDouble(); std::memcpy(p, &x, 8); break; }
      case Value::Kind::Date: {
        ISC_DATE d = util->encodeDate(unsigned(v.asDate().year), unsigned(v.asDate().month), unsigned(v.asDate().day));
        std::memcpy(p, &d, 4);
        break;
      }
      case Value::Kind::Timestamp: {
        const DateTime& t = v.asTimestamp();
        ISC_TIMESTAMP ts;
        ts.timestamp_date = util->encodeDate(unsigned(t.date.year), unsigned(t.date.month), unsigned(t.date.day));
        ts.timestamp_time = util->encodeTime(unsigned(t.hour), unsigned(t.minute), unsigned(t.second),
                                             unsigned(t.fraction10k));
        std::memcpy(p, &ts, 8);
        break;
      }
      case Value::Kind::Bytes: {
        const ISC_QUAD id = putBlob(status, att, tra, v.asText());
        std::memcpy(p, &id, 8);
        break;
      }
      case Value::Kind::Bool: *p = v.asBool() ? 1 : 0; break;
    }
  }
}

}  // namespace

void Query::open() {
  close();
  slot_.transaction();  // first: it may open the attachment again, dropping prepared statements
  ensurePrepared();
  auto* tra = static_cast<ITransaction*>(slot_.transaction());
  auto* att = static_cast<IAttachment*>(slot_.attachment());
  ThrowStatusWrapper status(master()->getStatus());
  const auto started = Clock::now();
  try {
    std::vector<const Value*> row(paramPositions_.size());
    for (size_t k = 0; k < paramPositions_.size(); ++k) row[k] = &values_[size_t(paramPositions_[k])][0];
    InputMessage in;
    buildInput(status, att, tra, row, impl_->inCharSets, in);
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
    DbError err = errorOf(e.getStatus(), Clock::now() - started);
    bool lost = isConnectionLost(e.getStatus()->getErrors());
    status.dispose();
    impl_->closeCursor();
    impl_->resultOpen = false;
    if (lost) slot_.disconnect();
    else slot_.statementFailed();
    throw err;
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
    DbError err = errorOf(e.getStatus(), Clock::now() - started);
    bool lost = isConnectionLost(e.getStatus()->getErrors());
    status.dispose();
    impl_->closeCursor();
    impl_->resultOpen = false;
    eof_ = true;
    if (lost) slot_.disconnect();
    else slot_.statementFailed();
    throw err;
  }
  // The last row has been read: the cursor closes; the result stays open (at its end).
  eof_ = true;
  impl_->closeCursor();
  slot_.statementDone();
}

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
      buildInput(status, att, tra, row, impl_->inCharSets, in);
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
      text = utf8ToDb(text, 0);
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
        buildInput(blockStatus, att, tra, blockValues, blockCharSets, in);
        started = Clock::now();
        block->execute(&blockStatus, tra, in.meta, in.buffer.data(), nullptr, nullptr);
        slot_.impl_->keepBlock(std::move(text), block);
        blockStatus.dispose();
        r = end;
        continue;
      } catch (const FbException& e) {
        if (block) block->release();
        DbError err = errorOf(e.getStatus(), Clock::now() - started);
        blockStatus.dispose();
        if (err.fault() == DbFault::connectionLost) {
          status.dispose();
          slot_.disconnect();
          throw err;
        }
        // Another writer's lock: running the rows one by one would only wait for it again.
        if (err.fault() != DbFault::other) {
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
    DbError err = errorOf(e.getStatus(), Clock::now() - started);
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
    DbError err = errorOf(e.getStatus());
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
      return textToUtf8(f.data, n, c.charSet);
    }
    case SqlType::VarText:
      return textToUtf8(f.data, f.size, c.charSet);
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
                                         unsigned(data.size()), c.charSet)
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
    buildInput(status, att, tra, row, {0}, in);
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
    DbError err = errorOf(e.getStatus());
    if (rs) rs->release();
    if (st) st->release();
    status.dispose();
    throw err;
  }
  slot_.statementDone();
  return cache[key] = std::move(cols);
}

// ===========================================================================
// Lease and TDM

Lease::~Lease() {
  if (slot_) owner_->release(slot_, use_);
}

TDM::TDM(int poolSize) {
  int n = poolSize > 0 ? poolSize : Settings::get().dbPoolSize;
  for (int i = 0; i < n; ++i) {
    slots_.push_back(std::make_unique<Slot>(*this, i));
    free_.push_back(slots_.back().get());
  }
  lastUsed_.assign(size_t(n), std::chrono::steady_clock::now());
  if (int s = Settings::get().dbIdleCloseS; s > 0)
    closer_ = std::thread([this, s] { idleCloser(std::chrono::seconds(s)); });
}

TDM::~TDM() {
  if (closer_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    closerWake_.notify_all();
    closer_.join();
  }
  for (auto& s : slots_) {
    try {
      s->disconnect();
    } catch (...) {
    }
  }
}

uint64_t TDM::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

ConnectionParams TDM::params() const {
  std::lock_guard lock(mutex_);
  return params_;
}

void TDM::setParam(const std::string& name, const std::string& value) {
  std::vector<Slot*> idle;
  {
    std::lock_guard lock(mutex_);
    ConnectionParams before = params_;
    params_.set(name, value);
    if (params_ == before) return;
    ++generation_;
    idle = free_;
    free_.clear();
  }
  // Idle attachments close now (their results with them); leased ones on release.
  for (Slot* s : idle) s->disconnect();
  {
    std::lock_guard lock(mutex_);
    free_.insert(free_.end(), idle.begin(), idle.end());
  }
  available_.notify_all();
}

// Even an unchanged set counts as a change: it closes the connection.
void TDM::replaceParams(const ConnectionParams& params) {
  std::vector<Slot*> idle;
  {
    std::lock_guard lock(mutex_);
    params_ = params;
    ++generation_;
    idle = free_;
    free_.clear();
  }
  // Idle attachments close now (their results with them); leased ones when their lease ends.
  for (Slot* s : idle) s->disconnect();
  {
    std::lock_guard lock(mutex_);
    free_.insert(free_.end(), idle.begin(), idle.end());
  }
  available_.notify_all();
}

void TDM::clearParams() { replaceParams(ConnectionParams()); }

void TDM::rebuildParams(const std::string& server) {
  ConnectionParams p;
  p.set("DriverID", "FB");
  p.set("Server", server);
  p.set("Database", fixedDatabasePath());
  p.set("User_name", Settings::get().dbUser);
  p.set("Password", Settings::get().dbPassword);
  replaceParams(p);
}

void TDM::connect() {
  Lease l = lease();
  l->connect();
}

void TDM::disconnect() {
  std::vector<Slot*> idle;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    idle = free_;
    free_.clear();
  }
  for (Slot* s : idle) s->disconnect();
  {
    std::lock_guard lock(mutex_);
    free_.insert(free_.end(), idle.begin(), idle.end());
  }
  available_.notify_all();
}

bool TDM::connected() const {
  std::lock_guard lock(mutex_);
  for (const auto& s : slots_)
    if (s->connected() && std::find(free_.begin(), free_.end(), s.get()) != free_.end()) return true;
  return std::any_of(slots_.begin(), slots_.end(), [](auto& s) { return s->connected(); });
}

Lease TDM::lease(LeaseUse use) {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [&] { return !free_.empty() && (use == LeaseUse::read || writers_ < writerSlots()); });
  if (use == LeaseUse::write) ++writers_;
  // Prefer a slot that is already connected.
  auto it = std::find_if(free_.rbegin(), free_.rend(), [](Slot* s) { return s->connected(); });
  Slot* s;
  if (it != free_.rend()) {
    s = *it;
    free_.erase(std::next(it).base());
  } else {
    s = free_.back();
    free_.pop_back();
  }
  lock.unlock();
  s->checkGeneration();
  return Lease(*this, s, use);
}

int TDM::closeIdle(std::chrono::steady_clock::duration unused) {
  std::vector<Slot*> idle;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = free_.begin(); it != free_.end();) {
      if ((*it)->connected() && now - lastUsed_[size_t((*it)->id())] >= unused) {
        idle.push_back(*it);
        it = free_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (idle.empty()) return 0;
  // Out of the free list while they close, so no lease takes one half closed.
  for (Slot* s : idle) {
    try {
      s->disconnect();
    } catch (...) {
    }
  }
  {
    std::lock_guard lock(mutex_);
    free_.insert(free_.begin(), idle.begin(), idle.end());
  }
  available_.notify_all();
#if defined(__GLIBC__)
  // What the engine freed with its attachments goes back to the system.
  malloc_trim(0);
#endif
  return int(idle.size());
}

void TDM::idleCloser(std::chrono::seconds unused) {
  // Checks a few times per period, so an attachment closes at most a quarter
  // period late.
  const auto step = std::max<std::chrono::milliseconds>(unused / 4, std::chrono::milliseconds(250));
  std::unique_lock lock(mutex_);
  while (!closerWake_.wait_for(lock, step, [&] { return closing_; })) {
    lock.unlock();
    closeIdle(unused);
    lock.lock();
  }
}

void TDM::release(Slot* slot, LeaseUse use) {
  // Whatever the operation left open ends here, so the next one starts clean.
  try {
    slot->fQRY_SQL.close();
    slot->fQRY_PRO.close();
    if (slot->inTransaction() && !slot->explicitTx_) slot->statementDone();
    slot->checkGeneration();
  } catch (...) {
    try { slot->disconnect(); } catch (...) {}
  }
  {
    std::lock_guard lock(mutex_);
    free_.push_back(slot);
    if (use == LeaseUse::write) --writers_;
    lastUsed_[size_t(slot->id())] = std::chrono::steady_clock::now();
  }
  // Every waiter looks again: a freed writer's slot may suit a reader and not the next writer.
  available_.notify_all();
}

std::string TDM::NomeComputador() {
  if (auto name = platform::computerName()) return *name;
  return "Não foi possível obter o nome deste computador!";
}

int32_t TDM::fPegarGenerator(const std::string& xGen) {
  Lease l = lease();
  return l->fPegarGenerator(xGen);
}

std::string TDM::fControleServer(const std::string& xCODIGO) {
  try {
    Lease l = lease();
    Query& q = l->fQRY_SQL;
    q.sqlClear();
    // The code travels as a parameter, never as part of the text.
    q.sqlAdd("SELECT CTRL_VALOR FROM G_CTRL WHERE CTRL_CODIGO=:CODIGO");
    q.bind("CODIGO", Value::text(xCODIGO));
    q.open();
    if (q.eof()) return "";
    return q.asString("CTRL_VALOR");
  } catch (const std::exception&) {
    showMessage("Erro ao Conectar banco de dados");
    return "";
  }
}

void TDM::setMessageSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void TDM::showMessage(const std::string& text) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (sink) sink(text);
  else std::fprintf(stderr, "%s\n", text.c_str());
}

std::string TDM::connectionFilePath() {
  return platform::joinPath(platform::parentDir(platform::currentDir()), "Conexão.ini");
}

std::string TDM::LerIni(bool Gravar, const std::string& Chave1, const std::string& Chave2,
                        const std::string& ValorPadrao) {
  const std::string path = connectionFilePath();
  std::string result = ValorPadrao;
  if (!platform::fileExists(path)) return result;
  if (Gravar) {
    ini::write(path, Chave1, Chave2, ValorPadrao);
  } else if (auto v = ini::read(path, Chave1, Chave2)) {
    result = *v;
  }
  return result;
}

std::string fixedDatabasePath() {
  return platform::joinPath(platform::joinPath(Settings::get().root, "DADOS"), "VENTORAX.FDB");
}

}  // namespace vendas
