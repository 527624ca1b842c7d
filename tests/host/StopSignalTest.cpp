// SIGTERM, SIGINT and SIGHUP (the terminal closed) at any moment of the program's start-up, with the window and
// headless, on a machine whose cores are all busy: every run ends by the normal
// stop with status 0, in time.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ProgramSupport.h"
#include "support/TestSupport.h"

namespace {

// Busy loops on every core (at least two) while it lives.
class CpuLoad {
 public:
  CpuLoad() {
    const unsigned loops = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < loops; ++i)
      threads_.emplace_back([this] {
        unsigned long long spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) ++spins;
        sink_ += spins;
      });
  }
  ~CpuLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<unsigned long long> sink_{0};
  std::vector<std::thread> threads_;
};

const std::regex kLogLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (error|warning|info|debug) .+)");

TEST(StopSignal, EndsCleanlyAtAnyMomentOfTheStartUnderLoad) {
  testsupport::TempDir root;
  testsupport::makeDemoRoot(root.path());
  std::filesystem::create_directories(root.file("work"));
  testsupport::writeFile(root.file("empty.conf"), "");
  const std::string logFile = root.file("logs/servidor-vendas.log");

  struct Mode {
    const char* name;
    std::vector<std::string> args;
  };
  const Mode modes[] = {{"headless", {"--headless"}}, {"window", {}}};
  // From the program's first step (the stop signals are taken from there on) to
  // well after the window is up or the listener serves.
  const int delaysMs[] = {0, 2, 10, 30, 60, 100, 170, 250, 400, 600, 900, 1400, 2200};

  const int signals[] = {SIGTERM, SIGINT, SIGHUP};

  CpuLoad load;
  int run = 0;
  for (const Mode& mode : modes) {
    for (const int delay : delaysMs) {
      const int signal = signals[run++ % std::size(signals)];
      SCOPED_TRACE(std::string(mode.name) + ", " + strsignal(signal) + " after " +
                   std::to_string(delay) + " ms");
      std::filesystem::remove(logFile);
      programtest::Launch launch;
      launch.args = mode.args;
      launch.args.insert(launch.args.end(), {"--port", std::to_string(testsupport::freePort())});
      launch.env = {{"VENDAS_ROOT", root.path()}, {"VENDAS_CONFIG", root.file("empty.conf")},
                    {"QT_QPA_PLATFORM", "offscreen"},
                    // A runtime folder Qt finds too open (0755): its warning must
                    // come out as a log line like the others.
                    {"XDG_RUNTIME_DIR", root.file("work")},
                    {"VENDAS_ECHO_URL", "http://127.0.0.1:9/"}};
      launch.cwd = root.file("work");
      launch.stderrFile = root.file("stderr.txt");
      programtest::Program program(launch);
      bool started = false;
      for (int i = 0; i < 3000 && !started; ++i) {
        started = program.takesStopSignals();
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(started) << "the program never reached main";
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      program.signal(signal);
      const std::optional<int> status = program.waitWithin(std::chrono::seconds(60));
      const std::string stderrText = testsupport::readFile(launch.stderrFile);
      ASSERT_TRUE(status) << "still running a minute after the signal\n" << stderrText;
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
          << (WIFSIGNALED(*status) ? "killed by signal " + std::to_string(WTERMSIG(*status))
                                   : "status " + std::to_string(WEXITSTATUS(*status)))
          << "\n" << stderrText;
      EXPECT_EQ(stderrText.find(" error "), std::string::npos) << stderrText;
      // Every line in the log's format, the window toolkit's own warnings included.
      std::istringstream all(stderrText);
      for (std::string line; std::getline(all, line);)
        EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
      if (std::string(mode.name) == "window" && delay == delaysMs[std::size(delaysMs) - 1]) {
        // With the window the log also goes to a file under the root, which its
        // first line names.
        const std::string text = testsupport::readFile(logFile);
        EXPECT_NE(text.substr(0, text.find('\n')).find(" info servidor-vendas " VENDAS_VERSION
                                                        " starting with the operator window; log file " +
                                                        logFile + ", process "),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(" warning Qt: "), std::string::npos) << "Qt's warning is in the log file\n" << text;
        std::istringstream lines(text);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count)
          EXPECT_NE(stderrText.find(line + "\n"), std::string::npos) << "not on standard error: " << line;
        EXPECT_GE(count, 3) << text;
      }
    }
  }
}

// Standard error is a pipe whose reader went away (a launcher's log reader, `| head`):
// the program's next log line must not end it in the middle of its work.
TEST(StopSignal, AGoneReaderOfStandardErrorChangesNothing) {
  testsupport::TempDir root;
  testsupport::makeDemoRoot(root.path());
  std::filesystem::create_directories(root.file("work"));
  testsupport::writeFile(root.file("empty.conf"), "");
  for (const bool window : {true, false}) {
    SCOPED_TRACE(window ? "window" : "headless");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    programtest::Launch launch;
    if (!window) launch.args = {"--headless"};
    launch.args.insert(launch.args.end(), {"--port", std::to_string(testsupport::freePort())});
    launch.env = {{"VENDAS_ROOT", root.path()}, {"VENDAS_CONFIG", root.file("empty.conf")},
                  {"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", root.path()},
                  {"VENDAS_ECHO_URL", "http://127.0.0.1:9/"}};
    launch.cwd = root.file("work");
    launch.stderrFile = "/proc/self/fd/" + std::to_string(ends[1]);
    programtest::Program program(launch);
    ::close(ends[1]);
    bool started = false;
    for (int i = 0; i < 3000 && !started; ++i) {
      started = program.takesStopSignals();
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(started) << "the program never reached main";
    ::close(ends[0]);  // the reader goes: every later line fails to reach it
    program.signal(SIGTERM);
    const std::optional<int> status = program.waitWithin(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "still running a minute after the signal";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << (WIFSIGNALED(*status) ? "killed by signal " + std::to_string(WTERMSIG(*status))
                                 : "status " + std::to_string(WEXITSTATUS(*status)));
    if (window) {
      const std::string text = testsupport::readFile(root.file("logs/servidor-vendas.log"));
      // The stop's last line, written after the reader went, is in the file.
      const std::regex last(R"([\s\S]* info (stopped|stop requested .*: the start-up ends here)\n)");
      EXPECT_TRUE(std::regex_match(text, last)) << text;
    }
  }
}

}  // namespace
