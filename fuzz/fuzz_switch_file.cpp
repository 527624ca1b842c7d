// The switch-file reader (UTF-8, UTF-16 or Windows-1252 lines), then a write of the
// switch, which must read back as written.
#include <cstdlib>
#include <stdexcept>

#include "FuzzFile.h"
#include "data/SwitchFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzzing::scratchFile("CVENDEXT.INI");
  fuzzing::writeScratch(path, data, size);
  try {
    vendas::switchfile::readValue(path);
    vendas::switchfile::writeValue(path, "SIM");
    const auto back = vendas::switchfile::readValue(path);
    if (!back || *back != "SIM") {
      std::fprintf(stderr, "the value written does not read back: %s\n", back ? back->c_str() : "(absent)");
      std::abort();
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
