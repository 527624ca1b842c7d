// Representatives working through a load balancer in front of several server
// instances on one database, and the check of what the database holds after.
//
//   bench_multi --port P --db HOST/PORT:PATH --reps 50 --seconds 40 --products a,b,...
//               [--items 5] [--events FILE] [--killed-upstream ADDR] [--grace 15] [--timeout 30]
//               [--erp 1]
//
// Each representative (a thread) syncs (every download the app makes) and then
// uploads orders (PutPedido, then PutItens under the number answered) until the
// time is up, syncing again every 5 orders. Every order takes `items` distinct
// products from the shared list in a random order, so instances lock the same
// stock rows in different orders. A 403 (session unknown: its instance died or
// the request reached another one) starts a new session and repeats the call,
// which the server did not run; so is the busy answer (500, all request modules
// in use), after a pause, and counted. A download that got no answer is repeated;
// an upload that got no answer (connection lost, 502) is recorded as unknown.
// Meanwhile (unless --erp 0) the ERP writes too: stock on hand of the shared
// products and order headers of its own, in short transactions.
//
// The events file (written by bench/multi/run.sh) holds "kill <epoch ms>" and
// "up <epoch ms>" lines: failures to reach an instance are expected from the kill
// until `grace` seconds after the restart, nowhere else. After the run, from the
// database (password from VENDAS_DB_PASSWORD):
//   - an order answered with a number is stored once under that number, with
//     exactly its items when PutItens was answered with success;
//   - an order answered with an error is absent (no header; no items);
//   - an order without an answer is stored whole or absent;
//   - every shared product's reserved stock rose by exactly the quantities of the
//     items stored, and available = on hand - reserved.
// Prints figures as "key value" lines and every violation; exits 1 on any.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchHttp.h"
#include "data/TDM.h"
#include "data/Transaction.h"

using namespace bench;

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Options {
  int port = 0;
  std::string db;
  int reps = 50;
  int seconds = 40;
  int items = 5;
  int timeout = 30;
  int grace = 15;
  std::vector<int> products;
  std::string events;
  std::string killedUpstream;
  bool erp = true;  // the ERP writes stock and orders at the same time
};

// One HTTP call as the client saw it.
struct CallRecord {
  int64_t at = 0;  // when the answer (or the failure) came
  int client = 0;
  std::string op;
  int status = 0;
  bool timedOut = false;
  std::string upstream;  // the instance that answered (X-Upstream, set by nginx)
  std::string body;      // the start of an error answer
  bool refused = false;  // the busy answer: nothing ran
};

// The answer of an instance whose request modules are all busy.
const char* const kBusy = "Maximum number of concurrent connections exceeded";

enum class Outcome { NotSent, Ok, Failed, Unknown };
const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::NotSent: return "not sent";
    case Outcome::Ok: return "ok";
    case Outcome::Failed: return "failed";
    case Outcome::Unknown: return "unknown";
  }
  return "?";
}

struct Order {
  std::string mobileId;
  std::vector<std::pair<int, double>> items;  // product, quantity
  Outcome header = Outcome::NotSent, itens = Outcome::NotSent;
  long number = 0;
};

struct Shared {
  Options opt;
  std::string tag;  // starts every mobile identifier of this run
  std::mutex mutex;
  std::vector<CallRecord> calls;
  std::vector<Order> orders;
  std::atomic<long> syncs{0};
};

// The operation a target calls ("GetClientes", "PutPedido").
std::string operationOf(const std::string& target) {
  std::string op = target.substr(target.find("TServerMethods1/") + 16);
  op = op.substr(0, op.find('/'));
  if (op.rfind("%22", 0) == 0 && op.size() >= 6) op = op.substr(3, op.size() - 6);
  return op;
}

// One representative's session and calls.
class Representative {
 public:
  Representative(Shared& shared, int index) : s_(shared), index_(index), rng_(unsigned(index) * 7919u + 17u) {}

  void run(int64_t deadline) {
    int o = 0;
    while (nowMs() < deadline) {
      if (o % 5 == 0 && !sync()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // reported; try again
        continue;
      }
      upload(o++);
    }
  }

