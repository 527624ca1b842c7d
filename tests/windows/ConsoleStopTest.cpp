// Ctrl+C and Ctrl+Break pressed in the console of a headless server end it the
// way SIGINT does on Linux: no new connections, the request in progress finishes
// within the stop's grace (a reply nobody reads is ended when the grace is over),
// exit status 0; a second press ends it at once with
// 128 + the event's number. The server is stop_probe (StopProbe.cpp): the
// program's stop code and grace without a database, which this machine lacks for
// Windows. It runs in a console of its own, as when started from a command
// prompt; the test attaches to that console to press the keys.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "support/Files.h"
#include "support/RawSocket.h"

namespace {

using Clock = std::chrono::steady_clock;

// This process takes part in every console it attaches to: it must outlive the
// keys it presses there.
BOOL WINAPI ignoreConsoleEvents(DWORD) { return TRUE; }

class ConsoleProgram {
 public:
  explicit ConsoleProgram(const std::string& output) {
    SetConsoleCtrlHandler(ignoreConsoleEvents, TRUE);
    std::string commandLine = std::string("\"") + STOP_PROBE_EXE + "\" \"" + output + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                              nullptr, &startup, &process_);
  }
  ~ConsoleProgram() {
    if (!started_) return;
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 99);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  bool started() const { return started_ != FALSE; }

  // Presses Ctrl+C (CTRL_C_EVENT) or Ctrl+Break (CTRL_BREAK_EVENT) in the
  // program's console; false when the system refused to generate the event.
  bool press(DWORD event) {
    FreeConsole();
    if (!AttachConsole(process_.dwProcessId)) return false;
    const BOOL sent = GenerateConsoleCtrlEvent(event, 0);
    FreeConsole();
    return sent != FALSE;
  }

  // The exit status, or -1 when it is still running after `seconds`.
  long wait(int seconds) {
    if (WaitForSingleObject(process_.hProcess, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0) return -1;
    DWORD status = 0;
    GetExitCodeProcess(process_.hProcess, &status);
    return static_cast<long>(status);
  }

 private:
  BOOL started_ = FALSE;
  PROCESS_INFORMATION process_{};
};

// Waits until `file` holds `text`; gives the file's text then, "" after 60 s.
std::string waitForText(const std::string& file, const std::string& text) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    const std::string now = testsupport::readFile(file);
    if (now.find(text) != std::string::npos) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// The port the probe writes to its output once it listens; 0 if it never does.
int waitForPort(const std::string& file) {
  const std::string text = waitForText(file, "\n");
  const size_t at = text.find("listening ");
  return at == std::string::npos ? 0 : std::stoi(text.substr(at + 10));
}

// A POST of `body` whose header the server has taken (it answered "100
// Continue"): a request in progress. Gives a client that is not connected if not.
std::unique_ptr<testsupport::RawSocket> startRequest(int port, const std::string& body) {
  auto client = std::make_unique<testsupport::RawSocket>(port);
  client->send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n");
  std::string interim;
  while (interim.find("\r\n\r\n") == std::string::npos) {
    const std::string piece = client->readUpTo(1);
    if (piece.empty()) break;
    interim += piece;
  }
  if (interim.rfind("HTTP/1.1 100 ", 0) != 0) client->close();
  return client;
}

struct Key {
  DWORD event;
  const char* name;  // as the stop's log line names it
  long secondPressStatus;
};
void PrintTo(const Key& key, std::ostream* os) { *os << key.name; }
constexpr Key kKeys[] = {{CTRL_C_EVENT, "Ctrl+C", 128 + 2}, {CTRL_BREAK_EVENT, "Ctrl+Break", 128 + 21}};

// Wine's console generates Ctrl+C only: it refuses Ctrl+Break (GenerateConsoleCtrlEvent fails).
#define PRESS_OR_SKIP(program, key)                                                                  \
  if (!(program).press((key).event)) {                                                               \
    if ((key).event == CTRL_BREAK_EVENT) GTEST_SKIP() << "this console cannot generate Ctrl+Break"; \
    FAIL() << "cannot press " << (key).name;                                                         \
  }

// Each test starts the probe in a console of its own and waits until it listens.
class ConsoleStop : public ::testing::TestWithParam<Key> {
 protected:
  ConsoleStop() : out_(dir_.file("probe.txt")), program_(out_) {}
  void SetUp() override {
    ASSERT_TRUE(program_.started());
    port_ = waitForPort(out_);
    ASSERT_GT(port_, 0) << testsupport::readFile(out_);
  }

  testsupport::TempDir dir_;
  const std::string out_;
  ConsoleProgram program_;
  int port_ = 0;
};

TEST_P(ConsoleStop, RequestInProgressFinishesThenExits0) {
  const Key key = GetParam();
  const std::string body = "still here";
  const auto client = startRequest(port_, body);
  ASSERT_TRUE(client->connected());
  client->send(body.substr(0, 4));
  PRESS_OR_SKIP(program_, key);
  ASSERT_NE(waitForText(out_, std::string("stopping on ") + key.name), "") << testsupport::readFile(out_);

  // The listening socket is closed at once: new connections are refused.
  bool refused = false;
  for (int i = 0; i < 1500 && !refused; ++i) {
    refused = !testsupport::RawSocket(port_).connected();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(refused);

  client->send(body.substr(4));
  const std::string reply = client->readAll();
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), body) << reply;
  EXPECT_EQ(program_.wait(60), 0);
  EXPECT_NE(testsupport::readFile(out_).find("\nstopped\n"), std::string::npos) << testsupport::readFile(out_);
}

TEST_P(ConsoleStop, ASecondPressEndsAtOnce) {
  const Key key = GetParam();
  // A request that never completes: the first press waits for it, the second does not.
  const auto client = startRequest(port_, std::string(100, ' '));
  ASSERT_TRUE(client->connected());
  PRESS_OR_SKIP(program_, key);
  ASSERT_NE(waitForText(out_, "stopping on "), "") << testsupport::readFile(out_);
  PRESS_OR_SKIP(program_, key);
  EXPECT_EQ(program_.wait(60), key.secondPressStatus);
  EXPECT_EQ(testsupport::readFile(out_).find("\nstopped\n"), std::string::npos) << testsupport::readFile(out_);
}

// A reply the client does not read (larger than the socket buffers take) holds a
// write that never completes: the stop gives it the grace, then ends it and exits 0.
TEST_P(ConsoleStop, AReplyNobodyReadsEndsWithTheGrace) {
  const Key key = GetParam();
  const std::string body(8'000'000, 'r');
  const auto client = startRequest(port_, body);
  ASSERT_TRUE(client->connected());
  ASSERT_TRUE(client->send(body));
  ASSERT_TRUE(client->waitForData(60)) << testsupport::readFile(out_);
  PRESS_OR_SKIP(program_, key);
  ASSERT_NE(waitForText(out_, "stopping on "), "") << testsupport::readFile(out_);
  EXPECT_EQ(program_.wait(60), 0);
  const std::string log = testsupport::readFile(out_);
  EXPECT_NE(log.find(" POST /echo 200 "), std::string::npos) << log;
  EXPECT_NE(log.find("(not delivered)"), std::string::npos) << log;
  EXPECT_NE(log.find("\nstopped\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Keys, ConsoleStop, ::testing::ValuesIn(kKeys),
                         [](const auto& info) { return std::string(info.param.event == CTRL_C_EVENT ? "CtrlC" : "CtrlBreak"); });

}  // namespace
