#include "service/TFDJSONDataSets.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>

#include "data/TDM.h"
#include "service/Base64.h"
#include "service/DatasetImage.h"
#include "service/FirebirdImage.h"
#include "service/JsonText.h"
#include "service/Zlib.h"

namespace vendas {

// ---------------------------------------------------------------------------
// Writer and reader operations

namespace {

// Writes the encoded form of an image while the image is being written: each
// piece of the image is compressed as it arrives and each piece of the zlib
// stream is written in Base64 as it comes out, so neither the image nor the
// compressed stream is ever held whole. The stream starts with bytes known only
// at the end (the image's header, see DeferredPrefixDeflater): their text is
// written over a placeholder of the same length then. The text is kept in
// pieces and joined once, at its exact size, when taken.
class Base64ZlibImageSink : public image::ImageSink {
 public:
  Base64ZlibImageSink()
      : base64_([this](std::string_view text) { keep(text); }),
        deflater_([this](std::string_view bytes) { compressed(bytes); }) {
    base64_.append(std::string(kHeadBytes, '\0'));
  }

  void body(std::string_view bytes) override { deflater_.append(bytes); }

  void finish(std::string_view header, std::string_view dictionary) override {
    deflater_.append(dictionary);
    std::string head = deflater_.finish(header);  // the rest of the stream goes out first
    base64_.finish();
    if (head.size() != kHeadBytes || afterHead_.size() != 2 || pieces_.empty())
      throw std::logic_error("dataset image: unexpected zlib stream head");
    head += afterHead_;  // 21 bytes: seven whole groups at the start of the first line
    const std::string text = Base64Writer::HeadText(head);
    pieces_.front().replace(0, text.size(), text);
  }

  // The whole text.
  std::string take() {
    size_t total = 0;
    for (const auto& piece : pieces_) total += piece.size();
    std::string text;
    text.reserve(total);
    for (auto& piece : pieces_) {
      text += piece;
      std::string().swap(piece);
    }
    pieces_.clear();
    return text;
  }

 private:
  static constexpr size_t kHeadBytes = DeferredPrefixDeflater::kHeadBytes + image::kHeaderSize;
  static constexpr size_t kPieceSize = size_t(1) << 20;

  void compressed(std::string_view bytes) {
    if (afterHead_.size() < 2) afterHead_.append(bytes.substr(0, 2 - afterHead_.size()));
    base64_.append(bytes);
  }

  void keep(std::string_view text) {
    if (pieces_.empty() || pieces_.back().size() + text.size() > pieces_.back().capacity()) {
      pieces_.emplace_back();
      pieces_.back().reserve(std::max(pieces_.size() == 1 ? size_t(64) << 10 : kPieceSize, text.size()));
    }
    pieces_.back().append(text);
  }

  std::vector<std::string> pieces_;
  std::string afterHead_;  // the first two stream bytes after the head
  Base64Writer base64_;
  DeferredPrefixDeflater deflater_;
};

}  // namespace

namespace TFDJSONDataSetsWriter {

void ListAdd(TFDJSONDataSets& list, Query& dataset) {
  Base64ZlibImageSink sink;
  WriteQueryImage(dataset, sink);
  TFDJSONDataSets::Entry entry;
  entry.name = dataset.name();
  entry.encoded = sink.take();
  list.FDataSets.push_back(std::move(entry));
  list.FOwnsDataSets = false;
}

}  // namespace TFDJSONDataSetsWriter

namespace TFDJSONDataSetsReader {

int GetListCount(const TFDJSONDataSets* list) {
  if (!list) throw std::runtime_error("Cannot read. List is nil");
  return static_cast<int>(list->FDataSets.size());
}

MemTable& GetListValue(const TFDJSONDataSets* list, int index) {
  if (!list) throw std::runtime_error("Cannot read. List is nil");
  if (index < 0 || static_cast<size_t>(index) >= list->FDataSets.size()) {
    throw std::runtime_error("Argument out of range");
  }
  const auto& entry = list->FDataSets[static_cast<size_t>(index)];
  if (!entry.table) throw std::runtime_error("Cannot read. The list entry holds no decoded table");
  return *entry.table;
}

}  // namespace TFDJSONDataSetsReader

std::string EncodeDataset(std::string_view image) {
  std::string text;
  PutBase64(&text, ZlibCompress(image));
  return text;
}

MemTable DecodeDataset(std::string_view text) {
  std::string compressed;
  GetBase64(text, &compressed);
  const std::string image = ZlibInflate(compressed, kMaxInflatedImage);
  return image::ToMemTable(image::ReadImage(image));
}

// ---------------------------------------------------------------------------
// JSON node form

namespace {

constexpr const char* kStringType = "System.JSON.TJSONString";
constexpr const char* kNumberType = "System.JSON.TJSONNumber";

// Characters that Base64 text holds and JSON writes as they are.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[size_t(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[size_t(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[size_t(c)] = true;
  t['+'] = t['='] = true;
  return t;
}
constexpr std::array<bool, 256> kBase64Plain = makePlainTable();

// Appends Base64 text (with its line breaks) as a quoted JSON string, as
// appendJsonString writes it: "/" as \/, CR as \r, LF as \n. Appends nothing
// and answers false when the text holds any other character.
bool appendBase64JsonString(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out.reserve(start + text.size() + text.size() / 16 + 2);
  out += '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (kBase64Plain[c]) continue;
    out.append(run, size_t(p - run));
    switch (c) {
      case '/': out += "\\/"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out.resize(start); return false;
    }
    run = p + 1;
  }
  out.append(run, size_t(end - run));
  out += '"';
  return true;
}

