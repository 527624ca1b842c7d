// The customer-visibility switch file: reading rules, encodings and the writer.
#include <gtest/gtest.h>

#include <filesystem>

#include "data/SwitchFile.h"
#include "support/Files.h"

using namespace vendas;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

TEST(SwitchFileTest, ReadsTheLastSwitchLineVerbatim) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> value;
  };
  // The UTF-16 cases give their length because a literal alone would end at its first NUL: a
  // 2-byte mark and 15 units of 2 bytes make 32. Literals are split after a mark since a following
  // C would be read as part of the hex escape.
  const Case cases[] = {
      {"plain", "CLIVENDEDOR=SIM\r\n", "SIM"},
      {"lower case kept", "CLIVENDEDOR=sim", "sim"},
      {"trailing blank kept", "CLIVENDEDOR=SIM \n", "SIM "},
      {"empty value", "CLIVENDEDOR=\r\n", ""},
      {"leading blank is no switch line", " CLIVENDEDOR=SIM\r\n", std::nullopt},
      {"lower-case key is no switch line", "clivendedor=SIM\r\n", std::nullopt},
      {"last line wins", "CLIVENDEDOR=SIM\r\nX=1\rCLIVENDEDOR=NAO\n", "NAO"},
      {"lone CR ends lines", "A=1\rCLIVENDEDOR=SIM\rB=2", "SIM"},
      {"utf-8 mark", "\xEF\xBB\xBF" "CLIVENDEDOR=S\xC3\xA3o\r\n", "São"},
      {"windows-1252", "CLIVENDEDOR=S\xE3o\r\n", "São"},
      {"utf-16 le", std::string("\xFF\xFE" "C\0=\0", 6), std::nullopt},
      {"utf-16 le switch", std::string("\xFF\xFE" "C\0L\0I\0V\0E\0N\0D\0E\0D\0O\0R\0=\0S\0I\0M\0", 32), "SIM"},
      {"utf-16 be switch", std::string("\xFE\xFF\0C\0L\0I\0V\0E\0N\0D\0E\0D\0O\0R\0=\0N\0A\0O", 32), "NAO"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    writeFile(dir.file("CVENDEXT.INI"), c.bytes);
    // The optional keeps two outcomes apart: a switch line with nothing after '=' reads as "", no
    // switch line as nullopt.
    EXPECT_EQ(switchfile::readValue(dir.file("CVENDEXT.INI")), c.value) << c.name;
  }
  EXPECT_EQ(switchfile::readValue(dir.file("missing.ini")), std::nullopt);
}

TEST(SwitchFileTest, WriterReplacesEveryLineAndEndsLinesWithCrLf) {
  TempDir dir;
  const std::string f = dir.file("CVENDEXT.INI");
  switchfile::writeValue(f, "SIM");
  EXPECT_EQ(readFile(f), "CLIVENDEDOR=SIM\r\n");  // created without a byte-order mark

  // LF, CR, CRLF and an unended last line all come back as CRLF. Both switch lines change in
  // place, and the byte E3 stays unconverted.
  writeFile(f, "A=1\nCLIVENDEDOR=SIM\rB=S\xE3o\r\nCLIVENDEDOR=NAO");
  switchfile::writeValue(f, "SIM");
  EXPECT_EQ(readFile(f), "A=1\r\nCLIVENDEDOR=SIM\r\nB=S\xE3o\r\nCLIVENDEDOR=SIM\r\n");

  // Without a switch line one is appended, after the unended B=2 has received its line end.
  writeFile(f, "A=1\nB=2");
  switchfile::writeValue(f, "NAO");
  EXPECT_EQ(readFile(f), "A=1\r\nB=2\r\nCLIVENDEDOR=NAO\r\n");

  // The mark decides the encoding of the added line too: 12 units of key and '=', 3 of value and 2
  // of line end make 34 bytes.
  writeFile(f, std::string("\xFF\xFE" "A\0\n\0", 6));
  switchfile::writeValue(f, "SIM");
  EXPECT_EQ(readFile(f), std::string("\xFF\xFE" "A\0\r\0\n\0", 8) +
                             std::string("C\0L\0I\0V\0E\0N\0D\0E\0D\0O\0R\0=\0S\0I\0M\0\r\0\n\0", 34));
}

// Under a root whose name is outside the ANSI code page (where Windows reads narrow names).
TEST(SwitchFileTest, WriterAndReaderUnderANonAsciiFolder) {
  TempDir dir;
  const std::string root = dir.file("S\xC3\xA3o \xCE\xA9");
  // u8path reads the name as UTF-8 on every platform. The folder must exist before the write.
  std::filesystem::create_directories(std::filesystem::u8path(root));
  const std::string f = switchfile::path(root);
  switchfile::writeValue(f, "SIM");
  EXPECT_EQ(switchfile::readValue(f), "SIM");
  switchfile::writeValue(f, "NAO");
  EXPECT_EQ(readFile(f), "CLIVENDEDOR=NAO\r\n");
}

TEST(SwitchFileTest, WriterFailsWithoutTouchingAnything) {
  TempDir dir;
  // The missing parent folders make the write fail, which must surface as an exception.
  EXPECT_THROW(switchfile::writeValue(dir.file("no/such/folder/CVENDEXT.INI"), "SIM"), std::runtime_error);
}
