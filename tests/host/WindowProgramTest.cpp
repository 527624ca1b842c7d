// The program with its window on a real X server (Xvfb), started as
// ./scripts/run.sh starts it, on a machine where the public-address echo service
// cannot be reached: the operator presses Iniciar (through the X server's input
// extension, with xdotool) and the server serves.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/ProgramSupport.h"
#include "support/TestSupport.h"

namespace {

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// Runs a shell command with DISPLAY set; its standard output, trimmed.
std::string xCommand(const std::string& display, const std::string& command) {
  std::string out;
  testsupport::run("DISPLAY=" + display + " " + command, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A private X server on the first free display number from 90; stopped by its PID.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    for (int n = 90; n < 190; ++n) {
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        continue;
      number_ = n;
      break;
    }
    programtest::Launch launch;
    launch.exe = "/usr/bin/Xvfb";
    launch.args = {":" + std::to_string(number_), "-nolisten", "tcp", "-screen", "0", "800x600x24"};
    server_ = std::make_unique<programtest::Program>(launch);
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number_);
    for (int i = 0; i < 3000 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~VirtualDisplay() {
    server_->signal(SIGTERM);  // lets it remove its socket and lock file
    server_->waitWithin(std::chrono::seconds(10));
  }
  std::string name() const { return ":" + std::to_string(number_); }
  bool up() const { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number_)); }

 private:
  int number_ = 90;
  std::unique_ptr<programtest::Program> server_;  // ended (by its PID) when the test ends
};

TEST(WindowProgram, StartServesWithNoRouteToTheEchoService) {
  if (!executable("/usr/bin/Xvfb") || !executable("/usr/bin/xdotool"))
    GTEST_SKIP() << "needs Xvfb and xdotool (scripts/install-deps.sh installs them)";
  VirtualDisplay display;
  ASSERT_TRUE(display.up()) << "Xvfb did not start";

  // The layout ./scripts/run.sh makes: the root with the demo database, the program
  // run from <root>/work.
  testsupport::TempDir root;
  testsupport::makeDemoRoot(root.path());
  std::filesystem::create_directories(root.file("work"));
  testsupport::writeFile(root.file("empty.conf"), "");
  const int port = testsupport::freePort();
  programtest::Launch launch;
  launch.args = {"--port", std::to_string(port)};
  // An address of a documentation network: no route leads there, or nothing answers.
  launch.env = {{"VENDAS_ROOT", root.path()}, {"VENDAS_CONFIG", root.file("empty.conf")},
                {"DISPLAY", display.name()}, {"XDG_RUNTIME_DIR", root.path()},
                {"VENDAS_ECHO_URL", "http://203.0.113.1:9/"}, {"VENDAS_ECHO_TIMEOUT_MS", "2000"}};
  launch.cwd = root.file("work");
  launch.stderrFile = root.file("stderr.txt");
  programtest::Program program(launch);

  // The window, once it is mapped; its height less the client area's 191 pixels is
  // the menu bar's.
  const std::string window =
      xCommand(display.name(), "timeout 60 xdotool search --sync --onlyvisible --name 'Servidor Datasnap' 2>/dev/null | head -n 1");
  ASSERT_FALSE(window.empty()) << testsupport::readFile(launch.stderrFile);
  const std::string geometry = xCommand(display.name(), "xdotool getwindowgeometry --shell " + window + " 2>/dev/null");
  const size_t at = geometry.find("HEIGHT=");
  ASSERT_NE(at, std::string::npos) << geometry;
  const int menuBar = std::stoi(geometry.substr(at + 7)) - 191;
  ASSERT_GE(menuBar, 0) << geometry;
  if (const int early = programtest::connectTo(port); early >= 0) {
    ::close(early);
    ADD_FAILURE() << "something listens before Iniciar";
  }

  // Iniciar: the group box at (166, 10), the button at (245, 24) in it, 84 x 25.
  const std::string click = "xdotool mousemove --window " + window + " " + std::to_string(166 + 245 + 42) + " " +
                            std::to_string(menuBar + 10 + 24 + 12) + " click 1";
  xCommand(display.name(), click);
  std::string reply;
  for (int i = 0; i < 3000 && reply.find("{\"result\":[\"abc\"]}") == std::string::npos; ++i) {
    reply = testsupport::httpRaw(port, "GET", "/datasnap/rest/TServerMethods1/EchoString/abc");
    if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(reply.find("{\"result\":[\"abc\"]}"), std::string::npos)
      << reply << "\n" << testsupport::readFile(launch.stderrFile);

  // The operator's log file says why the address is missing, and no database error.
  const std::string log = testsupport::readFile(root.file("logs/servidor-vendas.log"));
  EXPECT_NE(log.find(" warning the public address is unknown (http://203.0.113.1:9/): "), std::string::npos) << log;
  EXPECT_EQ(log.find("Erro ao conectar"), std::string::npos) << log;
  EXPECT_NE(log.find(" info 127.0.0.1 GET /datasnap/rest/TServerMethods1/EchoString/* 200 "), std::string::npos) << log;

  program.signal(SIGTERM);
  const std::optional<int> status = program.waitWithin(std::chrono::seconds(60));
  ASSERT_TRUE(status) << testsupport::readFile(launch.stderrFile);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
