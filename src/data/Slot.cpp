// A pooled slot: one attachment with its current transaction, reopened when the
// server was lost while idle, and the Transaction guard that ends a unit of work.
#include "data/TDMInternal.h"

#include <chrono>
#include <string>

#include "text/Text.h"

namespace vendas {

using namespace Firebird;
using namespace fbapi;

Slot::Slot(TDM& owner, int id)
    : fQRY_SQL(*this, "fQRY_SQL"), fQRY_PRO(*this, "fQRY_PRO"), owner_(owner), id_(id),
      lockTimeoutS_(owner.settings().dbLockTimeoutS),
      noneIsUtf8_(text::iequals(owner.settings().dbCharset, "UTF8")),
      impl_(std::make_unique<Impl>()) {}

Slot::~Slot() {
  try {
    disconnect();
  } catch (...) {
  }
}

bool Slot::connected() const { return impl_->att != nullptr; }
bool Slot::inTransaction() const { return impl_->tra != nullptr; }

// A slot built with older connection parameters is rebuilt only while no unit of
// work is open on it: closing it then would end that work half done.
void Slot::checkGeneration() {
  if (impl_->att && !impl_->tra && !explicitTx_ && generation_ != owner_.generation()) disconnect();
}

void Slot::connect() {
  checkGeneration();
  if (impl_->att) return;
  ConnectionParams p = owner_.params();
  const std::string database = p.get("Database");
  if (database.empty()) throw DbError("Database name is missing");
  const std::string server = p.get("Server");
  const std::string target = server.empty() ? database : server + ":" + database;
  ThrowStatusWrapper status(master()->getStatus());
  IXpbBuilder* dpb = nullptr;
  try {
    dpb = master()->getUtilInterface()->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0);
    if (p.has("User_name")) dpb->insertString(&status, isc_dpb_user_name, p.get("User_name").c_str());
    if (p.has("Password")) dpb->insertString(&status, isc_dpb_password, p.get("Password").c_str());
    // The embedded engine keeps its page cache in this process: a small one keeps
    // the server's memory small (pages it misses come from the system's file cache).
    // A database server sizes its own cache.
    if (server.empty()) dpb->insertString(&status, isc_dpb_config, kEmbeddedConfig);
    IProvider* prov = master()->getDispatcher();
    impl_->att = prov->attachDatabase(&status, target.c_str(), dpb->getBufferLength(&status),
                                      dpb->getBuffer(&status));
    prov->release();
    dpb->dispose();
    status.dispose();
  } catch (const FbException& e) {
    if (dpb) dpb->dispose();
    DbError err = errorOf(e.getStatus(), lockTimeoutS_);
    status.dispose();
    throw err;
  }
  generation_ = owner_.generation();
}

void Slot::disconnect() {
  fQRY_SQL.invalidate();
  fQRY_PRO.invalidate();
  ThrowStatusWrapper status(master()->getStatus());
  if (impl_->tra) {
    // Closing the connection commits what auto-commit started, as the module always
    // has; an explicit unit of work that never reached its commit is rolled back.
    try {
      if (explicitTx_) impl_->tra->rollback(&status);
      else impl_->tra->commit(&status);
    } catch (const FbException&) {
      try { impl_->tra->rollback(&status); } catch (const FbException&) { impl_->tra->release(); }
    }
    impl_->tra = nullptr;
  }
  explicitTx_ = false;
  impl_->dropBlocks();  // before the attachment goes: they belong to it
  if (impl_->att) {
    try {
      impl_->att->detach(&status);
    } catch (const FbException&) {
      impl_->att->release();
    }
    impl_->att = nullptr;
  }
  impl_->primaryKeys.clear();
  impl_->charsets.clear();
  impl_->numericColumns.clear();
  status.dispose();
}

void* Slot::attachment() {
  connect();
  return impl_->att;
}

