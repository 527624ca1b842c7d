// The floor an order upload is measured against: the rows one upload stores
// (the order header, then per item the locked read of its stock row, the update
// of the reserved and available stock, and the item row) written through the
// bare Firebird OO API, each order in one transaction, one prepared statement
// execution per row. The client threads, products and values are those of
// `bench_client upload`, so the figures compare directly.
//
//   bench_upload_floor <database> --clients 16 --orders N --items 20 --products a,b,c
// prints "orders_per_second", "orders", "seconds". <database> is a path (the
// embedded engine; not open in another process) or "host/port:path" (a server;
// the password comes from VENDAS_DB_PASSWORD).
#include <firebird/Interface.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Firebird;
using Clock = std::chrono::steady_clock;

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
  dpb->insertString(&status, isc_dpb_lc_ctype, "WIN1252");
  IAttachment* att = prov->attachDatabase(&status, database.c_str(), dpb->getBufferLength(&status),
                                          dpb->getBuffer(&status));
  dpb->dispose();
  return att;
}

const char* const kHeader =
    "INSERT INTO G_PED (PED_ENTRADA, PED_CCLI, PED_CVEN, PED_CTRA, PED_CCBR, PED_TABELA, PED_AGENTE, "
    "PED_AGENTETXT, PED_PRAZO, PED_MEDIAPZ, PED_STATUS, PED_TABELATXT, PED_DIGITADOR, PED_TOTAL, PED_IDMOVEL, "
    "PED_DTENT, PED_OBSI, PED_ITEM) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING PED_NR";
const char* const kLockStock = "SELECT PROD_ESTOQ, PROD_SLC FROM G_PROD WHERE PROD_ID = ? WITH LOCK";
const char* const kUpdateStock = "UPDATE G_PROD SET PROD_SLC = ?, PROD_DISP = ? WHERE PROD_ID = ?";
const char* const kItem =
    "INSERT INTO TBPREVENDA (NPREVENDA, CODIGO, VALOR, QTDE, TOTALITEM, ITEM_PROM, ITEM_STATUS, ITEM_CUSTO, "
    "DESCONTO, ITEM_TABX, ITEM_VTAB) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// One client: its own attachment and prepared statements; `orders` orders of
