// Numbers written as text: the one rule by which a text becomes a number anywhere a
// client's value ends in a numeric column, and exact decimal arithmetic for what a
// column of a given scale stores.
//   The rule: an optional sign, digits with at most one '.', at least one digit, and
//   an optional exponent ('E' or 'e', an optional sign, digits). Nothing else: no
//   blanks, no hexadecimal, no "nan" or "inf", no number too large for a double.
//   A plain integer is an optional sign and digits only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vendas::text {

// An exact decimal: (negative ? -1 : 1) x digits / 10^scale.
struct Decimal {
  bool negative = false;  // never set for zero
  std::string digits = "0";  // no leading zeros; "0" for zero
  int scale = 0;             // digits after the point, >= 0
  bool operator==(const Decimal&) const = default;
};

// The decimal a text spells by the rule; nullopt when it breaks the rule.
std::optional<Decimal> parseDecimal(std::string_view s);
// True when the text is a plain integer (sign and digits only).
bool isPlainInteger(std::string_view s);
// The decimal of a finite double, by its shortest text that reads back as the same
// double (0.1 is 0.1, not 0.1000000000000000055...); nullopt for NaN or infinity.
std::optional<Decimal> decimalOf(double d);

// The value rounded to `scale` digits after the point, half away from zero, as a
// column of that scale stores it. REQUIRES: scale >= 0.
Decimal rounded(const Decimal& d, int scale);
// The number of digits before the point (0 when the magnitude is below 1).
int integerDigits(const Decimal& d);
// The text with exactly `d.scale` digits after the point: "-12.3400", "0", "0.0000".
std::string decimalText(const Decimal& d);
// The nearest double.
double toDouble(const Decimal& d);
// The integer value when the decimal is a whole number that fits 64 bits.
std::optional<int64_t> toInt64(const Decimal& d);

}  // namespace vendas::text
