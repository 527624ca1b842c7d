// Where a query becomes an encoded dataset: ListAdd encodes the statement's
// result at once, while the caller still holds its database lease, so nothing can
// change the result before the reply. Kept out of the wire library, which never
// reaches the database.
#pragma once

#include <cstddef>

#include "service/wire/TFDJSONDataSets.h"

namespace vendas {

class Query;

namespace TFDJSONDataSetsWriter {
// Appends an entry named after the statement ("fQRY_SQL"), holding its whole
// result encoded; opens the statement when it is not open. Clears FOwnsDataSets.
void ListAdd(TFDJSONDataSets& list, Query& dataset);
// The largest dataset image that ListAdd compresses whole with the fast
// compressor (see ZlibCompressWhole); larger ones, and all where the build has no
// fast compressor, are compressed while they are written. Process-wide; 64 MB.
void SetWholeImageLimit(size_t bytes);
}  // namespace TFDJSONDataSetsWriter

}  // namespace vendas
