// What differs between systems: stop requests, library loading, where the Firebird
// client is looked for, calendar time, and paths with non-ASCII names (the
// connection file is "Conexão.ini").
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/FirebirdClient.h"
#include "data/Platform.h"
#include "platform/Library.h"
#include "platform/StopSignals.h"
#include "platform/Time.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using namespace vendas;

// Collects the stop requests a StopSignals object hands over.
struct Requests {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<platform::StopRequest> seen;

  platform::StopSignals::Handler handler() {
    return [this](const platform::StopRequest& r) {
      std::lock_guard lock(mutex);
      seen.push_back(r);
      arrived.notify_all();
    };
  }
  // The first `count` requests, waiting up to 10 s for them.
  std::vector<platform::StopRequest> first(size_t count) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
    return seen;
  }
};

TEST(StopSignals, RaisedRequestsReachTheOneHandlerUntilItIsGone) {
  Requests requests;
  {
    platform::StopSignals signals(requests.handler());
    EXPECT_THROW(platform::StopSignals second([](const platform::StopRequest&) {}), std::logic_error);
    EXPECT_TRUE(platform::StopSignals::raise({platform::kSigTerm, "service stop"}));
    EXPECT_TRUE(platform::StopSignals::raise({platform::kSigInt, "again"}));
    const auto seen = requests.first(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].number, 15);
    EXPECT_EQ(seen[0].name, "service stop");
    EXPECT_EQ(seen[1].number, 2);
  }
  EXPECT_FALSE(platform::StopSignals::raise({platform::kSigTerm, "late"}));
  // A new object may take over once the first is gone.
  platform::StopSignals next(requests.handler());
  EXPECT_TRUE(platform::StopSignals::raise({platform::kSigTerm, "next"}));
}

#ifdef _WIN32
// The console's Ctrl+Break arrives as a stop request (the handler runs on a thread
// the system starts). Wine delivers console events only to processes attached to a
// console it manages.
TEST(StopSignals, CtrlBreakFromTheConsoleIsAStopRequest) {
  Requests requests;
  platform::StopSignals signals(requests.handler());
  if (!GetConsoleWindow()) AllocConsole();
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0))
    GTEST_SKIP() << "this process has no console to send Ctrl+Break to (error " << GetLastError() << ")";
  const auto seen = requests.first(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "Ctrl+Break");
  EXPECT_EQ(seen[0].number, platform::kSigBreak);
}
#endif

TEST(Library, LoadsASystemLibraryAndNamesWhatFails) {
#ifdef _WIN32
  const std::string system = "kernel32.dll", function = "GetCurrentProcessId";
#else
  const std::string system = "libc.so.6", function = "getpid";
#endif
  platform::Library library;
  ASSERT_TRUE(library.open(system)) << library.error();
  EXPECT_NE(library.symbol(function.c_str()), nullptr);
  EXPECT_EQ(library.symbol("no_such_function_here"), nullptr);

  const std::string missing = platform::joinPath(platform::executableDir(), "no-such-library.dll");
  platform::Library absent;
  EXPECT_FALSE(absent.open(missing));
  EXPECT_FALSE(absent.loaded());
  EXPECT_NE(absent.error().find("no-such-library"), std::string::npos) << absent.error();
  EXPECT_EQ(absent.symbol(function.c_str()), nullptr);
}

TEST(FirebirdClient, LooksBesideTheProgramThenTheInstallationThenTheSearchPath) {
  const char sep = platform::pathSeparator();
  const std::string programDir = std::string("P") + sep + "app";
  const std::string install = std::string("F") + sep + "Firebird_3_0";
  const auto withInstall = fbclient::searchOrder(programDir, install);
  ASSERT_EQ(withInstall.size(), 4u);
  const std::string file = withInstall.back();
  EXPECT_EQ(withInstall[0], platform::joinPath(programDir, file));
  EXPECT_EQ(withInstall[1], platform::joinPath(install, file));
  EXPECT_EQ(withInstall[2], platform::joinPath(platform::joinPath(install, "bin"), file));
  const auto withoutInstall = fbclient::searchOrder(programDir, std::nullopt);
  EXPECT_EQ(withoutInstall, (std::vector<std::string>{withInstall[0], file}));
  EXPECT_EQ(fbclient::searchOrder(programDir, std::string()), withoutInstall);
#ifdef _WIN32
  EXPECT_EQ(file, "fbclient.dll");
#endif
}

