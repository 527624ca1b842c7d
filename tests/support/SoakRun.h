// Load and soak run: simulated sales representatives against the running server,
// then a check of the database against every answer they received.
//
// Each representative keeps one session and repeats, until the time is up: the
// morning sync (every catalogue download, GetUsuarios ... GetPedidos) and one or two
// orders (PutPedido, then PutItens under the answered number). One upload in
// `refuseOneIn`, the first of the run included, is deliberately bad (a header with
// an empty customer id, or items whose last product key is not a number), so the
// database must refuse it and keep nothing of it; the representative then sends
// the items again, valid. A request
// refused by the module pool (status 500 with the pool's message) was never run:
// it is sent again after a short pause.
//
// The check, after the server has stopped (the database is read with the embedded
// engine):
//   - every header answered with a number is stored exactly once, under that number;
//     every header answered with an error left no row;
//   - every item upload answered with success is stored exactly once, item by item;
//     an order whose item uploads all failed has no item;
//   - PROD_SLC of every product is its value before the run plus the quantities of
//     the items stored since, and PROD_DISP is PROD_ESTOQ minus PROD_SLC;
//   - no call received anything but its expected answer or the pool's 500;
//   - the server's resident memory once the load is over is within the tolerance
//     of the level it reached during the first minute (its highest sample then).
//
// Header-only so that the bench program and the test suite share it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/TDM.h"
#include "service/wire/DatasetImage.h"
#include "service/wire/TFDJSONDataSets.h"
#include "service/wire/UploadFixture.h"
#include "support/TestSupport.h"

namespace soak {

using Clock = std::chrono::steady_clock;

inline const std::string kPoolMessage = "Maximum number of concurrent connections exceeded.  Please try again later";

// ---------------------------------------------------------------------------
// HTTP: one request per connection, as the server closes every connection.

struct Reply {
  int status = 0;  // 0: no answer (transport failure)
  std::string body;
  std::string session;  // the dssession of the Pragma header
  std::string failure;  // what went wrong at the transport level
};

inline Reply httpCall(int port, const std::string& method, const std::string& target, const std::string& body,
                      const std::string& session) {
  Reply reply;
  // A stuck server shows as a failure, not as a hung run.
  const int fd = testsupport::connectLoopback(port, 180);
  if (fd < 0) {
    reply.failure = "connect failed";
    return reply;
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!session.empty()) request += "Pragma: dssession=" + session + "\r\n";
  if (method == "POST" || method == "PUT")
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      reply.failure = "send failed";
      ::close(fd);
      return reply;
    }
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      reply.failure = "receive failed or timed out";
      break;
    }
    if (n == 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) {
    if (reply.failure.empty()) reply.failure = "no answer";
    return reply;
  }
  const std::string head = raw.substr(0, end);
  reply.status = std::atoi(raw.c_str() + 9);
  reply.body = raw.substr(end + 4);
  // Content-Length must match what arrived.
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    const size_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    if (length != reply.body.size()) {
      reply.failure = "short body: " + std::to_string(reply.body.size()) + " of " + std::to_string(length);
      reply.status = 0;
      return reply;
    }
  }
  if (size_t at = lower.find("dssession="); at != std::string::npos) {
    const size_t from = at + 10;
    const size_t to = head.find_first_of(",\r", from);
    reply.session = head.substr(from, to == std::string::npos ? std::string::npos : to - from);
  }
  return reply;
}

inline bool isPoolRefusal(const Reply& r) { return r.status == 500 && r.body == kPoolMessage; }

// ---------------------------------------------------------------------------
// Upload bodies, built as the mobile application builds them.

inline std::string headerBody(const std::string& mobileId, const std::string& customer, int representative) {
  using vendas::image::dtDouble;
  using vendas::image::dtInt32;
  using vendas::image::dtWideString;
  static const std::vector<fixtures::UploadColumn> columns = fixtures::orderHeaderColumns();
  const fixtures::UploadRow row = {mobileId, customer, std::to_string(representative), "1", "1", "TAB1", "soak",
                                   "30/60", "123.45", "soak order", "1"};
  return fixtures::listNode({fixtures::uploadImage(columns, {row})}).dump();
}

