// The log file of a run with the operator window: every line in the log's format,
// bounded in size by rotation, never a line split between two files.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/Log.h"
#include "support/TestSupport.h"

namespace vendas {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogFile : public ::testing::Test {
 protected:
  void TearDown() override { log::closeFile(); }
  testsupport::TempDir dir;
};

TEST_F(LogFile, RotatesAtItsLimitKeepingWholeLinesInTheLogFormat) {
  const std::string file = dir.file("logs/servidor-vendas.log");
  ASSERT_EQ(log::logFilePath(dir.path()), file);
  ASSERT_EQ(log::openFile(file, 400, 2), "") << "the folder is created";
  // 30 lines of about 60 bytes: far more than the file and its two old copies hold.
  for (int i = 0; i < 30; ++i) log::warning("line " + std::to_string(i) + " with\na break " + std::string(20, 'x'));
  log::debug("below the level: never written");

  const std::regex format(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z warning line (\d+) with \| a break x{20})");
  std::vector<int> kept;  // oldest first
  for (const std::string& name : {file + ".2", file + ".1", file}) {
    ASSERT_TRUE(std::filesystem::exists(name)) << name;
    EXPECT_LE(std::filesystem::file_size(name), 400u) << name;
    const std::string text = testsupport::readFile(name);
    EXPECT_EQ(text.back(), '\n') << name;
    for (const std::string& line : linesOf(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, format)) << name << ": " << line;
      kept.push_back(std::stoi(m[1].str()));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(file + ".3")) << "the oldest file is dropped";
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), 29);
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i], kept[i - 1] + 1) << "no line lost between the files";

  // Opening again appends to what is there and counts its size.
  const auto before = std::filesystem::file_size(file);
  log::closeFile();
  ASSERT_EQ(log::openFile(file, 400, 2), "");
  log::error("after reopening");
  EXPECT_GT(std::filesystem::file_size(file) + std::filesystem::file_size(file + ".1"), before);
  EXPECT_NE(testsupport::readFile(file).find(" error after reopening\n"), std::string::npos);
}

TEST_F(LogFile, AFileThatCannotBeOpenedIsReportedAndNothingBreaks) {
  testsupport::writeFile(dir.file("plain"), "a file, not a folder");
  const std::string problem = log::openFile(dir.file("plain/logs/servidor-vendas.log"));
  EXPECT_NE(problem.find(dir.file("plain")), std::string::npos) << problem;
  log::info("still written to standard error");
  EXPECT_EQ(testsupport::readFile(dir.file("plain")), "a file, not a folder");
}

}  // namespace
}  // namespace vendas
