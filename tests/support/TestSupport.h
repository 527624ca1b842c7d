// Helpers shared by the test programs: scratch folders, demo databases, isql,
// a private Firebird server on loopback, and the server program itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data/Settings.h"
#include "support/Files.h"

namespace programtest {
class Program;
}

namespace testsupport {

// A file that exists but that the calling thread cannot read: the file is made
// with mode 000 and, while this object lives, the calling thread opens files as an
// unprivileged user (root reads any file otherwise). Other threads keep their rights.
class UnreadableFile {
 public:
  UnreadableFile(const std::string& path, const std::string& bytes);
  ~UnreadableFile();
  UnreadableFile(const UnreadableFile&) = delete;
  UnreadableFile& operator=(const UnreadableFile&) = delete;

 private:
  bool dropped_ = false;
};

// Runs a shell command; returns its exit status and (optionally) its output.
int run(const std::string& command, std::string* output = nullptr);

// Creates <root>/DADOS/VENTORAX.FDB holding the small demo data set (a copy of a
// template built once per build tree) and returns the database path.
std::string makeDemoRoot(const std::string& root);

// Runs SQL through isql-fb against a local database; returns its output.
// Fails the current test when isql reports an error.
std::string isql(const std::string& database, const std::string& sql);

// The program's default settings (not read from any file or the environment),
// pointed at a root folder, with a pool of `poolSize` attachments. Tests change
// fields of the value before they hand it to what they build.
vendas::Settings settingsFor(const std::string& root, int poolSize = 1);

// A private Firebird server listening on 127.0.0.1 only, started and stopped by the test.
class FirebirdServer {
 public:
  FirebirdServer();   // starts it; throws std::runtime_error when it cannot
  ~FirebirdServer();  // stops it by its PID
  int port() const { return port_; }
  const std::string& password() const { return password_; }
  // "127.0.0.1/<port>": the value for the "Server" connection parameter.
  std::string server() const;
  // Makes a database file usable by the server (owned by the server's user).
  void adopt(const std::string& path) const;
  void stop();
  void start();
  // Ends the server at once (SIGKILL), as a crash would, and waits for its port to close.
  void kill();

 private:
  TempDir root_;
  int port_ = 0;
  int pid_ = 0;
  std::string password_;
};

// A free TCP port on 127.0.0.1.
int freePort();

// A TCP connection to 127.0.0.1:port whose reads and writes give up after
// `timeoutSeconds` (a safety net against a hung test); -1 when nothing listens.
int connectLoopback(int port, int timeoutSeconds = 10);

// One HTTP exchange over a new connection to 127.0.0.1:port.
struct HttpReply {
  int status = 0;  // 0 when nothing answered
  std::string headers;  // the header block, lines ending in CR LF
  std::string body;
  std::string header(const std::string& name) const;  // "" when absent; name ignores case
};
HttpReply http(int port, const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& extraHeaders = "");
// The same exchange, answered as the bytes received ("" when nothing listens).
std::string httpRaw(int port, const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& extraHeaders = "");

// The server program running headless on a root folder (from <root>/work, so the
// connection file is the root's, its log in <root>/server.log), listening when the
// constructor returns (it throws with the log when the program ends or does not
// listen); killed when destroyed unless stop() ended it. Runs through
// programtest::Program (support/ProgramSupport.h), the one launcher.
class ServerProcess {
 public:
  ServerProcess(const std::string& root, const std::vector<std::string>& extraArgs = {});
  ~ServerProcess();
  int port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& logFile() const { return log_; }
  // Sends SIGTERM and waits; returns the exit status (as waitpid reports it).
  int stop();

 private:
  int port_ = 0;
  int pid_ = 0;
  std::string log_;
  std::unique_ptr<programtest::Program> program_;
};

}  // namespace testsupport