struct Item {
  std::string product;
  int quantity = 0;
  bool operator<(const Item& o) const { return std::tie(product, quantity) < std::tie(o.product, o.quantity); }
  bool operator==(const Item& o) const { return product == o.product && quantity == o.quantity; }
};

inline std::string itemsBody(const std::vector<Item>& items, int64_t number) {
  using vendas::image::dtDouble;
  using vendas::image::dtWideString;
  const std::vector<fixtures::UploadColumn>& columns = fixtures::kItemColumns;
  std::vector<fixtures::UploadRow> rows;
  for (const Item& i : items)
    rows.push_back({i.product, "3.25", std::to_string(i.quantity), std::to_string(i.quantity * 3.25), "N", "0",
                    "TAB1", "3.25"});
  return "{\"_parameters\":[" + fixtures::listNode({fixtures::uploadImage(columns, rows)}).dump() + ",\"" +
         std::to_string(number) + "\"]}";
}

// ---------------------------------------------------------------------------
// The database before the run.

struct Snapshot {
  std::map<std::string, std::optional<double>> reserved;  // PROD_ID -> PROD_SLC (nullopt: NULL)
  std::vector<std::string> products;                      // products with a stock row
  int64_t maxItemId = 0;                                   // TBPREVENDA.ID
  int64_t maxOrder = 0;                                    // G_PED.PED_NR
  int representatives = 1;                                 // ids 1..representatives
  std::map<std::string, size_t> rows;                      // expected rows of each download ("GetClientes/7")
};

class Database {
 public:
  explicit Database(const std::string& path) : dm_(std::make_unique<vendas::TDM>(vendas::Settings{.dbPoolSize = 1})) {
    dm_->setParam("DriverID", "FB");
    dm_->setParam("Database", path);
    dm_->setParam("User_name", "SYSDBA");
  }
  // Calls `row` for every row of a query.
  void each(const std::string& sql, const std::function<void(vendas::Query&)>& row) {
    vendas::Lease lease = dm_->lease();
    vendas::Query& q = lease->fQRY_SQL;
    q.setSql(sql);
    q.open();
    for (; !q.eof(); q.next()) row(q);
    q.close();
  }
  int64_t integer(const std::string& sql) {
    int64_t v = 0;
    each(sql, [&](vendas::Query& q) { v = q.asInt(0); });
    return v;
  }

 private:
  std::unique_ptr<vendas::TDM> dm_;
};

inline Snapshot takeSnapshot(const std::string& databasePath, bool customersByRepresentative) {
  Snapshot s;
  Database db(databasePath);
  db.each("SELECT PROD_ID, PROD_SLC FROM G_PROD", [&](vendas::Query& q) {
    const std::string id = q.asString(0);
    s.products.push_back(id);
    s.reserved[id] = q.isNull("PROD_SLC") ? std::nullopt : std::optional<double>(q.asDouble(1));
  });
  s.maxItemId = db.integer("SELECT COALESCE(MAX(ID), 0) FROM TBPREVENDA");
  s.maxOrder = db.integer("SELECT COALESCE(MAX(PED_NR), 0) FROM G_PED");
  s.representatives = int(db.integer("SELECT MAX(ID) FROM TBVENDEDORES"));
  s.rows["GetEmpresa"] = size_t(db.integer("SELECT COUNT(*) FROM TBEMPRESA"));
  s.rows["GetProdutos"] = size_t(db.integer("SELECT COUNT(*) FROM TBPRODUTO WHERE NENVIA='NAO' AND EXCLU=0"));
  s.rows["GetImagens"] = size_t(db.integer("SELECT COUNT(*) FROM TBPRODUTO WHERE IMAGEM IS NOT NULL"));
  s.rows["GetMVA"] = size_t(db.integer("SELECT COUNT(*) FROM TBMVA"));
  s.rows["GetBancos"] = size_t(db.integer("SELECT COUNT(*) FROM TBFORMAPGTO"));
  s.rows["GetControles"] = size_t(db.integer("SELECT COUNT(*) FROM G_CTRL WHERE CTRL_SISTEMA='MOVIKA'"));
  const int64_t allCustomers = db.integer("SELECT COUNT(*) FROM TBCLIENTES");
  for (int rep = 1; rep <= s.representatives; ++rep) {
    const std::string id = std::to_string(rep);
    s.rows["GetUsuarios/" + id] = size_t(db.integer("SELECT COUNT(*) FROM TBVENDEDORES WHERE ID=" + id));
    s.rows["GetClientes/" + id] =
        customersByRepresentative ? size_t(db.integer("SELECT COUNT(*) FROM TBCLIENTES WHERE IDVENDEDOR=" + id))
                                  : size_t(allCustomers);
    s.rows["GetPedidos/" + id] = size_t(db.integer(
        "SELECT COUNT(*) FROM G_PED LEFT JOIN PED_NF ON G_PED.PED_NR=NF_PED_NRPED WHERE PED_UPDATE='S' AND "
        "PED_CVEN=" + id));
  }
  return s;
}

