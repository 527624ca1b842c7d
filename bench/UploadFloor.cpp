// The floor an order upload is measured against: the database work of the
// server's intake of the same orders, done through the bare Firebird OO API with
// nothing else around it. Per order, as the intake runs it (the statement texts
// come from the intake itself):
//   - the header call's transaction: the representative's row locked, the look-up
//     of a header an earlier call stored, the header insert returning its number;
//   - the item call's transaction: the order's row locked, the look-up of the
//     items stored under it, the product rows locked in ascending order, the stock
//     reservation and the item insert, each as EXECUTE BLOCK statements of up to
//     100 rows, as the intake batches them.
// Both are write transactions that do not wait for a held row (read committed),
// as the server's are; a held row makes the floor undo and run the transaction
// again at once. Every statement is prepared once per attachment, which is the
// fastest the API allows; the timing starts once every attachment is open and its
// statements prepared. What the server adds on top is HTTP, the request's
// decoding, sessions and its own statement handling. The client threads,
// representatives, products and values are those of `bench_client upload`, so
// the figures compare directly.
//
//   bench_upload_floor <database> --clients 16 --orders N --items 20 --products a,b,c [--attachments 3]
// The clients' orders run on `attachments` attachments, each in a thread of its
// own (the server's writers have 3 of its 4 pooled ones). Prints "orders_per_second", "orders", "seconds", "retries". <database> is a
// path (the embedded engine; not open in another process) or "host/port:path" (a
// server; the password comes from VENDAS_DB_PASSWORD).
#include <firebird/Interface.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/FirebirdApi.h"
#include "service/OrderIntake.h"

using namespace Firebird;
using Clock = std::chrono::steady_clock;
namespace intake = vendas::intake;

namespace {

// The kinds the parameters and columns are given; the engine converts from them
// to the column types.
enum class Kind { Int, Double, Text, Date };

// One message (input or output) of a prepared statement with every field recast
// to a chosen kind, and a buffer for it.
class Message {
 public:
  Message(ThrowStatusWrapper& status, IMaster* master, IMessageMetadata* described, const std::vector<Kind>& kinds)
      : kinds_(kinds) {
    if (described->getCount(&status) != kinds.size()) throw std::runtime_error("field count differs");
    IMetadataBuilder* b = described->getBuilder(&status);
    for (unsigned i = 0; i < kinds.size(); ++i) {
      switch (kinds[i]) {
        case Kind::Int:
          b->setType(&status, i, SQL_LONG + 1);
          b->setLength(&status, i, 4);
          b->setScale(&status, i, 0);
          break;
        case Kind::Double:
          b->setType(&status, i, SQL_DOUBLE + 1);
          b->setLength(&status, i, 8);
          b->setScale(&status, i, 0);
          break;
        case Kind::Text:
          b->setType(&status, i, SQL_VARYING + 1);
          b->setLength(&status, i, kTextBytes);
          b->setScale(&status, i, 0);
          b->setSubType(&status, i, 0);
          break;
        case Kind::Date:
          b->setType(&status, i, SQL_TYPE_DATE + 1);
          b->setLength(&status, i, 4);
          b->setScale(&status, i, 0);
          break;
      }
    }
    meta_ = b->getMetadata(&status);
    b->release();
    buffer_.resize(meta_->getMessageLength(&status));
    for (unsigned i = 0; i < kinds.size(); ++i) {
      offsets_.push_back(meta_->getOffset(&status, i));
      nulls_.push_back(meta_->getNullOffset(&status, i));
    }
    util_ = master->getUtilInterface();
  }
  ~Message() { meta_->release(); }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  IMessageMetadata* meta() { return meta_; }
  unsigned char* data() { return buffer_.data(); }

  void setInt(unsigned i, int32_t v) { put(i, &v, 4); }
  void setDouble(unsigned i, double v) { put(i, &v, 8); }
  void setText(unsigned i, const std::string& v) {
    const uint16_t n = uint16_t(std::min<size_t>(v.size(), kTextBytes));
    std::memcpy(buffer_.data() + offsets_[i], &n, 2);
    std::memcpy(buffer_.data() + offsets_[i] + 2, v.data(), n);
    setNull(i, false);
  }
  void setDate(unsigned i, int year, int month, int day) {
    const ISC_DATE d = util_->encodeDate(unsigned(year), unsigned(month), unsigned(day));
    put(i, &d, 4);
  }
  bool isNull(unsigned i) const {
    int16_t n;
    std::memcpy(&n, buffer_.data() + nulls_[i], 2);
    return n != 0;
  }
  double getDouble(unsigned i) const {
    double v;
    std::memcpy(&v, buffer_.data() + offsets_[i], 8);
    return v;
  }
  int32_t getInt(unsigned i) const {
    int32_t v;
    std::memcpy(&v, buffer_.data() + offsets_[i], 4);
    return v;
  }

