// The connection-file reader (profile format, ANSI or UTF-16): the two keys the
// program reads, then a write of the server key, which must read back as written.
#include <cstdlib>
#include <stdexcept>

#include "FuzzFile.h"
#include "data/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzzing::scratchFile("Conexao.ini");
  fuzzing::writeScratch(path, data, size);
  try {
    vendas::ini::read(path, "VORLA", "Server");
    if (auto v = vendas::ini::read(path, "VORLA", "Database"); v && v->size() > 2047 * 4) std::abort();
    vendas::ini::write(path, "VORLA", "Server", "servidor-erp");
    const auto back = vendas::ini::read(path, "VORLA", "Server");
    if (!back || *back != "servidor-erp") {
      std::fprintf(stderr, "the value written does not read back: %s\n", back ? back->c_str() : "(absent)");
      std::abort();
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
