// Operating-system services, kept in one place so the rest of the program stays portable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vendas::platform {

// The path separator of this system, and joining of path parts with it.
char pathSeparator();
std::string joinPath(const std::string& a, const std::string& b);
// The directory part of a path (its parent); a root stays itself.
std::string parentDir(const std::string& path);
std::string currentDir();
// Makes `path` (created when missing) the current directory; false when it cannot.
bool enterDir(const std::string& path);
// The folder that holds the running executable.
std::string executableDir();
std::string executablePath();

// The computer's name as the network knows it (NetBIOS on Windows, hostname elsewhere);
// nullopt when the system cannot tell.
std::optional<std::string> computerName();

bool fileExists(const std::string& path);       // a regular file
bool directoryExists(const std::string& path);
// Last modification time in seconds since 1970 (UTC); nullopt when missing.
std::optional<int64_t> fileModifiedTime(const std::string& path);

// Why readFile could not give a file's bytes.
enum class ReadFile { ok, cannotOpen, tooLarge, failed };
// Reads the whole file at `path` into `bytes`. A file larger than `maxBytes` is
// not read (tooLarge); cannotOpen when it cannot be opened (missing, denied),
// failed when a read fails part way. `bytes` holds the file only on ok.
ReadFile readFile(const std::string& path, std::string& bytes, uint64_t maxBytes = UINT64_MAX);

// Replaces `target` by `source` in one step (rename over an existing file).
bool replaceFile(const std::string& source, const std::string& target);

// An environment variable, or nullopt.
std::optional<std::string> env(const char* name);
// Sets an environment variable of this process (and the programs it starts).
void setEnv(const char* name, const std::string& value);

}  // namespace vendas::platform
