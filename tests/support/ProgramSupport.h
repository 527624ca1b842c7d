// The one way tests and benchmarks run the server program: a child process with
// its own environment, arguments, working folder and output files (Launch,
// Program), for the tests of the program's options, log and stop and for every
// test that needs the real program serving (headless(), testsupport::ServerProcess):
// start, signal, wait for a log line, wait for the exit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace programtest {

struct Launch {
  std::string exe = VENDAS_SERVER_EXE;
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;  // nullopt: removed
  std::string cwd;                                         // "" = the test's own
  std::string stdoutFile = "/dev/null";
  std::string stderrFile = "/dev/null";
};

// Variables that would make the program read this machine's settings, or open a
// window, instead of doing what the test asks; every launch starts from none of them.
inline std::vector<std::string> settingsVariables() {
  std::vector<std::string> names = vendas::Settings::environmentVariables();
  for (const char* other : {"VENDAS_CONFIG", "JOURNAL_STREAM", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    names.push_back(other);
  return names;
}

class Program {
 public:
  explicit Program(const Launch& launch) {
    const std::vector<std::string> cleared = settingsVariables();  // before fork: it allocates
    pid_ = ::fork();
    if (pid_ == 0) {
      // The program starts with no signal blocked, whatever this process blocks.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const std::string& name : cleared) ::unsetenv(name.c_str());
      for (const auto& [name, value] : launch.env) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
      }
      if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(126);
      if (!std::freopen(launch.stdoutFile.c_str(), "w", stdout)) ::_exit(125);
      if (!std::freopen(launch.stderrFile.c_str(), "w", stderr)) ::_exit(125);
      std::vector<std::string> args{launch.exe};
      args.insert(args.end(), launch.args.begin(), launch.args.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(launch.exe.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int pid() const { return pid_; }
  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // Waits for the end; returns the status as waitpid reports it.
  int wait() {
    int status = -1;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = 0;
    return status;
  }
  // Waits at most `limit` for the end; the status as waitpid reports it, or
  // nullopt when the program still runs (it is then ended by the destructor).
  std::optional<int> waitWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = -1;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Whether the program has SIGTERM and SIGINT blocked in its main thread: it has
  // reached the first step of main, which takes the stop signals from then on.
  bool takesStopSignals() const {
    const std::string status = testsupport::readFile("/proc/" + std::to_string(pid_) + "/status");
    const size_t at = status.find("\nSigBlk:");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
    const unsigned long long wanted = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1)) | (1ULL << (SIGHUP - 1));
    return (mask & wanted) == wanted;
  }

 private:
  int pid_ = -1;
};

// The program headless on port `port` of an installation root (from <root>/work, so
// the connection file is the root's), its log in `logFile`. The settings this test
// process has in its environment (a password, a limit a test lowered) are handed
// on; VENDAS_ROOT is the root's.
inline Launch headless(const std::string& root, int port, const std::string& logFile,
                       const std::vector<std::string>& extraArgs = {}) {
  Launch launch;
  launch.args = {"--headless", "--port", std::to_string(port)};
  launch.args.insert(launch.args.end(), extraArgs.begin(), extraArgs.end());
  for (const std::string& name : settingsVariables())
    if (const char* value = std::getenv(name.c_str())) launch.env[name] = value;
  launch.env["VENDAS_ROOT"] = root;
  ::mkdir((root + "/work").c_str(), 0755);
  launch.cwd = root + "/work";
  launch.stderrFile = logFile;
  return launch;
}

// Runs the program to its end; gives its exit code (-1 when it did not exit
// normally), standard output and standard error.
struct Outcome {
  int code = -1;
  std::string out, err;
};
inline Outcome runToEnd(Launch launch, const testsupport::TempDir& scratch) {
  launch.stdoutFile = scratch.file("stdout.txt");
  launch.stderrFile = scratch.file("stderr.txt");
  Program program(launch);
  const int status = program.wait();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsupport::readFile(launch.stdoutFile),
          testsupport::readFile(launch.stderrFile)};
}

// Waits (at most about 30 s) until `file` holds `text`.
inline bool waitForText(const std::string& file, const std::string& text) {
  for (int i = 0; i < 1500; ++i) {
    if (testsupport::readFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A connected TCP socket to 127.0.0.1:port, or -1.
inline int connectTo(int port) { return testsupport::connectLoopback(port, 30); }

inline void sendAll(int fd, const std::string& bytes) {
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Everything the peer sends until it closes.
inline std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// Waits (at most about 30 s) until the port takes connections.
inline bool waitForPort(int port) {
  for (int i = 0; i < 1500; ++i) {
    const int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace programtest
