// What differs between systems: stop requests, library loading, where the Firebird
// client is looked for, calendar time, and paths with non-ASCII names (the
// connection file is "Conexão.ini").
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "data/FirebirdClient.h"
#include "data/Platform.h"
#include "platform/Library.h"
#include "platform/StopSignal.h"
#include "platform/Time.h"
#include "support/Files.h"

namespace {

using namespace vendas;

// A stop request delivered by requestStop (the Windows service's stop) reaches the
// handler and waitForStop like a signal does. Only one request per process: a
// second one ends it. (Windows console events are not delivered under Wine to a
// program whose output is redirected, so Ctrl+C and Ctrl+Break are not tested here.)
TEST(StopRequests, TheServiceStopIsAStopRequest) {
  std::mutex mutex;
  std::vector<std::string> seen;
  platform::setStopHandler([&](const platform::StopRequest& r) {
    std::lock_guard lock(mutex);
    seen.push_back(std::string(r.name) + "/" + std::to_string(r.number) + "/" + std::to_string(r.count));
  });
  EXPECT_FALSE(platform::stopRequested());
  std::thread service([] { platform::requestStop("service stop"); });
  const platform::StopRequest first = platform::waitForStop();
  service.join();
  platform::setStopHandler({});
  EXPECT_TRUE(platform::stopRequested());
  EXPECT_STREQ(first.name, "service stop");
  EXPECT_EQ(first.number, 15);
  EXPECT_EQ(first.count, 1);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"service stop/15/1"}));
}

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

  // A file that is not a library: the reason names it (Windows' own text has a "%1" for it).
  testsupport::TempDir dir;
  const std::string text = dir.file("not-a-library.dll");
  testsupport::writeFile(text, "hello\n");
  platform::Library bad;
  EXPECT_FALSE(bad.open(text));
  EXPECT_EQ(bad.error().find("%1"), std::string::npos) << bad.error();
  EXPECT_NE(bad.error().find("not-a-library.dll"), std::string::npos) << bad.error();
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
  std::string read;
  EXPECT_EQ(platform::readFile(file, read), platform::ReadFile::ok);
  EXPECT_EQ(read.substr(0, 7), "[VORLA]");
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
