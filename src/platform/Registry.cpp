// The registry reads (Windows only).
#include "platform/Registry.h"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <vector>
#endif

namespace vendas::platform {

#ifdef _WIN32

namespace {

std::wstring wide(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

std::string utf8(const std::wstring& text) {
  const auto u8 = std::filesystem::path(text).u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

std::optional<std::string> machineRegistryText(const std::string& key, const std::string& name) {
  const std::wstring wkey = wide(key), wname = wide(name);
  DWORD type = 0, size = 0;
  // A text value (REG_EXPAND_SZ alone is refused without RRF_NOEXPAND); a 64-bit
  // program reads the 64-bit view.
  const DWORD flags = RRF_RT_REG_SZ;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, wkey.c_str(), wname.c_str(), flags, &type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  // The second call fails (and gives nothing) if the value grew in between.
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1);
  size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, wkey.c_str(), wname.c_str(), flags, &type, buffer.data(), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return utf8(std::wstring(buffer.data()));
}

#else

std::optional<std::string> machineRegistryText(const std::string&, const std::string&) { return std::nullopt; }

#endif

}  // namespace vendas::platform
