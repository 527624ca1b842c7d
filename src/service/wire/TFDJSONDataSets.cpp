#include "service/wire/TFDJSONDataSets.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "service/wire/Base64.h"
#include "service/wire/DatasetImage.h"
#include "service/wire/JsonText.h"
#include "service/wire/Zlib.h"

namespace vendas {

// ---------------------------------------------------------------------------
// Reader operations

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

MemTable DecodeDataset(std::string_view text, InflateBudget& budget) {
  // The text is decoded and inflated piece by piece: the compressed stream is
  // never held whole. The image's room is reserved for what images of uploads
  // usually inflate to (they compress about five to one), and doubles beyond it.
  // Each image inflates to a bounded multiple of its text (kMaxInflateRatio).
  const size_t ceiling = std::min(budget.remaining, kInflateAllowance + kMaxInflateRatio * text.size());
  ZlibInflater inflater(ceiling, budget.grow);
  inflater.reserve(text.size() * 4 + 65536);
  GetBase64(text, [&](std::string_view bytes) { inflater.append(bytes); });
  std::string image = inflater.finish();
  budget.remaining -= image.size();
  if (budget.grow) budget.grow(kTableIndexPerImageByte * image.size());
  return image::ReadMemTable(std::move(image));
}

MemTable DecodeDataset(std::string_view text) {
  InflateBudget budget;
  return DecodeDataset(text, budget);
}

// ---------------------------------------------------------------------------
// JSON node form

namespace {

constexpr const char* kStringType = "System.JSON.TJSONString";
constexpr std::string_view kStringNodeTail = R"(,"FIsNull":false,"FOwned":true}})";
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

// The escape of a Base64 text character that JSON does not write as it is; nullptr
// for a character that Base64 text does not hold.
const char* base64Escape(char c) {
  switch (c) {
    case '/': return "\\/";
    case '\r': return "\\r";
    case '\n': return "\\n";
    default: return nullptr;
  }
}

#if defined(__SSE2__)
// Bit i set when byte i of the 16 is one that JSON writes as it is.
inline unsigned plainMask(__m128i v) {
  const auto in = [&](char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(char(lo - 1))), _mm_cmplt_epi8(v, _mm_set1_epi8(char(hi + 1))));
  };
  const __m128i plain = _mm_or_si128(
      _mm_or_si128(in('A', 'Z'), in('a', 'z')),
      _mm_or_si128(in('0', '9'), _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')), _mm_cmpeq_epi8(v, _mm_set1_epi8('=')))));
  return unsigned(_mm_movemask_epi8(plain));
}
#endif

// The bytes the escapes add to `text`; false when it holds a character that is
// neither written as it is nor one of "/", CR and LF.
bool base64EscapeBytes(std::string_view text, size_t& extra) {
  extra = 0;
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= text.size(); i += 16) {
    const unsigned plain = plainMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i)));
    if (plain == 0xFFFF) continue;
    for (unsigned rest = ~plain & 0xFFFF; rest != 0; rest &= rest - 1) {
      if (!base64Escape(text[i + size_t(__builtin_ctz(rest))])) return false;
      ++extra;
    }
  }
#endif
  for (; i < text.size(); ++i) {
    if (kBase64Plain[static_cast<unsigned char>(text[i])]) continue;
    if (!base64Escape(text[i])) return false;
    ++extra;
  }
  return true;
}

// Writes Base64 text (with its line breaks) as JSON string content, as
// appendJsonString writes it: "/" as \/, CR as \r, LF as \n; returns the end of
// what it wrote. REQUIRES: the text holds no other character that needs an
// escape (base64EscapeBytes), and room for its escapes and 16 bytes more.
char* escapeBase64Json(std::string_view text, char* w) {
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  for (; p + 16 <= end; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned plain = plainMask(v);
    if (plain == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      w += 16;
      continue;
    }
    // The whole block first (the escapes then write over its tail, which is
    // written again after them; the room kept at the end takes the overrun).
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    for (size_t k = size_t(__builtin_ctz(~plain & 0xFFFF)); k < 16; ++k) {
      if ((plain >> k) & 1) {
        w[k] = p[k];
        continue;
      }
      const char* escape = base64Escape(p[k]);
      w[k] = escape[0];
      ++w;
      w[k] = escape[1];
    }
    w += 16;
  }
#endif
  for (; p < end; ++p) {
    if (kBase64Plain[static_cast<unsigned char>(*p)]) {
      *w++ = *p;
    } else {
      const char* escape = base64Escape(*p);
      *w++ = escape[0];
      *w++ = escape[1];
    }
  }
  return w;
}

