// An encoded dataset as it travels inside a list: Base64 of a zlib stream of an image.
#include "CodecFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return vendas::FuzzEncodedDataset(data, size); }