 private:
  // Every download of a morning sync; false when one could not be made.
  bool sync() {
    const std::string rep = std::to_string(4 + index_ % 20);
    const std::string base = "/datasnap/rest/TServerMethods1/";
    for (const std::string& op : {"GetUsuarios/" + rep, std::string("GetEmpresa"), "GetClientes/" + rep + "/x/null",
                                  std::string("GetProdutos/x/null"), std::string("GetImagens/x/null"),
                                  std::string("GetMVA"), std::string("GetBancos"), std::string("GetParametros"),
                                  std::string("GetControles"), "GetPedidos/" + rep}) {
      if (call("GET", base + op, "", true).first != Outcome::Ok) return false;
    }
    ++s_.syncs;
    return true;
  }

  void upload(int o) {
    Order order;
    order.mobileId = s_.tag + "-" + std::to_string(index_) + "-" + std::to_string(o);
    std::vector<int> products = s_.opt.products;
    std::shuffle(products.begin(), products.end(), rng_);
    std::vector<fixtures::UploadRow> rows;
    for (int i = 0; i < s_.opt.items && i < int(products.size()); ++i) {
      const double quantity = 1 + (o + i) % 4;
      order.items.emplace_back(products[size_t(i)], quantity);
      char q[32];
      std::snprintf(q, sizeof q, "%g", quantity);
      rows.push_back({std::to_string(products[size_t(i)]), "10.5", q, "21", "N", "0", "TAB2", "11"});
    }
    const auto [header, answer] =
        call("POST", "/datasnap/rest/TServerMethods1/%22PutPedido%22", pedidoBody(order.mobileId, s_.opt.items, std::to_string(4 + index_ % 20)), false);
    order.header = header;
    if (header == Outcome::Ok) {
      try {
        order.number = nlohmann::json::parse(answer)["result"][0].get<long>();
      } catch (const std::exception&) {
        order.header = Outcome::Failed;  // an answer without a number: reported by the check
      }
    }
    if (order.header == Outcome::Ok) {
      order.itens = call("POST", "/datasnap/rest/TServerMethods1/%22PutItens%22",
                         itensBody(rows, std::to_string(order.number)), false)
                        .first;
    }
    std::lock_guard l(s_.mutex);
    s_.orders.push_back(std::move(order));
  }

  // Makes one call; a 403 starts a new session and repeats it (the server ran
  // nothing); a download without an answer is repeated after a pause.
  std::pair<Outcome, std::string> call(const std::string& method, const std::string& target,
                                       const std::string& body, bool repeatable) {
    int refusals = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::vector<std::string> hdrs;
      if (!session_.empty()) hdrs.push_back("Pragma: dssession=" + session_);
      // Each representative connects from its own loopback address, as devices do.
      Reply r = httpExchange(s_.opt.port, buildRequest(method, target, hdrs, body), true, s_.opt.timeout,
                             0x7F000000u + 10u + uint32_t(index_));
      CallRecord rec;
      rec.at = nowMs();
      rec.client = index_;
      rec.op = operationOf(target);
      rec.status = r.status;
      rec.timedOut = r.timedOut;
      // The instance that answered: the last one nginx tried.
      rec.upstream = r.header("X-Upstream");
      if (const size_t comma = rec.upstream.rfind(", "); comma != std::string::npos)
        rec.upstream = rec.upstream.substr(comma + 2);
      if (r.status != 200) rec.body = r.body.substr(0, 300);
      // The instance's modules were all busy: it refused the request before running
      // anything, as a busy server does. Sent again after a pause, as a user would.
      rec.refused = r.status == 500 && r.body.find(kBusy) != std::string::npos;
      {
        std::lock_guard l(s_.mutex);
        s_.calls.push_back(rec);
      }
      if (r.status == 200) {
        if (const std::string id = sessionOf(r); !id.empty()) session_ = id;
        return {Outcome::Ok, r.body};
      }
      if (r.status == 403) {
        session_.clear();
        continue;
      }
      if (rec.refused && ++refusals < 600) {
        --attempt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng_() % 200));
        continue;
      }
      const bool noAnswer = r.status == 0 || r.status == 502 || r.status == 503 || r.status == 504;
      if (noAnswer && repeatable && !r.timedOut) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      return {noAnswer ? Outcome::Unknown : Outcome::Failed, r.body};
    }
    return {Outcome::Failed, ""};
  }

  Shared& s_;
  int index_;
  std::mt19937 rng_;
  std::string session_;
};