 private:
  static constexpr unsigned kTextBytes = 64;
  void put(unsigned i, const void* v, size_t n) {
    std::memcpy(buffer_.data() + offsets_[i], v, n);
    setNull(i, false);
  }
  void setNull(unsigned i, bool null) {
    const int16_t n = null ? -1 : 0;
    std::memcpy(buffer_.data() + nulls_[i], &n, 2);
  }
  std::vector<Kind> kinds_;
  IMessageMetadata* meta_ = nullptr;
  IUtil* util_ = nullptr;
  std::vector<unsigned char> buffer_;
  std::vector<unsigned> offsets_, nulls_;
};

IAttachment* attach(ThrowStatusWrapper& status, IMaster* master, IProvider* prov, const std::string& database) {
  IXpbBuilder* dpb = master->getUtilInterface()->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0);
  dpb->insertString(&status, isc_dpb_user_name, "SYSDBA");
  if (const char* pw = std::getenv("VENDAS_DB_PASSWORD")) dpb->insertString(&status, isc_dpb_password, pw);
  // Opened as the server's module opens it: no connection character set, and on
  // the embedded engine the same page cache.
  const size_t colon = database.find(':');
  if (colon == std::string::npos || colon <= 1)  // a path, not "host/port:path"
    dpb->insertString(&status, isc_dpb_config, vendas::fbapi::kEmbeddedConfig);
  IAttachment* att = prov->attachDatabase(&status, database.c_str(), dpb->getBufferLength(&status),
                                          dpb->getBuffer(&status));
  dpb->dispose();
  return att;
}

// The text with every ":NAME" placeholder replaced by what `name(k)` gives for
// the k-th one (the intake's statements hold no quoted text with a colon).
template <typename F>
std::string replacePlaceholders(const std::string& sql, F name) {
  std::string out;
  int k = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == ':' && i + 1 < sql.size() && (std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_')) {
      size_t e = i + 1;
      while (e < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[e])) || sql[e] == '_')) ++e;
      out += name(k++);
      i = e - 1;
    } else {
      out += sql[i];
    }
  }
  return out;
}

std::string positional(const std::string& sql) {
  return replacePlaceholders(sql, [](int) { return std::string("?"); });
}

// The columns the item insert names, in order, read from its text.
std::vector<std::string> itemColumns() {
  const std::string sql = intake::kInsertItem;
  const size_t open = sql.find('('), close = sql.find(')');
  std::vector<std::string> out;
  std::stringstream ss(sql.substr(open + 1, close - open - 1));
  for (std::string c; std::getline(ss, c, ',');) {
    c.erase(0, c.find_first_not_of(' '));
    c.erase(c.find_last_not_of(' ') + 1);
    out.push_back(c);
  }
  return out;
}

// The item insert for `rows` rows in one EXECUTE BLOCK, each placeholder a block
// variable declared with its column's type (as the server declares the types
// the engine describes for them).
std::string insertBlockSql(size_t rows) {
  const std::vector<std::string> columns = itemColumns();
  std::string sql = "EXECUTE BLOCK (";
  for (size_t r = 0; r < rows; ++r)
    for (size_t k = 0; k < columns.size(); ++k)
      sql += std::string(r || k ? ", " : "") + "P" + std::to_string(r) + "_" + std::to_string(k) +
             " TYPE OF COLUMN TBPREVENDA." + columns[k] + " = ?";
  sql += ") AS BEGIN ";
  for (size_t r = 0; r < rows; ++r)
    sql += replacePlaceholders(intake::kInsertItem,
                               [&](int k) { return ":P" + std::to_string(r) + "_" + std::to_string(k); }) +
           "; ";
  return sql + "END";
}

// Rows per item insert block: as many as the server puts in one (at most 100, and
// the statement text within 60,000 bytes).
size_t insertBlockRows() {
  return std::min<size_t>(100, 60000 / (insertBlockSql(2).size() - insertBlockSql(1).size() + 1));
}

using K = Kind;

// A statement prepared once, with its input and output messages recast to
// chosen kinds.
struct Prepared {
  IStatement* st = nullptr;
  std::unique_ptr<Message> in, out;
  ~Prepared() {
    if (st) st->release();
  }
};

