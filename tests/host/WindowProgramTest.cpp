// The program with its window on a real X server (Xvfb), started as
// ./scripts/run.sh starts it, on a machine where the public-address echo service
// cannot be reached: the operator presses Iniciar (through the X server's input
// extension, with xdotool) and the server serves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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

// A private X server on a display number it chooses itself (-displayfd: two tests
// running at once never share one); stopped by its PID.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    programtest::Launch launch;
    launch.exe = "/usr/bin/Xvfb";
    launch.args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"};
    launch.stdoutFile = scratch_.file("display.txt");
    server_ = std::make_unique<programtest::Program>(launch);
    // It writes the number once it accepts connections.
    for (int i = 0; i < 3000; ++i) {
      const std::string text = testsupport::readFile(launch.stdoutFile);
      if (!text.empty() && text.back() == '\n') {
        number_ = std::stoi(text);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~VirtualDisplay() {
    server_->signal(SIGTERM);  // lets it remove its socket and lock file
    server_->waitWithin(std::chrono::seconds(10));
  }
  std::string name() const { return ":" + std::to_string(number_); }
  bool up() const { return number_ >= 0; }

 private:
  testsupport::TempDir scratch_;
  int number_ = -1;
  std::unique_ptr<programtest::Program> server_;  // ended (by its PID) when the test ends
};

// Each test: a private X server, a root with the demo database laid out as
// ./scripts/run.sh lays it out, and the program with its window on that server.
class WindowProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!executable("/usr/bin/Xvfb") || !executable("/usr/bin/xdotool"))
      GTEST_SKIP() << "needs Xvfb and xdotool (scripts/install-deps.sh installs them)";
    display_ = std::make_unique<VirtualDisplay>();
    ASSERT_TRUE(display_->up()) << "Xvfb did not start";
    testsupport::makeDemoRoot(root.path());
    std::filesystem::create_directories(root.file("work"));
    testsupport::writeFile(root.file("empty.conf"), "");
  }

  // Starts the program with the echo service at `echoUrl`; waits for its window.
  void launch(const std::string& echoUrl, int echoTimeoutMs) {
    programtest::Launch launch;
    launch.args = {"--port", std::to_string(port)};
    launch.env = {{"VENDAS_ROOT", root.path()}, {"VENDAS_CONFIG", root.file("empty.conf")},
                  {"DISPLAY", display_->name()}, {"XDG_RUNTIME_DIR", root.path()},
                  {"VENDAS_ECHO_URL", echoUrl}, {"VENDAS_ECHO_TIMEOUT_MS", std::to_string(echoTimeoutMs)}};
    launch.cwd = root.file("work");
    launch.stderrFile = root.file("stderr.txt");
    program = std::make_unique<programtest::Program>(launch);
    // One search at a time, again until the window shows or a minute has passed:
    // xdotool's own --sync wait ends at the first X error, which a search meets when
    // the toolkit destroys one of its start-up windows while it is being looked at.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      window_ = xCommand(display_->name(), "xdotool search --onlyvisible --name 'Servidor Datasnap' 2>/dev/null | head -n 1");
      if (!window_.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } while (std::chrono::steady_clock::now() < until);
    ASSERT_FALSE(window_.empty()) << stderrText();
  }

  // Clicks Iniciar: the group box at (166, 10) of the client area, the button at
  // (245, 24) in it, 84 x 25; the client area lies below the menu bar, whose
  // height is the window's less the client area's 191 pixels.
  void pressStart() {
    const std::string geometry = xCommand(display_->name(), "xdotool getwindowgeometry --shell " + window_ + " 2>/dev/null");
    const size_t at = geometry.find("HEIGHT=");
    ASSERT_NE(at, std::string::npos) << geometry;
    const int menuBar = std::stoi(geometry.substr(at + 7)) - 191;
    ASSERT_GE(menuBar, 0) << geometry;
    xCommand(display_->name(), "xdotool mousemove --window " + window_ + " " + std::to_string(166 + 245 + 42) + " " +
                                   std::to_string(menuBar + 10 + 24 + 12) + " click 1");
  }

  // SIGTERM, then the end within a minute with status 0.
  void stopCleanly() {
    program->signal(SIGTERM);
    const std::optional<int> status = program->waitWithin(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "still running a minute after SIGTERM\n" << stderrText();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << stderrText();
  }

  std::string stderrText() const { return testsupport::readFile(root.file("stderr.txt")); }
  std::string logText() const { return testsupport::readFile(root.file("logs/servidor-vendas.log")); }

  testsupport::TempDir root;
  const int port = testsupport::freePort();
  std::unique_ptr<programtest::Program> program;

 private:
  std::unique_ptr<VirtualDisplay> display_;
  std::string window_;
};

TEST_F(WindowProgram, StartServesWithNoRouteToTheEchoService) {
  // An address of a documentation network: no route leads there, or nothing answers.
  launch("http://203.0.113.1:9/", 2000);
  if (const int early = programtest::connectTo(port); early >= 0) {
    ::close(early);
    ADD_FAILURE() << "something listens before Iniciar";
  }
  pressStart();
  std::string reply;
  for (int i = 0; i < 3000 && reply.find("{\"result\":[\"abc\"]}") == std::string::npos; ++i) {
    reply = testsupport::httpRaw(port, "GET", "/datasnap/rest/TServerMethods1/EchoString/abc");
    if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(reply.find("{\"result\":[\"abc\"]}"), std::string::npos) << reply << "\n" << stderrText();

  // The operator's log file says why the address is missing, and no database error;
  // the request's line follows (request lines are written in batches).
  EXPECT_TRUE(programtest::waitForText(root.file("logs/servidor-vendas.log"),
                                       " info 127.0.0.1 GET /datasnap/rest/TServerMethods1/EchoString/* 200 "))
      << logText();
  const std::string log = logText();
  EXPECT_NE(log.find(" warning the public address is unknown (http://203.0.113.1:9/): "), std::string::npos) << log;
  EXPECT_EQ(log.find("Erro ao conectar"), std::string::npos) << log;
  stopCleanly();
}

// SIGTERM while Iniciar waits for an echo service that accepted the connection and
// never answers: the program does not wait out the lookup's two minutes.
TEST_F(WindowProgram, StopDuringASilentLookupEndsAtOnce) {
  // A listening socket that never accepts: the system completes the connection and
  // takes the request, and nothing ever answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  launch("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", 120'000);
  pressStart();
  pollfd pending{silent, POLLIN, 0};
  const bool asked = ::poll(&pending, 1, 60'000) == 1;
  if (asked) stopCleanly();
  ::close(silent);  // only now: closing it would reset the waiting connection
  EXPECT_TRUE(asked) << "the lookup never reached the echo service\n" << stderrText();
}

}  // namespace
