// Run-time loading of shared libraries.
#include "platform/Library.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/Path.h"
#else
#include <dlfcn.h>
#endif

namespace vendas::platform {

#ifdef _WIN32

namespace {

// The system allocates the message and stores its address in `text`, hence the cast of the
// pointer's own address; LocalFree releases it once copied. A code with no message gives its
// number, as in "error 99999".
std::string lastErrorText(DWORD code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n && text ? std::string(text, n) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  // System messages usually end in a line break: "Not found.\r\n" becomes "Not found.".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message;
}

}  // namespace

bool Library::open(const std::string& path) {
  // The path is UTF-8; the dependencies of a library given by its full path are
  // looked for in its own folder first.
  const std::filesystem::path file = pathOf(path);
  // A bare name such as "x.dll" has no parent path, so it gets 0 and the standard search order.
  const DWORD flags = file.has_parent_path() ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, flags);
  if (!module) {
    // Some messages name the file as "%1" ("Bad EXE format for %1.").
    std::string why = lastErrorText(GetLastError());
    if (const size_t at = why.find("%1"); at != std::string::npos) why.replace(at, 2, path);
    error_ = path + ": " + why;
    return false;
  }
  handle_ = module;
  error_.clear();
  return true;
}

void* Library::symbol(const char* name) const {
  if (!handle_) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string moduleFileName(const std::string& base) { return base + ".dll"; }

#else

bool Library::open(const std::string& path) {
  // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
  // keeps the library's symbols out of those loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // Reading dlerror also clears it, so the one result is kept for both the test and the text.
    const char* why = dlerror();
    error_ = why ? why : path + ": cannot be loaded";
    return false;
  }
  handle_ = handle;
  error_.clear();
  return true;
}

// A null handle must not reach dlsym: on glibc it equals RTLD_DEFAULT and would search the whole
// process.
void* Library::symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

std::string moduleFileName(const std::string& base) { return base + ".so"; }

#endif

}  // namespace vendas::platform
