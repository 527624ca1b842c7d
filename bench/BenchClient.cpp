// The benchmark's HTTP client: a loopback load generator small enough not to be
// the bottleneck, and the timed single calls the benchmark script needs.
//
//   bench_client rate     --port P --target T [--header "Name: value"] [--concurrency 64] [--seconds 5]
//   bench_client session  --port P                       prints a new session id
//   bench_client time     --port P --target T [--reps 5] median wall time of one call
//   bench_client parallel --port P --target T --clients N [--reps R]   calls per second
//   bench_client upload   --port P --clients 16 --orders N --items 20 --products a,b,c
//   bench_client sync     --port P --pid PID --rep ID [--reps N] [--db-pid PID]   server CPU
//                                                         seconds of one representative's full
//                                                         morning sync (and the database server's)
//   bench_client peak     --port P --target T --pid PID  peak resident size during one call
//   bench_client spin     --threads N [--work W]          pure computation on N threads: the
//                                                         parallelism the machine offers now
//
// Every request goes over a new connection and asks the server to close it.
// Figures are printed as "key value" lines for the script to collect.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/wire/DatasetImage.h"
#include "service/wire/TFDJSONDataSets.h"
#include "BenchHttp.h"

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Args {
  std::map<std::string, std::string> values;
  std::vector<std::string> headers;
  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = values.find(k);
    return it == values.end() ? def : it->second;
  }
  int num(const std::string& k, int def) const {
    auto it = values.find(k);
    return it == values.end() ? def : std::stoi(it->second);
  }
};

// ---------------------------------------------------------------------------
// rate: a closed loop of `concurrency` connections on one epoll thread; each
// connection sends the request, reads the answer to the close, and is replaced.

