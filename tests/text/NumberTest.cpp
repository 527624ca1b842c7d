// The number rule and the decimal arithmetic of a column's scale.
#include <gtest/gtest.h>

#include <limits>

#include "text/Number.h"

using namespace vendas::text;

namespace {

// Parses and prints back, so one string comparison covers both outcomes: a parsed value gives its
// decimal text, an empty result gives a marker that no number prints as.
std::string spelled(std::string_view s) {
  const auto d = parseDecimal(s);
  return d ? decimalText(*d) : "<refused>";
}

}  // namespace

TEST(NumberRule, ReadsPlainDecimalsOnlyAndExactly) {
  const struct {
    const char* text;
    // The normal spelling: no plus sign, leading zeros, trailing fraction zeros or exponent, and
    // no sign on zero.
    const char* value;
  } cases[] = {
      {"5", "5"}, {"+1005", "1005"}, {"-0", "0"}, {"007", "7"}, {"5.", "5"}, {"-.5", "-0.5"},
      {"2.50", "2.5"}, {"+1E1", "10"}, {"2.5e-1", "0.25"}, {"1e3", "1000"}, {"0e999999", "0"},
      {"0.1", "0.1"}, {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"0x10", "<refused>"}, {" 5", "<refused>"}, {"5 ", "<refused>"}, {"1,5", "<refused>"}, {"", "<refused>"},
      {"-", "<refused>"}, {".", "<refused>"}, {"1e", "<refused>"}, {"1e+", "<refused>"}, {"nan", "<refused>"},
      {"inf", "<refused>"}, {"Infinity", "<refused>"}, {"1e999", "<refused>"}, {"1e-999", "<refused>"},
      {"++1", "<refused>"}, {"1.2.3", "<refused>"}, {"1e5000000", "<refused>"},
  };
  for (const auto& c : cases) EXPECT_EQ(spelled(c.text), c.value) << c.text;

  // The spelling decides, not the value: a sign and leading zeros pass, while "1005.0" and "1e3"
  // fail although both are whole numbers.
  for (const char* integer : {"1", "+1005", "-5", "0001"}) EXPECT_TRUE(isPlainInteger(integer)) << integer;
  for (const char* other : {"", "+", " 1005", "1005 ", "1005.4", "1005.0", "1e3", "0x7D1"})
    EXPECT_FALSE(isPlainInteger(other)) << other;
}

// The ties show the direction: at scale 4, 0.00005 becomes 0.0001 and -0.00005 becomes -0.0001,
// where half-to-even would give zero for both.
TEST(NumberRule, RoundsToAColumnsScaleHalfAwayFromZero) {
  const struct {
    const char* text;
    int scale;
    // Padded to the full scale, so 1.5 at scale 4 reads 1.5000; a negative that rounds to zero
    // loses its sign.
    const char* stored;
  } cases[] = {
      {"0.00004", 4, "0.0000"}, {"0.00005", 4, "0.0001"}, {"-0.00005", 4, "-0.0001"}, {"-0.00004", 4, "0.0000"},
      {"2.675", 2, "2.68"},     {"9.995", 2, "10.00"},    {"99.5", 0, "100"},          {"1.5", 4, "1.5000"},
      {"0", 2, "0.00"},         {"1e3", 2, "1000.00"},    {"0.0000000001", 4, "0.0000"},
  };
  for (const auto& c : cases) {
    // The result is dereferenced unchecked, so each text in the table must be one parseDecimal
    // accepts.
    const Decimal d = rounded(*parseDecimal(c.text), c.scale);
    EXPECT_EQ(decimalText(d), c.stored) << c.text;
  }
  EXPECT_EQ(integerDigits(*parseDecimal("900000000000000")), 15);
  EXPECT_EQ(integerDigits(*parseDecimal("0.5")), 0);
  EXPECT_EQ(integerDigits(rounded(*parseDecimal("99999999999.99995"), 4)), 12);  // the carry adds a digit
  // A double is taken by its shortest text, so rounding follows what the client wrote.
  EXPECT_EQ(decimalText(rounded(*decimalOf(2.675), 2)), "2.68");
  EXPECT_EQ(decimalText(*decimalOf(0.1)), "0.1");
  EXPECT_FALSE(decimalOf(std::numeric_limits<double>::quiet_NaN()));
  // -12.25 is exact in binary, so comparing doubles for equality holds.
  EXPECT_EQ(toDouble(*parseDecimal("-12.25")), -12.25);
  EXPECT_EQ(toInt64(*parseDecimal("2001")), 2001);
  // Rounding to scale 2 gives 7.00, which still converts because its fraction is zero.
  EXPECT_EQ(toInt64(rounded(*parseDecimal("7"), 2)), 7);
  EXPECT_FALSE(toInt64(*parseDecimal("7.5")));
  // Twenty digits exceed the int64 range, so the result is empty instead of wrapped.
  EXPECT_FALSE(toInt64(*parseDecimal("99999999999999999999")));
}
