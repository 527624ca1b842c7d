/*
 * Each factory tags a default Value with its kind and fills the member that kind's accessor reads;
 * unset members keep their defaults.
 */
#include "data/Value.h"

#include <utility>

namespace vendas {

// Fills d_ too, so asDouble() works on an integer, though beyond 2^53 it may be rounded.
Value Value::integer(int64_t v) { Value r; r.kind_ = Kind::Int; r.i_ = v; r.d_ = double(v); return r; }
Value Value::real(double v) { Value r; r.kind_ = Kind::Double; r.d_ = v; return r; }
Value Value::text(std::string utf8) { Value r; r.kind_ = Kind::Text; r.s_ = std::move(utf8); return r; }
Value Value::bytes(std::string raw) { Value r; r.kind_ = Kind::Bytes; r.s_ = std::move(raw); return r; }
// The time of day stays zero, so asTimestamp() gives midnight.
Value Value::date(Date d) { Value r; r.kind_ = Kind::Date; r.t_.date = d; return r; }
Value Value::timestamp(DateTime t) { Value r; r.kind_ = Kind::Timestamp; r.t_ = t; return r; }
Value Value::boolean(bool b) { Value r; r.kind_ = Kind::Bool; r.i_ = b ? 1 : 0; return r; }

}  // namespace vendas
