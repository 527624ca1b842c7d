/*
 * Gives tests a scratch folder tied to the life of a TempDir object, and whole-file reads and
 * writes in binary mode, so no line-ending conversion changes the bytes.
 */
#include "support/Files.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace testsupport {

std::string randomSuffix() {
  std::random_device rd;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
  return buf;
}

TempDir::TempDir() {
  path_ = (fs::temp_directory_path() / ("vendas-test-" + randomSuffix())).string();
  fs::create_directories(path_);
  fs::permissions(path_, fs::perms::all);  // the Firebird server user must reach it
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failure without throwing; an exception leaving a
  // destructor would end the test process.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Paths are UTF-8, as in the program.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream o(fs::u8path(path), std::ios::binary | std::ios::trunc);
  o.write(bytes.data(), std::streamsize(bytes.size()));
  if (!o) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as "", the same as an empty one.
  std::ifstream in(fs::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