// Starting a transaction is where a unit of work first reaches the server. An
// attachment that died while the slot was idle (the server was restarted) is
// found here, before anything was done in it, so it is opened again once and the
// work goes on; a loss in the middle of a transaction is never retried.
void* Slot::transaction() {
  attachment();  // connects, or connects again after a parameter change
  if (impl_->tra) return impl_->tra;
  // Read committed, record versions. A writer's transaction does not wait for a
  // locked row (the call waits without its attachment, see runWrite); any other
  // waits at most the setting's time (a 4-byte little-endian count of seconds).
  const auto wait = uint32_t(lockTimeoutS_);
  const unsigned char waitTpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                                   isc_tpb_wait, isc_tpb_lock_timeout, 4, (unsigned char)(wait & 0xFF),
                                   (unsigned char)((wait >> 8) & 0xFF), (unsigned char)((wait >> 16) & 0xFF),
                                   (unsigned char)(wait >> 24)};
  const unsigned char noWaitTpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                                     isc_tpb_nowait};
  const unsigned char* tpb = noWait_ ? noWaitTpb : waitTpb;
  const unsigned tpbSize = noWait_ ? sizeof noWaitTpb : sizeof waitTpb;
  for (int attempt = 1;; ++attempt) {
    auto* att = static_cast<IAttachment*>(attachment());
    ThrowStatusWrapper status(master()->getStatus());
    try {
      impl_->tra = att->startTransaction(&status, tpbSize, tpb);
      status.dispose();
      return impl_->tra;
    } catch (const FbException& e) {
      DbError err = errorOf(e.getStatus(), lockTimeoutS_);
      bool lost = isConnectionLost(e.getStatus()->getErrors());
      status.dispose();
      if (!lost) throw err;
      disconnect();
      if (attempt >= 2) throw err;
    }
  }
}

void Slot::statementDone() {
  if (explicitTx_ || !impl_->tra) return;
  if (fQRY_SQL.cursorOpen() || fQRY_PRO.cursorOpen()) return;
  ThrowStatusWrapper status(master()->getStatus());
  try {
    impl_->tra->commit(&status);
    impl_->tra = nullptr;
  } catch (const FbException& e) {
    DbError err = errorOf(e.getStatus(), lockTimeoutS_);
    status.dispose();
    statementFailed();
    throw err;
  }
  status.dispose();
}

void Slot::statementFailed() {
  if (explicitTx_ || !impl_->tra) return;
  if (fQRY_SQL.cursorOpen() || fQRY_PRO.cursorOpen()) return;
  ThrowStatusWrapper status(master()->getStatus());
  try {
    impl_->tra->rollback(&status);
  } catch (const FbException&) {
    impl_->tra->release();
  }
  impl_->tra = nullptr;
  status.dispose();
}

void Slot::CommitRetaining() {
  if (!impl_->tra) return;
  ThrowStatusWrapper status(master()->getStatus());
  try {
    impl_->tra->commitRetaining(&status);
  } catch (const FbException& e) {
    DbError err = errorOf(e.getStatus(), lockTimeoutS_);
    status.dispose();
    throw err;
  }
  status.dispose();
}

int32_t Slot::fPegarGenerator(const std::string& xGen) {
  fQRY_SQL.sqlClear();
  fQRY_SQL.sqlAdd("SELECT GEN_ID(" + xGen + ",0) FROM RDB$DATABASE");
  fQRY_SQL.open();
  if (fQRY_SQL.eof()) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(fQRY_SQL.asInt(0)));
}

// ===========================================================================
// Transaction

Transaction::Transaction(Slot& slot) : slot_(slot) {
  slot_.fQRY_SQL.close();
  slot_.fQRY_PRO.close();
  slot_.statementDone();  // ends an auto-started transaction
  slot_.transaction();
  slot_.explicitTx_ = true;
}

Transaction::~Transaction() {
  if (open_) {
    try {
      rollback();
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  if (!open_) return;
  slot_.fQRY_SQL.close();
  slot_.fQRY_PRO.close();
  auto* tra = slot_.impl_->tra;
  open_ = false;
  slot_.explicitTx_ = false;
  if (!tra) throw DbError("The transaction was lost before commit");
  ThrowStatusWrapper status(master()->getStatus());
  try {
    tra->commit(&status);
    slot_.impl_->tra = nullptr;
  } catch (const FbException& e) {
    DbError err = errorOf(e.getStatus(), slot_.lockTimeoutS_);
    bool lost = isConnectionLost(e.getStatus()->getErrors());
    try { tra->rollback(&status); } catch (const FbException&) { tra->release(); }
    slot_.impl_->tra = nullptr;
    status.dispose();
    if (lost) slot_.disconnect();
    throw err;
  }
  status.dispose();
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  slot_.fQRY_SQL.invalidate();
  slot_.fQRY_PRO.invalidate();
  slot_.explicitTx_ = false;
  auto* tra = slot_.impl_->tra;
  slot_.impl_->tra = nullptr;
  if (!tra) return;
  ThrowStatusWrapper status(master()->getStatus());
  try {
    tra->rollback(&status);
  } catch (const FbException&) {
    tra->release();
  }
  status.dispose();
}

}  // namespace vendas
