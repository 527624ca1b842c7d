#include "service/wire/MemTable.h"

#include <stdexcept>

#include "service/wire/DatasetImage.h"
#include "text/Text.h"

namespace vendas {

namespace {

const std::shared_ptr<const MemTableData>& emptyData() {
  static const auto empty = [] {
    auto d = std::make_shared<MemTableData>();
    d->rowStarts.push_back(0);
    return std::shared_ptr<const MemTableData>(std::move(d));
  }();
  return empty;
}

}  // namespace

std::optional<MemValue> MemRow::operator[](size_t col) const {
  if (col >= data_->types.size()) throw std::out_of_range("memAuxiliar: column index out of range");
  // The row's values are in column order: search for the column.
  const uint32_t* first = data_->cells.data() + data_->rowStarts[row_];
  const uint32_t* last = data_->cells.data() + data_->rowStarts[row_ + 1];
  const std::string_view bytes = data_->image;
  while (first < last) {
    const uint32_t* mid = first + (last - first) / 2;
    const size_t at = image::ValueColumn(bytes, *mid);
    if (at == col) {
      const auto type = static_cast<image::DataType>(data_->types[col]);
      return image::ToMemValue(type, image::ValuePayload(bytes, *mid, type));
    }
    if (at < col) first = mid + 1;
    else last = mid;
  }
  return std::nullopt;
}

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
