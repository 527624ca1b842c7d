// The floor a catalogue download is measured against: the time to fetch the
// same SELECT through the Firebird OO API (every row, every blob read whole)
// plus the time the server's own whole-buffer compressor (ZlibCompressWhole:
// libdeflate at its level 6 when the build has it, zlib's default level
// otherwise) takes to compress the dataset image the server builds from that
// result. Nothing else a reply needs (the image itself, Base64, JSON, HTTP) is
// counted, so the ratio to the floor measures our own overhead, not the choice
// of compression library.
//
//   bench_floor <database path> <operation name> [reps]
// prints "fetch_seconds", "compress_seconds", "floor_seconds" (medians),
// "image_bytes", "compressed_bytes" and "compressor" (libdeflate or zlib). The
// database must not be open in another process (the embedded engine opens it
// exclusively).
#include <firebird/Interface.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/TDM.h"
#include "service/CatalogueQueries.h"
#include "service/wire/DatasetImage.h"
#include "service/FirebirdImage.h"
#include "service/wire/Zlib.h"

using namespace Firebird;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds this thread has used (the embedded engine works on the caller's thread).
double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Fetches every row of `sql` and reads every blob (a blob a row names in several
// columns once, as the server does); returns the bytes seen.
size_t fetchAll(IMaster* master, const std::string& database, const std::string& sql) {
  ThrowStatusWrapper status(master->getStatus());
  IProvider* prov = master->getDispatcher();
  IXpbBuilder* dpb = master->getUtilInterface()->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0);
  dpb->insertString(&status, isc_dpb_user_name, "SYSDBA");
  IAttachment* att = prov->attachDatabase(&status, database.c_str(), dpb->getBufferLength(&status),
                                          dpb->getBuffer(&status));
  dpb->dispose();
  static const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version,
                                      isc_tpb_wait};
  ITransaction* tra = att->startTransaction(&status, sizeof tpb, tpb);
  IStatement* st = att->prepare(&status, tra, 0, sql.c_str(), 3, IStatement::PREPARE_PREFETCH_METADATA);
  IMessageMetadata* meta = st->getOutputMetadata(&status);
  const unsigned count = meta->getCount(&status);
  std::vector<unsigned> blobOffsets, blobNulls;
  for (unsigned i = 0; i < count; ++i) {
    if ((meta->getType(&status, i) & ~1u) == SQL_BLOB) {
      blobOffsets.push_back(meta->getOffset(&status, i));
      blobNulls.push_back(meta->getNullOffset(&status, i));
    }
  }
  std::vector<unsigned char> row(meta->getMessageLength(&status));
  IResultSet* rs = st->openCursor(&status, tra, nullptr, nullptr, meta, 0);
  size_t bytes = 0;
  std::vector<char> segment(65535);
  while (rs->fetchNext(&status, row.data()) == IStatus::RESULT_OK) {
    bytes += row.size();
    for (size_t b = 0; b < blobOffsets.size(); ++b) {
      int16_t isNull;
      std::memcpy(&isNull, row.data() + blobNulls[b], 2);
      if (isNull) continue;
      ISC_QUAD id;
      std::memcpy(&id, row.data() + blobOffsets[b], 8);
      bool seen = false;
      for (size_t earlier = 0; earlier < b; ++earlier) {
        int16_t earlierNull;
        std::memcpy(&earlierNull, row.data() + blobNulls[earlier], 2);
        seen = seen || (!earlierNull && std::memcmp(row.data() + blobOffsets[earlier], &id, 8) == 0);
      }
      if (seen) continue;
      IBlob* blob = att->openBlob(&status, tra, &id, 0, nullptr);
      for (;;) {
        unsigned got = 0;
        const int rc = blob->getSegment(&status, unsigned(segment.size()), segment.data(), &got);
        if (rc != IStatus::RESULT_OK && rc != IStatus::RESULT_SEGMENT) break;
        bytes += got;
      }
      blob->close(&status);
    }
  }
  rs->close(&status);
  meta->release();
  st->free(&status);
  tra->commit(&status);
  att->detach(&status);
  prov->release();
  status.dispose();
  return bytes;
}

// The dataset image the server writes for the operation's result.
std::string imageOf(const std::string& database, const std::string& sql) {
  vendas::TDM dm(vendas::Settings{.dbPoolSize = 1});
  dm.setParam("DriverID", "FB");
  dm.setParam("Database", database);
  dm.setParam("User_name", "SYSDBA");
  vendas::Lease lease = dm.lease();
  vendas::Query& q = lease->fQRY_SQL;
  q.setSql(sql);
  q.open();
  vendas::image::MemoryImageSink sink;
  vendas::WriteQueryImage(q, sink);
  return sink.image;
}

// The compressed size of `image`, compressed exactly as the server compresses a
// download's image.
size_t compress(const std::string& image) {
  size_t n = 0;
  vendas::ZlibCompressWhole(image, [&](std::string_view stream) { n = stream.size(); });
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_floor <database> GetClientes|GetProdutos|GetImagens [reps]\n");
    return 2;
  }
  const std::string database = argv[1];
  const std::string op = argv[2];
  const int reps = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::map<std::string, const char*> sqls = {{"GetClientes", vendas::catalogue::kClientesTodos},
                                                   {"GetProdutos", vendas::catalogue::kProdutos},
                                                   {"GetImagens", vendas::catalogue::kImagens}};
  const auto it = sqls.find(op);
  if (it == sqls.end()) {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
  }
  try {
    IMaster* master = fb_get_master_interface();
    fetchAll(master, database, it->second);  // warm the page cache
    std::vector<double> fetchTimes, compressTimes, fetchCpu, compressCpu;
    for (int i = 0; i < reps; ++i) {
      const auto t0 = Clock::now();
      const double c0 = threadCpu();
      fetchAll(master, database, it->second);
      fetchTimes.push_back(secondsSince(t0));
      fetchCpu.push_back(threadCpu() - c0);
    }
    const std::string image = imageOf(database, it->second);
    size_t compressed = 0;
    for (int i = 0; i < reps; ++i) {
      const auto t0 = Clock::now();
      const double c0 = threadCpu();
      compressed = compress(image);
      compressTimes.push_back(secondsSince(t0));
      compressCpu.push_back(threadCpu() - c0);
    }
    const double f = median(fetchTimes), c = median(compressTimes);
    std::printf("fetch_seconds %.6f\ncompress_seconds %.6f\nfloor_seconds %.6f\nimage_bytes %zu\ncompressed_bytes %zu\n",
                f, c, f + c, image.size(), compressed);
    std::printf("floor_cpu_seconds %.6f\n", median(fetchCpu) + median(compressCpu));
    std::printf("compressor %s\n", vendas::ZlibCompressWholeIsFast() ? "libdeflate" : "zlib");
  } catch (const FbException& e) {
    char buf[1024];
    fb_get_master_interface()->getUtilInterface()->formatStatus(buf, sizeof buf, e.getStatus());
    std::fprintf(stderr, "bench_floor: %s\n", buf);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_floor: %s\n", e.what());
    return 1;
  }
  return 0;
}
