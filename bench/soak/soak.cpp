// The load and soak run, on demand (loopback only; stops by itself):
//
//   soak [--clients N] [--minutes M | --seconds S] [--small] [--all-customers] [--keep]
//
// Builds a fresh demo database (the large set unless --small) in a scratch folder,
// starts the server program headless on a free port, runs N simulated
// representatives (default 200) for the given time (default 10 minutes), stops the
// server and checks the database against every answer (see SoakRun.h). Prints the
// figures; exits 0 when the check passed, 1 when it failed, 2 on bad arguments.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "support/SoakRun.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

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

  std::unique_ptr<testsupport::ServerProcess> process;
  try {
    process = std::make_unique<testsupport::ServerProcess>(root);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  const int port = process->port();
  const int server = process->pid();
  say("server " + std::to_string(server) + " on port " + std::to_string(port) + "; " +
      std::to_string(options.clients) + " representatives for " + std::to_string(options.duration.count()) + " s");

  options.port = port;
  options.serverPid = server;
  options.progress = say;
  soak::Run run(options, before);
  const soak::Figures figures = run.run();

  const int status = process->stop();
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
