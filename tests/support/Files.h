// Scratch folders and whole-file reads and writes: the test helpers that build on
// every system (the Windows test programs use them too).
#pragma once

#include <string>

namespace testsupport {

// A fresh empty folder under the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// 16 random hex digits, for names that parallel test processes must not share.
std::string randomSuffix();

// Writes and reads whole files.
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

}  // namespace testsupport
