// The Firebird OO API helpers of the database module: engine statuses, text and
// number conversions, and building a statement's input message (long texts and
// byte values go as blobs).
#include "data/FirebirdApi.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "text/Text.h"

namespace vendas::fbapi {

DbFault faultOf(const intptr_t* errors) {
  bool deadlock = false, updateConflict = false, lockConflict = false, keyTaken = false;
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
          return DbFault::lockTimeout;
        case isc_lock_conflict:
          lockConflict = true;
          break;
        case isc_update_conflict:
          updateConflict = true;
          break;
        case isc_deadlock:
          deadlock = true;
          break;
        case isc_unique_key_violation:
        case isc_no_dup:
          keyTaken = true;
          break;
        default:
          break;
      }
    }
    p += (*p == isc_arg_cstring) ? 3 : 2;
  }
  if (lockConflict) return DbFault::rowHeld;
  if (updateConflict) return DbFault::updateConflict;
  if (deadlock) return DbFault::deadlock;
  if (keyTaken) return DbFault::keyTaken;
  return DbFault::other;
}

std::string formatStatus(IStatus* status) {
  char buf[2048];
  master()->getUtilInterface()->formatStatus(buf, sizeof buf, status);
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::vector<intptr_t> engineCodesOf(const intptr_t* errors) {
  std::vector<intptr_t> codes;
  for (const intptr_t* p = errors; p && *p != isc_arg_end && codes.size() < 8;) {
    if (*p == isc_arg_gds) codes.push_back(p[1]);
    p += (*p == isc_arg_cstring) ? 3 : 2;
  }
  return codes;
}

DbError errorOf(IStatus* status, int lockTimeoutS, Clock::duration waited) {
  DbFault fault = faultOf(status->getErrors());
  // The engine reports a lock wait that ran out as a conflict, as it reports a lost
  // race; only the time waited tells them apart. Its lock manager counts waits in
  // whole seconds, so a wait of N s may end up to a second early (9.1 s of 10 s
  // measured): read that as a conflict and the caller waits a whole time-out again.
  const auto timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(lockTimeoutS));
  const auto ranOut = std::max(timeout / 2, timeout - std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1250)));
  if ((fault == DbFault::updateConflict || fault == DbFault::deadlock) && waited >= ranOut)
    fault = DbFault::lockTimeout;
  std::string message = formatStatus(status);
  if (fault == DbFault::lockTimeout) {
    message = rowWaitGaveUpMessage(lockTimeoutS) + "\n" + message;
  }
  return DbError(message, sqlCodeOf(status), fault, engineCodesOf(status->getErrors()));
}


std::string textToUtf8(const unsigned char* data, unsigned size, unsigned charSet, bool noneIsUtf8) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (charSet == 4 /*UTF8*/ || charSet == 3 /*UNICODE_FSS*/ || charSet == 1 /*OCTETS*/) return std::string(bytes);
  if (charSet == 0 && noneIsUtf8) return std::string(bytes);
  return text::win1252ToUtf8(bytes);
}