std::unique_ptr<Prepared> prepare(ThrowStatusWrapper& status, IMaster* master, IAttachment* att,
                                  const std::string& sql, const std::vector<Kind>& in,
                                  const std::vector<Kind>& out) {
  auto p = std::make_unique<Prepared>();
  ITransaction* tra = att->startTransaction(&status, 0, nullptr);
  p->st = att->prepare(&status, tra, 0, sql.c_str(), 3, IStatement::PREPARE_PREFETCH_METADATA);
  tra->commit(&status);
  IMessageMetadata* m = p->st->getInputMetadata(&status);
  p->in = std::make_unique<Message>(status, master, m, in);
  m->release();
  m = p->st->getOutputMetadata(&status);
  p->out = std::make_unique<Message>(status, master, m, out);
  m->release();
  return p;
}

// Runs a statement that answers rows: opens it, fetches every row, closes it.
// Returns the rows fetched (the last one stays in the output message).
int fetchAll(ThrowStatusWrapper& status, ITransaction* tra, Prepared& p) {
  IResultSet* rs = p.st->openCursor(&status, tra, p.in->meta(), p.in->data(), p.out->meta(), 0);
  int rows = 0;
  while (rs->fetchNext(&status, p.out->data()) == IStatus::RESULT_OK) ++rows;
  rs->close(&status);
  return rows;
}

// A held row, a lost race or a deadlock: the server undoes the unit and runs it again.
bool rowBusy(const FbException& e) {
  const intptr_t* v = e.getStatus()->getErrors();
  for (; v[0] == isc_arg_gds; v += 2)
    if (v[1] == isc_lock_conflict || v[1] == isc_update_conflict || v[1] == isc_deadlock) return true;
  return false;
}

// The statements of one client's attachment, item blocks by their row count.
struct Statements {
  std::unique_ptr<Prepared> lockRep, findHeader, insertHeader, lockOrder, storedItems;
  std::map<size_t, std::unique_ptr<Prepared>> lockBlocks, reserveBlocks, insertBlocks;
};

Prepared& lockBlock(ThrowStatusWrapper& st, IMaster* m, IAttachment* att, Statements& s, size_t n) {
  auto& p = s.lockBlocks[n];
  if (!p) p = prepare(st, m, att, intake::lockBlockSql(n), std::vector<Kind>(n, K::Int), {});
  return *p;
}
Prepared& reserveBlock(ThrowStatusWrapper& st, IMaster* m, IAttachment* att, Statements& s, size_t n) {
  auto& p = s.reserveBlocks[n];
  if (!p) {
    std::vector<Kind> in;
    for (size_t i = 0; i < n; ++i) in.insert(in.end(), {K::Int, K::Double});
    p = prepare(st, m, att, intake::reserveBlockSql(n), in, {K::Int});
  }
  return *p;
}
const std::vector<Kind> kItemKinds = {K::Int,    K::Int, K::Double, K::Double, K::Double, K::Double,
                                      K::Int,    K::Int, K::Double, K::Text,   K::Double};
Prepared& insertBlock(ThrowStatusWrapper& st, IMaster* m, IAttachment* att, Statements& s, size_t n) {
  auto& p = s.insertBlocks[n];
  if (!p) {
    std::vector<Kind> in;
    for (size_t i = 0; i < n; ++i) in.insert(in.end(), kItemKinds.begin(), kItemKinds.end());
    p = prepare(st, m, att, insertBlockSql(n), in, {});
  }
  return *p;
}

struct Item {
  int product;
  double price, quantity, subtotal, promotion;
};

// The moment every worker has attached and prepared its statements: the timing
// starts there, as the server's pooled attachments and cached statements are
// ready before its clients come.
struct StartLine {
  std::mutex m;
  std::condition_variable cv;
  int ready = 0;
  bool go = false;
  void arrive() {
    std::unique_lock l(m);
    ++ready;
    cv.notify_all();
    cv.wait(l, [&] { return go; });
  }
};

