/*
 * Gives tests the processes and files they run against: a file that cannot be read, a demo
 * database, a private Firebird server, the server program itself and a small HTTP client. Shell
 * work goes through run(), with paths wrapped by quote(). Both server fixtures take a port from
 * freePort(), start a child process on it and poll portOpen() until it accepts connections,
 * throwing if it does not. Their pid_ is above zero while a child is held and is cleared on stop,
 * so a repeated stop does nothing. http() parses what httpRaw() reads from the socket.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <random>
#include <stdexcept>
#include <thread>

#include "data/Settings.h"
#include "data/TDM.h"
#include "support/ProgramSupport.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Wraps a string as one shell word. Inside single quotes only the quote itself is special, so each
// one closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

UnreadableFile::UnreadableFile(const std::string& path, const std::string& bytes) {
  writeFile(path, bytes);
  ::chmod(path.c_str(), 0);
  // Root reads files whatever their mode, so mode 0 alone is not enough for it. The file has to be
  // written and its mode changed before the thread gives up that right.
  if (::geteuid() == 0) {
    ::setfsuid(65534);  // per thread; drops the right to read past file modes
    dropped_ = true;
  }
  // Checks the result by trying to open the file, so a test cannot pass by reading a file that was
  // meant to be refused.
  std::ifstream probe(path, std::ios::binary);
  if (probe) throw std::runtime_error("cannot make an unreadable file here: " + path);
}

// The filesystem user id belongs to the thread, so the object must be destroyed on the thread that
// created it. Setting it back to 0 works because the effective user id was never changed.
UnreadableFile::~UnreadableFile() {
  if (dropped_) ::setfsuid(0);
}

// Returns the exit code of the command, or -1 when the shell could not be started or was ended by
// a signal. If popen fails, *output is left untouched.
int run(const std::string& command, std::string* output) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string makeDemoRoot(const std::string& root) {
  // The template is built once per build tree; test processes run in parallel,
  // so its creation is guarded by a file lock.
  const std::string templateRoot = std::string(VENDAS_BINARY_DIR) + "/test-template";
  const std::string templateDb = templateRoot + "/DADOS/VENTORAX.FDB";
  fs::create_directories(templateRoot);
  // The lock file lies beside the template directory, not in it. The lock is held until the copy
  // below is finished, so no other process can rebuild the template while it is being copied.
  int lock = ::open((templateRoot + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (lock < 0) throw std::runtime_error("cannot open the template lock");
  ::flock(lock, LOCK_EX);
  const std::string script = std::string(VENDAS_SOURCE_DIR) + "/db/create-demo-db.sh";
  bool stale = !fs::exists(templateDb);
  if (!stale) {
    // Rebuilt when the database scripts change.
    auto built = fs::last_write_time(templateDb);
    // One regular file under db newer than the built database is enough to rebuild it.
    for (const auto& e : fs::recursive_directory_iterator(std::string(VENDAS_SOURCE_DIR) + "/db"))
      if (e.is_regular_file() && e.last_write_time() > built) stale = true;
  }
  if (stale) {
    std::string out;
    int rc = run(quote(script) + " " + quote(templateRoot) + " --force", &out);
    if (rc != 0) {
      ::flock(lock, LOCK_UN);
      ::close(lock);
      throw std::runtime_error("creating the demo database failed:\n" + out);
    }
  }
  fs::create_directories(root + "/DADOS");
  const std::string db = root + "/DADOS/VENTORAX.FDB";
  fs::copy_file(templateDb, db, fs::copy_options::overwrite_existing);
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return db;
}

// BAIL makes isql stop at the first failing statement and end with an error code. A failure is
// recorded with EXPECT_EQ, which does not end the test, so the output is still returned to the
// caller.
std::string isql(const std::string& database, const std::string& sql) {
  TempDir tmp;
  writeFile(tmp.file("in.sql"), "SET BAIL ON;\n" + sql + "\n");
  std::string out;
  int rc = run("isql-fb -q -user SYSDBA -ch UTF8 " + quote(database) + " -i " + quote(tmp.file("in.sql")), &out);
  EXPECT_EQ(rc, 0) << "isql failed: " << out;
  return out;
}

vendas::Settings settingsFor(const std::string& root, int poolSize) {
  vendas::Settings settings;
  settings.root = root;
  settings.dbPoolSize = poolSize;
  return settings;
}

// Returns a connected socket that the caller must close, or -1. The timeouts are set before
// connecting because on Linux the send timeout also limits connect(). A timeout of 0 means waiting
// without limit.
int connectLoopback(int port, int timeoutSeconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{timeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port for a server a test starts. It is taken below the range the system hands
// out to outgoing connections (32768 and up by default), so that no client socket
// of this or a parallel test can take it between this check and the server's bind,
// as a port of bind(0) can; the start is random so that parallel tests rarely try
// the same one, and a port is given only when nothing, listening or waiting to
// close, holds it on any address.
int freePort() {
  thread_local std::mt19937 random(std::random_device{}());
  constexpr int kFirst = 20000, kLast = 32000;
  const int start = std::uniform_int_distribution<int>(kFirst, kLast)(random);
  for (int i = 0; i <= kLast - kFirst; ++i) {
    // Walks the whole range once from the random start and wraps at the end: with start 31990 and
    // i = 20 the offset is 12010 % 12001 = 9, which gives port 20009.
    const int port = kFirst + (start - kFirst + i) % (kLast - kFirst + 1);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (free) return port;
  }
  throw std::runtime_error("no free port between 20000 and 32000");
}

// ---------------------------------------------------------------------------
// FirebirdServer

namespace {

// Tells whether something accepts connections on the loopback port. It serves both to wait for a
// server to come up and to wait for its port to be released.
bool portOpen(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

FirebirdServer::FirebirdServer() {
  const std::string fb = "/usr/lib/x86_64-linux-gnu/firebird/3.0";
  const std::string r = root_.path();
  port_ = freePort();
  password_ = "t" + randomSuffix().substr(0, 7);
  fs::copy(fb + "/intl", r + "/intl", fs::copy_options::recursive);  // a real copy, not a link
  fs::create_directory_symlink(fb + "/plugins", r + "/plugins");
  fs::copy_file(fb + "/firebird.msg", r + "/firebird.msg");
  fs::copy_file("/etc/firebird/3.0/plugins.conf", r + "/plugins.conf");
  // The recursive copy of intl may already have brought a file of this name, hence the overwrite.
  fs::copy_file("/etc/firebird/3.0/fbintl.conf", r + "/intl/fbintl.conf", fs::copy_options::overwrite_existing);
  writeFile(r + "/databases.conf", "");
  writeFile(r + "/firebird.conf",
            "RemoteServicePort = " + std::to_string(port_) +
                "\nRemoteBindAddress = 127.0.0.1\nServerMode = Super\nSecurityDatabase = " + r +
                "/security3.fdb\nWireCrypt = Enabled\n");
  fs::copy_file("/var/lib/firebird/3.0/system/security3.fdb", r + "/security3.fdb");
  fs::create_directories(r + "/lock");
  // The server runs as the firebird user and must be able to write its security database and lock
  // directory, so ownership changes before that user is put to work below.
  run("chown -R firebird:firebird " + quote(r));
  writeFile(r + "/user.sql", "create or alter user SYSDBA password '" + password_ + "' using plugin Srp;\ncommit;\n");
  std::string out;
  // The password is set by opening the security database by its path as the firebird user, before
  // the server is started. FIREBIRD points isql at the private root, so the system's own
  // installation is not the one changed.
  int rc = run("cd " + quote(r) + " && FIREBIRD=" + quote(r) + " FIREBIRD_LOCK=" + quote(r + "/lock") +
                   " runuser -u firebird -- isql-fb -q -user SYSDBA " + quote(r + "/security3.fdb") + " -i " +
                   quote(r + "/user.sql"),
               &out);
  if (rc != 0) throw std::runtime_error("cannot set the test server's password: " + out);
  start();
}

// Uses the port and root prepared by the constructor, so it can be called again after stop() or
// kill() to bring the same server back. Waits up to about 10 seconds (200 polls of 50 ms) for the
// port.
void FirebirdServer::start() {
  const std::string r = root_.path();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("FIREBIRD", r.c_str(), 1);
    setenv("FIREBIRD_LOCK", (r + "/lock").c_str(), 1);
    int devnull = ::open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // Run as the server's own user, so the PID we hold is the server's.
    if (passwd* pw = getpwnam("firebird")) {
      // The group has to change first: once the user id is no longer root, the process may not
      // change its group.
      if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(126);
    }
    execl("/usr/sbin/firebird", "firebird", (char*)nullptr);
    // Reached only if execl fails. _exit ends the child without running the exit handlers or
    // flushing the buffers it inherited from the test process.
    _exit(127);
  }
  pid_ = pid;
  for (int i = 0; i < 200 && !portOpen(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!portOpen(port_)) throw std::runtime_error("the test Firebird server did not start");
}

void FirebirdServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // About three seconds after SIGTERM (61 polls of 50 ms) a server still running is killed, and
    // the remaining polls collect it.
    if (i == 60) ::kill(pid_, SIGKILL);
  }
  pid_ = 0;
  // Waits for the port to stop answering, so that a following start() does not take the old
  // listener for the new server.
  for (int i = 0; i < 100 && portOpen(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Ends the server with no chance to shut down in order, unlike stop(). SIGKILL cannot be caught,
// so waitpid may block here. The :: prefix is needed because kill alone would name this method.
void FirebirdServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = 0;
  for (int i = 0; i < 100 && portOpen(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

FirebirdServer::~FirebirdServer() {
  stop();
}

std::string FirebirdServer::server() const { return "127.0.0.1/" + std::to_string(port_); }

// Hands a database file to the server's user, and opens its direct parent directory so that user
// can reach it. Directories further up are left as they are.
void FirebirdServer::adopt(const std::string& path) const {
  run("chown firebird:firebird " + quote(path) + " && chmod 660 " + quote(path));
  run("chmod a+rx " + quote(fs::path(path).parent_path().string()));
}

}  // namespace testsupport

namespace testsupport {

std::string HttpReply::header(const std::string& name) const {
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t end = headers.find("\r\n", pos);
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(pos, end - pos);
    size_t colon = line.find(':');
    // The colon must stand exactly where the name ends, at 14 for Content-Length, so a longer
    // header with the same beginning does not match. This also keeps the comparison within the
    // line. Case is ignored and the first match wins.
    if (colon != std::string::npos && colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      // An empty value and a missing header both give an empty string.
      return v == std::string::npos ? "" : line.substr(v);
    }
    pos = end + 2;
  }
  return "";
}

// Returns the whole reply as received, or an empty string if the connection fails. Each line in
// extraHeaders must end with \r\n, since the next header or the blank line follows directly.
std::string httpRaw(int port, const std::string& method, const std::string& target, const std::string& body,
                    const std::string& extraHeaders) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
    // POST and PUT send a length even with an empty body, so the server sees Content-Length: 0.
    if (!body.empty() || method == "POST" || method == "PUT")
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    char buf[65536];
    // Reads until the server closes the connection or 30 seconds pass without data. Content-Length
    // is not looked at, so a connection kept open costs that full wait.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, size_t(n));
  }
  ::close(fd);
  return raw;
}

HttpReply http(int port, const std::string& method, const std::string& target, const std::string& body,
               const std::string& extraHeaders) {
  HttpReply reply;
  const std::string raw = httpRaw(port, method, target, body, extraHeaders);
  size_t end = raw.find("\r\n\r\n");
  // Twelve bytes are the least that hold a status: "HTTP/1.1 " takes nine and the code three.
  // Anything shorter, or without the blank line, gives back the reply as first constructed.
  if (raw.size() < 12 || end == std::string::npos) return reply;
  reply.status = std::atoi(raw.substr(9, 3).c_str());
  size_t firstLine = raw.find("\r\n");
  // Drops the status line but keeps the \r\n of the last header, so every header line ends alike.
  reply.headers = raw.substr(firstLine + 2, end + 2 - (firstLine + 2));
  reply.body = raw.substr(end + 4);
  return reply;
}

ServerProcess::ServerProcess(const std::string& root, const std::vector<std::string>& extraArgs) {
  port_ = freePort();
  log_ = root + "/server.log";
  program_ = std::make_unique<programtest::Program>(programtest::headless(root, port_, log_, extraArgs));
  pid_ = program_->pid();
  for (int i = 0; i < 500 && !portOpen(port_); ++i) {
    // Serves as the pause between polls and notices a program that ends early, so the test fails
    // at once with its log instead of after the full 10 seconds (500 waits of 20 ms).
    if (program_->waitWithin(std::chrono::milliseconds(20))) {
      pid_ = 0;
      throw std::runtime_error("the server program ended at start:\n" + readFile(log_));
    }
  }
  if (!portOpen(port_)) throw std::runtime_error("the server program did not listen:\n" + readFile(log_));
}

// Asks the program to end and returns what its wait() reports, or -1 if it was already stopped.
int ServerProcess::stop() {
  if (pid_ <= 0) return -1;
  program_->signal(SIGTERM);
  pid_ = 0;
  return program_->wait();
}

ServerProcess::~ServerProcess() = default;  // the Program kills one still running

}  // namespace testsupport