// ---------------------------------------------------------------------------
// The run.

struct Options {
  int port = 8080;
  int clients = 200;
  std::chrono::seconds duration{600};
  int refuseOneIn = 20;            // one deliberately bad upload in this many
  int decodeOneIn = 5;             // downloads decoded and their rows counted, one in this many
  pid_t serverPid = 0;             // for the resident memory samples; 0: none
  std::chrono::seconds rssBaselineAt{60};
  std::string tag = "S";           // prefix of the mobile order ids of this run
  std::function<void(const std::string&)> progress;  // a line every few seconds; may be empty
};

// One order as the representative saw it.
struct Order {
  std::string mobileId;
  bool headerDeliberatelyBad = false;
  bool headerStored = false;  // answered with a number
  int64_t number = -1;
  std::vector<Item> items;    // the valid item upload
  bool itemsStored = false;   // answered with success
  int itemRefusals = 0;       // item uploads answered with an error
};

struct OperationFigures {
  uint64_t calls = 0, ok = 0, poolRefusals = 0, bytes = 0, decoded = 0;
  double totalMs = 0, maxMs = 0;
};

struct Figures {
  std::map<std::string, OperationFigures> operations;
  std::vector<std::string> unexpected;  // the first few, in full
  uint64_t unexpectedCount = 0;
  uint64_t transportFailures = 0;
  uint64_t syncs = 0;
  std::vector<std::pair<double, long>> rss;  // seconds since start, kB
  long rssBaseline = 0, rssEnd = 0;
  double seconds = 0;
};

inline long residentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The rows of the first dataset of a download's reply; throws when it does not read.
inline size_t rowsOf(const std::string& body) {
  const auto json = nlohmann::json::parse(body);
  auto list = vendas::readListNode(json.at("result").at(0));
  return vendas::TFDJSONDataSetsReader::GetListValue(list.get(), 0).rows.size();
}

class Run {
 public:
  Run(Options options, const Snapshot& snapshot) : o_(std::move(options)), s_(snapshot) {}

  Figures run() {
    start_ = Clock::now();
    deadline_ = start_ + o_.duration;
    std::thread sampler([&] { sample(); });
    std::vector<std::thread> clients;
    for (int i = 0; i < o_.clients; ++i) clients.emplace_back([this, i] { client(i); });
    for (auto& t : clients) t.join();
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    sampler.join();
    figures_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    if (o_.serverPid) {
      figures_.rssEnd = residentKb(o_.serverPid);
      figures_.rss.emplace_back(figures_.seconds, figures_.rssEnd);
    }
    return figures_;
  }
  const std::vector<Order>& orders() const { return orders_; }

 private:
  struct Session {
    std::string id;
    std::mt19937 random;
  };

