// Paths are UTF-8 strings everywhere in the program. On Windows a path or a file
// opened from a narrow string is read in the system's ANSI code page, so a folder
// called "São Paulo" or the file "Conexão.ini" would be another name there; every
// path reaches the system through these functions, which convert it to UTF-16.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace vendas::platform {

// The path named by the UTF-8 text `utf8`. Never throws: a byte that is not
// UTF-8 stands for U+FFFD, a name no file has.
std::filesystem::path pathOf(std::string_view utf8);

// The UTF-8 text of `path`.
std::string utf8Of(const std::filesystem::path& path);

// std::fopen of the file named by the UTF-8 `path`; nullptr (errno set) when it cannot.
std::FILE* openFile(const std::string& path, const char* mode);

}  // namespace vendas::platform
