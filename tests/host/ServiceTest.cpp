// The program as a service: its options and settings errors, its log (format,
// levels, no secrets) and its stop on SIGTERM / SIGINT with a request in flight.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "support/ProgramSupport.h"
#include "support/TestSupport.h"

namespace {

using programtest::Launch;
using programtest::Program;
using testsupport::TempDir;

// A demo installation: <root>/DADOS/VENTORAX.FDB, an empty settings file and the
// working folder <root>/work (whose parent holds the connection file).
struct DemoRoot {
  TempDir dir;
  std::string config = dir.file("servidor-vendas.conf");
  std::string log = dir.file("server.log");
  int port = testsupport::freePort();

  DemoRoot() {
    testsupport::makeDemoRoot(dir.path());
    std::filesystem::create_directories(dir.file("work"));
    std::filesystem::create_directories(dir.file("lock"));
    testsupport::writeFile(config, "");
  }

  Launch launch(std::vector<std::string> extraArgs = {}) const {
    Launch l;
    l.args = {"--headless", "--port", std::to_string(port)};
    l.args.insert(l.args.end(), extraArgs.begin(), extraArgs.end());
    // A private lock folder keeps the embedded engine apart from other processes'.
    l.env = {{"VENDAS_ROOT", dir.path()}, {"VENDAS_CONFIG", config}, {"FIREBIRD_LOCK", dir.file("lock")}};
    l.cwd = dir.file("work");
    l.stderrFile = log;
    return l;
  }
  std::string logText() const { return testsupport::readFile(log); }
};

std::string call(const std::string& operation) { return "/datasnap/rest/TServerMethods1/" + operation; }

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

//------------------------------------------------------------------------------
// Options and settings

TEST(ServiceOptions, HelpVersionAndErrors) {
  TempDir scratch;
  const std::string emptyConfig = scratch.file("empty.conf");
  testsupport::writeFile(emptyConfig, "");
  const auto configWith = [&](const std::string& name, const std::string& text) {
    testsupport::writeFile(scratch.file(name), text);
    return scratch.file(name);
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int code;
    std::string out;  // expected in standard output
    std::string err;  // expected in standard error
  };
  const Case cases[] = {
      {"version", {"--version"}, {}, 0, std::string("servidor-vendas ") + VENDAS_VERSION + "\n", ""},
      {"help", {"--help"}, {}, 0, "--log-level LEVEL", ""},
      // --help and --version answer before the settings are read.
      {"version with a bad setting", {"--version"}, {{"VENDAS_PORT", "abc"}}, 0, "servidor-vendas ", ""},
      {"unknown option", {"--bogus"}, {}, 2, "", "unknown option '--bogus'"},
      {"stray argument", {"serve"}, {}, 2, "", "unknown option 'serve'"},
      {"port without value", {"--port"}, {}, 2, "", "option '--port' needs a value"},
      {"port not a number", {"--port", "80x"}, {}, 2, "", "invalid port '80x'"},
      {"port out of range", {"--port=70000"}, {}, 2, "", "invalid port '70000'"},
      {"bad log level", {"--log-level", "loud"}, {}, 2, "", "invalid log level 'loud'"},
      {"value on a flag", {"--headless=yes"}, {}, 2, "", "option '--headless' takes no value"},
      {"bad setting from the environment", {"--headless"}, {{"VENDAS_PORT", "abc"}}, 2, "",
       "Invalid value for setting 'port': 'abc'"},
      {"instance marker that a balancer could not route on", {"--headless"}, {{"VENDAS_INSTANCE_ID", "A-1"}}, 2, "",
       "Invalid value for setting 'instance_id': 'A-1'"},
      {"bad log level in the file", {"--headless", "--config", configWith("level.conf", "log_level = loud\n")}, {}, 2,
       "", "Invalid value for setting 'log_level': 'loud'"},
      {"unknown setting", {"--headless", "--config", configWith("unknown.conf", "# ok\ncolour = blue\n")}, {}, 2, "",
       "Unknown setting 'colour'"},
      {"line without '='", {"--headless", "--config", configWith("line.conf", "\nport 8080\n")}, {}, 2, "",
       "line 2: expected key = value"},
      {"missing settings file", {"--headless", "--config", scratch.file("none.conf")}, {}, 2, "", "not found"},
      {"missing password file",
       {"--headless", "--config", configWith("pw.conf", "db_password_file = " + scratch.file("none.txt") + "\n")},
       {},
       2,
       "",
       "Cannot read the password file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch launch;
    launch.args = c.args;
    launch.env = c.env;
    launch.env.emplace("VENDAS_CONFIG", emptyConfig);
    launch.env.emplace("VENDAS_ROOT", scratch.path());  // no database: a start would end with 1
    const programtest::Outcome outcome = programtest::runToEnd(launch, scratch);
    EXPECT_EQ(outcome.code, c.code) << outcome.err;
    if (!c.out.empty()) EXPECT_NE(outcome.out.find(c.out), std::string::npos) << outcome.out;
    if (!c.err.empty()) EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
    if (c.code == 2) {
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err.find("servidor-vendas: "), 0u) << outcome.err;
    }
  }
}

// The packaging step writes the browser client script with the program itself.
TEST(ServiceOptions, WriteClientScript) {
  TempDir scratch;
  Launch launch;
  launch.args = {"--write-client-script", scratch.file("serverfunctions.js")};
  EXPECT_EQ(programtest::runToEnd(launch, scratch).code, 0);
  EXPECT_EQ(testsupport::readFile(scratch.file("serverfunctions.js")).rfind("// serverfunctions.js", 0), 0u);

  launch.args = {"--write-client-script", scratch.file("no/such/folder/serverfunctions.js")};
  const programtest::Outcome failed = programtest::runToEnd(launch, scratch);
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("cannot write '"), std::string::npos) << failed.err;
}