int runRate(const Args& args) {
  const int port = args.num("port", 0);
  const int concurrency = args.num("concurrency", 64);
  const double seconds = std::stod(args.get("seconds", "5"));
  const std::string request = buildRequest("GET", args.get("target"), args.headers);
  const std::string expect = args.get("expect");  // body text each reply must hold

  const int ep = ::epoll_create1(0);
  struct Conn {
    int fd = -1;
    size_t sent = 0;
    std::string in;
    bool connected = false;
  };
  std::vector<Conn> conns(static_cast<size_t>(concurrency));
  sockaddr_in a = loopback(port);
  long ok = 0, failed = 0, connectErrors = 0;
  std::string firstFailure;

  auto start = [&](size_t i) {
    Conn& c = conns[i];
    c = Conn{};
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int rc = ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && errno != EINPROGRESS) {
      ++connectErrors;
      ::close(c.fd);
      c.fd = -1;
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    return true;
  };
  auto finish = [&](size_t i, bool good) {
    Conn& c = conns[i];
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    if (good) ++ok;
    else ++failed;
  };

  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (size_t i = 0; i < conns.size(); ++i) start(i);
  std::vector<epoll_event> events(size_t(concurrency) + 8);
  char buf[65536];
  bool stopping = false;
  for (;;) {
    if (!stopping && Clock::now() >= until) stopping = true;
    if (stopping && std::none_of(conns.begin(), conns.end(), [](const Conn& c) { return c.fd >= 0; })) break;
    const int n = ::epoll_wait(ep, events.data(), int(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      const size_t i = events[size_t(k)].data.u64;
      Conn& c = conns[i];
      if (c.fd < 0) continue;
      bool done = false, good = false;
      if ((events[size_t(k)].events & EPOLLOUT) && c.sent < request.size()) {
        const ssize_t w = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
        if (w > 0) {
          c.sent += size_t(w);
          if (c.sent == request.size()) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
          }
        } else if (w < 0 && errno != EAGAIN) {
          done = true;
        }
      }
      if (!done && (events[size_t(k)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        for (;;) {
          const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
          if (r > 0) {
            c.in.append(buf, size_t(r));
            continue;
          }
          if (r == 0) {
            done = true;
            good = c.in.compare(0, 12, "HTTP/1.1 200") == 0 &&
                   (expect.empty() || c.in.find(expect) != std::string::npos);
            if (!good && firstFailure.empty()) firstFailure = c.in.empty() ? "(empty reply)" : c.in.substr(0, 200);
          } else if (errno != EAGAIN) {
            done = true;
            if (firstFailure.empty()) firstFailure = std::string("recv: ") + std::strerror(errno);
          }
          break;
        }
      }
      if (done) {
        finish(i, good);
        if (!stopping) start(i);
      }
    }
  }
  const double elapsed = secondsSince(t0);
  ::close(ep);
  std::printf("requests_per_second %.0f\nok %ld\nfailed %ld\nconnect_errors %ld\nseconds %.3f\n", double(ok) / elapsed,
              ok, failed, connectErrors, elapsed);
  if (!firstFailure.empty()) std::fprintf(stderr, "first failure: %s\n", firstFailure.c_str());
  return failed + connectErrors > 0 && ok == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------

int runSession(const Args& args) {
  const Reply r = httpExchange(args.num("port", 0), buildRequest("GET", "/datasnap/rest/TServerMethods1/EchoString/x", {}));
  const std::string id = sessionOf(r);
  if (id.empty()) {
    std::fprintf(stderr, "no session in the reply (status %d)\n", r.status);
    return 1;
  }
  std::printf("%s\n", id.c_str());
  return 0;
}

// CPU seconds (user + system) a process has used so far; -1 when unknown.
double processCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Median wall time of one call from connect to the last byte; with --pid, also
// the server's CPU time per call.
int runTime(const Args& args) {
  const int port = args.num("port", 0);
  const int reps = args.num("reps", 5);
  const int pid = args.num("pid", 0);
  const std::string request = buildRequest("GET", args.get("target"), args.headers);
  std::vector<double> times, cpus;
  size_t bytes = 0;
  for (int i = 0; i < reps; ++i) {
    const double cpu0 = pid ? processCpuSeconds(pid) : 0;
    const auto t0 = Clock::now();
    const Reply r = httpExchange(port, request, !args.get("save").empty());
    times.push_back(secondsSince(t0));
    if (pid) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the connection's last steps
      cpus.push_back(processCpuSeconds(pid) - cpu0);
    }
    if (r.status != 200) {
      std::fprintf(stderr, "status %d\n", r.status);
      return 1;
    }
    bytes = r.bodyBytes;
    if (!args.get("save").empty()) std::ofstream(args.get("save"), std::ios::binary) << r.body;
  }
  std::printf("median_seconds %.6f\nmin_seconds %.6f\nbody_bytes %zu\n", median(times),
              *std::min_element(times.begin(), times.end()), bytes);
  if (pid) std::printf("median_cpu_seconds %.6f\n", median(cpus));
  return 0;
}

// N clients, each its own session (none named: the server opens one per call),
// each making `reps` calls back to back. Prints calls per second overall.
int runParallel(const Args& args) {
  const int port = args.num("port", 0);
  const int clients = args.num("clients", 4);
  const int reps = args.num("reps", 5);
  const std::string request = buildRequest("GET", args.get("target"), args.headers);
  std::atomic<int> failures{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < reps; ++i)
        if (httpExchange(port, request, false).status != 200) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = secondsSince(t0);
  std::printf("calls_per_second %.3f\nseconds %.3f\nfailures %d\n", clients * reps / elapsed, elapsed, failures.load());
  return failures ? 1 : 0;
}

// ---------------------------------------------------------------------------
// sync: a representative's morning sync, every download the app makes, one after
// the other in one session; repeated `reps` times (a new session each). Prints
// the server's CPU seconds (user + system, from /proc) per sync and the bytes
// one sync downloads.

// The downloads of one sync, for representative `rep`.
std::vector<std::string> syncTargets(const std::string& rep) {
  const std::string base = "/datasnap/rest/TServerMethods1/";
  return {base + "GetUsuarios/" + rep, base + "GetEmpresa",         base + "GetClientes/" + rep + "/x/null",
          base + "GetProdutos/x/null", base + "GetImagens/x/null",  base + "GetMVA",
          base + "GetBancos",          base + "GetParametros",      base + "GetControles",
          base + "GetPedidos/" + rep};
}

int runSync(const Args& args) {
  const int port = args.num("port", 0);
  const int pid = args.num("pid", 0);
  const int reps = args.num("reps", 3);
  const std::vector<std::string> targets = syncTargets(args.get("rep", "4"));
  size_t bytes = 0;
  std::vector<double> walls;
  const int dbPid = args.num("db-pid", 0);  // a database server process, when there is one
  const double cpu0 = processCpuSeconds(pid);
  const double dbCpu0 = dbPid ? processCpuSeconds(dbPid) : 0;
  for (int i = 0; i < reps; ++i) {
    std::string session;
    bytes = 0;
    const auto t0 = Clock::now();
    for (const std::string& target : targets) {
      std::vector<std::string> hdrs;
      if (!session.empty()) hdrs.push_back("Pragma: dssession=" + session);
      const Reply r = httpExchange(port, buildRequest("GET", target, hdrs), false);
      if (r.status != 200) {
        std::fprintf(stderr, "%s: status %d\n", target.c_str(), r.status);
        return 1;
      }
      if (session.empty()) session = sessionOf(r);
      bytes += r.bodyBytes;
    }
    walls.push_back(secondsSince(t0));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last connection's last steps
  const double cpu = processCpuSeconds(pid) - cpu0;
  std::printf("cpu_seconds_per_sync %.4f\nmedian_wall_seconds %.4f\nbytes_per_sync %zu\nsyncs %d\n", cpu / reps,
              median(walls), bytes, reps);
  if (dbPid) std::printf("db_cpu_seconds_per_sync %.4f\n", (processCpuSeconds(dbPid) - dbCpu0) / reps);
  return 0;
}

// ---------------------------------------------------------------------------
// upload: each client opens a session and sends orders: PutPedido (one header
// row) then PutItens (`items` rows) under the number the header call answered.

int runUpload(const Args& args) {
  using namespace vendas::image;
  const int port = args.num("port", 0);
  const int clients = args.num("clients", 16);
  const int orders = args.num("orders", 10);  // per client
  const int items = args.num("items", 20);
  std::vector<std::string> products;
  {
    std::stringstream ss(args.get("products", "1"));
    for (std::string p; std::getline(ss, p, ',');) products.push_back(p);
  }
  std::atomic<int> failures{0};
  std::atomic<long> stored{0};
  std::mutex errMutex;
  std::string firstError;
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::string session;
      for (int o = 0; o < orders; ++o) {
        const std::string mobileId = "B" + std::to_string(c) + "-" + std::to_string(o);
        const std::string header = pedidoBody(mobileId, items, std::to_string(1 + c % 20));  // a phone per representative
        std::vector<std::vector<std::optional<std::string>>> rows;
        for (int i = 0; i < items; ++i) {
          // Each client works on its own slice of the products, so uploads of
          // different clients meet on the same stock rows only now and then.
          const std::string& product = products[size_t(c * items + i) % products.size()];
          rows.push_back({product, "10.5", "2", "21", i % 3 == 0 ? "S" : "N", "0", "TAB2", "11"});
        }
        std::vector<std::string> hdrs;
        if (!session.empty()) hdrs.push_back("Pragma: dssession=" + session);
        const Reply r1 =
            httpExchange(port, buildRequest("POST", "/datasnap/rest/TServerMethods1/%22PutPedido%22", hdrs, header));
        if (session.empty()) {
          session = sessionOf(r1);
          hdrs = {"Pragma: dssession=" + session};
        }
        std::string number;
        if (r1.status == 200) {
          try {
            number = std::to_string(nlohmann::json::parse(r1.body)["result"][0].get<long>());
          } catch (...) {
          }
        }
        if (number.empty()) {
          ++failures;
          std::lock_guard l(errMutex);
          if (firstError.empty()) firstError = r1.body.substr(0, 300);
          continue;
        }
        const std::string body = itensBody(rows, number);
        const Reply r2 =
            httpExchange(port, buildRequest("POST", "/datasnap/rest/TServerMethods1/%22PutItens%22", hdrs, body));
        if (r2.status != 200) {
          ++failures;
          std::lock_guard l(errMutex);
          if (firstError.empty()) firstError = r2.body.substr(0, 300);
          continue;
        }
        ++stored;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = secondsSince(t0);
  std::printf("orders_per_second %.2f\norders %ld\nfailures %d\nseconds %.3f\n", double(stored) / elapsed,
              stored.load(), failures.load(), elapsed);
  if (!firstError.empty()) std::fprintf(stderr, "first error: %s\n", firstError.c_str());
  return failures ? 1 : 0;
}

// ---------------------------------------------------------------------------
// peak: resets the server's peak resident size, makes one call, reads the peak.

long statusKb(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

int runPeak(const Args& args) {
  const int port = args.num("port", 0);
  const int pid = args.num("pid", 0);
  {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";  // resets the peak (VmHWM) to the current size
  }
  const long before = statusKb(pid, "VmRSS:");
  const Reply r = httpExchange(port, buildRequest("GET", args.get("target"), args.headers), false);
  const long peak = statusKb(pid, "VmHWM:");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long after = statusKb(pid, "VmRSS:");
  std::printf("status %d\nbody_bytes %zu\nrss_before_kb %ld\npeak_kb %ld\nrss_after_kb %ld\n", r.status, r.bodyBytes,
              before, peak, after);
  return r.status == 200 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// spin: N threads, each doing the same fixed computation; prints work units per
// second. 4 threads against 1 shows how much parallel CPU the machine offers at
// the moment (2 cores and nothing else running: 2.0).

int runSpin(const Args& args) {
  const int threads = args.num("threads", 1);
  const int work = args.num("work", 4);  // units per thread
  std::atomic<uint64_t> sink{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      uint64_t x = uint64_t(t) + 1;
      for (int u = 0; u < work; ++u)
        for (int i = 0; i < 50'000'000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      sink += x;
    });
  }
  for (auto& t : pool) t.join();
  const double elapsed = secondsSince(t0);
  std::printf("units_per_second %.3f\nseconds %.3f\nchecksum %llu\n", threads * work / elapsed, elapsed,
              static_cast<unsigned long long>(sink.load() & 0xFF));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_client rate|session|time|parallel|upload|sync|peak --port P ...\n");
    return 2;
  }
  Args args;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) == 0) k = k.substr(2);
    if (k == "header") args.headers.push_back(argv[i + 1]);
    else args.values[k] = argv[i + 1];
  }
  const std::string mode = argv[1];
  try {
    if (mode == "rate") return runRate(args);
    if (mode == "session") return runSession(args);
    if (mode == "time") return runTime(args);
    if (mode == "parallel") return runParallel(args);
    if (mode == "upload") return runUpload(args);
    if (mode == "sync") return runSync(args);
    if (mode == "peak") return runPeak(args);
    if (mode == "spin") return runSpin(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_client: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
