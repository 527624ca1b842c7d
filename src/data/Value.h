// The values the database module binds to statement parameters, and the calendar
// types the remote-call contract reads from its arguments. Small on purpose: the
// contract includes it without the database module.
#pragma once

#include <cstdint>
#include <string>

namespace vendas {

struct Date {  // a calendar date
  int year = 1899, month = 12, day = 30;
};
struct DateTime {  // a date and a time of day (milliseconds precision kept as fraction)
  Date date;
  int hour = 0, minute = 0, second = 0, fraction10k = 0;  // fraction in 1/10000 s
};

class Value {
 public:
  enum class Kind { Null, Int, Double, Text, Date, Timestamp, Bytes, Bool };
  Value() = default;
  static Value null() { return Value(); }
  static Value integer(int64_t v);
  static Value real(double v);
  static Value text(std::string utf8);
  static Value bytes(std::string raw);  // binary blob content
  static Value date(Date d);
  static Value timestamp(DateTime t);
  static Value boolean(bool b);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  int64_t asInt() const { return i_; }
  double asDouble() const { return d_; }
  const std::string& asText() const { return s_; }
  const Date& asDate() const { return t_.date; }
  const DateTime& asTimestamp() const { return t_; }
  bool asBool() const { return i_ != 0; }

 private:
  Kind kind_ = Kind::Null;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  DateTime t_{};
};

}  // namespace vendas
