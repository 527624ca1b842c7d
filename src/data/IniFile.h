// Profile (INI) files as Windows reads and writes them: sections and keys match
// without regard to case; a write replaces the value in place, adding the key (and
// the section) when absent, and leaves every other line and the file's encoding
// (Windows-1252, or UTF-16 LE/BE with its byte-order mark) as they were.
#pragma once

#include <optional>
#include <string>

namespace vendas::ini {

// The value of a key (UTF-8), at most 2047 characters; nullopt when the file,
// the section or the key is absent, and when the file exists but cannot be read
// (the caller then uses its default, as for a missing file, like the system's
// profile reader does).
std::optional<std::string> read(const std::string& path, const std::string& section, const std::string& key);

// Stores a value. REQUIRES: the file exists (callers check). Throws
// std::runtime_error("Unable to write to <path>") when the system refuses the write.
void write(const std::string& path, const std::string& section, const std::string& key, const std::string& value);

}  // namespace vendas::ini