  void sample() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (o_.serverPid) {
        const double t = std::chrono::duration<double>(Clock::now() - start_).count();
        const long kb = residentKb(o_.serverPid);
        figures_.rss.emplace_back(t, kb);
        // The level of the first minute: the highest it reached while the load built up.
        if (t <= double(o_.rssBaselineAt.count())) figures_.rssBaseline = std::max(figures_.rssBaseline, kb);
      }
      if (o_.progress) {
        uint64_t calls = 0, pool = 0;
        for (const auto& [name, f] : figures_.operations) calls += f.calls, pool += f.poolRefusals;
        const double t = std::chrono::duration<double>(Clock::now() - start_).count();
        char line[256];
        std::snprintf(line, sizeof line, "%6.0f s  calls %llu  pool refusals %llu  orders %zu  unexpected %llu  rss %ld kB",
                      t, (unsigned long long)calls, (unsigned long long)pool, orders_.size(),
                      (unsigned long long)figures_.unexpectedCount, figures_.rss.empty() ? 0 : figures_.rss.back().second);
        lock.unlock();
        o_.progress(line);
        lock.lock();
      }
      wake_.wait_for(lock, std::chrono::seconds(5), [&] { return done_; });
    }
  }

  void unexpected(const std::string& what) {
    std::lock_guard lock(mutex_);
    ++figures_.unexpectedCount;
    if (figures_.unexpected.size() < 20) figures_.unexpected.push_back(what);
  }

  // Sends a call, again while the pool refuses it (such a call was never run).
  // Downloads give up at the deadline; uploads keep trying a while longer.
  Reply send(Session& s, const std::string& operation, const std::string& method, const std::string& target,
             const std::string& body, bool upload) {
    const auto giveUp = deadline_ + (upload ? std::chrono::seconds(120) : std::chrono::seconds(0));
    for (;;) {
      const auto t0 = Clock::now();
      Reply r = httpCall(o_.port, method, target, body, s.id);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      {
        std::lock_guard lock(mutex_);
        OperationFigures& f = figures_.operations[operation];
        ++f.calls;
        f.bytes += r.body.size();
        f.totalMs += ms;
        f.maxMs = std::max(f.maxMs, ms);
        if (isPoolRefusal(r)) ++f.poolRefusals;
        else if (r.status >= 200 && r.status < 300) ++f.ok;
        if (r.status == 0) ++figures_.transportFailures;
      }
      if (r.status == 0) {
        unexpected(operation + ": " + r.failure);
        return r;
      }
      if (!r.session.empty()) s.id = r.session;
      if (!isPoolRefusal(r) || Clock::now() >= giveUp) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + s.random() % 400));
    }
  }

  void download(Session& s, const std::string& operation, const std::string& path, const std::string& rowsKey) {
    const Reply r = send(s, operation, "GET", "/datasnap/rest/TServerMethods1/" + path, "", false);
    if (r.status == 0 || isPoolRefusal(r)) return;
    if (r.status != 200) return unexpected(operation + ": status " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    if (operation == "GetParametros") {
      if (r.body != "{\"result\":[null]}") unexpected("GetParametros: " + r.body.substr(0, 300));
      return;
    }
    if (r.body.rfind("{\"result\":[{\"type\":\"Data.FireDACJSONReflect.TFDJSONDataSets\"", 0) != 0)
      return unexpected(operation + ": " + r.body.substr(0, 300));
    if (s.random() % unsigned(std::max(1, o_.decodeOneIn)) != 0) return;
    try {
      const size_t rows = rowsOf(r.body);
      const auto expected = s_.rows.find(rowsKey);
      if (expected != s_.rows.end() && expected->second != rows)
        unexpected(operation + ": " + std::to_string(rows) + " rows, expected " + std::to_string(expected->second));
      std::lock_guard lock(mutex_);
      ++figures_.operations[operation].decoded;
    } catch (const std::exception& e) {
      unexpected(operation + ": the reply does not decode: " + e.what());
    }
  }

  void sync(Session& s, int rep) {
    const std::string id = std::to_string(rep);
    download(s, "GetUsuarios", "GetUsuarios/" + id, "GetUsuarios/" + id);
    download(s, "GetEmpresa", "GetEmpresa", "GetEmpresa");
    download(s, "GetClientes", "GetClientes/" + id + "/x/null", "GetClientes/" + id);
    download(s, "GetProdutos", "GetProdutos/x/null", "GetProdutos");
    download(s, "GetImagens", "GetImagens/x/null", "GetImagens");
    download(s, "GetMVA", "GetMVA", "GetMVA");
    download(s, "GetBancos", "GetBancos", "GetBancos");
    download(s, "GetParametros", "GetParametros", "");
    download(s, "GetControles", "GetControles", "GetControles");
    download(s, "GetPedidos", "GetPedidos/" + id, "GetPedidos/" + id);
  }

  void upload(Session& s, int client, int rep, int sequence) {
    Order order;
    order.mobileId = o_.tag + "-" + std::to_string(client) + "-" + std::to_string(sequence);
    order.headerDeliberatelyBad = headerUploads_++ % uint64_t(o_.refuseOneIn) == 0;
    const std::string customer = order.headerDeliberatelyBad ? "" : std::to_string(1 + s.random() % 7);
    const Reply header = send(s, "PutPedido", "POST", "/datasnap/rest/TServerMethods1/%22PutPedido%22",
                              headerBody(order.mobileId, customer, rep), true);
    const int64_t number = header.status == 200 ? resultNumber(header.body) : -1;
    if (header.status != 0 && !isPoolRefusal(header)) {
      if (order.headerDeliberatelyBad && header.status == 200)
        unexpected("PutPedido accepted a header with an empty customer: " + header.body);
      else if (!order.headerDeliberatelyBad && number <= 0)
        unexpected("PutPedido: status " + std::to_string(header.status) + " " + header.body.substr(0, 300));
      else if (order.headerDeliberatelyBad && header.body.rfind("{\"error\":\"", 0) != 0)
        unexpected("PutPedido refused without an error reply: " + header.body.substr(0, 300));
    }
    if (number > 0) {
      order.headerStored = true;
      order.number = number;
      const int count = 1 + int(s.random() % 8);
      for (int i = 0; i < count; ++i)
        order.items.push_back({s_.products[s.random() % s_.products.size()], 1 + int(s.random() % 5)});
      if (itemUploads_++ % uint64_t(o_.refuseOneIn) == 0) {
        // The bad product key comes last: the reservations made before it must go too.
        std::vector<Item> bad = order.items;
        bad.push_back({"X" + std::to_string(sequence), 1});
        const Reply refused = send(s, "PutItens", "POST", "/datasnap/rest/TServerMethods1/%22PutItens%22",
                                   itemsBody(bad, number), true);
        if (refused.status != 0 && !isPoolRefusal(refused)) {
          if (refused.status == 200) unexpected("PutItens accepted a product key that is not a number");
          else if (refused.body.rfind("{\"error\":\"", 0) != 0) unexpected("PutItens: " + refused.body.substr(0, 300));
        }
        if (refused.status != 200) ++order.itemRefusals;
      }
      const Reply items = send(s, "PutItens", "POST", "/datasnap/rest/TServerMethods1/%22PutItens%22",
                               itemsBody(order.items, number), true);
      if (items.status == 200 && items.body == "{\"result\":[false]}") {
        order.itemsStored = true;
      } else {
        ++order.itemRefusals;
        if (items.status != 0 && !isPoolRefusal(items))
          unexpected("PutItens: status " + std::to_string(items.status) + " " + items.body.substr(0, 300));
      }
    }
    std::lock_guard lock(mutex_);
    orders_.push_back(std::move(order));
  }

  static int64_t resultNumber(const std::string& body) {
    const std::string head = "{\"result\":[";
    if (body.rfind(head, 0) != 0) return -1;
    return std::strtoll(body.c_str() + head.size(), nullptr, 10);
  }

  void client(int index) {
    Session s;
    s.random.seed(unsigned(index) * 7919u + 17u);
    const int rep = 1 + index % std::max(1, s_.representatives);
    int sequence = 0;
    // Representatives start a little apart, as phones do.
    std::this_thread::sleep_for(std::chrono::milliseconds(s.random() % 2000));
    while (Clock::now() < deadline_) {
      sync(s, rep);
      {
        std::lock_guard lock(mutex_);
        ++figures_.syncs;
      }
      const int orders = 1 + int(s.random() % 2);
      for (int i = 0; i < orders && Clock::now() < deadline_; ++i) upload(s, index, rep, ++sequence);
    }
  }

  Options o_;
  const Snapshot& s_;
  Clock::time_point start_, deadline_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  Figures figures_;
  std::vector<Order> orders_;
  // Every refuseOneIn-th upload of the run is bad, the very first included.
  std::atomic<uint64_t> headerUploads_{0}, itemUploads_{0};
};