// `items` items on its slice of the products.
void runClient(IMaster* master, const std::string& database, int client, int orders, int items,
               const std::vector<int>& products, std::atomic<long>& stored) {
  ThrowStatusWrapper status(master->getStatus());
  IProvider* prov = master->getDispatcher();
  IAttachment* att = attach(status, master, prov, database);
  static const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                                      isc_tpb_wait};
  ITransaction* tra = att->startTransaction(&status, sizeof tpb, tpb);
  IStatement* header = att->prepare(&status, tra, 0, kHeader, 3, IStatement::PREPARE_PREFETCH_METADATA);
  IStatement* lock = att->prepare(&status, tra, 0, kLockStock, 3, IStatement::PREPARE_PREFETCH_METADATA);
  IStatement* update = att->prepare(&status, tra, 0, kUpdateStock, 3, IStatement::PREPARE_PREFETCH_METADATA);
  IStatement* item = att->prepare(&status, tra, 0, kItem, 3, IStatement::PREPARE_PREFETCH_METADATA);
  tra->commit(&status);
  {
    using K = Kind;
    IMessageMetadata* m;
    m = header->getInputMetadata(&status);
    Message hIn(status, master, m,
                {K::Date, K::Int, K::Int, K::Int, K::Int, K::Int, K::Int, K::Text, K::Text, K::Text, K::Text, K::Text,
                 K::Text, K::Double, K::Text, K::Text, K::Text, K::Int});
    m->release();
    m = header->getOutputMetadata(&status);
    Message hOut(status, master, m, {K::Int});
    m->release();
    m = lock->getInputMetadata(&status);
    Message lIn(status, master, m, {K::Int});
    m->release();
    m = lock->getOutputMetadata(&status);
    Message lOut(status, master, m, {K::Double, K::Double});
    m->release();
    m = update->getInputMetadata(&status);
    Message uIn(status, master, m, {K::Double, K::Double, K::Int});
    m->release();
    m = item->getInputMetadata(&status);
    Message iIn(status, master, m,
                {K::Int, K::Int, K::Double, K::Double, K::Double, K::Double, K::Int, K::Int, K::Double, K::Text,
                 K::Double});
    m->release();

    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char today[16];
    std::snprintf(today, sizeof today, "%02d/%02d/%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);

    for (int o = 0; o < orders; ++o) {
      tra = att->startTransaction(&status, sizeof tpb, tpb);
      hIn.setDate(0, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      for (unsigned i : {1u, 2u, 3u, 4u}) hIn.setInt(i, 1);
      hIn.setInt(5, 1);
      hIn.setInt(6, 0);
      hIn.setText(7, "Agente");
      hIn.setText(8, "30/60");
      hIn.setText(9, "0");
      hIn.setText(10, "FINALIZADO");
      hIn.setText(11, "TABELA2");
      hIn.setText(12, "MOVIKA");
      hIn.setDouble(13, 123.45);
      hIn.setText(14, "F" + std::to_string(client) + "-" + std::to_string(o));
      hIn.setText(15, today);
      hIn.setText(16, "bench order");
      hIn.setInt(17, items);
      header->execute(&status, tra, hIn.meta(), hIn.data(), hOut.meta(), hOut.data());
      const int32_t number = hOut.getInt(0);
      for (int i = 0; i < items; ++i) {
        const int product = products[size_t(client * items + i) % products.size()];
        const double quantity = 2;
        lIn.setInt(0, product);
        IResultSet* rs = lock->openCursor(&status, tra, lIn.meta(), lIn.data(), lOut.meta(), 0);
        double onHand = 0, reserved = 0;
        if (rs->fetchNext(&status, lOut.data()) == IStatus::RESULT_OK) {
          onHand = lOut.isNull(0) ? 0 : lOut.getDouble(0);
          reserved = lOut.isNull(1) ? 0 : lOut.getDouble(1);
        }
        rs->close(&status);
        reserved += quantity;
        uIn.setDouble(0, reserved);
        uIn.setDouble(1, onHand - reserved);
        uIn.setInt(2, product);
        update->execute(&status, tra, uIn.meta(), uIn.data(), nullptr, nullptr);
        iIn.setInt(0, number);
        iIn.setInt(1, product);
        iIn.setDouble(2, 10.5);
        iIn.setDouble(3, quantity);
        iIn.setDouble(4, 21);
        iIn.setDouble(5, i % 3 == 0 ? 10.5 : 0);
        iIn.setInt(6, 0);
        iIn.setInt(7, 0);
        iIn.setDouble(8, 0);
        iIn.setText(9, "TAB2");
        iIn.setDouble(10, 11);
        item->execute(&status, tra, iIn.meta(), iIn.data(), nullptr, nullptr);
      }
      tra->commit(&status);
      ++stored;
    }
  }
  for (IStatement* s : {header, lock, update, item}) s->free(&status);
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
  std::vector<int> products;
  {
    std::stringstream ss(args.count("products") ? args["products"] : "1001");
    for (std::string p; std::getline(ss, p, ',');) products.push_back(std::atoi(p.c_str()));
  }
  IMaster* master = fb_get_master_interface();
  std::atomic<long> stored{0};
  std::mutex errMutex;
  std::string firstError;
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      try {
        runClient(master, database, c, orders, items, products, stored);
      } catch (const FbException& e) {
        char buf[1024];
        master->getUtilInterface()->formatStatus(buf, sizeof buf, e.getStatus());
        std::lock_guard l(errMutex);
        if (firstError.empty()) firstError = buf;
      } catch (const std::exception& e) {
        std::lock_guard l(errMutex);
        if (firstError.empty()) firstError = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("orders_per_second %.2f\norders %ld\nseconds %.3f\n", double(stored) / elapsed, stored.load(), elapsed);
  if (!firstError.empty()) {
    std::fprintf(stderr, "bench_upload_floor: %s\n", firstError.c_str());
    return 1;
  }
  return 0;
}
