// Generators for the structure-aware fuzz targets: the fuzzer's bytes are read as
// a sequence of choices, and the choices build a binary dataset image and a
// dataset-list JSON body from their grammars. Most choices keep to the grammar;
// some break it on purpose (objects and properties in any order, repeated,
// missing or of the wrong kind, lying counts and lengths, unknown names, ref
// entries), and the last bytes flip bytes of what was built.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/wire/DatasetImage.h"

namespace fuzzing {

// Reads choices from the input; an exhausted input answers zeros.
class Choices {
 public:
  // The bytes are not copied, so they must outlive this object.
  Choices(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  uint8_t byte() {
    // The zero makes below() answer 0 and chance() true for a percentage above 0, so an exhausted
    // input also takes the rare branches, such as pick() answering "X0", while loops counted by
    // below() end.
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint32_t u32() { return uint32_t(byte()) | uint32_t(byte()) << 8 | uint32_t(byte()) << 16 | uint32_t(byte()) << 24; }
  // 0 .. n-1 (n > 0).
  uint32_t below(uint32_t n) { return n <= 256 ? byte() % n : u32() % n; }
  // True with about `percent` in a hundred.
  bool chance(int percent) { return byte() % 100 < percent; }
  // Exactly n bytes (zeros once the input is exhausted).
  std::string bytes(size_t n) {
    // Sized up front, so a count the caller has already written still matches when the input runs
    // out.
    std::string out(n, '\0');
    for (size_t i = 0; i < n && !empty(); ++i) out[i] = static_cast<char>(byte());
    return out;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

// ---------------------------------------------------------------------------
// Binary images

class ImageGenerator {
 public:
  explicit ImageGenerator(Choices& c) : c_(c) {}

  // The body comes first because names get their dictionary index on first use, so the dictionary
  // and its offset are known last. Nothing is reset here, so one generator makes one image.
  std::string image() {
    const uint16_t version = c_.chance(85) ? 15 : c_.chance(80) ? uint16_t(12 + c_.below(5)) : uint16_t(c_.u32());
    // Set before the body is built, because rowList() chooses its object name by it.
    version_ = version;
    manager();
    std::string dictionary;
    for (const std::string& n : names_) {
      std::string utf16;
      // ASCII becomes UTF-16LE by adding a zero byte to each character. The length counts bytes,
      // so "Name" is written with 8.
      for (char ch : n) utf16 += std::string{ch, '\0'};
      const uint16_t len = c_.chance(97) ? uint16_t(utf16.size()) : uint16_t(c_.u32());  // lying length
      dictionary += static_cast<char>(len & 0xFF);
      dictionary += static_cast<char>(len >> 8);
      dictionary += utf16;
    }
    // Counted from the start of the image: the header takes 4 + 2 + 2 + 4 = 12 bytes, so a body of
    // 100 bytes puts the dictionary at 112.
    uint32_t offset = uint32_t(12 + body_.size());
    if (c_.chance(3)) offset = c_.u32();
    std::string out = "ADBS";
    put16(out, version);
    put16(out, c_.chance(90) ? 0 : uint16_t(c_.u32()));
    put32(out, offset);
    out += body_;
    out += dictionary;
    return out;
  }

 private:
  static void put16(std::string& s, uint16_t v) { s += static_cast<char>(v & 0xFF), s += static_cast<char>(v >> 8); }
  // Low half first: 0x01020304 is written as 04 03 02 01.
  static void put32(std::string& s, uint32_t v) { put16(s, uint16_t(v)), put16(s, uint16_t(v >> 16)); }

  // Finds the name or appends it. An index already written stays valid because entries are neither
  // removed nor reordered.
  uint16_t idx(const std::string& name) {
    for (size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return uint16_t(i);
    // Indices 254 and 255 read as object markers in some places: sometimes keep them free.
    if (names_.size() == 254 && c_.chance(50)) names_.push_back("<end>"), names_.push_back("<begin>");
    // After the two placeholders the new name gets index 256; without them it gets 254, the same
    // byte 0xFE that end() writes.
    names_.push_back(name);
    return uint16_t(names_.size() - 1);
  }
  // A name from the grammar, or now and then an unknown one.
  std::string pick(std::initializer_list<const char*> known) {
    if (c_.chance(3)) return "X" + std::to_string(c_.below(8));
    return *(known.begin() + c_.below(uint32_t(known.size())));
  }
  // Opens an object with the marker 0xFF and a one-byte name index, where propName() writes two
  // bytes. The closing marker carries no name, so the nesting rests on each begin() having its
  // end().
  void begin(const std::string& name) {
    const uint16_t i = idx(name);
    body_ += '\xFF';
    body_ += static_cast<char>(c_.chance(98) ? i : c_.byte());
    ++depth_;
  }
  void end() {
    body_ += '\xFE';
    --depth_;
  }
  void propName(const std::string& name) {
    const uint16_t i = c_.chance(98) ? idx(name) : uint16_t(c_.u32());
    put16(body_, i);
  }
  void str(const std::string& ascii) {
    // The length counts bytes, not characters: "C7" gives 4, then the bytes 43 00 37 00.
    uint32_t n = uint32_t(2 * ascii.size());
    // Just the count changes; the characters that follow stay as they are and no longer match it.
    if (c_.chance(3)) n = c_.chance(50) ? n + 1 : c_.u32();  // odd or lying
    put32(body_, n);
    for (char ch : ascii) body_ += std::string{ch, '\0'};
  }
  std::string word() { return std::string(1, char('A' + c_.below(26))) + std::to_string(c_.below(100)); }

  // props() casts a draw of 0 to 3 to this type, so a new kind must also widen that draw.
  enum class Kind { Bool, I32, Str, Enum };
  // Properties of an object: names from its list in any order, some repeated or
  // missing, now and then a value of the wrong kind.
  void props(std::initializer_list<std::pair<const char*, Kind>> known, std::initializer_list<const char*> enums = {}) {
    // Takes 0 to 4 draws from the full list each time, which is how names come to be missing or
    // repeated.
    const uint32_t count = c_.below(5);
    for (uint32_t k = 0; k < count; ++k) {
      auto chosen = *(known.begin() + c_.below(uint32_t(known.size())));
      propName(c_.chance(3) ? std::string("Y") + char('0' + c_.below(10)) : std::string(chosen.first));
      // The name is already written, so an I32 property, for example, can be followed by the
      // single byte of a Bool.
      Kind kind = c_.chance(95) ? chosen.second : Kind(c_.below(4));
      switch (kind) {
        // Gives 0, 1 or 2, so a byte that is neither false nor true occurs too.
        case Kind::Bool: body_ += static_cast<char>(c_.below(3)); break;
        case Kind::I32: put32(body_, c_.chance(70) ? c_.below(100) : c_.u32()); break;
        case Kind::Str: str(word()); break;
        // An enum value travels as the dictionary index of its name. Where the caller gave no
        // list, or 5 times in 100, the name is a made-up word.
        case Kind::Enum: {
          std::string v = enums.size() && c_.chance(95) ? *(enums.begin() + c_.below(uint32_t(enums.size()))) : word();
          put16(body_, idx(v));
          break;
        }
      }
    }
  }

  void manager() {
    begin("Manager");
    props({{"Name", Kind::Str}, {"CaseSensitive", Kind::Bool}, {"Locale", Kind::I32}, {"UpdatesRegistry", Kind::Bool},
           {"CheckNotNull", Kind::Bool}});
    const uint32_t children = 1 + c_.below(3);
    for (uint32_t k = 0; k < children && depth_ < 12; ++k) {
      // The first child is favoured as a table list so that images usually reach the columns and
      // rows.
      const std::string child = k == 0 && c_.chance(80) ? "TableList" : pick({"TableList", "RelationList", "UpdatesJournal"});
      if (child == "TableList") tableList();
      else if (child == "UpdatesJournal") journal();
      else simple(child);
    }
    end();
  }
  // Writes an object without content whatever its name, except that a relation list may get one
  // relation. manager() and table() send the names they do not know here.
  void simple(const std::string& name) {
    begin(name);
    if (name == "RelationList" && c_.chance(30)) {
      begin("Relation");
      props({{"Name", Kind::Str}, {"ChildTable", Kind::Str}, {"Nested", Kind::Bool}});
      end();
    }
    end();
  }
  void journal() {
    begin("UpdatesJournal");
    props({{"SavePoint", Kind::I32}});
    // The wrong container name is also the name of the entries inside it, so a reader meets the
    // same object one level too early.
    begin(c_.chance(90) ? "Changes" : "Change");
    for (uint32_t k = c_.below(4); k > 0; --k) {
      begin("Change");
      props({{"TabID", Kind::I32}, {"RowID", Kind::I32}, {"ChangeNumber", Kind::I32}});
      end();
    }
    end();
    end();
  }
  void tableList() {
    begin("TableList");
    for (uint32_t k = c_.chance(90) ? 1 : c_.below(4); k > 0; --k) table();
    end();
  }
  void table() {
    begin("Table");
    props({{"Name", Kind::Str}, {"SourceName", Kind::Str}, {"TabID", Kind::I32}, {"MinimumCapacity", Kind::I32},
           {"InlineDataSize", Kind::I32}, {"EnforceConstraints", Kind::Bool}});
    // Mostly the canonical order; otherwise any order, with repeats and gaps.
    std::vector<std::string> parts = {"ColumnList", "ConstraintList", "ViewList", "RowList"};
    if (c_.chance(25)) {
      // Names are drawn independently, so a row list can come before its column list or without
      // one; values() then finds no columns and writes empty sets.
      for (auto& p : parts) p = pick({"ColumnList", "ConstraintList", "ViewList", "RowList", "UpdatesJournal"});
      if (c_.chance(50)) parts.pop_back();
    }
    // Forgets the previous table's columns, so rows are shaped by this table's own. A column list
    // repeated within one table adds to columns_ instead.
    columns_.clear();
    for (const std::string& p : parts) {
      if (p == "ColumnList") columnList();
      else if (p == "RowList") rowList();
      else if (p == "UpdatesJournal") journal();
      else if (p == "ConstraintList") constraints();
      else simple(p);
    }
    end();
  }
  void constraints() {
    begin("ConstraintList");
    if (c_.chance(30)) {
      begin(pick({"UniqueConstraint", "ForeignKeyConstraint", "CheckConstraint"}));
      props({{"Name", Kind::Str}, {"ColumnNames", Kind::Str}, {"Unique", Kind::Bool}, {"CheckTime", Kind::Enum}},
            {"ctAtEditEnd", "ctAtStreamEnd"});
      end();
    }
    end();
  }
  void columnList() {
    begin("ColumnList");
    const uint32_t count = c_.chance(5) ? c_.below(300) : c_.below(9);
    for (uint32_t k = 0; k < count; ++k) {
      begin("Column");
      // Adding 1 leaves out value 0: the draw gives 1 to kDataTypeCount - 1.
      const auto type = static_cast<vendas::image::DataType>(1 + c_.below(vendas::image::kDataTypeCount - 1));
      propName("Name");
      str("C" + std::to_string(k));
      propName("DataType");
      // With a made-up type name, columns_ still records the drawn type, so the rows carry
      // payloads of a type the column does not declare.
      put16(body_, idx(c_.chance(97) ? vendas::image::DataTypeName(type) : word()));
      props({{"Size", Kind::I32}, {"Precision", Kind::I32}, {"Scale", Kind::I32}, {"AllowNull", Kind::Bool},
             {"Caption", Kind::Str}, {"OInKey", Kind::Bool}, {"SourceDataType", Kind::Enum}},
            {"dtInt32", "dtAnsiString", "dtBCD"});
      end();
      // Kept in column order: values() uses the position as the column number and the type to
      // shape the payload.
      columns_.push_back(type);
    }
    end();
  }
  void rowList() {
    // A version below 10 can come only from the free 16-bit draw in image().
    begin(version_ < 10 && c_.chance(50) ? "TableRowList" : "RowList");
    const uint32_t rows = c_.chance(5) ? c_.below(2000) : c_.below(6);
    // Stops when the input ends; otherwise a count near 2000 would go on adding rows made from
    // zeros alone.
    for (uint32_t r = 0; r < rows && !c_.empty(); ++r) {
      begin("Row");
      if (c_.chance(80)) {
        propName("RowID");
        put32(body_, r);
      }
      if (c_.chance(40)) {
        propName("RowState");
        put16(body_, idx(c_.chance(95) ? vendas::image::RowStateName(vendas::image::RowState(c_.below(14))) : word()));
      }
      // Each set is drawn on its own, so a row can hold the same set twice or one with an unknown
      // name.
      for (uint32_t s = c_.chance(90) ? 1 : c_.below(4); s > 0; --s) values(pick({"Original", "Current", "Proposed"}));
      if (c_.chance(1)) simple("Exception");
      end();
    }
    end();
  }
  void values(const std::string& set) {
    begin(set);
    std::vector<size_t> order;  // pass order, as the writer keeps it
    // Pass 0 takes the ordinary types, pass 1 the parent row reference and pass 2 the late types,
    // each in column order. With column 0 late and columns 1 and 2 ordinary, the order is 1, 2, 0.
    // Reference types get no value.
    for (int pass = 0; pass < 3; ++pass) {
      for (size_t i = 0; i < columns_.size(); ++i) {
        const auto t = columns_[i];
        if (vendas::image::IsReferenceType(t)) continue;
        const int p = vendas::image::IsLateType(t) ? 2 : t == vendas::image::dtParentRowRef ? 1 : 0;
        if (p == pass) order.push_back(i);
      }
    }
    for (size_t i : order) {
      // A NULL has no marker of its own: the column number is simply absent from the set.
      if (c_.chance(40)) continue;  // NULL
      // The wrong number lies between 0 and the column count plus 1, so it can name another column
      // or none, while the payload still has the shape of column i.
      put16(body_, c_.chance(97) ? uint16_t(i) : uint16_t(c_.below(uint32_t(columns_.size()) + 2)));
      payload(columns_[i]);
    }
    end();
  }
  void payload(vendas::image::DataType t) {
    using namespace vendas::image;
    switch (t) {
      case dtBCD: case dtFmtBCD: {
        if (c_.chance(5)) {
          const uint8_t n = c_.byte();  // any count, up to 255
          body_ += static_cast<char>(n);
          body_ += c_.bytes(n);
        } else {
          std::string bcd;
          // The encoder's output already begins with its count byte, so none is added here. The
          // scale runs from 0 to 18.
          PutBcdFromScaled(&bcd, int64_t(c_.u32()) * (c_.chance(50) ? -1 : 1), int(c_.below(19)));
          body_ += bcd;
        }
        return;
      }
      case dtAnsiString: case dtByteString: case dtBlob: case dtMemo: case dtHBlob: case dtHMemo:
      case dtHBFile: case dtWideString: case dtWideMemo: case dtXML: case dtWideHMemo: {
        const uint32_t n = c_.below(24);
        // The data stays n bytes long, 0 to 23, whatever count is written.
        put32(body_, c_.chance(96) ? n : c_.u32());  // now and then a lying length
        body_ += c_.bytes(n);
        return;
      }
      default: {
        // Indexed by the DataType value, so the entries must keep the enum's order and a new type
        // needs its own entry. A 0 writes nothing after the column number.
        static const int kSizes[] = {0, 2, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 10, 8, 0, 0, 8, 4, 4, 16, 25, 25, 25,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 16, 0};
        body_ += c_.bytes(size_t(kSizes[t]));
        return;
      }
    }
  }

  // Shared with the caller, so mutate() and ListGenerator go on reading where the image stopped.
  Choices& c_;
  std::string body_;
  // The dictionary in index order; entries may only be appended, because the body already holds
  // their positions.
  std::vector<std::string> names_;
  // Types of the current table's columns, filled by columnList() and read by values().
  std::vector<vendas::image::DataType> columns_;
  uint16_t version_ = 15;
  int depth_ = 0;
};

// Flips bytes of `s` at positions the remaining choices name.
inline void mutate(Choices& c, std::string& s) {
  // Makes 0 to 3 edits. The emptiness test runs before each one, since an erase can empty the
  // string and below(0) would divide by zero.
  for (uint32_t k = c.below(4); k > 0 && !s.empty(); --k) {
    const size_t at = c.below(uint32_t(s.size()));
    switch (c.below(3)) {
      case 0: s[at] = static_cast<char>(c.byte()); break;
      // An insert or erase ahead of the dictionary moves it by one byte while the header keeps the
      // old offset.
      case 1: s.insert(at, 1, static_cast<char>(c.byte())); break;
      default: s.erase(at, 1); break;
    }
  }
}

// ---------------------------------------------------------------------------
// Dataset-list JSON

// Base64 text of `bytes` with line breaks of one of the forms readers accept, or
// with stray characters.
inline std::string base64Text(Choices& c, const std::string& text) {
  // Draws 3 and 4 both reach the default, so about two texts in five stay as encoded.
  switch (c.below(5)) {
    case 0: {  // no line breaks
      std::string out;
      for (char ch : text)
        if (ch != '\r' && ch != '\n') out += ch;
      return out;
    }
    case 1: {  // LF only
      std::string out;
      for (char ch : text)
        if (ch != '\r') out += ch;
      return out;
    }
    case 2: {  // stray characters
      std::string out = text;
      // The position is below the current size, so a stray character never lands after the last
      // one.
      for (uint32_t k = c.below(4); k > 0 && !out.empty(); --k) out.insert(c.below(uint32_t(out.size())), 1, "#= \t-"[c.below(5)]);
      return out;
    }
    default: return text;
  }
}

// Builds nested nodes of type, id and fields: the outer node (id 1) holds an object node (id 2),
// whose member array holds pairs of a name and an encoded dataset. The ordered JSON type matters:
// plain nlohmann::json sorts its keys, which would undo the orders fields() makes.
class ListGenerator {
 public:
  using json = nlohmann::ordered_json;
  ListGenerator(Choices& c, std::vector<std::string> encoded) : c_(c), encoded_(std::move(encoded)) {}

  json list() {
    if (c_.chance(2)) return nullptr;
    json members = json::array();
    const uint32_t entries = c_.chance(85) ? 1 : c_.below(5);
    for (uint32_t k = 0; k < entries; ++k) members.push_back(entry(k));
    // Adds 0 to 11 bare refs behind the pairs, so the array can be longer than the number of
    // datasets.
    for (uint32_t r = c_.chance(90) ? 0 : c_.below(12); r > 0; --r) members.push_back(ref("System.JSON.TJSONPair"));
    json tableFields = fields({{"FMembers", c_.chance(97) ? members : json(c_.below(3))}, {"FOwned", true}});
    json table = node("System.JSON.TJSONObject", 2, tableFields);
    return node("Data.FireDACJSONReflect.TFDJSONDataSets", 1, fields({{"FDataSets", c_.chance(95) ? table : ref("")}}));
  }

 private:
  // Members in the given order, or shuffled, with one now and then missing or repeated.
  json fields(std::vector<std::pair<std::string, json>> items) {
    // Needs at least one item, because below() divides by the count. This is a rotation: a, b, c
    // can become b, c, a but not b, a, c.
    if (c_.chance(20)) std::rotate(items.begin(), items.begin() + c_.below(uint32_t(items.size())), items.end());
    if (c_.chance(4) && !items.empty()) items.erase(items.begin() + c_.below(uint32_t(items.size())));
    json out = json::object();
    for (auto& [k, v] : items) out[k] = v;
    // Without the "x" the key normally exists already, so its value is replaced by a number; with
    // it, an unknown member is added.
    if (c_.chance(3) && !items.empty()) out[items.front().first + (c_.chance(50) ? "" : "x")] = c_.u32();
    return out;
  }
  json node(const std::string& type, int id, json f) {
    if (c_.chance(2)) return json(c_.u32());  // a node of the wrong kind
    // These three members go through fields() as well, so a node can lack its type, id or fields,
    // or have them in another order.
    return fields({{"type", c_.chance(97) ? json(type) : json("System.JSON.TJSONNumber")},
                   {"id", c_.chance(97) ? json(id) : json(int(c_.below(40)))},
                   {"fields", std::move(f)}});
  }
  json ref(const std::string& type) {
    // Points to a node by id instead of holding it. With one pair the ids normally run from 1 to
    // 5, so a ref of 6 to 12 finds nothing.
    json r = json::object();
    if (!type.empty()) r["type"] = type;
    r["ref"] = c_.chance(80) ? json(int(1 + c_.below(12))) : json(std::to_string(c_.below(9)));
    return r;
  }
  json text(const std::string& t, int id) {
    if (c_.chance(10)) {  // the string-builder form
      // Adding 100 keeps the buffer's id apart from the regular ones, which end at 14 with the
      // maximum of four entries.
      json buffer = node("System.SysUtils.TStringBuilder", id + 100,
                         fields({{"FData", t}, {"FLength", int(t.size())}, {"FMaxCapacity", int(t.size())}}));
      return node("System.JSON.TJSONString", id, fields({{"FStrBuffer", buffer}, {"FIsNull", false}, {"FOwned", true}}));
    }
    return node(c_.chance(95) ? "System.JSON.TJSONString" : "System.JSON.TJSONNumber", id,
                fields({{"FValue", c_.chance(97) ? json(t) : json(c_.u32())}, {"FIsNull", false}, {"FOwned", true}}));
  }
  json entry(uint32_t k) {
    // Three ids for each pair, after the 1 and 2 used by list(): entry 0 has 3, 4 and 5, entry 1
    // has 6, 7 and 8.
    const int id = int(3 + 3 * k);
    // Drawn anew for each entry, so two entries can carry the same dataset; with none given the
    // text is empty.
    const std::string value = encoded_.empty() ? std::string() : base64Text(c_, encoded_[c_.below(uint32_t(encoded_.size()))]);
    json name = c_.chance(95) ? text("FDMemTable" + std::to_string(k), id + 1) : ref("System.JSON.TJSONString");
    json v = c_.chance(93) ? text(value, id + 2) : c_.chance(50) ? ref("System.JSON.TJSONString") : node("System.JSON.TJSONTrue", id + 2, json::object());
    return node("System.JSON.TJSONPair", id, fields({{"FJsonString", name}, {"FJsonValue", v}, {"FOwned", true}}));
  }

  Choices& c_;
  std::vector<std::string> encoded_;
};

}  // namespace fuzzing