// The ERP writing at the same time, as an ERP on Firebird 3 writes: every 25 ms,
// in one transaction of its own attachment, one shared product's stock on hand
// rises by 1 (available with it) and an order header of its own is inserted
// (numbered by the generator the uploads use too). Its transactions wait for a
// row another one holds (up to the module's lock time-out, 10 s). Firebird 3
// answers an update that waited with "update conflicts with concurrent update"
// when the holder commits (it does not read the row again), so the ERP saves
// again at once, as an ERP does on that error, until its lock time-out from the
// first attempt has passed; a write still not done then has failed.
struct ErpFigures {
  long writes = 0;          // writes done
  long conflicted = 0;      // writes that met the conflict at least once and were saved again
  long attempts = 0;        // attempts of all writes
  long failures = 0;        // writes not done
  int64_t longestMs = 0;    // the longest one write took, its attempts included
  std::string firstFailure;
};

void erpWriter(vendas::TDM& dm, const std::vector<int>& products, const std::string& tag, int64_t deadline,
               ErpFigures& f) {
  std::mt19937 rng(4242);
  vendas::Lease lease = dm.lease();
  const int64_t patienceMs = int64_t(dm.settings().dbLockTimeoutS) * 1000;
  while (nowMs() < deadline) {
    const int product = products[rng() % products.size()];
    const int64_t began = nowMs();
    bool done = false, conflicted = false;
    while (!done) {
      ++f.attempts;
      try {
        vendas::Transaction tx(*lease);
        vendas::Query& q = lease->fQRY_SQL;
        q.setSql("UPDATE G_PROD SET PROD_ESTOQ = PROD_ESTOQ + 1, PROD_DISP = PROD_DISP + 1 WHERE PROD_ID = :ID");
        q.bind("ID", vendas::Value::integer(product));
        q.execute();
        q.setSql("INSERT INTO G_PED (PED_IDMOVEL, PED_STATUS) VALUES (:M, 'ERP')");
        q.bind("M", vendas::Value::text(tag + "-erp-" + std::to_string(f.attempts)));
        q.execute();
        tx.commit();
        done = true;
      } catch (const vendas::DbError& e) {
        if (e.fault() == vendas::DbFault::updateConflict && nowMs() - began < patienceMs) {
          conflicted = true;
          continue;
        }
        if (f.failures++ == 0) f.firstFailure = e.what();
        break;
      } catch (const std::exception& e) {
        if (f.failures++ == 0) f.firstFailure = e.what();
        break;
      }
    }
    f.writes += done;
    f.conflicted += conflicted;
    f.longestMs = std::max(f.longestMs, nowMs() - began);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// ---------------------------------------------------------------------------
// The check

struct Violations {
  std::vector<std::string> list;
  void add(const std::string& v) { list.push_back(v); }
};

// The shared products' stock: product -> (on hand, reserved, available).
std::map<int, std::array<double, 3>> readStock(vendas::TDM& dm, const std::vector<int>& products) {
  std::map<int, std::array<double, 3>> out;
  vendas::Lease lease = dm.lease();
  vendas::Query& q = lease->fQRY_SQL;
  for (int p : products) {
    q.setSql("SELECT PROD_ESTOQ, PROD_SLC, PROD_DISP FROM G_PROD WHERE PROD_ID = :ID");
    q.bind("ID", vendas::Value::integer(p));
    q.open();
    if (!q.eof()) out[p] = {q.asDouble(0), q.asDouble(1), q.asDouble(2)};
    q.close();
  }
  lease->CommitRetaining();
  return out;
}

void checkDatabase(vendas::TDM& dm, Shared& s, const std::map<int, std::array<double, 3>>& before, Violations& v,
                   std::map<std::string, long>& figures) {
  // Every header and item row of this run, by mobile identifier.
  std::map<std::string, std::vector<long>> numbers;
  std::map<long, std::vector<std::pair<int, double>>> itemsByNumber;
  {
    vendas::Lease lease = dm.lease();
    vendas::Query& q = lease->fQRY_SQL;
    q.setSql("SELECT PED_IDMOVEL, PED_NR FROM G_PED WHERE PED_IDMOVEL STARTING WITH :TAG");
    q.bind("TAG", vendas::Value::text(s.tag + "-"));
    for (q.open(); !q.eof(); q.next()) numbers[q.asString(0)].push_back(long(q.asInt(1)));
    q.close();
    q.setSql(
        "SELECT I.NPREVENDA, I.CODIGO, I.QTDE FROM TBPREVENDA I JOIN G_PED P ON P.PED_NR = I.NPREVENDA "
        "WHERE P.PED_IDMOVEL STARTING WITH :TAG");
    q.bind("TAG", vendas::Value::text(s.tag + "-"));
    for (q.open(); !q.eof(); q.next())
      itemsByNumber[long(q.asInt(0))].emplace_back(int(q.asInt(1)), q.asDouble(2));
    q.close();
    lease->CommitRetaining();
  }
  auto sorted = [](std::vector<std::pair<int, double>> x) {
    std::sort(x.begin(), x.end());
    return x;
  };
  long storedOnce = 0, itemsStored = 0;
  for (const Order& o : s.orders) {
    const auto found = numbers.find(o.mobileId);
    const std::vector<long> rows = found == numbers.end() ? std::vector<long>{} : found->second;
    if (rows.size() > 1) v.add("order " + o.mobileId + " stored " + std::to_string(rows.size()) + " times");
    switch (o.header) {
      case Outcome::Ok:
        if (rows.size() != 1 || rows[0] != o.number)
          v.add("order " + o.mobileId + " answered number " + std::to_string(o.number) + " but stored as " +
                (rows.empty() ? std::string("nothing") : std::to_string(rows[0])));
        else ++storedOnce;
        break;
      case Outcome::Failed:
        if (!rows.empty()) v.add("order " + o.mobileId + " answered with an error but its header is stored");
        break;
      default:
        break;
    }
    if (rows.size() != 1) continue;
    const auto it = itemsByNumber.find(rows[0]);
    const std::vector<std::pair<int, double>> stored =
        it == itemsByNumber.end() ? std::vector<std::pair<int, double>>{} : sorted(it->second);
    const bool whole = stored == sorted(o.items);
    switch (o.itens) {
      case Outcome::Ok:
        if (!whole) v.add("order " + o.mobileId + ": items answered with success but " +
                          std::to_string(stored.size()) + " rows stored that do not match the upload");
        else ++itemsStored;
        break;
      case Outcome::Unknown:
        if (!whole && !stored.empty()) v.add("order " + o.mobileId + ": items without an answer stored in part");
        break;
      default:
        if (!stored.empty())
          v.add("order " + o.mobileId + ": items " + outcomeName(o.itens) + " but " + std::to_string(stored.size()) +
                " rows stored");
        break;
    }
  }
  figures["orders_stored_once"] = storedOnce;
  figures["orders_with_items_stored"] = itemsStored;

  // Stock: the reserved stock rose by what the stored items reserve.
  std::map<int, double> reservedByItems;
  for (const auto& [number, items] : itemsByNumber)
    for (const auto& [product, quantity] : items) reservedByItems[product] += quantity;
  const auto after = readStock(dm, s.opt.products);
  for (int p : s.opt.products) {
    const auto b = before.find(p), a = after.find(p);
    if (b == before.end() || a == after.end()) {
      v.add("product " + std::to_string(p) + " has no stock row");
      continue;
    }
    const double rose = a->second[1] - b->second[1];
    if (rose != reservedByItems[p])
      v.add("product " + std::to_string(p) + ": reserved stock rose by " + std::to_string(rose) +
            ", the stored items reserve " + std::to_string(reservedByItems[p]));
    if (a->second[2] != a->second[0] - a->second[1])
      v.add("product " + std::to_string(p) + ": available stock is not on hand minus reserved");
  }
}

std::vector<int> parseList(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  for (std::string p; std::getline(ss, p, ',');) out.push_back(std::atoi(p.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], val = argv[i + 1];
    if (k == "--port") opt.port = std::atoi(val.c_str());
    else if (k == "--db") opt.db = val;
    else if (k == "--reps") opt.reps = std::atoi(val.c_str());
    else if (k == "--seconds") opt.seconds = std::atoi(val.c_str());
    else if (k == "--items") opt.items = std::atoi(val.c_str());
    else if (k == "--timeout") opt.timeout = std::atoi(val.c_str());
    else if (k == "--grace") opt.grace = std::atoi(val.c_str());
    else if (k == "--products") opt.products = parseList(val);
    else if (k == "--events") opt.events = val;
    else if (k == "--killed-upstream") opt.killedUpstream = val;
    else if (k == "--erp") opt.erp = val != "0";
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (!opt.port || opt.db.empty() || opt.products.empty()) {
    std::fprintf(stderr, "usage: bench_multi --port P --db HOST/PORT:PATH --products a,b,... [options]\n");
    return 2;
  }

  Shared s;
  s.opt = opt;
  s.tag = "MI" + std::to_string(nowMs() % 100000000);
  vendas::TDM dm(vendas::Settings{.dbPoolSize = 1});
  const size_t colon = opt.db.find(':');
  dm.setParam("DriverID", "FB");
  if (colon != std::string::npos) dm.setParam("Server", opt.db.substr(0, colon));
  dm.setParam("Database", colon == std::string::npos ? opt.db : opt.db.substr(colon + 1));
  dm.setParam("User_name", "SYSDBA");
  if (const char* pw = std::getenv("VENDAS_DB_PASSWORD")) dm.setParam("Password", pw);
  std::map<int, std::array<double, 3>> before;
  try {
    before = readStock(dm, opt.products);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_multi: reading the stock: %s\n", e.what());
    return 1;
  }

  const int64_t start = nowMs();
  const int64_t deadline = start + int64_t(opt.seconds) * 1000;
  std::vector<std::thread> threads;
  for (int c = 0; c < opt.reps; ++c)
    threads.emplace_back([&s, c, deadline] { Representative(s, c).run(deadline); });
  ErpFigures erpFigures;
  vendas::TDM erp(vendas::Settings{.dbPoolSize = 1});
  for (const char* k : {"DriverID", "Server", "Database", "User_name", "Password"})
    if (dm.params().has(k)) erp.setParam(k, dm.params().get(k));
  if (opt.erp)
    threads.emplace_back([&] { erpWriter(erp, opt.products, s.tag, deadline, erpFigures); });
  for (auto& t : threads) t.join();
  const int64_t end = nowMs();

  // Events of the run: when an instance was killed and when it answered again.
  int64_t killAt = 0, upAt = 0;
  if (!opt.events.empty()) {
    std::ifstream in(opt.events);
    for (std::string what; in >> what;) {
      int64_t t = 0;
      in >> t;
      if (what == "kill") killAt = t;
      if (what == "up") upAt = t;
    }
  }
  Violations v;
  if (!opt.killedUpstream.empty() && (killAt == 0 || upAt == 0))
    v.add("the events file does not say when the instance was killed and restarted");
  const int64_t windowEnd = (upAt ? upAt : killAt) + int64_t(opt.grace) * 1000;
  const auto inWindow = [&](int64_t t) { return killAt && t >= killAt && t <= windowEnd; };

  // The calls: failures, per instance counts, recovery of the killed instance's clients.
  std::map<std::string, long> perUpstream;
  std::map<int, std::string> upstreamAtKill;  // client -> instance of its last answer before the kill
  std::map<int, int64_t> lastOk;              // client -> time of its last success
  std::set<int> lostSession;                  // clients that got a 403 or no answer after the kill
  long ok = 0, sessionLost = 0, noAnswer = 0, refused = 0;
  for (const CallRecord& c : s.calls) {
    if (c.status == 200) {
      ++ok;
      perUpstream[c.upstream.empty() ? "?" : c.upstream]++;
      lastOk[c.client] = std::max(lastOk[c.client], c.at);
      if (killAt && c.at < killAt) upstreamAtKill[c.client] = c.upstream;
      continue;
    }
    if (c.refused) {
      ++refused;
      continue;
    }
    if (c.timedOut) {
      v.add("client " + std::to_string(c.client) + ": " + c.op + " got no answer within " +
            std::to_string(opt.timeout) + " s");
      continue;
    }
    const bool transport = c.status == 0 || c.status == 502 || c.status == 503 || c.status == 504;
    if (c.status == 403 || transport) {
      c.status == 403 ? ++sessionLost : ++noAnswer;
      if (inWindow(c.at)) {
        lostSession.insert(c.client);
        continue;
      }
    }
    v.add("client " + std::to_string(c.client) + ": " + c.op + " answered " + std::to_string(c.status) +
          (inWindow(c.at) ? "" : " outside the kill window") + (c.body.empty() ? "" : ": " + c.body));
  }
  long clientsOfKilled = 0, recovered = 0;
  if (!opt.killedUpstream.empty() && killAt) {
    for (const auto& [client, upstream] : upstreamAtKill) {
      if (upstream != opt.killedUpstream) continue;
      ++clientsOfKilled;
      if (lastOk.count(client) && lastOk[client] > killAt) ++recovered;
      else v.add("client " + std::to_string(client) + " of the killed instance never succeeded again");
    }
  }
  for (int c = 0; c < opt.reps; ++c)
    if (!lastOk.count(c) || lastOk[c] < end - int64_t(opt.timeout) * 1000 - 5000)
      v.add("client " + std::to_string(c) + " stopped succeeding long before the end");

  std::map<std::string, long> figures;
  long headersOk = 0, headersFailed = 0, headersUnknown = 0, itensOk = 0, itensFailed = 0, itensUnknown = 0;
  for (const Order& o : s.orders) {
    headersOk += o.header == Outcome::Ok;
    headersFailed += o.header == Outcome::Failed;
    headersUnknown += o.header == Outcome::Unknown;
    itensOk += o.itens == Outcome::Ok;
    itensFailed += o.itens == Outcome::Failed;
    itensUnknown += o.itens == Outcome::Unknown;
  }
  try {
    checkDatabase(dm, s, before, v, figures);
  } catch (const std::exception& e) {
    v.add(std::string("reading the database: ") + e.what());
  }

  const double seconds = double(end - start) / 1000.0;
  std::printf("representatives %d\nseconds %.1f\ncalls_ok %ld\nsyncs %ld\n", opt.reps, seconds, ok, s.syncs.load());
  for (const auto& [up, n] : perUpstream) std::printf("calls_ok_via %s %ld\n", up.c_str(), n);
  std::printf("orders %zu\norders_per_second %.1f\n", s.orders.size(), double(itensOk) / seconds);
  std::printf("putpedido_ok %ld\nputpedido_failed %ld\nputpedido_unknown %ld\n", headersOk, headersFailed,
              headersUnknown);
  std::printf("putitens_ok %ld\nputitens_failed %ld\nputitens_unknown %ld\n", itensOk, itensFailed, itensUnknown);
  for (const auto& [k, n] : figures) std::printf("%s %ld\n", k.c_str(), n);
  std::printf("answers_403 %ld\nno_answer %ld\nrefused_busy_and_sent_again %ld\n", sessionLost, noAnswer, refused);
  if (killAt)
    std::printf("killed_at_s %.1f\nanswering_again_at_s %.1f\nclients_of_killed_instance %ld\nrecovered %ld\n",
                double(killAt - start) / 1000.0, upAt ? double(upAt - start) / 1000.0 : -1.0, clientsOfKilled,
                recovered);
  std::printf("clients_that_lost_a_session_or_answer %zu\n", lostSession.size());
  if (opt.erp) {
    const ErpFigures& f = erpFigures;
    const long tried = f.writes + f.failures;
    std::printf("erp_writes %ld\nerp_writes_saved_again_after_a_conflict %ld\nerp_attempts %ld\nerp_write_failures %ld\n",
                tried, f.conflicted, f.attempts, f.failures);
    std::printf("erp_write_failure_fraction %.3f\nerp_conflict_fraction %.3f\nerp_longest_write_ms %lld\n",
                tried ? double(f.failures) / double(tried) : 0.0, tried ? double(f.conflicted) / double(tried) : 0.0,
                static_cast<long long>(f.longestMs));
    if (f.failures) std::printf("erp_first_failure %s\n", f.firstFailure.c_str());
  }
  std::printf("violations %zu\n", v.list.size());
  // Counted by their subject (order, product, client, ...); at most 12 of each printed.
  std::map<std::string, int> perSubject;
  for (const std::string& text : v.list) {
    const std::string subject = text.substr(0, text.find(' '));
    if (++perSubject[subject] <= 12) std::printf("VIOLATION %s\n", text.c_str());
  }
  for (const auto& [subject, n] : perSubject) std::printf("violations_%s %d\n", subject.c_str(), n);
  return v.list.empty() ? 0 : 1;
}
