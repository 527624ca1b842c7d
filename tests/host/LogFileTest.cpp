// The log file of a run with the operator window: every line in the log's format,
// bounded in size by rotation, never a line split between two files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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

// Whoever can write the logs folder may plant something at the file's place: a
// link to another file (which the program would then append to) or a pipe (whose
// open would wait for a reader and hold the start-up). Both are refused at once
// and the file they name stays as it was.
TEST_F(LogFile, APlantedLinkOrPipeIsNotOpened) {
  const std::string file = dir.file("logs/servidor-vendas.log");
  const std::string victim = dir.file("victim");
  struct Planted {
    const char* name;
    std::function<void()> plant;
  };
  const Planted cases[] = {
      {"link to a file", [&] { std::filesystem::create_symlink(victim, file); }},
      {"link to nowhere", [&] { std::filesystem::create_symlink(dir.file("absent"), file); }},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.file("logs"));
    std::filesystem::create_directories(dir.file("logs"));
    testsupport::writeFile(victim, "precious\n");
    c.plant();
    const std::string problem = log::openFile(file);
    EXPECT_NE(problem.find("not a regular file"), std::string::npos) << problem;
    log::error("must not reach the planted file");
    EXPECT_EQ(testsupport::readFile(victim), "precious\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("absent")));
  }
}

// Lines of level info are written in batches by a thread of their own; an error
// line must not wait for the next batch, and must not overtake the lines logged
// before it, on standard error as in the file.
TEST_F(LogFile, AnErrorLineIsOutAtOnceAfterTheLinesBeforeIt) {
  const std::string file = dir.file("logs/servidor-vendas.log");
  ASSERT_EQ(log::openFile(file), "");
  const std::string captured = dir.file("stderr.txt");
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int into = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(into, 0);
  ASSERT_EQ(::dup2(into, 2), 2);
  ::close(into);

  log::info("request line 1");
  log::info("request line 2");
  log::error("the call failed");
  const std::string atOnce = testsupport::readFile(captured);
  const std::string inFile = testsupport::readFile(file);
  log::info("request line 3");  // nothing follows it: the batch thread writes it
  bool third = false;
  for (int i = 0; i < 1000 && !third; ++i) {
    third = testsupport::readFile(captured).find(" info request line 3\n") != std::string::npos;
    if (!third) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log::flush();
  ::dup2(saved, 2);
  ::close(saved);

  for (const std::string& text : {atOnce, inFile}) {
    const size_t first = text.find(" info request line 1\n");
    const size_t second = text.find(" info request line 2\n");
    const size_t error = text.find(" error the call failed\n");
    ASSERT_NE(error, std::string::npos) << "the error line waited\n" << text;
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_TRUE(first < second && second < error) << text;
  }
  EXPECT_TRUE(third) << "an info line with nothing after it was never written";
  EXPECT_NE(testsupport::readFile(file).find(" info request line 3\n"), std::string::npos);
}

// Whether the resident size follows the memory the program holds: under
// AddressSanitizer freed blocks stay in its quarantine (hundreds of MB), so a
// flood of short-lived lines grows it whatever the log keeps.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeFollowsHeldMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentSizeFollowsHeldMemory = false;
#else
constexpr bool kResidentSizeFollowsHeldMemory = true;
#endif
#else
constexpr bool kResidentSizeFollowsHeldMemory = true;
#endif

long residentKb() {
  const std::string status = testsupport::readFile("/proc/self/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// Standard error that nobody reads (a pipe whose reader stopped, a paused
// terminal): a flood of request lines must not pile up in memory, and neither an
// error line nor a flush (the stop) may wait for the reader for good. Once it reads
// again, the lines kept come out in order, then how many were dropped, then the
// error line.
TEST_F(LogFile, AStandardErrorNobodyReadsHoldsNoCallerAndLittleMemory) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(stderr);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[1], 2), 2);
  ::close(fds[1]);

  const long before = residentKb();
  const std::string filler(500, 'x');
  for (int i = 0; i < 200000; ++i) log::info("line " + std::to_string(i) + " " + filler);  // 100 MB
  const long grownKb = residentKb() - before;
  auto failing = std::async(std::launch::async, [] {
    log::error("the call failed after the flood");
    log::flush();
  });
  const bool returned = failing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;

  // The reader comes back.
  std::string read;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  char buffer[65536];
  while (read.find(" error the call failed after the flood\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    read.append(buffer, static_cast<size_t>(n));
  }
  failing.wait();
  log::flush();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[0]);

  EXPECT_TRUE(returned) << "an error line or the flush waited for a reader that did not read";
  if (kResidentSizeFollowsHeldMemory)
    EXPECT_LT(grownKb, 40 * 1024) << "the lines waiting for standard error grew without bound";
  const size_t dropped = read.find(" log line(s) dropped: standard error did not take them\n");
  const size_t error = read.find(" error the call failed after the flood\n");
  ASSERT_NE(error, std::string::npos);
  ASSERT_NE(dropped, std::string::npos);
  EXPECT_LT(dropped, error);
  EXPECT_EQ(read.find(" info line 0 "), read.find(" info line "));
  // The lines kept are whole and in order.
  int last = -1;
  bool inOrder = true;
  for (size_t at = read.find(" info line "); at < dropped; at = read.find(" info line ", at + 1)) {
    const int number = static_cast<int>(std::strtol(read.c_str() + at + 11, nullptr, 10));
    inOrder = inOrder && number == last + 1 && read.compare(read.find(' ', at + 11) + 1, filler.size(), filler) == 0;
    last = number;
  }
  EXPECT_TRUE(inOrder);
  EXPECT_GT(last, 0);
}

}  // namespace
}  // namespace vendas
