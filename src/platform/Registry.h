// Reading the Windows registry; on other systems there is none and every read
// gives nothing.
#pragma once

#include <optional>
#include <string>

namespace vendas::platform {

// The text value `name` of the key `key` under HKEY_LOCAL_MACHINE (the 64-bit view),
// in UTF-8; nullopt when the key or value is missing, empty or not text.
std::optional<std::string> machineRegistryText(const std::string& key, const std::string& name);

}  // namespace vendas::platform
