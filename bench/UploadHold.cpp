// How long an item upload holds the stock rows it reserves, and so how long the
// ERP's own single-row stock update waits behind it.
//
//   bench_upload_hold <database> --items 20,1000,5000 [--products 1001-6000]
//
// For each count N: one upload of N items, spread over the products in turn,
// runs through the server's own intake (`intake::PutItens`, the unit of work a
// request runs); once its first stock row is locked, the ERP (an attachment of
// its own, waiting up to 3600 s for a lock) updates the stock row of the
// upload's lowest product, which the upload locks first, as soon as it sees the
// upload hold it. Prints per N
// "hold_seconds N S" (the upload's whole unit of work: it locks its rows first
// and keeps them until it commits) and "erp_wait_seconds N S" (how long the
// ERP's update waited). <database> is a path (the embedded engine) or
// "host/port:path" (the password from VENDAS_DB_PASSWORD).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "UploadFixture.h"
#include "data/TDM.h"
#include "data/Transaction.h"
#include "data/WriteDeadline.h"
#include "service/OrderIntake.h"

using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void connect(vendas::TDM& dm, const std::string& target) {
  const auto colon = target.find(':');
  const bool remote = colon != std::string::npos && colon > 1;  // "host/port:path", not "C:..."
  dm.setParam("DriverID", "FB");
  if (remote) dm.setParam("Server", target.substr(0, colon));
  dm.setParam("Database", remote ? target.substr(colon + 1) : target);
  dm.setParam("User_name", "SYSDBA");
  if (const char* pw = std::getenv("VENDAS_DB_PASSWORD")) dm.setParam("Password", pw);
  dm.connect();
}

std::vector<int> numbers(const std::string& list) {
  std::vector<int> out;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    out.push_back(std::stoi(list.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_upload_hold <database> --items 20,1000 [--first 1001 --last 6000]\n");
    return 2;
  }
  const std::string target = argv[1];
  std::string items = "20,100,1000,2000,5000";
  int first = 1001, last = 6000;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--items") items = v;
    else if (k == "--first") first = std::stoi(v);
    else if (k == "--last") last = std::stoi(v);
  }
  vendas::Settings settings;
  settings.dbPoolSize = 2;
  settings.dbIdleCloseS = 0;
  settings.maxUploadRows = 10000000;
  settings.dbLockTimeoutS = 3600;  // measure, never give up
  vendas::TDM dm(settings), erp(settings);  // the ERP: a slot that waits, one that does not
  connect(dm, target);
  connect(erp, target);

  // The products that have a stock row, in the range.
  std::vector<std::string> products;
  {
    vendas::Lease l = dm.lease();
    l->fQRY_SQL.setSql("SELECT PROD_ID FROM G_PROD WHERE PROD_ID BETWEEN " + std::to_string(first) + " AND " +
                       std::to_string(last) + " ORDER BY PROD_ID");
    for (l->fQRY_SQL.open(); !l->fQRY_SQL.eof(); l->fQRY_SQL.next()) products.push_back(l->fQRY_SQL.asString(0));
  }
  if (products.empty()) {
    std::fprintf(stderr, "no stock rows between %d and %d\n", first, last);
    return 1;
  }

  for (int n : numbers(items)) {
    std::vector<fixtures::UploadRow> rows;
    std::string lowest;
    for (int i = 0; i < n; ++i) {
      const std::string& p = products[size_t(i) % products.size()];
      rows.push_back({p, "2.5", "1", "2.5", "N", "0", "TAB1", "2.5"});
      if (lowest.empty() || std::stoll(p) < std::stoll(lowest)) lowest = p;
    }
    auto list = fixtures::uploadList(fixtures::kItemColumns, rows);
    std::atomic<bool> started{false}, done{false};
    double erpWait = -1;
    std::thread erpThread([&] {
      // Once the upload holds the row (an update that does not wait meets it; one
      // that does not meet it is undone), the ERP's own update, which waits.
      while (!started) std::this_thread::yield();
      for (bool held = false; !held;) {
        if (done) return;
        vendas::Lease probe = erp.lease(vendas::LeaseUse::write);
        vendas::Transaction tx(*probe);
        try {
          probe->fQRY_SQL.setSql("UPDATE G_PROD SET PROD_ESTOQ = PROD_ESTOQ WHERE PROD_ID = " + lowest);
          probe->fQRY_SQL.execute();
        } catch (const vendas::DbError& e) {
          held = e.rowBusy();
        }
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const auto t = Clock::now();
      for (int attempt = 0; attempt < 2; ++attempt) {
        vendas::Lease l = erp.lease();
        vendas::Transaction tx(*l);
        try {
          l->fQRY_SQL.setSql("UPDATE G_PROD SET PROD_ESTOQ = PROD_ESTOQ WHERE PROD_ID = " + lowest);
          l->fQRY_SQL.execute();
          tx.commit();
          break;
        } catch (const std::exception&) {
          // Firebird 3 answers a waiting update with a conflict when the upload
          // commits; the ERP runs it again.
        }
      }
      erpWait = since(t);
    });
    vendas::MemTable mem;
    const auto t = Clock::now();
    started = true;
    vendas::intake::PutItens(vendas::DbCaller(dm), mem, list.get(), "990001", "bench");
    const double hold = since(t);
    done = true;
    erpThread.join();
    std::printf("hold_seconds %d %.3f\n", n, hold);
    std::printf("erp_wait_seconds %d %.3f\n", n, erpWait);
    std::fflush(stdout);
    // The items go again, so every run starts from the same table size.
    vendas::Lease l = dm.lease();
    l->fQRY_SQL.setSql("DELETE FROM TBPREVENDA WHERE NPREVENDA = 990001");
    l->fQRY_SQL.execute();
  }
  return 0;
}
