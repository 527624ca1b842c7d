/*
 * Gives every default-made row set one shared empty table, adds up the bytes a row set holds and
 * finds columns by a linear scan.
 */
#include "service/wire/MemTable.h"

#include <stdexcept>

#include "text/Text.h"

namespace vendas {

namespace {

const std::shared_ptr<const MemTableData>& emptyData() {
  static const auto empty = [] {
    auto d = std::make_shared<MemTableData>();
    // The row count is rowStarts.size() - 1, so even zero rows need this entry; without it the
    // count would wrap.
    d->rowStarts.push_back(0);
    return std::shared_ptr<const MemTableData>(std::move(d));
  }();
  return empty;
}

}  // namespace

MemRows::MemRows() : data_(emptyData()) {}

size_t MemRows::heldBytes() const {
  return data_->image.size() + data_->types.size() + data_->rowStarts.size() * 4 + data_->cells.size() * 4;
}

int MemTable::fieldIndex(const std::string& name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (text::iequals(columns[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace vendas