// ---------------------------------------------------------------------------
// The check, from the database after the server stopped.

struct Check {
  std::vector<std::string> problems;
  uint64_t headersStored = 0, headersRefused = 0, itemUploadsStored = 0, itemUploadsRefused = 0, itemsStored = 0;
  uint64_t productsChecked = 0;
  bool ok() const { return problems.empty(); }
};

inline Check check(const std::string& databasePath, const Snapshot& before, const std::vector<Order>& orders,
                   const Figures& figures, double rssTolerance) {
  Check c;
  auto problem = [&](const std::string& p) {
    if (c.problems.size() < 50) c.problems.push_back(p);
  };
  Database db(databasePath);

  // Headers stored since the run began, by mobile id.
  std::map<std::string, std::vector<int64_t>> headers;
  db.each("SELECT PED_IDMOVEL, PED_NR FROM G_PED WHERE PED_NR > " + std::to_string(before.maxOrder),
          [&](vendas::Query& q) { headers[q.asString(0)].push_back(q.asInt(1)); });
  // Items stored since the run began, by order number.
  std::map<int64_t, std::vector<Item>> items;
  std::map<std::string, double> reservedSince;
  db.each("SELECT NPREVENDA, CODIGO, QTDE FROM TBPREVENDA WHERE ID > " + std::to_string(before.maxItemId),
          [&](vendas::Query& q) {
            const double quantity = q.asDouble(2);
            items[q.asInt(0)].push_back({q.asString(1), int(std::lround(quantity))});
            reservedSince[q.asString(1)] += quantity;
            ++c.itemsStored;
          });

  std::map<int64_t, const Order*> byNumber;
  for (const Order& o : orders) {
    const auto h = headers.find(o.mobileId);
    const size_t stored = h == headers.end() ? 0 : h->second.size();
    if (o.headerStored) {
      ++c.headersStored;
      if (stored != 1) problem(o.mobileId + ": answered with number " + std::to_string(o.number) + ", stored " +
                               std::to_string(stored) + " times");
      else if (h->second[0] != o.number)
        problem(o.mobileId + ": answered " + std::to_string(o.number) + ", stored as " + std::to_string(h->second[0]));
      byNumber[o.number] = &o;
    } else {
      ++c.headersRefused;
      if (stored != 0) problem(o.mobileId + ": answered with an error, yet " + std::to_string(stored) + " rows stored");
    }
    c.itemUploadsRefused += uint64_t(o.itemRefusals);
    if (!o.headerStored) continue;
    std::vector<Item> expected = o.itemsStored ? o.items : std::vector<Item>{};
    std::vector<Item> got = items.count(o.number) ? items[o.number] : std::vector<Item>{};
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    if (o.itemsStored) ++c.itemUploadsStored;
    if (expected != got)
      problem("order " + std::to_string(o.number) + " (" + o.mobileId + "): " + std::to_string(expected.size()) +
              " items answered as stored, " + std::to_string(got.size()) + " found");
  }
  std::set<std::string> uploaded;
  for (const Order& o : orders) uploaded.insert(o.mobileId);
  for (const auto& [mobileId, numbers] : headers)
    if (!uploaded.count(mobileId)) problem("a header nobody uploaded: " + mobileId);
  for (const auto& [number, list] : items)
    if (!byNumber.count(number)) problem(std::to_string(list.size()) + " items under number " + std::to_string(number) + " that no upload was answered");

  // Reservations: PROD_SLC = before + stored quantities; PROD_DISP = PROD_ESTOQ - PROD_SLC where touched.
  db.each("SELECT PROD_ID, PROD_SLC, PROD_ESTOQ, PROD_DISP FROM G_PROD", [&](vendas::Query& q) {
    const std::string id = q.asString(0);
    ++c.productsChecked;
    const auto was = before.reserved.find(id);
    if (was == before.reserved.end()) return problem("a stock row that appeared: " + id);
    const double since = reservedSince.count(id) ? reservedSince[id] : 0.0;
    const bool nowNull = q.isNull("PROD_SLC");
    if (since == 0 && !was->second && nowNull) return;  // untouched NULL
    const double expected = was->second.value_or(0.0) + since;
    const double slc = q.asDouble(1);
    if (std::fabs(slc - expected) > 1e-6)
      problem("product " + id + ": PROD_SLC " + std::to_string(slc) + ", expected " + std::to_string(expected));
    if (since > 0 && std::fabs(q.asDouble(3) - (q.asDouble(2) - slc)) > 1e-6)
      problem("product " + id + ": PROD_DISP is not PROD_ESTOQ minus PROD_SLC");
  });

  if (figures.unexpectedCount) {
    problem(std::to_string(figures.unexpectedCount) + " answers other than the expected ones or the pool's 500:");
    for (const auto& u : figures.unexpected) problem("  " + u);
  }
  if (rssTolerance > 0 && figures.rssBaseline > 0 &&
      double(figures.rssEnd) > double(figures.rssBaseline) * (1.0 + rssTolerance))
    problem("resident memory grew from " + std::to_string(figures.rssBaseline) + " kB to " +
            std::to_string(figures.rssEnd) + " kB");
  return c;
}

