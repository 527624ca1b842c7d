// The database module's layer over the Firebird OO API: the engine's entry point,
// engine statuses read into DbError, column text and number conversions, SQL
// placeholders and the input message of one statement row. Private to src/data.
#pragma once

#include <firebird/Interface.h>
#include <ibase.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "data/Column.h"
#include "data/DbError.h"
#include "data/FirebirdHandles.h"
#include "data/Value.h"
#include "text/SqlText.h"

namespace vendas::fbapi {

using namespace Firebird;

using Clock = std::chrono::steady_clock;

// The embedded engine's settings for the databases it opens in this process: a
// page cache of 256 pages (4 MB with 16 KB pages) instead of 2048.
inline constexpr const char* kEmbeddedConfig = "DefaultDbCachePages = 256";

// The kind of failure in an engine status: the first error code that tells one.
// A lock time-out comes as "lock time-out on wait transaction" followed by the
// conflict it waited on, so it is looked for first.
DbFault faultOf(const intptr_t* errors);
std::string formatStatus(IStatus* status);
int sqlCodeOf(IStatus* status);
// The engine's error codes in a status, first to last (at most 8): numbers that
// say what failed without any value the statement carried.
std::vector<intptr_t> engineCodesOf(const intptr_t* errors);

// The engine's message, SQL code and kind of failure, kept together so that callers
// can tell a lost race, a lock time-out or a lost connection from other errors.
// `lockTimeoutS` is the transactions' lock time-out (db_lock_timeout_s) and
// `waited` how long the failing call ran. A record lock wait that ends at the
// transaction's lock time-out is reported by this engine version with the same
// codes as an update conflict (deadlock, update conflict, the other transaction's
// number); what tells the two apart is that the time-out comes after the whole
// wait, so a conflict reported after at least the time-out is a time-out.
DbError errorOf(IStatus* status, int lockTimeoutS, Clock::duration waited = {});

// Text columns in a single-byte character set are converted to UTF-8 here. Text of
// character set NONE (0) is in the database's own: passed through when
// `noneIsUtf8` (db_charset UTF8), converted from Windows-1252 otherwise.
std::string textToUtf8(const unsigned char* data, unsigned size, unsigned charSet, bool noneIsUtf8);
std::string utf8ToDb(const std::string& utf8, unsigned charSet, bool noneIsUtf8);
SqlType toSqlType(unsigned t);
std::string scaledToText(int64_t v, int scale);
std::string doubleToText(double d);
int64_t readInt(const unsigned char* p, unsigned size);

// Walks an SQL text and calls onPlaceholder(begin, end) for every "?" and, when
// `named`, every ":NAME" that stands outside string literals, quoted names and comments.
template <typename F>
void forEachPlaceholder(const std::string& sql, bool named, F&& onPlaceholder) {
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (const size_t after = vendas::sql::skipQuotedOrComment(sql, i); after != i) {
      i = after - 1;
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

// The input message of one row.
struct InputMessage {
  Ref<IMessageMetadata> meta;
  std::vector<unsigned char> buffer;
};

// Builds the input message of one row: each parameter described by the kind of its value.
void buildInput(ThrowStatusWrapper& status, IAttachment* att, ITransaction* tra,
                const std::vector<const Value*>& values, const std::vector<unsigned>& charSets, bool noneIsUtf8,
                InputMessage& msg);

}  // namespace vendas::fbapi
