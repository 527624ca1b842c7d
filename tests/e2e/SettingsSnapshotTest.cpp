// The settings are read once, at start: a running server keeps the values it
// started with when its settings file and its environment change, both in a unit
// of work that is in progress and in the requests after it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "ReliabilitySupport.h"
#include "data/Settings.h"
#include "data/TDM.h"
#include "host/HttpListener.h"
#include "host/ServerRuntime.h"
#include "support/TestSupport.h"

using namespace reliability;

namespace {

// Sets (or, for nullopt, removes) environment variables, and puts them back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      old_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : old_) set(name, value);
  }
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> old_;
};

TEST(SettingsSnapshot, ARunningServerKeepsTheValuesItStartedWith) {
  testsupport::TempDir root;
  testsupport::makeDemoRoot(root.path());
  const std::string file = root.file("servidor-vendas.conf");
  testsupport::writeFile(file, "root = " + root.path() + "\nmax_upload_rows = 2\ndb_lock_timeout_s = 2\n");
  ScopedEnvironment environment({{"VENDAS_CONFIG", file},
                                 {"VENDAS_ROOT", std::nullopt},
                                 {"VENDAS_MAX_UPLOAD_ROWS", std::nullopt},
                                 {"VENDAS_DB_LOCK_TIMEOUT_S", std::nullopt}});

  vendas::ServerRuntime runtime(vendas::Settings::load());
  runtime.database().connectTo("");
  vendas::ListenerOptions options = vendas::HttpListener::optionsFromSettings(runtime.settings());
  options.port = 0;
  options.addresses = {"127.0.0.1"};
  runtime.start(options);
  const int port = runtime.listener().port();

  // The ERP holds product 1, so an item upload for it waits: a unit of work in progress.
  vendas::Settings erpSettings = runtime.settings();
  erpSettings.dbPoolSize = 2;  // one attachment holds the row, the other watches the upload meet it
  vendas::TDM erp(erpSettings);
  erp.rebuildParams("");
  std::optional<vendas::Lease> erpLease(erp.lease());
  std::optional<vendas::Transaction> erpWork(std::in_place, **erpLease);
  (*erpLease)->fQRY_SQL.setSql("UPDATE G_PROD SET PROD_ESTOQ = PROD_ESTOQ + 10 WHERE PROD_ID = 1");
  (*erpLease)->fQRY_SQL.execute();
  auto waiting = std::async(std::launch::async,
                            [&] { return testsupport::http(port, "POST", kPutItens, itemsBody({itemRow("1", 1)}, "1006")); });
  ASSERT_TRUE(reliability::waitForStatements(erp, "UPDATE G_PROD", 1));

  // Meanwhile the file and the environment change; reading them again sees it.
  testsupport::writeFile(file, "root = " + root.path() + "\nmax_upload_rows = 50\ndb_lock_timeout_s = 9\n");
  ScopedEnvironment::set("VENDAS_MAX_UPLOAD_ROWS", "1");
  const vendas::Settings reread = vendas::Settings::load();
  EXPECT_EQ(reread.dbLockTimeoutS, 9);
  EXPECT_EQ(reread.maxUploadRows, 1);

  // The upload in progress gives up after the wait it started with, and names it.
  const testsupport::HttpReply gaveUp = waiting.get();
  EXPECT_EQ(gaveUp.status, 500);
  EXPECT_NE(gaveUp.body.find("Gave up after waiting 2 s for a row that another transaction holds"), std::string::npos)
      << gaveUp.body;
  erpWork.reset();  // rolled back
  erpLease.reset();

  // The requests after the change keep the start's upload limit: two rows are
  // taken, three refused.
  const auto two = testsupport::http(port, "POST", kPutItens, itemsBody({itemRow("1", 1), itemRow("2", 1)}, "1006"));
  EXPECT_EQ(two.status, 200) << two.body;
  const auto three = testsupport::http(port, "POST", kPutItens,
                                       itemsBody({itemRow("1", 1), itemRow("2", 1), itemRow("3", 1)}, "1006"));
  EXPECT_NE(three.body.find("Upload of 3 rows refused: at most 2 rows are taken at once"), std::string::npos)
      << three.body;
  EXPECT_EQ(runtime.settings().maxUploadRows, 2);
  EXPECT_EQ(runtime.finish(5'000), 0);
}

}  // namespace
