// An in-memory table decoded from an uploaded dataset image: its columns and the
// rows as the intake operations see them (deleted rows left out; each row's current
// values, else its original ones).
//
// The table keeps the image it was read from and an index of its non-null values:
// one u32 per row and one u32 per non-null value, so a NULL costs nothing and the
// whole table at most about three times the image's size. A value is converted to
// its text and number when it is read. Copies share the rows (they never change).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vendas {

// The index of a table holds at most this many bytes per byte of its image.
inline constexpr size_t kTableIndexPerImageByte = 2;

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

// The rows of a table as they were read. Built by the image reader.
struct MemTableData {
  std::string image;                // the image the values are read from
  std::vector<uint8_t> types;       // each column's data type
  std::vector<uint32_t> rowStarts;  // row r's values are cells[rowStarts[r] .. rowStarts[r + 1])
  std::vector<uint32_t> cells;      // offsets in `image` of each non-null value (at its
                                    // column index), in column order within a row
};

// One row: its values by column position.
class MemRow {
 public:
  MemRow(const MemTableData* data, size_t row) : data_(data), row_(row) {}
  size_t size() const { return data_->types.size(); }
  // The value of column `col`; nullopt for NULL. Throws std::out_of_range for a
  // column the table does not have. Defined with the image codec, which knows how
  // a stored value is laid out (DatasetImageValues.cpp).
  std::optional<MemValue> operator[](size_t col) const;

 private:
  const MemTableData* data_;
  size_t row_;
};

class MemRows {
 public:
  class iterator {
   public:
    iterator(const MemTableData* data, size_t row) : data_(data), row_(row) {}
    MemRow operator*() const { return MemRow(data_, row_); }
    iterator& operator++() { ++row_; return *this; }
    bool operator==(const iterator& o) const { return row_ == o.row_; }
    bool operator!=(const iterator& o) const { return row_ != o.row_; }

   private:
    const MemTableData* data_;
    size_t row_;
  };

  MemRows();
  explicit MemRows(std::shared_ptr<const MemTableData> data) : data_(std::move(data)) {}
  size_t size() const { return data_->rowStarts.size() - 1; }
  bool empty() const { return size() == 0; }
  // REQUIRES: row < size().
  MemRow operator[](size_t row) const { return MemRow(data_.get(), row); }
  iterator begin() const { return iterator(data_.get(), 0); }
  iterator end() const { return iterator(data_.get(), size()); }
  // Bytes held for the rows: the image and the index (the room reserved beyond
  // their sizes is address space only, never written).
  size_t heldBytes() const;

 private:
  std::shared_ptr<const MemTableData> data_;
};

class MemTable {
 public:
  std::vector<MemColumn> columns;
  MemRows rows;

  // Index of a column by name ignoring case; -1 when absent.
  int fieldIndex(const std::string& name) const;
};

}  // namespace vendas