// Appends an entry's value text as a quoted JSON string: the text of its
// compressed stream, or its encoded text (escaped in pieces by the fast path when
// it is Base64 text, else by the general JSON writer).
void appendEntryValue(ReplyText& out, const TFDJSONDataSets::Entry& entry) {
  out.append("\"");
  if (entry.compressed.data()) {
    PutBase64JsonText(out, entry.compressed.view());
    out.append("\"");
    return;
  }
  std::string_view text = entry.encoded;
  size_t extra;
  if (!base64EscapeBytes(text, extra)) {
    std::string quoted;
    appendJsonString(quoted, text);
    out.append(std::string_view(quoted).substr(1));
    return;
  }
  constexpr size_t kStep = size_t(256) << 10;
  while (!text.empty()) {
    const std::string_view step = text.substr(0, kStep);
    char* const start = out.room(2 * step.size() + 16);
    out.commit(size_t(escapeBase64Json(step, start) - start));
    text.remove_prefix(step.size());
  }
  out.append("\"");
}

void appendStringNode(std::string& out, int id, std::string_view text) {
  out += R"({"type":"System.JSON.TJSONString","id":)";
  out += std::to_string(id);
  out += R"(,"fields":{"FValue":)";
  appendJsonString(out, text);
  out += kStringNodeTail;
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
  // A text held in the document is not copied; `scratch` holds one made here.
  std::string_view text(const nlohmann::json& node, const char* what, std::string& scratch) const {
    const nlohmann::json& f = fields(node, what);
    if (const auto v = f.find("FValue"); v != f.end()) {
      const nlohmann::json& value = resolve(*v);
      if (value.is_string()) return value.get_ref<const std::string&>();
      if (value.is_null()) return {};
      if (value.is_number()) return scratch = value.dump();
      fail(std::string("the ") + what + " holds no text");
    }
    if (const auto b = f.find("FStrBuffer"); b != f.end()) {
      const nlohmann::json& data = member(fields(*b, "string buffer"), "FData", "string buffer");
      if (!data.is_string()) fail("the string buffer holds no text");
      return data.get_ref<const std::string&>();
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

namespace {

constexpr std::string_view kListHead =
    R"({"type":"Data.FireDACJSONReflect.TFDJSONDataSets","id":1,"fields":{"FDataSets":)"
    R"({"type":"System.JSON.TJSONObject","id":2,"fields":{"FMembers":[)";
constexpr std::string_view kEntryTail = R"(,"FOwned":true}})";
constexpr std::string_view kListTail = R"(],"FOwned":true}}}})";

// Appends the start of entry k's node, up to its value node (exclusive).
void appendEntryHead(std::string& out, size_t k, const TFDJSONDataSets::Entry& entry) {
  const int id = 3 + 3 * int(k);
  if (k > 0) out += ',';
  out += R"({"type":"System.JSON.TJSONPair","id":)";
  out += std::to_string(id);
  out += R"(,"fields":{"FJsonString":)";
  appendStringNode(out, id + 1, entry.name);
  out += R"(,"FJsonValue":)";
}

}  // namespace

void writeListNode(ReplyText& out, const TFDJSONDataSets* list) {
  if (!list) {
    out.append("null");
    return;
  }
  std::string text(kListHead);  // what comes between the entries' values
  for (size_t k = 0; k < list->FDataSets.size(); ++k) {
    const auto& entry = list->FDataSets[k];
    appendEntryHead(text, k, entry);
    text += R"({"type":"System.JSON.TJSONString","id":)";
    text += std::to_string(3 + 3 * int(k) + 2);
    text += R"(,"fields":{"FValue":)";
    out.append(text);
    appendEntryValue(out, entry);
    text = kStringNodeTail;
    text += kEntryTail;
  }
  text += kListTail;
  out.append(text);
}

void writeListNode(std::string& out, const TFDJSONDataSets* list) {
  ReplyText text;
  writeListNode(text, list);
  for (const ReusedBuffer& piece : text.pieces()) out.append(piece.view());
}

std::string EncodedText(const TFDJSONDataSets::Entry& entry) {
  if (!entry.compressed.data()) return entry.encoded;
  std::string text;
  PutBase64(&text, entry.compressed.view());
  return text;
}

std::unique_ptr<TFDJSONDataSets> readListNode(const nlohmann::json& node) {
  InflateBudget budget;
  return readListNode(node, budget, SIZE_MAX);
}

std::unique_ptr<TFDJSONDataSets> readListNode(const nlohmann::json& node, InflateBudget& budget, size_t maxDecoded) {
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
      if (list->FDataSets.size() < maxDecoded) {
        std::string scratch;
        entry.name = index.text(index.member(pair, "FJsonString", "entry node"), "name node", scratch);
        entry.table = std::make_unique<MemTable>(DecodeDataset(index.text(valueNode, "value node", scratch), budget));
      }
      list->FDataSets.push_back(std::move(entry));
    }
    return list;
  } catch (const nlohmann::json::exception& e) {
    fail(e.what());
  }
}

}  // namespace vendas
