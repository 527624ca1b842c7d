// A statement object of the database module (FireDAC-query-like): SQL text with
// named parameters, parameter arrays, an open result read row by row. Free of
// Firebird headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/Column.h"
#include "data/DbError.h"
#include "data/Value.h"

namespace vendas {

class Slot;

// Belongs to one slot (its fQRY_SQL or fQRY_PRO, or a short-lived one of the
// module's own look-ups).
//
// Threads: none of its own and no lock. Only the thread that holds its slot's Lease
// touches it (TDM::lease hands a slot to one holder at a time), so its text,
// parameters and result are that holder's alone.
class Query {
 public:
  explicit Query(Slot& slot, std::string name);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  const std::string& name() const { return name_; }

  // SQL text: clearing or adding a line closes the open result and rebuilds the
  // parameter list from the colon-prefixed names of the whole text.
  void sqlClear();
  void sqlAdd(const std::string& line);
  void setSql(const std::string& text) { sqlClear(); sqlAdd(text); }
  const std::string& sql() const { return sql_; }

  // Parameters, in the order of their first appearance in the text.
  int paramCount() const { return static_cast<int>(params_.size()); }
  const std::string& paramName(int index) const;
  // One array size for every parameter: each parameter then holds that many values.
  void setArraySize(int n);
  // Binds element `row` (default 0) of a parameter by name (case-insensitive) or position.
  void bind(const std::string& name, Value v, int row = 0);
  void bindAt(int index, Value v, int row = 0);

  // Opens the statement's result (auto-connects; auto-starts a transaction).
  void open();
  // Executes a statement without result; with an array size N > 1 runs it for
  // N rows (times == 0 means the array size).
  void execute(int times = 0);
  void close();
  bool active() const;  // a result is open (possibly already read to its end)

  // Result navigation: after open(), the current row is the first one (eof() if none).
  bool eof() const { return eof_; }
  void next();
  int columnCount() const { return static_cast<int>(columns_.size()); }
  const std::vector<ColumnInfo>& columns() const { return columns_; }
  int columnIndex(const std::string& name) const;  // -1 when absent; case-insensitive
  RawField raw(int column) const;
  // Reads the whole blob of a column of the current row; false when null.
  bool readBlob(int column, std::string& out) const;

  // Conversions of the current row's value of a named column.
  bool isNull(const std::string& column) const;
  std::string asString(const std::string& column) const;  // "" for null
  double asDouble(const std::string& column) const;       // 0 for null
  int64_t asInt(const std::string& column) const;         // 0 for null
  std::string asString(int column) const;
  double asDouble(int column) const;
  int64_t asInt(int column) const;

  // Primary-key column names of a table (upper case), cached per slot.
  const std::vector<std::string>& primaryKey(const std::string& table);

 private:
  friend class Slot;
  friend class Transaction;
  struct Impl;
  struct BlockPlan;
  void invalidate();  // connection closed under us
  bool cursorOpen() const;  // rows remain to be fetched from the database
  void parseParams();

  // The steps of running the statement (Query.cpp).
  void readyToRun(int rows);
  void ensurePrepared();
  void prepareStatement();
  void describeInput();
  void describeOutput();
  // Puts the texts bound to numeric parameters in rows [0, rows) through the number rule.
  void applyNumberRule(int rows);
  std::vector<const Value*> rowValues(int row) const;
  void runRows(int rows);
  void executeRow(int row);
  [[noreturn]] void failed(const DbError& error);  // closes the result, tells the slot, throws

  // Rows of a parameter array in EXECUTE BLOCK statements (ArrayExecution.cpp).
  BlockPlan planBlocks();
  void executeInBlocks(int rows);
  int blockEnd(const BlockPlan& plan, int first, int rows) const;
  bool executeBlock(const BlockPlan& plan, int first, int end);

  Slot& slot_;
  std::string name_;
  std::string sql_;
  std::vector<std::string> params_;            // unique names, first-appearance order
  std::vector<int> paramPositions_;            // each placeholder -> index in params_
  std::vector<std::vector<Value>> values_;     // [param][row]
  int arraySize_ = 1;
  std::vector<ColumnInfo> columns_;
  bool eof_ = true;
  std::unique_ptr<Impl> impl_;  // the prepared statement and its result (TDMInternal.h)
};

}  // namespace vendas