// A summary of the figures, one line per operation.
inline std::string report(const Figures& f, const Check& c) {
  std::string out;
  char line[512];
  std::snprintf(line, sizeof line, "%-14s %9s %9s %9s %8s %10s %9s %9s\n", "operation", "calls", "ok", "pool 500",
                "decoded", "MB", "mean ms", "max ms");
  out += line;
  for (const auto& [name, o] : f.operations) {
    std::snprintf(line, sizeof line, "%-14s %9llu %9llu %9llu %8llu %10.1f %9.0f %9.0f\n", name.c_str(),
                  (unsigned long long)o.calls, (unsigned long long)o.ok, (unsigned long long)o.poolRefusals,
                  (unsigned long long)o.decoded, double(o.bytes) / 1e6, o.calls ? o.totalMs / double(o.calls) : 0.0,
                  o.maxMs);
    out += line;
  }
  std::snprintf(line, sizeof line,
                "%.0f s; %llu morning syncs; headers stored %llu, refused %llu; item uploads stored %llu (%llu items), "
                "refused %llu; %llu stock rows checked\n",
                f.seconds, (unsigned long long)f.syncs, (unsigned long long)c.headersStored,
                (unsigned long long)c.headersRefused, (unsigned long long)c.itemUploadsStored,
                (unsigned long long)c.itemsStored, (unsigned long long)c.itemUploadsRefused,
                (unsigned long long)c.productsChecked);
  out += line;
  std::snprintf(line, sizeof line, "unexpected answers %llu, transport failures %llu; server memory %ld kB at the baseline, %ld kB at the end\n",
                (unsigned long long)f.unexpectedCount, (unsigned long long)f.transportFailures, f.rssBaseline, f.rssEnd);
  out += line;
  out += c.ok() ? "CHECK PASSED\n" : "CHECK FAILED\n";
  for (const auto& p : c.problems) out += "  " + p + "\n";
  return out;
}

}  // namespace soak
