// A pooled slot: one attachment with its current transaction, reopened when the
// server was lost while idle; the one way its transaction ends (endTransaction).
#include "data/Slot.h"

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

bool Slot::connected() const { return bool(impl_->att); }
bool Slot::inTransaction() const { return bool(impl_->tra); }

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
  try {
    Status status;
    Ref<IXpbBuilder> dpb(master()->getUtilInterface()->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0));
    if (p.has("User_name")) dpb->insertString(&status, isc_dpb_user_name, p.get("User_name").c_str());
    if (p.has("Password")) dpb->insertString(&status, isc_dpb_password, p.get("Password").c_str());
    // The embedded engine keeps its page cache in this process: a small one keeps
    // the server's memory small (pages it misses come from the system's file cache).
    // A database server sizes its own cache.
    if (server.empty()) dpb->insertString(&status, isc_dpb_config, kEmbeddedConfig);
    Ref<IProvider> provider(master()->getDispatcher());
    impl_->att.reset(provider->attachDatabase(&status, target.c_str(), dpb->getBufferLength(&status),
                                              dpb->getBuffer(&status)));
  } catch (const FbException& e) {
    throw errorOf(e.getStatus(), lockTimeoutS_);
  }
  generation_ = owner_.generation();
}

// Ends the slot's transaction: `commit` (then, if that fails, a rollback) or a
// rollback. The transaction is gone afterwards whatever the engine answered;
// returns the engine's error of a failed commit.
std::optional<DbError> Slot::endTransaction(bool commit) {
  if (!impl_->tra) return std::nullopt;
  std::optional<DbError> failure;
  Status status;
  if (commit) {
    try {
      impl_->tra.end([&](ITransaction* t) { t->commit(&status); });
      return std::nullopt;
    } catch (const FbException& e) {
      failure = errorOf(e.getStatus(), lockTimeoutS_);
    }
  }
  try {
    impl_->tra.end([&](ITransaction* t) { t->rollback(&status); });
  } catch (const FbException&) {
    impl_->tra.reset();
  }
  return failure;
}

void Slot::disconnect() {
  fQRY_SQL.invalidate();
  fQRY_PRO.invalidate();
  // Closing the connection commits what auto-commit started, as the module always
  // has; an explicit unit of work that never reached its commit is rolled back.
  endTransaction(!explicitTx_);
  explicitTx_ = false;
  impl_->dropBlocks();  // before the attachment goes: they belong to it
  if (impl_->att) {
    Status status;
    try {
      impl_->att.end([&](IAttachment* a) { a->detach(&status); });
    } catch (const FbException&) {
      impl_->att.reset();
    }
  }
  impl_->primaryKeys.clear();
  impl_->charsets.clear();
  impl_->numericColumns.clear();
}

IAttachment* Slot::attachment() {
  connect();
  return impl_->att.get();
}

// Starting a transaction is where a unit of work first reaches the server. An
// attachment that died while the slot was idle (the server was restarted) is
// found here, before anything was done in it, so it is opened again once and the
// work goes on; a loss in the middle of a transaction is never retried.
ITransaction* Slot::transaction() {
  attachment();  // connects, or connects again after a parameter change
  if (impl_->tra) return impl_->tra.get();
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
    IAttachment* att = attachment();
    try {
      Status status;
      impl_->tra.reset(att->startTransaction(&status, tpbSize, tpb));
      return impl_->tra.get();
    } catch (const FbException& e) {
      DbError err = errorOf(e.getStatus(), lockTimeoutS_);
      if (err.fault() != DbFault::connectionLost) throw err;
      disconnect();
      if (attempt >= 2) throw err;
    }
  }
}

void Slot::statementDone() {
  if (explicitTx_ || !impl_->tra) return;
  if (fQRY_SQL.cursorOpen() || fQRY_PRO.cursorOpen()) return;
  if (std::optional<DbError> failure = endTransaction(true)) throw *failure;
}

void Slot::statementFailed() {
  if (explicitTx_ || !impl_->tra) return;
  if (fQRY_SQL.cursorOpen() || fQRY_PRO.cursorOpen()) return;
  endTransaction(false);
}

void Slot::CommitRetaining() {
  if (!impl_->tra) return;
  try {
    Status status;
    impl_->tra->commitRetaining(&status);
  } catch (const FbException& e) {
    throw errorOf(e.getStatus(), lockTimeoutS_);
  }
}

int32_t Slot::fPegarGenerator(const std::string& xGen) {
  fQRY_SQL.sqlClear();
  fQRY_SQL.sqlAdd("SELECT GEN_ID(" + xGen + ",0) FROM RDB$DATABASE");
  fQRY_SQL.open();
  if (fQRY_SQL.eof()) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(fQRY_SQL.asInt(0)));
}

}  // namespace vendas
