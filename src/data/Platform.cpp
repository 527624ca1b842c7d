// Operating-system services. Everything that differs between Windows and the
// POSIX systems lives here.
#include "data/Platform.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/Path.h"
#include "text/Text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vendas::platform {

namespace fs = std::filesystem;

char pathSeparator() {
#ifdef _WIN32
  return '\\';
#else
  return '/';
#endif
}

std::string joinPath(const std::string& a, const std::string& b) {
  // An empty first part adds no separator, so the result stays relative: joining "" and "a.ini"
  // gives "a.ini", not a path from the root.
  if (a.empty()) return b;
  // A forward slash also counts as a separator on Windows: "C:/data/" and "x" give "C:/data/x",
  // while "C:/data" gets a backslash before "x".
  if (a.back() == pathSeparator() || a.back() == '/') return a + b;
  return a + pathSeparator() + b;
}

std::string parentDir(const std::string& path) {
  fs::path p = pathOf(path);
  // An empty path also ends here, since it equals its own empty root.
  if (p == p.root_path() || !p.has_relative_path()) return utf8Of(p);
  // A trailing separator names the same directory.
  if (!p.has_filename()) p = p.parent_path();
  // For "/a/b/" the step above leaves "/a/b", so this gives "/a"; without it the answer would be
  // "/a/b" itself.
  return utf8Of(p.parent_path());
}

std::string currentDir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : utf8Of(p);
}

bool enterDir(const std::string& path) {
  std::error_code ec;
  fs::create_directories(pathOf(path), ec);
  // This call overwrites the error of the creation above, so only entering the directory decides
  // the result. The current directory belongs to the whole process, so relative paths used
  // afterwards resolve against it.
  fs::current_path(pathOf(path), ec);
  return !ec;
}

std::string executablePath() {
#ifdef _WIN32
  // The name is cut to the buffer's size when longer (paths may pass MAX_PATH).
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::string();
    // A name that fits returns its length without the terminator, always below the buffer size; a
    // cut one returns the full size, so equality means try again.
    if (n < buffer.size()) return utf8Of(fs::path(buffer.substr(0, n)));
    // Doubling from 260 passes this limit at 33280, the eighth attempt, which ends the loop.
    if (buffer.size() >= 32768) return std::string();
    buffer.resize(buffer.size() * 2);
  }
#else
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : utf8Of(p);
#endif
}

// When the executable's path is unknown this is empty, and joinPath then yields the bare file
// name.
std::string executableDir() { return utf8Of(pathOf(executablePath()).parent_path()); }

std::optional<std::string> computerName() {
#ifdef _WIN32
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &size)) return std::nullopt;
  return text::utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(buf), size));
#else
  char buf[256] = {};
  // The last byte is held back and stays zero, so the text is terminated even if a long name is
  // cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
#endif
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(pathOf(path), ec);
}

bool directoryExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(pathOf(path), ec);
}

std::optional<int64_t> fileModifiedTime(const std::string& path) {
#ifdef _WIN32
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(pathOf(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  uint64_t t = (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  // The system counts 100-nanosecond ticks from 1601: dividing gives seconds, and the subtraction
  // moves the start to 1970.
  return int64_t(t / 10000000ull) - 11644473600ll;
#else
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return int64_t(st.st_mtime);
#endif
}

ReadFile readFile(const std::string& path, std::string& bytes, uint64_t maxBytes) {
  try {
    std::ifstream in(pathOf(path), std::ios::binary);
    if (!in) return ReadFile::cannotOpen;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return ReadFile::failed;
    // Checked before memory is reserved; a file of exactly maxBytes is still read.
    if (uint64_t(size) > maxBytes) return ReadFile::tooLarge;
    in.seekg(0, std::ios::beg);
    // Filled apart from the caller's string, which therefore keeps its old content on every
    // failure.
    std::string read;
    read.reserve(size_t(size));
    read.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return ReadFile::failed;
    bytes = std::move(read);
    return ReadFile::ok;
  } catch (const std::exception&) {
    // The stream buffer reports a failed read by throwing.
    return ReadFile::failed;
  }
}

bool replaceFile(const std::string& source, const std::string& target) {
#ifdef _WIN32
  // Without a flag that allows copying, a move to another volume fails, as rename does across file
  // systems.
  return MoveFileExW(pathOf(source).c_str(), pathOf(target).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  return ::rename(source.c_str(), target.c_str()) == 0;
#endif
}

void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  // The narrow variables are in the ANSI code page: UTF-8 goes through the wide ones.
  _wputenv_s(pathOf(name).c_str(), pathOf(value).c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

std::optional<std::string> env(const char* name) {
#ifdef _WIN32
  const wchar_t* v = _wgetenv(pathOf(name).c_str());
  if (!v) return std::nullopt;
  return utf8Of(fs::path(v));
#else
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
#endif
}

}  // namespace vendas::platform