// One worker: its own attachment and prepared statements; the orders of clients
// worker, worker + workers, ... (each `orders` orders of `items` items on its
// slice of the products, for its representative), one after another.
void runWorker(IMaster* master, const std::string& database, int worker, int workers, int clients, int orders,
               int items, const std::vector<int>& products, std::atomic<long>& stored, std::atomic<long>& retries,
               StartLine& start, bool& arrived) {
  ThrowStatusWrapper status(master->getStatus());
  IProvider* prov = master->getDispatcher();
  IAttachment* att = attach(status, master, prov, database);
  // The server's write transactions: read committed, no wait for a held row.
  static const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                                      isc_tpb_nowait};
  {
    Statements s;
    s.lockRep = prepare(status, master, att, positional(intake::kLockRepresentative), {K::Int}, {K::Int});
    s.findHeader = prepare(status, master, att, positional(intake::kFindStoredHeader),
                           {K::Text, K::Int, K::Int, K::Int, K::Int, K::Int, K::Text, K::Text, K::Text, K::Double,
                            K::Text, K::Int, K::Date},
                           {K::Int});
    s.insertHeader = prepare(status, master, att, positional(intake::kInsertPedidoReturning),
                             {K::Date, K::Int, K::Int, K::Int, K::Int, K::Int, K::Int, K::Text, K::Text, K::Text,
                              K::Text, K::Text, K::Text, K::Double, K::Text, K::Text, K::Text, K::Int},
                             {K::Int});
    s.lockOrder = prepare(status, master, att, positional(intake::kLockOrder), {K::Int}, {K::Int});
    s.storedItems = prepare(status, master, att, positional(intake::kStoredItems), {K::Int},
                            {K::Int, K::Double, K::Double, K::Double, K::Double, K::Double, K::Text, K::Double});
    const size_t insertRows = insertBlockRows();

    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char today[16];
    std::snprintf(today, sizeof today, "%02d/%02d/%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);

    // Runs `unit` in a transaction of its own until it meets no held row.
    const auto inTransaction = [&](const auto& unit) {
      for (;;) {
        ITransaction* tra = att->startTransaction(&status, sizeof tpb, tpb);
        try {
          unit(tra);
          tra->commit(&status);
          return;
        } catch (const FbException& e) {
          tra->rollback(&status);
          if (!rowBusy(e)) throw;
          ++retries;
        }
      }
    };

    // The statements of this run's blocks too, before the timing starts.
    for (size_t n : {std::min<size_t>(items, intake::kLockBlockRows), size_t(items) % intake::kLockBlockRows})
      if (n) lockBlock(status, master, att, s, n);
    for (size_t n : {std::min<size_t>(items, intake::kReserveBlockRows), size_t(items) % intake::kReserveBlockRows})
      if (n) reserveBlock(status, master, att, s, n);
    for (size_t n : {std::min<size_t>(items, insertRows), size_t(items) % insertRows})
      if (n) insertBlock(status, master, att, s, n);
    arrived = true;
    start.arrive();

    for (int o = 0; o < orders; ++o)
    for (int client = worker; client < clients; client += workers) {
      const int rep = 1 + client % 20;  // as bench_client: a phone per representative
      const std::string mobileId = "F" + std::to_string(client) + "-" + std::to_string(o);
      int32_t number = 0;
      inTransaction([&](ITransaction* tra) {
        Message& l = *s.lockRep->in;
        l.setInt(0, rep);
        fetchAll(status, tra, *s.lockRep);

        Message& f = *s.findHeader->in;
        f.setText(0, mobileId);
        f.setInt(1, rep);
        for (unsigned i : {2u, 3u, 4u}) f.setInt(i, 1);
        f.setInt(5, 1);
        f.setText(6, "Agente");
        f.setText(7, "30/60");
        f.setText(8, "TABELA2");
        f.setDouble(9, 123.45);
        f.setText(10, "bench order");
        f.setInt(11, items);
        f.setDate(12, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        fetchAll(status, tra, *s.findHeader);

        Message& h = *s.insertHeader->in;
        h.setDate(0, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        h.setInt(1, 1);
        h.setInt(2, rep);
        for (unsigned i : {3u, 4u}) h.setInt(i, 1);
        h.setInt(5, 1);
        h.setInt(6, 0);
        h.setText(7, "Agente");
        h.setText(8, "30/60");
        h.setText(9, "0");
        h.setText(10, "FINALIZADO");
        h.setText(11, "TABELA2");
        h.setText(12, "MOVIKA");
        h.setDouble(13, 123.45);
        h.setText(14, mobileId);
        h.setText(15, today);
        h.setText(16, "bench order");
        h.setInt(17, items);
        s.insertHeader->st->execute(&status, tra, h.meta(), h.data(), s.insertHeader->out->meta(),
                                    s.insertHeader->out->data());
        number = s.insertHeader->out->getInt(0);
      });

      std::vector<Item> order;
      for (int i = 0; i < items; ++i)
        order.push_back({products[size_t(client * items + i) % products.size()], 10.5, 2, 21, i % 3 == 0 ? 10.5 : 0});
      std::set<int> sorted;
      for (const Item& it : order) sorted.insert(it.product);
      const std::vector<int> lockKeys(sorted.begin(), sorted.end());

      inTransaction([&](ITransaction* tra) {
        s.lockOrder->in->setInt(0, number);
        fetchAll(status, tra, *s.lockOrder);
        s.storedItems->in->setInt(0, number);
        if (fetchAll(status, tra, *s.storedItems) > 0) return;  // a re-send: nothing to do (never here)

        for (size_t first = 0; first < lockKeys.size(); first += intake::kLockBlockRows) {
          const size_t n = std::min(intake::kLockBlockRows, lockKeys.size() - first);
          Prepared& p = lockBlock(status, master, att, s, n);
          for (size_t i = 0; i < n; ++i) p.in->setInt(unsigned(i), lockKeys[first + i]);
          p.st->execute(&status, tra, p.in->meta(), p.in->data(), nullptr, nullptr);
        }
        for (size_t first = 0; first < order.size(); first += intake::kReserveBlockRows) {
          const size_t n = std::min(intake::kReserveBlockRows, order.size() - first);
          Prepared& p = reserveBlock(status, master, att, s, n);
          for (size_t i = 0; i < n; ++i) {
            p.in->setInt(unsigned(2 * i), order[first + i].product);
            p.in->setDouble(unsigned(2 * i + 1), order[first + i].quantity);
          }
          if (fetchAll(status, tra, p) != 1 || p.out->getInt(0) != 1)
            throw std::runtime_error("the stock columns need the row-by-row reservation");
        }
        for (size_t first = 0; first < order.size(); first += insertRows) {
          const size_t n = std::min(insertRows, order.size() - first);
          Prepared& p = insertBlock(status, master, att, s, n);
          for (size_t i = 0; i < n; ++i) {
            const Item& it = order[first + i];
            const unsigned b = unsigned(i * kItemKinds.size());
            p.in->setInt(b + 0, number);
            p.in->setInt(b + 1, it.product);
            p.in->setDouble(b + 2, it.price);
            p.in->setDouble(b + 3, it.quantity);
            p.in->setDouble(b + 4, it.subtotal);
            p.in->setDouble(b + 5, it.promotion);
            p.in->setInt(b + 6, 0);
            p.in->setInt(b + 7, 0);
            p.in->setDouble(b + 8, 0);
            p.in->setText(b + 9, "TAB2");
            p.in->setDouble(b + 10, 11);
          }
          p.st->execute(&status, tra, p.in->meta(), p.in->data(), nullptr, nullptr);
        }
      });
      ++stored;
    }
  }
  att->detach(&status);
  prov->release();
  status.dispose();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_upload_floor <database> --clients N --orders N --items N --products a,b,c\n");
    return 2;
  }
  const std::string database = argv[1];
  std::map<std::string, std::string> args;
  for (int i = 2; i + 1 < argc; i += 2) args[std::string(argv[i]).substr(2)] = argv[i + 1];
  const auto num = [&](const char* k, int def) { return args.count(k) ? std::atoi(args[k].c_str()) : def; };
  const int clients = num("clients", 16), orders = num("orders", 10), items = num("items", 20);
  // As many attachments as the server's writers have (all of its pool of 4 but one).
  const int workers = std::max(1, std::min(clients, num("attachments", 3)));
  std::vector<int> products;
  {
    std::stringstream ss(args.count("products") ? args["products"] : "1001");
    for (std::string p; std::getline(ss, p, ',');) products.push_back(std::atoi(p.c_str()));
  }
  IMaster* master = fb_get_master_interface();
  std::atomic<long> stored{0}, retries{0};
  std::mutex errMutex;
  std::string firstError;
  StartLine start;
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      bool arrived = false;
      try {
        runWorker(master, database, w, workers, clients, orders, items, products, stored, retries, start, arrived);
      } catch (const FbException& e) {
        char buf[1024];
        master->getUtilInterface()->formatStatus(buf, sizeof buf, e.getStatus());
        std::lock_guard l(errMutex);
        if (firstError.empty()) firstError = buf;
      } catch (const std::exception& e) {
        std::lock_guard l(errMutex);
        if (firstError.empty()) firstError = e.what();
      }
      if (!arrived) start.arrive();  // a worker that failed early does not hold the others back
    });
  }
  Clock::time_point t0;
  {
    std::unique_lock l(start.m);
    start.cv.wait(l, [&] { return start.ready == workers; });
    t0 = Clock::now();
    start.go = true;
    start.cv.notify_all();
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("orders_per_second %.2f\norders %ld\nseconds %.3f\nretries %ld\n", double(stored) / elapsed,
              stored.load(), elapsed, retries.load());
  if (!firstError.empty()) {
    std::fprintf(stderr, "bench_upload_floor: %s\n", firstError.c_str());
    return 1;
  }
  return 0;
}
