// Helpers of the reliability and fault tests: upload bodies as a mobile client
// sends them, and a database probe that reads the state the server left behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/TDM.h"
#include "data/Transaction.h"
#include "service/wire/DatasetImage.h"
#include "service/wire/UploadFixture.h"
#include "support/TestSupport.h"

namespace reliability {

inline std::string call(const std::string& operation) { return "/datasnap/rest/TServerMethods1/" + operation; }
inline const std::string kPutPedido = call("%22PutPedido%22");
inline const std::string kPutItens = call("%22PutItens%22");

// One order header row whose PED_IDMOVEL is `mobileId`; an empty client id makes
// the database refuse it (PED_CCLI is an integer).
inline fixtures::UploadRow headerRow(const std::string& mobileId, const std::string& client = "1") {
  return {mobileId, client, "1", "1", "2", "TAB2", "Ag", "30", "99.5", "obs", "1"};
}

inline std::string headerBody(const std::vector<fixtures::UploadRow>& rows) {
  using vendas::image::dtDouble;
  using vendas::image::dtInt32;
  using vendas::image::dtWideString;
  static const std::vector<fixtures::UploadColumn> columns = fixtures::orderHeaderColumns();
  return fixtures::listNode({fixtures::uploadImage(columns, rows)}).dump();
}

// One item: `quantity` units of `product`; a non-numeric product key makes the
// item insert fail after the reservations of the upload have been made.
inline fixtures::UploadRow itemRow(const std::string& product, int quantity) {
  return {product, "2.5", std::to_string(quantity), std::to_string(quantity * 2.5), "N", "0", "TAB1", "2.5"};
}

inline std::string itemsBody(const std::vector<fixtures::UploadRow>& rows, const std::string& orderNumber) {
  using vendas::image::dtDouble;
  using vendas::image::dtWideString;
  const std::vector<fixtures::UploadColumn>& columns = fixtures::kItemColumns;
  return "{\"_parameters\":[" + fixtures::listNode({fixtures::uploadImage(columns, rows)}).dump() + ",\"" +
         orderNumber + "\"]}";
}

// The number in {"result":[N]}, or -1.
inline int64_t resultNumber(const std::string& body) {
  const std::string head = "{\"result\":[";
  if (body.compare(0, head.size(), head) != 0) return -1;
  try {
    return std::stoll(body.substr(head.size()));
  } catch (...) {
    return -1;
  }
}

// Waits (at most 60 s) until `count` statements of attachments other than the one
// `dm` lends for looking, whose text begins with `sqlStart`, are running (a call
// waiting for a locked row is one), or until the other attachments have met a
// locked row `count` more times than when it started (a write does not wait for
// a row: it meets it, gives its attachment back and tries again); false when
// neither happened.
inline bool waitForStatements(vendas::TDM& dm, const std::string& sqlStart, int count) {
  vendas::Lease l = dm.lease();
  vendas::Query& q = l->fQRY_PRO;
  const auto conflicts = [&] {
    q.setSql("SELECT COALESCE(SUM(R.MON$RECORD_CONFLICTS), 0) FROM MON$ATTACHMENTS A JOIN MON$RECORD_STATS R ON "
             "R.MON$STAT_ID = A.MON$STAT_ID WHERE A.MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
    q.open();
    const int64_t n = q.asInt(0);
    q.close();
    return n;
  };
  const int64_t conflictsBefore = conflicts();
  for (int i = 0; i < 6000; ++i) {
    q.setSql("SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE <> 0 AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
             "AND MON$SQL_TEXT STARTING WITH :S");
    q.bind("S", vendas::Value::text(sqlStart));
    q.open();
    const int64_t running = q.asInt(0);
    q.close();
    if (running >= count || conflicts() - conflictsBefore >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Starts the program on `root` connected over TCP to `firebird`: the connection file
// in `root` names the server, and the password reaches the program through the
// environment of its start only.
inline std::unique_ptr<testsupport::ServerProcess> startOverTcp(const std::string& root,
                                                                const testsupport::FirebirdServer& firebird) {
  testsupport::writeFile(root + "/Conexão.ini", "[VORLA]\r\nServer=" + firebird.server() + "\r\n");
  ::setenv("VENDAS_DB_PASSWORD", firebird.password().c_str(), 1);
  auto server = std::make_unique<testsupport::ServerProcess>(root);
  ::unsetenv("VENDAS_DB_PASSWORD");
  return server;
}

// A database module of its own on `database` (the <root>/DADOS/VENTORAX.FDB of a
// demo root), with the connection parameters the program builds for it: through
// `server` when it is not "", else the embedded engine. It connects on first use.
inline std::unique_ptr<vendas::TDM> moduleOn(const std::string& database, const std::string& server = "",
                                             const std::string& password = "",
                                             vendas::Settings settings = {.dbPoolSize = 1}) {
  settings.root = std::filesystem::path(database).parent_path().parent_path().string();
  settings.dbPassword = password;
  auto dm = std::make_unique<vendas::TDM>(std::move(settings));
  dm->rebuildParams(server);
  return dm;
}

// Reads the database through an attachment of its own (embedded path, or a server).
class Probe {
 public:
  Probe(const std::string& database, const std::string& server = "", const std::string& password = "")
      : dm_(moduleOn(database, server, password)) {}
  // The first column of the first row as text ("" for no row); each call is its own transaction.
  std::string scalar(const std::string& sql) {
    vendas::Lease lease = dm_->lease();
    vendas::Query& q = lease->fQRY_SQL;
    q.setSql(sql);
    q.open();
    std::string value = q.eof() ? "" : q.asString(0);
    q.close();
    return value;
  }
  // Runs one statement that answers no rows, in a transaction of its own.
  void run(const std::string& sql) {
    vendas::Lease lease = dm_->lease();
    vendas::Transaction tx(*lease);
    lease->fQRY_SQL.setSql(sql);
    lease->fQRY_SQL.execute();
    tx.commit();
  }
  double number(const std::string& sql) {
    const std::string text = scalar(sql);
    return text.empty() ? 0.0 : std::stod(text);
  }

 private:
  std::unique_ptr<vendas::TDM> dm_;
};

}  // namespace reliability
