// A short soak: fifty representatives for thirty seconds against the real program
// on the small demo database, each syncing and uploading orders, some of them
// deliberately bad. Afterwards the database must hold exactly what was answered
// (see tests/support/SoakRun.h for the checks; bench/soak runs the long version).
#include <gtest/gtest.h>

#include "support/SoakRun.h"
#include "support/TestSupport.h"

namespace {

TEST(ReliabilitySoak, FiftyRepresentativesForThirtySecondsLoseNothing) {
  testsupport::TempDir root;
  const std::string database = testsupport::makeDemoRoot(root.path());
  testsupport::writeFile(root.file("CVENDEXT.INI"), "CLIVENDEDOR=SIM\r\n");
  const soak::Snapshot before = soak::takeSnapshot(database, true);
  ASSERT_FALSE(before.products.empty());

  testsupport::ServerProcess server(root.path());
  soak::Options options;
  options.port = server.port();
  options.clients = 50;
  options.duration = std::chrono::seconds(30);
  options.refuseOneIn = 8;
  options.decodeOneIn = 2;
  options.serverPid = server.pid();
  options.rssBaselineAt = std::chrono::seconds(10);
  soak::Run run(options, before);
  const soak::Figures figures = run.run();
  EXPECT_EQ(server.stop(), 0) << "the server stops cleanly after the load";

  // Memory is compared in the long run only: thirty seconds settle nothing.
  const soak::Check result = soak::check(database, before, run.orders(), figures, 0);
  EXPECT_TRUE(result.ok()) << soak::report(figures, result);
  // The run did what it claims: every download was made, orders were stored and
  // deliberately bad uploads were refused.
  EXPECT_EQ(figures.operations.size(), 12u) << soak::report(figures, result);
  EXPECT_GT(result.headersStored, 0u);
  EXPECT_GT(result.itemUploadsStored, 0u);
  EXPECT_GT(result.headersRefused + result.itemUploadsRefused, 0u);
  std::cout << soak::report(figures, result);
}

}  // namespace
