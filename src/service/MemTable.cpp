/*
 * Looks up a column by a linear scan, so the first of several equal names wins. Only ASCII letters
 * are folded; accented letters in UTF-8 names must match byte for byte.
 */
#include "service/MemTable.h"

namespace vendas {

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

int MemTable::fieldIndex(const std::string& name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (equalsIgnoringCase(columns[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace vendas