std::string utf8ToDb(const std::string& utf8, unsigned charSet, bool noneIsUtf8) {
  if (charSet == 4 || charSet == 3 || charSet == 1) return utf8;
  if (charSet == 0 && noneIsUtf8) return utf8;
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

namespace {

// Texts longer than this travel as a text blob: a message field carries at most
// 64 KB in all, and a VARCHAR field's length is two bytes. The engine converts the
// blob to the parameter's type, so a value too long for its column is refused with
// the engine's own error, never cut.
constexpr size_t kLongestMessageText = 8192;

// One field of an input message: its value and, for text, the value's bytes in
// the parameter's character set.
struct InputField {
  const Value* value = nullptr;
  unsigned charSet = 0;
  std::string text;     // a Text value in the parameter's character set
  bool longText = false;  // text that travels as a text blob
};

// Writes `data` into a new blob of the transaction and returns its id.
ISC_QUAD putBlob(ThrowStatusWrapper& status, IAttachment* att, ITransaction* tra, const std::string& data) {
  ISC_QUAD id;
  Ref<IBlob> blob(att->createBlob(&status, tra, &id, 0, nullptr));
  for (size_t off = 0; off < data.size(); off += 32768) {
    unsigned n = unsigned(std::min<size_t>(32768, data.size() - off));
    blob->putSegment(&status, n, data.data() + off);
  }
  blob.end([&](IBlob* b) { b->close(&status); });
  return id;
}

// The fields of a row: each value with its parameter's character set, text
// converted to it.
std::vector<InputField> inputFields(const std::vector<const Value*>& values, const std::vector<unsigned>& charSets,
                                    bool noneIsUtf8) {
  std::vector<InputField> fields(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    InputField& f = fields[i];
    f.value = values[i];
    f.charSet = charSets[i];
    if (f.value->kind() == Value::Kind::Text) {
      f.text = utf8ToDb(f.value->asText(), f.charSet, noneIsUtf8);
      f.longText = f.text.size() > kLongestMessageText;
    }
  }
  return fields;
}

// Declares field `i` of the message by the kind of its value (a null as an
// empty text, which the engine converts to any type).
void declareField(ThrowStatusWrapper& status, IMetadataBuilder* b, unsigned i, const InputField& f) {
  auto declare = [&](unsigned type, unsigned length) {
    b->setType(&status, i, type + 1);  // + 1: nullable
    b->setLength(&status, i, length);
  };
  switch (f.value->kind()) {
    case Value::Kind::Null:
    case Value::Kind::Text:
      if (f.longText) {
        declare(SQL_BLOB, 8);
        b->setSubType(&status, i, 1);
      } else {
        declare(SQL_VARYING, unsigned(std::max<size_t>(f.text.size(), 1)));
      }
      b->setCharSet(&status, i, f.charSet);
      break;
    case Value::Kind::Int:
      declare(SQL_INT64, 8);
      b->setScale(&status, i, 0);
      break;
    case Value::Kind::Double: declare(SQL_DOUBLE, 8); break;
    case Value::Kind::Date: declare(SQL_TYPE_DATE, 4); break;
    case Value::Kind::Timestamp: declare(SQL_TIMESTAMP, 8); break;
    case Value::Kind::Bytes:
      declare(SQL_BLOB, 8);
      b->setSubType(&status, i, 0);
      break;
    case Value::Kind::Bool: declare(SQL_BOOLEAN, 1); break;
  }
}

// Writes field `i`'s null flag and value into `buffer`, laid out by `meta`; a
// long text or a byte value is first stored as a blob of the transaction.
void writeField(ThrowStatusWrapper& status, IAttachment* att, ITransaction* tra, IMessageMetadata* meta,
                unsigned i, const InputField& f, unsigned char* buffer) {
  const Value& v = *f.value;
  unsigned char* p = buffer + meta->getOffset(&status, i);
  const int16_t nullFlag = v.isNull() ? -1 : 0;
  std::memcpy(buffer + meta->getNullOffset(&status, i), &nullFlag, 2);
  IUtil* util = master()->getUtilInterface();
  auto encodeDate = [&](const Date& d) {
    return util->encodeDate(unsigned(d.year), unsigned(d.month), unsigned(d.day));
  };
  switch (v.kind()) {
    case Value::Kind::Null:
      break;
    case Value::Kind::Text: {
      if (f.longText) {
        // The parameter's metadata gives the blob its character set.
        const ISC_QUAD id = putBlob(status, att, tra, f.text);
        std::memcpy(p, &id, 8);
        break;
      }
      const auto len = uint16_t(f.text.size());  // at most kLongestMessageText
      std::memcpy(p, &len, 2);
      std::memcpy(p + 2, f.text.data(), len);
      break;
    }
    case Value::Kind::Int: { int64_t x = v.asInt(); std::memcpy(p, &x, 8); break; }
    case Value::Kind::Double: { double x = v.asDouble(); std::memcpy(p, &x, 8); break; }
    case Value::Kind::Date: {
      const ISC_DATE d = encodeDate(v.asDate());
      std::memcpy(p, &d, 4);
      break;
    }
    case Value::Kind::Timestamp: {
      const DateTime& t = v.asTimestamp();
      ISC_TIMESTAMP ts;
      ts.timestamp_date = encodeDate(t.date);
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

}  // namespace

void buildInput(ThrowStatusWrapper& status, IAttachment* att, ITransaction* tra,
                const std::vector<const Value*>& values, const std::vector<unsigned>& charSets, bool noneIsUtf8,
                InputMessage& msg) {
  const std::vector<InputField> fields = inputFields(values, charSets, noneIsUtf8);
  Ref<IMetadataBuilder> builder(master()->getMetadataBuilder(&status, unsigned(fields.size())));
  for (unsigned i = 0; i < fields.size(); ++i) declareField(status, builder.get(), i, fields[i]);
  msg.meta.reset(builder->getMetadata(&status));
  msg.buffer.assign(msg.meta->getMessageLength(&status), 0);
  for (unsigned i = 0; i < fields.size(); ++i)
    writeField(status, att, tra, msg.meta.get(), i, fields[i], msg.buffer.data());
}

}  // namespace vendas::fbapi
