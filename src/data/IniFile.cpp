#include "data/IniFile.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "data/Platform.h"
#include "platform/Path.h"
#include "text/Text.h"

namespace vendas::ini {

namespace {

enum class Encoding { Ansi, Utf16Le, Utf16Be };

struct Line {
  std::u16string text;  // without its line end
  std::u16string end;   // "\r\n", "\n", "\r" or "" for the last line
};

struct Document {
  Encoding encoding = Encoding::Ansi;
  std::vector<Line> lines;
};

std::u16string widen(const std::string& utf8) { return text::utf8ToUtf16(utf8); }

// A connection file is a few lines; one larger than this is not read (a read that
// fails gives the default), so a wrong file cannot take the program's memory.
constexpr uint64_t kMaxFileBytes = 1 << 20;

// The whole file; false when it cannot be opened, is too large or a read fails.
bool readBytes(const std::string& path, std::string& bytes) {
  return platform::readFile(path, bytes, kMaxFileBytes) == platform::ReadFile::ok;
}

Document parse(const std::string& bytes) {
  Document doc;
  std::u16string text;
  if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
    doc.encoding = Encoding::Utf16Le;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text += char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8));
  } else if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF) {
    doc.encoding = Encoding::Utf16Be;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text += char16_t((uint8_t(bytes[i]) << 8) | uint8_t(bytes[i + 1]));
  } else {
    text = widen(text::win1252ToUtf8(bytes));
  }
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'\r' && text[i] != u'\n') continue;
    size_t endLen = (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ? 2 : 1;
    doc.lines.push_back({text.substr(start, i - start), text.substr(i, endLen)});
    i += endLen - 1;
    start = i + 1;
  }
  if (start < text.size()) doc.lines.push_back({text.substr(start), u""});
  return doc;
}

std::string serialize(const Document& doc) {
  std::u16string text;
  for (const auto& l : doc.lines) text += l.text + l.end;
  std::string out;
  switch (doc.encoding) {
    case Encoding::Ansi:
      return text::utf8ToWin1252(text::utf16ToUtf8(text));
    case Encoding::Utf16Le:
      out = "\xFF\xFE";
      for (char16_t c : text) { out += char(c & 0xFF); out += char(c >> 8); }
      return out;
    case Encoding::Utf16Be:
      out = "\xFE\xFF";
      for (char16_t c : text) { out += char(c >> 8); out += char(c & 0xFF); }
      return out;
  }
  return out;
}

std::u16string trimmed(const std::u16string& s) {
  size_t b = s.find_first_not_of(u" \t");
  if (b == std::u16string::npos) return u"";
  size_t e = s.find_last_not_of(u" \t");
  return s.substr(b, e - b + 1);
}

bool equalNoCase(const std::u16string& a, const std::u16string& b) { return text::iequals(a, b); }

// "[name]" -> name, or nullopt for a line that opens no section.
std::optional<std::u16string> sectionName(const std::u16string& line) {
  auto t = trimmed(line);
  if (t.size() < 2 || t.front() != u'[') return std::nullopt;
  auto close = t.find(u']');
  if (close == std::u16string::npos) return std::nullopt;
  return trimmed(t.substr(1, close - 1));
}

// Index range [first, last) of the lines of a section's body; first == npos when absent.
std::pair<size_t, size_t> findSection(const Document& doc, const std::u16string& section) {
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    auto name = sectionName(doc.lines[i].text);
    if (!name || !equalNoCase(*name, section)) continue;
    size_t j = i + 1;
    while (j < doc.lines.size() && !sectionName(doc.lines[j].text)) ++j;
    return {i + 1, j};
  }
  return {std::string::npos, 0};
}

// Index of the key's line inside [first, last), or npos.
size_t findKey(const Document& doc, size_t first, size_t last, const std::u16string& key) {
  for (size_t i = first; i < last; ++i) {
    const auto& t = doc.lines[i].text;
    auto eq = t.find(u'=');
    if (eq == std::u16string::npos) continue;
    if (equalNoCase(trimmed(t.substr(0, eq)), key)) return i;
  }
  return std::string::npos;
}

}  // namespace

std::optional<std::string> read(const std::string& path, const std::string& section, const std::string& key) {
  if (!platform::fileExists(path)) return std::nullopt;
  std::string bytes;
  if (!readBytes(path, bytes)) return std::nullopt;
  Document doc = parse(bytes);
  auto [first, last] = findSection(doc, widen(section));
  if (first == std::string::npos) return std::nullopt;
  size_t at = findKey(doc, first, last, widen(key));
  if (at == std::string::npos) return std::nullopt;
  const auto& t = doc.lines[at].text;
  std::u16string value = trimmed(t.substr(t.find(u'=') + 1));
  // Windows drops one pair of matching quotes around the whole value.
  if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  if (value.size() > 2047) value.resize(2047);
  return text::utf16ToUtf8(value);
}

void write(const std::string& path, const std::string& section, const std::string& key, const std::string& value) {
  std::string bytes;
  if (!readBytes(path, bytes)) throw std::runtime_error("Unable to write to " + path);
  Document doc = parse(bytes);
  const std::u16string wkey = widen(key);
  const std::u16string entry = wkey + u"=" + widen(value);
  auto [first, last] = findSection(doc, widen(section));
  if (first == std::string::npos) {
    if (!doc.lines.empty() && doc.lines.back().end.empty()) doc.lines.back().end = u"\r\n";
    doc.lines.push_back({u"[" + widen(section) + u"]", u"\r\n"});
    doc.lines.push_back({entry, u"\r\n"});
  } else if (size_t at = findKey(doc, first, last, wkey); at != std::string::npos) {
    doc.lines[at].text = entry;
  } else {
    // After the section's last non-blank line.
    size_t insertAt = last;
    while (insertAt > first && trimmed(doc.lines[insertAt - 1].text).empty()) --insertAt;
    if (insertAt > 0 && doc.lines[insertAt - 1].end.empty()) doc.lines[insertAt - 1].end = u"\r\n";
    doc.lines.insert(doc.lines.begin() + insertAt, Line{entry, u"\r\n"});
  }
  std::string out = serialize(doc);
  // Written in place, like the system's own profile writer: the file keeps its
  // owner and permissions, and a read-only file refuses the write.
  std::ofstream o(platform::pathOf(path), std::ios::binary | std::ios::trunc);
  if (!o) throw std::runtime_error("Unable to write to " + path);
  o.write(out.data(), std::streamsize(out.size()));
  o.flush();
  if (!o) throw std::runtime_error("Unable to write to " + path);
}

}  // namespace vendas::ini