void appendStringNode(std::string& out, int id, std::string_view text) {
  out += R"({"type":"System.JSON.TJSONString","id":)";
  out += std::to_string(id);
  out += R"(,"fields":{"FValue":)";
  if (!appendBase64JsonString(out, text)) appendJsonString(out, text);
  out += R"(,"FIsNull":false,"FOwned":true}})";
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("Cannot read the dataset list: " + what); }

// The nodes of a list by their "id", so that {"type","ref"} nodes can stand for them.
class NodeIndex {
 public:
  explicit NodeIndex(const nlohmann::json& root) {
    // Iterative walk: the depth of the document must not reach the call stack.
    std::vector<const nlohmann::json*> pending{&root};
    while (!pending.empty()) {
      const nlohmann::json* n = pending.back();
      pending.pop_back();
      if (n->is_object()) {
        const auto id = n->find("id");
        if (id != n->end() && id->is_number_integer() && !n->contains("ref")) {
          byId_.emplace(id->get<int64_t>(), n);  // the first node with an id keeps it
        }
        for (const auto& [key, child] : n->items()) {
          if (child.is_structured()) pending.push_back(&child);
        }
      } else if (n->is_array()) {
        for (const auto& child : *n) {
          if (child.is_structured()) pending.push_back(&child);
        }
      }
    }
  }

  // The node itself, or the node a reference stands for.
  const nlohmann::json& resolve(const nlohmann::json& n) const {
    if (!n.is_object()) return n;
    const auto ref = n.find("ref");
    if (ref == n.end()) return n;
    if (!ref->is_number_integer()) fail("a reference without a node id");
    const auto it = byId_.find(ref->get<int64_t>());
    if (it == byId_.end()) fail("a reference to an unknown node " + ref->dump());
    return *it->second;
  }

  // The "fields" object of a node.
  const nlohmann::json& fields(const nlohmann::json& node, const char* what) const {
    const nlohmann::json& n = resolve(node);
    if (!n.is_object()) fail(std::string("the ") + what + " is not an object");
    const auto f = n.find("fields");
    if (f == n.end() || !f->is_object()) fail(std::string("the ") + what + " has no fields");
    return *f;
  }

  const nlohmann::json& member(const nlohmann::json& fields, const char* name, const char* what) const {
    const auto m = fields.find(name);
    if (m == fields.end()) fail(std::string("the ") + what + " has no " + name);
    return resolve(*m);
  }

  // The text of a string node: its "FValue", or the "FData" of its "FStrBuffer".
  std::string text(const nlohmann::json& node, const char* what) const {
    const nlohmann::json& f = fields(node, what);
    if (const auto v = f.find("FValue"); v != f.end()) {
      const nlohmann::json& value = resolve(*v);
      if (value.is_string()) return value.get<std::string>();
      if (value.is_null()) return {};
      if (value.is_number()) return value.dump();
      fail(std::string("the ") + what + " holds no text");
    }
    if (const auto b = f.find("FStrBuffer"); b != f.end()) {
      const nlohmann::json& data = member(fields(*b, "string buffer"), "FData", "string buffer");
      if (!data.is_string()) fail("the string buffer holds no text");
      return data.get<std::string>();
    }
    fail(std::string("the ") + what + " holds no text");
  }

 private:
  std::unordered_map<int64_t, const nlohmann::json*> byId_;
};

std::string typeOf(const nlohmann::json& node) {
  const auto t = node.find("type");
  return t != node.end() && t->is_string() ? t->get<std::string>() : std::string();
}

}  // namespace

void writeListNode(std::string& out, const TFDJSONDataSets* list) {
  if (!list) {
    out += "null";
    return;
  }
  out += R"({"type":"Data.FireDACJSONReflect.TFDJSONDataSets","id":1,"fields":{"FDataSets":)";
  out += R"({"type":"System.JSON.TJSONObject","id":2,"fields":{"FMembers":[)";
  int id = 3;
  for (const auto& entry : list->FDataSets) {
    if (id > 3) out += ',';
    out += R"({"type":"System.JSON.TJSONPair","id":)";
    out += std::to_string(id);
    out += R"(,"fields":{"FJsonString":)";
    appendStringNode(out, id + 1, entry.name);
    out += R"(,"FJsonValue":)";
    appendStringNode(out, id + 2, entry.encoded);
    out += R"(,"FOwned":true}})";
    id += 3;
  }
  out += R"(],"FOwned":true}}}})";
}

std::unique_ptr<TFDJSONDataSets> readListNode(const nlohmann::json& node) {
  if (node.is_null()) return nullptr;
  if (!node.is_object()) fail("expected an object or null");
  try {
    const NodeIndex index(node);
    const nlohmann::json& table = index.member(index.fields(node, "list node"), "FDataSets", "list node");
    const nlohmann::json& members = index.member(index.fields(table, "table node"), "FMembers", "table node");
    if (!members.is_array()) fail("FMembers is not an array");

    auto list = std::make_unique<TFDJSONDataSets>();
    for (const nlohmann::json& member : members) {
      const nlohmann::json& pair = index.fields(member, "entry node");
      const nlohmann::json& valueNode = index.member(pair, "FJsonValue", "entry node");
      const std::string type = valueNode.is_object() ? typeOf(valueNode) : std::string();
      if (type != kStringType && type != kNumberType) continue;
      TFDJSONDataSets::Entry entry;
      entry.name = index.text(index.member(pair, "FJsonString", "entry node"), "name node");
      entry.table = std::make_unique<MemTable>(DecodeDataset(index.text(valueNode, "value node")));
      list->FDataSets.push_back(std::move(entry));
    }
    return list;
  } catch (const nlohmann::json::exception& e) {
    fail(e.what());
  }
}

}  // namespace vendas