TEST(Time, CalendarFieldsInUtc) {
  struct Case {
    std::time_t t;
    int year, month, day, hour, minute, second, weekday;
  };
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4},
      {951825600, 2000, 2, 29, 12, 0, 0, 2},           // a leap day
      {4102444799, 2099, 12, 31, 23, 59, 59, 4},       // past 2038: time_t is 64-bit everywhere
  };
  for (const Case& c : cases) {
    const std::tm tm = platform::utcTime(c.t);
    EXPECT_EQ(tm.tm_year + 1900, c.year) << c.t;
    EXPECT_EQ(tm.tm_mon + 1, c.month) << c.t;
    EXPECT_EQ(tm.tm_mday, c.day) << c.t;
    EXPECT_EQ(tm.tm_hour, c.hour) << c.t;
    EXPECT_EQ(tm.tm_min, c.minute) << c.t;
    EXPECT_EQ(tm.tm_sec, c.second) << c.t;
    EXPECT_EQ(tm.tm_wday, c.weekday) << c.t;
  }
}

// Paths are UTF-8 strings everywhere in the program; a folder and a file with
// non-ASCII names are found, read, written and replaced by those names.
TEST(Paths, NonAsciiNamesAreUtf8) {
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / fs::u8path("plataforma-\xC3\xA7-test");
  fs::remove_all(base);
  fs::create_directories(base);
  const auto u8 = base.u8string();
  const std::string dir = platform::joinPath(std::string(u8.begin(), u8.end()), "S\xC3\xA3o Paulo");
  fs::create_directories(fs::u8path(dir));
  EXPECT_TRUE(platform::directoryExists(dir));
  const std::string file = platform::joinPath(dir, "Conex\xC3\xA3o.ini");
  { std::ofstream(fs::u8path(file)) << "[VORLA]\n"; }
  EXPECT_TRUE(platform::fileExists(file));
  EXPECT_TRUE(platform::fileModifiedTime(file).has_value());
  EXPECT_EQ(platform::parentDir(file), dir);
  const std::string other = platform::joinPath(dir, "n\xC3\xA3o.tmp");
  { std::ofstream(fs::u8path(other)) << "new"; }
  EXPECT_TRUE(platform::replaceFile(other, file));
  std::string text;
  {
    std::ifstream in(fs::u8path(file));
    std::getline(in, text);
  }
  EXPECT_EQ(text, "new");
  EXPECT_FALSE(platform::fileExists(other));
  fs::remove_all(base);
}

TEST(Paths, ParentAndJoinUseTheSystemSeparator) {
  const std::string sep(1, platform::pathSeparator());
#ifdef _WIN32
  const std::string root = "C:\\VENTORAX10";
  EXPECT_EQ(platform::parentDir("C:\\"), "C:\\");
#else
  const std::string root = "/var/lib/servidor-vendas";
  EXPECT_EQ(platform::parentDir("/"), "/");
#endif
  EXPECT_EQ(platform::joinPath(root, "CVENDEXT.INI"), root + sep + "CVENDEXT.INI");
  EXPECT_EQ(platform::joinPath(root + sep, "DADOS"), root + sep + "DADOS");
  EXPECT_EQ(platform::parentDir(platform::joinPath(root, "DADOS") + sep), root);
  EXPECT_EQ(platform::parentDir(platform::joinPath(platform::joinPath(root, "DADOS"), "VENTORAX.FDB")),
            platform::joinPath(root, "DADOS"));
  EXPECT_TRUE(platform::directoryExists(platform::executableDir()));
}

}  // namespace
