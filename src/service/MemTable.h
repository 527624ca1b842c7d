// An in-memory table decoded from an uploaded dataset image: its columns and the
// rows as the intake operations see them (deleted rows left out; each row's current
// values, else its original ones).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vendas {

struct MemColumn {
  std::string name;
  int dataType = 0;   // the image's data type code
  int size = 0;
  int precision = 0;
  int scale = 0;
  bool allowNull = true;
};

// One value: absent for NULL; otherwise its text form (numbers with '.' as the
// decimal separator, dates "yyyy-mm-dd", times "hh:nn:ss", text as UTF-8, bytes raw)
// and, for numbers, its numeric value.
struct MemValue {
  std::string text;
  double number = 0;
  bool isNumber = false;
  bool isBytes = false;
};

class MemTable {
 public:
  std::vector<MemColumn> columns;
  std::vector<std::vector<std::optional<MemValue>>> rows;

  // Index of a column by name ignoring case; -1 when absent.
  int fieldIndex(const std::string& name) const;
};

}  // namespace vendas
