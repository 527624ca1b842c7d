// The binary dataset reader: a dataset image, read and converted to the table the
// intakes use.
#include "CodecFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return vendas::FuzzDatasetImage(data, size); }
