// What the benchmark clients share: one HTTP exchange over a new loopback
// connection, the session a reply names, and the bodies of an order upload
// (PutPedido's header list, PutItens's items list and number), built the way a
// mobile client builds them, as the tests do.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "service/wire/UploadFixture.h"
#include "service/wire/DatasetImage.h"
#include "service/wire/TFDJSONDataSets.h"

namespace bench {

inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline std::string buildRequest(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
                         const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  if (!body.empty() || method == "POST") {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  r += "\r\n";
  r += body;
  return r;
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;       // when kept
  size_t bodyBytes = 0;
  bool timedOut = false;  // no answer within the exchange's time limit
  std::string header(const std::string& name) const {
    std::string lower = head;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + name + ":";
    for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    size_t p = lower.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    size_t e = head.find("\r\n", p);
    std::string v = head.substr(p, e - p);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
};

// One blocking exchange over a new connection; the whole reply is read until
// close. Without `keepBody` the body is only counted, so that reading a reply of
// many megabytes costs the client as little as possible (it shares the cores).
// With `timeoutSeconds`, a send or receive that waits longer ends the exchange
// with status 0 and `timedOut` set.
// With `source` (an IPv4 address of the loopback network, host order), the
// connection comes from that address, as from a separate device.
inline Reply httpExchange(int port, const std::string& request, bool keepBody = true, int timeoutSeconds = 0,
                          uint32_t source = 0) {
  Reply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  if (timeoutSeconds > 0) {
    timeval tv{};
    tv.tv_sec = timeoutSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return reply;
  }
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  static thread_local std::vector<char> buf(1 << 18);
  std::string head;
  size_t end = std::string::npos;
  ssize_t n;
  while (end == std::string::npos && (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) {
    head.append(buf.data(), size_t(n));
    end = head.find("\r\n\r\n");
  }
  if (end == std::string::npos || head.size() < 12) {
    reply.timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    ::close(fd);
    return reply;
  }
  reply.status = std::atoi(head.c_str() + 9);
  reply.head = head.substr(0, end + 2);
  const std::string length = reply.header("Content-Length");
  if (keepBody) {
    if (!length.empty()) reply.body.reserve(std::stoull(length));
    reply.body.append(head, end + 4, std::string::npos);
    while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) reply.body.append(buf.data(), size_t(n));
    reply.bodyBytes = reply.body.size();
  } else {
    reply.bodyBytes = head.size() - end - 4;
    while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) reply.bodyBytes += size_t(n);
  }
  ::close(fd);
  return reply;
}

inline std::string sessionOf(const Reply& r) {
  const std::string pragma = r.header("Pragma");
  const size_t p = pragma.find("dssession=");
  if (p == std::string::npos) return "";
  const size_t e = pragma.find(',', p);
  return pragma.substr(p + 10, e == std::string::npos ? std::string::npos : e - p - 10);
}

// A dataset list holding the one table of `image`, as uploads send it.
inline std::string listBody(const std::string& image) {
  vendas::TFDJSONDataSets list;
  vendas::TFDJSONDataSets::Entry e;
  e.name = "FDMemTable1";
  e.encoded = vendas::EncodeDataset(image);
  list.FDataSets.push_back(std::move(e));
  std::string out;
  vendas::writeListNode(out, &list);
  return out;
}

// PutPedido's body: one order header whose mobile identifier is `mobileId`.
// `rep` is the representative (CLI_CVEND): a phone uploads as its own, and uploads of
// one representative wait for each other (the check for a re-sent header).
inline std::string pedidoBody(const std::string& mobileId, int items, const std::string& rep = "1") {
  using namespace vendas::image;
  return listBody(fixtures::uploadImage(
      {{"PED_IDCLI", dtWideString}, {"CLI_CVEND", dtWideString}, {"CLI_IDTRA", dtWideString},
       {"PED_IDBAN", dtWideString}, {"PED_TABN", dtWideString}, {"AGENTE", dtWideString},
       {"PRAZO", dtWideString}, {"PED_TPEDIDO", dtDouble}, {"PED_ID", dtWideString},
       {"PED_OBS", dtWideString}, {"PED_ITEM", dtWideString}},
      {{"1", rep, "1", "1", "TAB2", "Agente", "30/60", "123.45", mobileId, "bench order", std::to_string(items)}}));
}

// PutItens's body: the item rows (ITE_IDPRO, ITE_VUNIT, ITE_QTD, ITE_SUB,
// ITE_PROMOCAO, ITE_DESCONTO, ITE_TABX, ITE_VTAB) under order `number`.
inline std::string itensBody(const std::vector<fixtures::UploadRow>& rows, const std::string& number) {
  using namespace vendas::image;
  const std::string image = fixtures::uploadImage({{"ITE_IDPRO", dtWideString},
                                                   {"ITE_VUNIT", dtDouble},
                                                   {"ITE_QTD", dtDouble},
                                                   {"ITE_SUB", dtDouble},
                                                   {"ITE_PROMOCAO", dtWideString},
                                                   {"ITE_DESCONTO", dtDouble},
                                                   {"ITE_TABX", dtWideString},
                                                   {"ITE_VTAB", dtDouble}},
                                                  rows);
  return "{\"_parameters\":[" + listBody(image) + ",\"" + number + "\"]}";
}

}  // namespace bench
