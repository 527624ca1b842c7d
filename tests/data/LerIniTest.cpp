// The connection file: location, encodings, in-place edits.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "data/TDM.h"
#include "support/TestSupport.h"

using namespace vendas;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Runs the test with the current directory at <tmp>/work, so the file is <tmp>/Conexão.ini.
class ConnectionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.file("work"));
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir.file("work"));
  }
  void TearDown() override { std::filesystem::current_path(old); }
  std::string path() const { return dir.file("Conexão.ini"); }
  TempDir dir;
  std::filesystem::path old;
};

std::string utf16le(const std::u16string& s) {
  std::string out = "\xFF\xFE";
  for (char16_t c : s) { out += char(c & 0xFF); out += char(c >> 8); }
  return out;
}

}  // namespace

TEST_F(ConnectionFile, LivesInTheParentOfTheCurrentDirectory) {
  EXPECT_EQ(TDM::connectionFilePath(), path());
  std::filesystem::current_path("/");
  EXPECT_EQ(TDM::connectionFilePath(), "/Conexão.ini");
}

TEST_F(ConnectionFile, MissingFileReadsDefaultAndWritesNothing) {
  EXPECT_EQ(TDM::LerIni(false, "VORLA", "Server", "dflt"), "dflt");
  EXPECT_EQ(TDM::LerIni(true, "VORLA", "Server", "host1"), "host1");
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ConnectionFile, ReadsIgnoringCaseAndFallsBackForMissingKeys) {
  writeFile(path(), "[other]\r\nServer=no\r\n[vorla]\r\nSERVER = dbhost \r\nDatabase=C:\\x\\S\xE3o.FDB\r\n");
  EXPECT_EQ(TDM::LerIni(false, "VORLA", "Server", ""), "dbhost");
  EXPECT_EQ(TDM::LerIni(false, "VORLA", "Database", ""), "C:\\x\\São.FDB");
  EXPECT_EQ(TDM::LerIni(false, "VORLA", "Missing", "d"), "d");
  EXPECT_EQ(TDM::LerIni(false, "NOSECTION", "Server", "d"), "d");
}

// A file far larger than any connection file (here 300 MB, sparse) is not read
// into memory: it reads as the default.
TEST_F(ConnectionFile, HugeFileReadsDefault) {
  writeFile(path(), "[VORLA]\r\nServer=dbhost\r\n");
  std::filesystem::resize_file(path(), 300u << 20);
  EXPECT_EQ(TDM::LerIni(false, "VORLA", "Server", "dflt"), "dflt");
}

TEST_F(ConnectionFile, LongValuesAreCutAt2047Characters) {
  writeFile(path(), "[VORLA]\nDatabase=" + std::string(3000, 'x') + "\n");
  EXPECT_EQ(TDM::LerIni(false, "VORLA", "Database", "").size(), 2047u);
}

TEST_F(ConnectionFile, WritesInPlaceKeepingOtherLinesAndAnsiEncoding) {
  writeFile(path(), "; comment\n[VORLA]\nServer=old\nOther=1\n[X]\nk=v");
  TDM::LerIni(true, "vorla", "server", "S\xC3\xA3o");  // UTF-8 "São"
  TDM::LerIni(true, "VORLA", "Database", "/db.fdb");
  TDM::LerIni(true, "NEW", "Key", "v");
  EXPECT_EQ(readFile(path()),
            "; comment\n[VORLA]\nserver=S\xE3o\nOther=1\nDatabase=/db.fdb\r\n[X]\nk=v\r\n[NEW]\r\nKey=v\r\n");
}

TEST_F(ConnectionFile, Utf16FilesStayUtf16) {
  writeFile(path(), utf16le(u"[VORLA]\r\nServer=a\r\n"));
  EXPECT_EQ(TDM::LerIni(false, "VORLA", "Server", ""), "a");
  TDM::LerIni(true, "VORLA", "Server", "Conceição");
  EXPECT_EQ(readFile(path()), utf16le(u"[VORLA]\r\nServer=Conceição\r\n"));
  EXPECT_EQ(TDM::LerIni(false, "VORLA", "Server", ""), "Conceição");
}

TEST_F(ConnectionFile, RefusedWriteRaisesUnableToWrite) {
  if (geteuid() == 0) {
    // root writes through file permissions; an immutable target stands in for a read-only file.
    writeFile(path(), "[VORLA]\r\nServer=a\r\n");
    std::string out;
    if (testsupport::run("chattr +i '" + path() + "'", &out) != 0) GTEST_SKIP() << "cannot make a read-only file as root here";
    EXPECT_THROW(
        {
          try {
            TDM::LerIni(true, "VORLA", "Server", "b");
          } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + path());
            throw;
          }
        },
        std::runtime_error);
    testsupport::run("chattr -i '" + path() + "'");
    return;
  }
  writeFile(path(), "[VORLA]\r\nServer=a\r\n");
  chmod(path().c_str(), 0444);
  EXPECT_THROW(TDM::LerIni(true, "VORLA", "Server", "b"), std::runtime_error);
  EXPECT_EQ(readFile(path()), "[VORLA]\r\nServer=a\r\n");
}

// A file that exists but cannot be read is read like a missing one: the default.
TEST_F(ConnectionFile, UnreadableFileReadsTheDefault) {
  {
    testsupport::UnreadableFile unreadable(path(), "[VORLA]\r\nServer=dbhost\r\n");
    EXPECT_EQ(TDM::LerIni(false, "VORLA", "Server", "dflt"), "dflt");
  }
  // Opens, then fails at the first read (this process's memory at address 0).
  std::filesystem::remove(path());
  std::filesystem::create_symlink("/proc/self/mem", path());
  EXPECT_EQ(TDM::LerIni(false, "VORLA", "Server", "dflt"), "dflt");
}
