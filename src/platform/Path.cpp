/*
 * Converts between the program's UTF-8 text and the system's native paths, and opens files by
 * UTF-8 name. On Windows each conversion asks the system for the length, then fills a string of
 * that size; elsewhere the bytes pass through unchanged.
 */
#include "platform/Path.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vendas::platform {

#ifdef _WIN32

namespace {

std::wstring wide(std::string_view utf8) {
  // The conversion call reports failure for a length of 0, so empty text is answered here.
  if (utf8.empty()) return std::wstring();
  // Without MB_ERR_INVALID_CHARS a malformed sequence becomes U+FFFD.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // With an explicit source length, `n` counts no terminator: "São" is 4 bytes in UTF-8 and gives
  // 3 units.
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace

std::filesystem::path pathOf(std::string_view utf8) { return std::filesystem::path(wide(utf8)); }

std::string utf8Of(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::FILE* openFile(const std::string& path, const char* mode) {
  // _wfopen takes both arguments as wide strings, so the mode is converted too.
  return _wfopen(wide(path).c_str(), wide(mode).c_str());
}

#else

std::filesystem::path pathOf(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string utf8Of(const std::filesystem::path& path) { return path.native(); }

std::FILE* openFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

#endif

}  // namespace vendas::platform
