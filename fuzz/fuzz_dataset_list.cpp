// The dataset-list decoder: JSON text holding a list node, decoded down to its tables.
#include "CodecFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return vendas::FuzzDatasetList(data, size); }
