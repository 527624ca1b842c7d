// Entry points for fuzzing the decoders of uploaded data with arbitrary bytes
// (e.g. from a libFuzzer LLVMFuzzerTestOneInput). Each returns 0 both when the
// input decodes and when it is rejected cleanly; a crash, a hang, an over-read
// or an exception of another kind is a fault.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vendas {

// A binary dataset image: parse, then convert to the table the intakes read.
int FuzzDatasetImage(const uint8_t* data, size_t size);
// An encoded dataset (Base64 text of a zlib stream of an image).
int FuzzEncodedDataset(const uint8_t* data, size_t size);
// JSON text holding a dataset-list node.
int FuzzDatasetList(const uint8_t* data, size_t size);

}  // namespace vendas
