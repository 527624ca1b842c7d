// The load and soak run, on demand (loopback only; stops by itself):
//
//   soak [--clients N] [--minutes M | --seconds S] [--small] [--all-customers] [--keep]
//
// Builds a fresh demo database (the large set unless --small) in a scratch folder,
// starts the server program headless on a free port, runs N simulated
// representatives (default 200) for the given time (default 10 minutes), stops the
// server and checks the database against every answer (see SoakRun.h). Prints the
// figures; exits 0 when the check passed, 1 when it failed, 2 on bad arguments.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "support/SoakRun.h"

namespace fs = std::filesystem;

namespace {

int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(s);
  return ntohs(a.sin_port);
}

bool listening(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

void say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  soak::Options options;
  bool large = true, byRepresentative = true, keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--clients" && value) options.clients = std::atoi(argv[++i]);
    else if (a == "--minutes" && value) options.duration = std::chrono::seconds(60 * std::atol(argv[++i]));
    else if (a == "--seconds" && value) options.duration = std::chrono::seconds(std::atol(argv[++i]));
    else if (a == "--small") large = false;
    else if (a == "--all-customers") byRepresentative = false;
    else if (a == "--keep") keep = true;
    else {
      std::cerr << "usage: soak [--clients N] [--minutes M | --seconds S] [--small] [--all-customers] [--keep]\n";
      return 2;
    }
  }
  if (options.clients < 1 || options.duration.count() < 1) return 2;
  if (options.duration < std::chrono::seconds(120)) options.rssBaselineAt = options.duration / 3;

  char scratch[] = "/tmp/vendas-soak-XXXXXX";
  if (!::mkdtemp(scratch)) return 1;
  const std::string root = scratch;
  const std::string database = root + "/DADOS/VENTORAX.FDB";
  say("scratch folder " + root);
  const std::string create = std::string("'") + VENDAS_SOURCE_DIR + "/db/create-demo-db.sh' '" + root + "'" +
                             (large ? " --large" : "") + " > '" + root + "/create.log' 2>&1";
  say(std::string("building the ") + (large ? "large" : "small") + " demo database...");
  if (std::system(create.c_str()) != 0) {
    std::cerr << "creating the database failed; see " << root << "/create.log\n";
    return 1;
  }
  // Each representative downloads only their own customers, as the installations do.
  if (byRepresentative) {
    std::ofstream(root + "/CVENDEXT.INI") << "CLIVENDEDOR=SIM\r\n";
  }
  const soak::Snapshot before = soak::takeSnapshot(database, byRepresentative);
  say(std::to_string(before.products.size()) + " products with stock, " + std::to_string(before.representatives) +
      " representatives");

  const int port = freePort();
  fs::create_directories(root + "/work");
  const pid_t server = ::fork();
  if (server == 0) {
    ::setenv("VENDAS_ROOT", root.c_str(), 1);
    if (::chdir((root + "/work").c_str()) != 0) ::_exit(126);
    const int log = ::open((root + "/server.log").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ::dup2(log, 2);
    ::dup2(::open("/dev/null", O_WRONLY), 1);
    const std::string p = std::to_string(port);
    ::execl(VENDAS_SERVER_EXE, VENDAS_SERVER_EXE, "--headless", "--port", p.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 1500 && !listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!listening(port)) {
    std::cerr << "the server did not start; see " << root << "/server.log\n";
    ::kill(server, SIGKILL);
    return 1;
  }
  say("server " + std::to_string(server) + " on port " + std::to_string(port) + "; " +
      std::to_string(options.clients) + " representatives for " + std::to_string(options.duration.count()) + " s");

  options.port = port;
  options.serverPid = server;
  options.progress = say;
  soak::Run run(options, before);
  const soak::Figures figures = run.run();

  ::kill(server, SIGTERM);
  int status = 0;
  ::waitpid(server, &status, 0);
  const bool cleanStop = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  say(std::string("server stopped ") + (cleanStop ? "cleanly" : "with status " + std::to_string(status)));

  soak::Check result = soak::check(database, before, run.orders(), figures, 0.10);
  if (!cleanStop) result.problems.push_back("the server did not stop cleanly");
  std::cout << soak::report(figures, result);
  std::cout << "memory samples (s, kB):";
  for (size_t i = 0; i < figures.rss.size(); i += std::max<size_t>(1, figures.rss.size() / 20))
    std::cout << " " << int(figures.rss[i].first) << ":" << figures.rss[i].second;
  std::cout << "\n";
  if (!keep) fs::remove_all(root);
  else say("kept " + root);
  return result.ok() ? 0 : 1;
}
