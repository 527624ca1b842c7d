/*
 * Keeps one prefixed setting in a small text file and a separate copy of its value in memory. Both
 * file operations decode the whole file into UTF-8 lines and look for the prefix; a write then
 * changes the matching lines, encodes all of them again in the detected encoding and swaps the
 * result in through a temporary file. File access and the memory copy have a mutex each, so asking
 * for the value never waits for the disk. Neither file operation touches the memory copy: a caller
 * that wants the two to agree must call setCliVendedor itself.
 */
#include "data/SwitchFile.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "data/Platform.h"
#include "platform/Path.h"
#include "text/Text.h"

namespace vendas::switchfile {

namespace {

constexpr char kPrefix[] = "CLIVENDEDOR=";
// The array's size counts its terminating zero: 13 - 1 = 12 characters to compare and to cut off.
constexpr size_t kPrefixLen = sizeof kPrefix - 1;

enum class Encoding { Ansi, Utf8Bom, Utf16Le, Utf16Be };

struct Lines {
  Encoding encoding = Encoding::Ansi;
  std::vector<std::string> lines;  // UTF-8, without line ends
};

Lines decode(const std::string& bytes) {
  Lines out;
  std::string text;
  auto u8 = [&](size_t i) { return uint8_t(bytes[i]); };
  if (bytes.size() >= 3 && u8(0) == 0xEF && u8(1) == 0xBB && u8(2) == 0xBF) {
    out.encoding = Encoding::Utf8Bom;
    // The mark must go, or a switch on the first line would not begin in the first column.
    text = bytes.substr(3);
  } else if (bytes.size() >= 2 && (u8(0) == 0xFF && u8(1) == 0xFE)) {
    out.encoding = Encoding::Utf16Le;
    std::u16string w;
    // Joins two bytes per unit, low byte first: 43 00 gives 0x0043, "C". An odd byte at the end is
    // dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) w += char16_t(u8(i) | (u8(i + 1) << 8));
    text = text::utf16ToUtf8(w);
  } else if (bytes.size() >= 2 && (u8(0) == 0xFE && u8(1) == 0xFF)) {
    out.encoding = Encoding::Utf16Be;
    std::u16string w;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) w += char16_t((u8(i) << 8) | u8(i + 1));
    text = text::utf16ToUtf8(w);
  } else {
    text = text::win1252ToUtf8(bytes);
  }
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    out.lines.push_back(text.substr(start, i - start));
    // CR LF counts as one line end; without this step each would add an empty line, and a rewrite
    // would double the file's line breaks.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Keeps a last line that has no line end. "a\r\n" still gives one line, not a second empty one.
  if (start < text.size()) out.lines.push_back(text.substr(start));
  return out;
}

std::string encode(const Lines& doc) {
  std::string text;
  for (const auto& l : doc.lines) text += l + "\r\n";
  std::string out;
  switch (doc.encoding) {
    case Encoding::Ansi:
      return text::utf8ToWin1252(text);
    case Encoding::Utf8Bom:
      return "\xEF\xBB\xBF" + text;
    case Encoding::Utf16Le:
    case Encoding::Utf16Be: {
      bool le = doc.encoding == Encoding::Utf16Le;
      out = le ? "\xFF\xFE" : "\xFE\xFF";
      for (char16_t c : text::utf8ToUtf16(text)) {
        char lo = char(c & 0xFF), hi = char(c >> 8);
        out += le ? lo : hi;
        out += le ? hi : lo;
      }
      return out;
    }
  }
  return out;
}

// A line shorter than the prefix simply compares unequal. The match is exact, so lower case or a
// leading space makes it an ordinary line.
bool isSwitchLine(const std::string& line) { return line.compare(0, kPrefixLen, kPrefix) == 0; }

std::mutex gValueMutex;
std::string gCliVendedor;
// The switch file is one line; one larger than this is not read.
constexpr uint64_t kMaxFileBytes = 1 << 20;

// The file's bytes; throws the platform's message when it cannot be read.
std::string readBytes(const std::string& file) {
  std::string bytes;
  switch (platform::readFile(file, bytes, kMaxFileBytes)) {
    case platform::ReadFile::ok: return bytes;
    case platform::ReadFile::cannotOpen: throw std::runtime_error("Cannot open file \"" + file + "\". Access is denied");
    case platform::ReadFile::tooLarge:
    case platform::ReadFile::failed: break;
  }
  throw std::runtime_error("Cannot read file \"" + file + "\"");
}

// Readers and the writer of the file take this lock, so a reader never sees half a file.
std::mutex gFileMutex;

}  // namespace

std::string path(const std::string& root) { return platform::joinPath(root, "CVENDEXT.INI"); }

std::optional<std::string> readValue(const std::string& file) {
  std::lock_guard lock(gFileMutex);
  if (!platform::fileExists(file)) return std::nullopt;
  std::optional<std::string> value;
  // The loop runs on after a match, so a later switch line replaces an earlier one. A line with
  // nothing after "=" gives an empty string, which differs from nullopt.
  for (const auto& line : decode(readBytes(file)).lines)
    if (isSwitchLine(line)) value = line.substr(kPrefixLen);
  return value;
}

void writeValue(const std::string& file, const std::string& value) {
  std::lock_guard lock(gFileMutex);
  const std::string line = kPrefix + value;
  Lines doc;
  if (platform::fileExists(file)) {
    doc = decode(readBytes(file));
    bool found = false;
    for (auto& l : doc.lines)
      if (isSwitchLine(l)) {
        l = line;
        found = true;
      }
    if (!found) doc.lines.push_back(line);
  } else {
    doc.lines.push_back(line);
  }
  const std::string out = encode(doc);
  // Write a temporary file beside it and rename, so a failure leaves the file unchanged.
  // A read-only file refuses the write, as the system would.
  if (platform::fileExists(file)) {
    // Opening for both reading and writing neither truncates nor creates the file, so the probe
    // leaves the content alone. It is needed because a rename can succeed on a file that itself
    // refuses writing.
    std::ofstream probe(platform::pathOf(file), std::ios::binary | std::ios::in | std::ios::out);
    if (!probe) throw std::runtime_error("Cannot create file \"" + file + "\". Access is denied");
  }
  const std::string tmp = file + ".tmp";
  std::error_code ignored;
  {
    // The inner block closes the stream before the rename, since Windows can refuse to move a file
    // that is still open.
    std::ofstream o(platform::pathOf(tmp), std::ios::binary | std::ios::trunc);
    if (!o) throw std::runtime_error("Cannot create file \"" + file + "\". The system cannot find the path specified");
    o.write(out.data(), std::streamsize(out.size()));
    // Forces buffered bytes out, so that a full disk shows in the check below and not after the
    // rename.
    o.flush();
    if (!o) {
      std::filesystem::remove(platform::pathOf(tmp), ignored);
      throw std::runtime_error("Cannot create file \"" + file + "\"");
    }
  }
  if (!platform::replaceFile(tmp, file)) {
    std::filesystem::remove(platform::pathOf(tmp), ignored);
    throw std::runtime_error("Cannot create file \"" + file + "\". Access is denied");
  }
}

std::string cliVendedor() {
  std::lock_guard lock(gValueMutex);
  return gCliVendedor;
}

void setCliVendedor(const std::string& value) {
  std::lock_guard lock(gValueMutex);
  gCliVendedor = value;
}

}  // namespace vendas::switchfile
