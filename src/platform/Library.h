// Loading a shared library at run time and finding its functions: dlopen on POSIX,
// LoadLibrary on Windows.
#pragma once

#include <string>

namespace vendas::platform {

class Library {
 public:
  Library() = default;
  // The library stays loaded after the object goes (its code may still be in use
  // at exit); the object only holds the handle.
  Library(const Library&) = default;
  Library& operator=(const Library&) = default;

  // Loads the library at `path` (a bare file name is looked for on the system's
  // search path); false, with error() saying why, when it cannot.
  bool open(const std::string& path);
  bool loaded() const { return handle_ != nullptr; }
  // The address of the exported `name`, or nullptr.
  void* symbol(const char* name) const;
  // Why the last open failed.
  const std::string& error() const { return error_; }

  template <typename Function>
  Function function(const char* name) const { return reinterpret_cast<Function>(symbol(name)); }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// The file name of a loadable module called `base` on this system:
// "base.dll" on Windows, "base.so" elsewhere.
std::string moduleFileName(const std::string& base);

}  // namespace vendas::platform
