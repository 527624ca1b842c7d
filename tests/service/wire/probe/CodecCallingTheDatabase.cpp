// Built only by the test WireLink.CodecCallingTheDatabaseFailsToLink: a codec that
// opens the database module, linked the way the wire tests are. The link must
// fail on the call, which is how the wire library is kept free of the database.
#include "data/TDM.h"

namespace vendas {

void codecCallingTheDatabase() {
  TDM dm(Settings{});
  dm.connect();
}

}  // namespace vendas
