// The program itself: `servidor-vendas --headless --port N` serves until SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace {

// One HTTP exchange with 127.0.0.1:port; "" when nothing listens there.
std::string httpGet(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(Headless, ServesEchoAndStopsCleanlyOnSigterm) {
  const int port = testsupport::freePort();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string portText = std::to_string(port);
    ::execl(VENDAS_SERVER_EXE, VENDAS_SERVER_EXE, "--headless", "--port", portText.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string reply;
  for (int i = 0; i < 500 && reply.empty(); ++i) {
    reply = httpGet(port, "/datasnap/rest/TServerMethods1/EchoString/abc");
    if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nPragma: dssession="), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\n{\"result\":[\"abc\"]}"), std::string::npos) << reply;

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(httpGet(port, "/"), "") << "nothing listens after the stop";
}

}  // namespace
