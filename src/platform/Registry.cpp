// The registry reads (Windows only).
#include "platform/Registry.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>

#include "platform/Path.h"
#endif

namespace vendas::platform {

#ifdef _WIN32

std::optional<std::string> machineRegistryText(const std::string& key, const std::string& name) {
  // Key and value names convert as paths do.
  const std::wstring wkey = pathOf(key).wstring(), wname = pathOf(name).wstring();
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
  const std::wstring text(buffer.data());
  if (text.empty()) return std::nullopt;  // names no folder
  return utf8Of(text);
}

#else

std::optional<std::string> machineRegistryText(const std::string&, const std::string&) { return std::nullopt; }

#endif

}  // namespace vendas::platform