//------------------------------------------------------------------------------
// The log

// Request lines: time, level, peer, method, path without arguments, status,
// duration, bytes. Secrets (the password setting, device keys and tokens in the
// URL, the body or the query) appear nowhere, not even in the error lines of
// failed calls.
TEST(ServiceLog, RequestLinesStartUpLinesAndNoSecrets) {
  DemoRoot demo;
  testsupport::writeFile(demo.config, "db_password = Pw-Secret-1931\n");
  Program server(demo.launch());
  ASSERT_TRUE(programtest::waitForPort(demo.port)) << demo.logText();

  using testsupport::http;
  EXPECT_EQ(http(demo.port, "GET", call("PutDeviceRep/1/KEY-URL-5521/TOKEN-URL-7788")).status, 200);
  EXPECT_EQ(http(demo.port, "POST", call("%22PutDeviceRep%22"),
                 R"({"_parameters":["2","KEY-BODY-6632","TOKEN-BODY-9911"]})")
                .status,
            200);
  EXPECT_EQ(http(demo.port, "GET", call("EchoString/x") + "?chave=KEY-QUERY-4410").status, 409);
  // A failed call whose database error quotes the argument it could not convert.
  EXPECT_EQ(http(demo.port, "GET", call("PutDeviceRep/KEY-BAD-3307/k/t")).status, 500);
  EXPECT_EQ(http(demo.port, "GET", "/no/such/page.html").status, 404);

  server.signal(SIGTERM);
  const int status = server.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string log = demo.logText();
  for (const char* secret : {"Pw-Secret-1931", "KEY-URL-5521", "TOKEN-URL-7788", "KEY-BODY-6632", "TOKEN-BODY-9911",
                             "KEY-QUERY-4410", "KEY-BAD-3307"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;

  // Start-up: which settings file, root, database and port.
  const std::string root = demo.dir.path();
  for (const std::string& expected :
       {" info settings file: " + demo.config, " info installation root: " + root,
        " info database: " + root + "/DADOS/VENTORAX.FDB (embedded engine", " info listening on port " +
        std::to_string(demo.port), std::string(" info stopped")})
    EXPECT_NE(log.find(expected), std::string::npos) << expected << " not in\n" << log;

  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (error|warning|info|debug) .+)");
  const std::regex request(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info 127\.0\.0\.1 (GET|POST) (\S+) (\d{3}) \d+ms \d+B)");
  std::vector<std::string> requests;
  for (const std::string& text : linesOf(log)) {
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    std::smatch m;
    if (std::regex_match(text, m, request)) requests.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
  }
  const std::vector<std::string> expected = {
      "GET " + call("PutDeviceRep/*/*/*") + " 200",
      "POST " + call("%22PutDeviceRep%22") + " 200",
      "GET " + call("EchoString/*") + " 409",
      "GET " + call("PutDeviceRep/*/*/*") + " 500",
      "GET /no/such/page.html 404",
  };
  EXPECT_EQ(requests, expected) << log;
  // The failure line names the call and says what went wrong from its fields (the
  // module refused the value before the engine saw it), never the value.
  EXPECT_NE(log.find(" error 127.0.0.1 GET " + call("PutDeviceRep/*/*/*") +
                     " failed with status 500: database fault in PutDeviceRep: the database module refused a value "
                     "or a step\n"),
            std::string::npos)
      << log;
}

// A display that no X server serves: the program serves headless (the window
// toolkit would end the process) and says so in the log.
TEST(ServiceLog, UnansweredDisplayRunsHeadless) {
  int number = 90;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
         std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock"))
    ++number;
  DemoRoot demo;
  Launch launch = demo.launch();
  launch.args.erase(launch.args.begin());  // no --headless
  ASSERT_EQ(launch.args.front(), "--port");
  launch.env["DISPLAY"] = ":" + std::to_string(number);
  Program server(launch);
  ASSERT_TRUE(programtest::waitForPort(demo.port)) << demo.logText();
  EXPECT_EQ(testsupport::http(demo.port, "GET", call("EchoString/abc")).body, "{\"result\":[\"abc\"]}");
  server.signal(SIGTERM);
  const int status = server.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << demo.logText();
  EXPECT_NE(demo.logText().find(" warning no X server answers at DISPLAY=:" + std::to_string(number) +
                                ": running headless\n"),
            std::string::npos)
      << demo.logText();
}

// An X server that takes the connection and never answers (a socket nobody
// accepts from) must not hold the start: after a few seconds the server runs headless.
TEST(ServiceLog, SilentDisplayRunsHeadless) {
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int number = 40;
  for (; number < 200; ++number) {
    address.sin_port = htons(static_cast<uint16_t>(6000 + number));
    if (bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
  }
  ASSERT_LT(number, 200);
  ASSERT_EQ(listen(silent, 8), 0);
  DemoRoot demo;
  Launch launch = demo.launch();
  launch.args.erase(launch.args.begin());  // no --headless
  launch.env["DISPLAY"] = "127.0.0.1:" + std::to_string(number);
  Program server(launch);
  ASSERT_TRUE(programtest::waitForPort(demo.port)) << demo.logText();
  EXPECT_EQ(testsupport::http(demo.port, "GET", call("EchoString/abc")).body, "{\"result\":[\"abc\"]}");
  server.signal(SIGTERM);
  const int status = server.wait();
  close(silent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << demo.logText();
  EXPECT_NE(demo.logText().find("does not answer: running headless"), std::string::npos) << demo.logText();
}

// The level filters: warning keeps errors only (no request lines), debug adds the
// settings summary; the option wins over the setting. Under the journal every
// line starts with its priority.
TEST(ServiceLog, LevelFiltersAndJournalPriority) {
  struct Case {
    const char* name;
    std::string setting;  // log_level in the settings file, "" = none
    std::vector<std::string> args;
    bool infoLines, debugLines;
  };
  const Case cases[] = {
      {"default", "", {}, true, false},
      {"option over setting", "debug", {"--log-level", "warning"}, false, false},
      {"setting", "debug", {}, true, true},
      {"error option", "", {"--log-level=error"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DemoRoot demo;
    if (!c.setting.empty()) testsupport::writeFile(demo.config, "log_level = " + c.setting + "\n");
    {
      Program server(demo.launch(c.args));
      ASSERT_TRUE(programtest::waitForPort(demo.port)) << demo.logText();
      EXPECT_EQ(testsupport::http(demo.port, "GET", call("EchoString/a")).status, 200);
      EXPECT_EQ(testsupport::http(demo.port, "GET", call("PutDeviceRep/x/k/t")).status, 500);
      server.signal(SIGTERM);
      const int status = server.wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string log = demo.logText();
    EXPECT_EQ(log.find(" info 127.0.0.1 GET " + call("EchoString/* 200")) != std::string::npos, c.infoLines) << log;
    EXPECT_EQ(log.find(" info listening on port ") != std::string::npos, c.infoLines) << log;
    EXPECT_EQ(log.find(" debug db_user SYSDBA, db_password not set") != std::string::npos, c.debugLines) << log;
    EXPECT_NE(log.find(" error 127.0.0.1 GET " + call("PutDeviceRep/*/*/*") + " failed with status 500"), std::string::npos)
        << log;
  }

  // systemd names the journal's stream in JOURNAL_STREAM (device:inode).
  DemoRoot demo;
  testsupport::writeFile(demo.log, "");
  struct stat st {};
  ASSERT_EQ(::stat(demo.log.c_str(), &st), 0);
  Launch launch = demo.launch();
  launch.env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  {
    Program server(launch);
    ASSERT_TRUE(programtest::waitForPort(demo.port)) << demo.logText();
    EXPECT_EQ(testsupport::http(demo.port, "GET", call("PutDeviceRep/x/k/t")).status, 500);
    server.signal(SIGTERM);
    server.wait();
  }
  bool sawError = false;
  for (const std::string& text : linesOf(demo.logText())) {
    const bool error = text.find(" error ") != std::string::npos;
    sawError = sawError || error;
    EXPECT_EQ(text.substr(0, 3), error ? "<3>" : "<6>") << text;
  }
  EXPECT_TRUE(sawError);
}

//------------------------------------------------------------------------------
// Stopping

// Opens a POST of `body` and sends its header; returns once the server has taken
// the connection (it answers "100 Continue"), so the request is in progress.
int startRequest(int port, const std::string& body) {
  const int client = programtest::connectTo(port);
  if (client < 0) return -1;
  programtest::sendAll(client, "POST " + call("%22EchoString%22") +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                   "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n");
  std::string interim;
  char c;
  while (interim.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) interim += c;
  if (interim.rfind("HTTP/1.1 100 ", 0) != 0) {
    ::close(client);
    return -1;
  }
  return client;
}

// The stop signal closes the listening socket at once, yet a request whose body
// is still arriving is read to its end and answered before the program exits 0.
TEST(ServiceStop, RequestInFlightCompletesAfterTheSignal) {
  for (const int stopSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stopSignal == SIGTERM ? "SIGTERM" : "SIGINT");
    DemoRoot demo;
    Program server(demo.launch());
    ASSERT_TRUE(programtest::waitForPort(demo.port)) << demo.logText();

    const std::string body = R"({"_parameters":["still here"]})";
    const int client = startRequest(demo.port, body);
    ASSERT_GE(client, 0);
    programtest::sendAll(client, body.substr(0, 10));
    server.signal(stopSignal);
    ASSERT_TRUE(programtest::waitForText(demo.log, "stopping on ")) << demo.logText();
    // New connections are refused from now on.
    bool refused = false;
    for (int i = 0; i < 1500 && !refused; ++i) {
      const int probe = programtest::connectTo(demo.port);
      refused = probe < 0;
      if (!refused) {
        ::close(probe);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    EXPECT_TRUE(refused);

    programtest::sendAll(client, body.substr(10));
    const std::string reply = programtest::readAll(client);
    ::close(client);
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
    EXPECT_NE(reply.find("\r\n\r\n{\"result\":[\"still here\"]}"), std::string::npos) << reply;

    const int status = server.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = demo.logText();
    EXPECT_NE(log.find(" info 127.0.0.1 POST " + call("%22EchoString%22") + " 200 "), std::string::npos) << log;
    EXPECT_NE(log.find(" info stopped"), std::string::npos) << log;
  }
}

// A client that stalls does not hold the stop: with connections allowed to idle
// for an hour, the program still ends (status 0) once the grace time is over.
// A second signal ends it at once with 128 + the signal number.
TEST(ServiceStop, StalledClientIsCutOffAndSecondSignalExitsAtOnce) {
  for (const bool secondSignal : {false, true}) {
    SCOPED_TRACE(secondSignal ? "second signal" : "grace time over");
    DemoRoot demo;
    testsupport::writeFile(demo.config, "idle_timeout_ms = 3600000\n");
    Program server(demo.launch());
    ASSERT_TRUE(programtest::waitForPort(demo.port)) << demo.logText();
    const int client = startRequest(demo.port, std::string(100, ' '));
    ASSERT_GE(client, 0);
    programtest::sendAll(client, "{");
    server.signal(SIGTERM);
    ASSERT_TRUE(programtest::waitForText(demo.log, "stopping on SIGTERM")) << demo.logText();
    if (secondSignal) server.signal(SIGTERM);
    const int status = server.wait();
    ::close(client);
    const std::string log = demo.logText();
    if (secondSignal) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status << "\n" << log;
      EXPECT_NE(log.find(" warning second stop signal: exiting at once"), std::string::npos) << log;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
      EXPECT_NE(log.find(" info stopped"), std::string::npos) << log;
    }
  }
}

}  // namespace
