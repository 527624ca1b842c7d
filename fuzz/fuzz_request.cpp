// The request path and argument reader: an arbitrary remote call. The input is
// read as: one byte choosing the HTTP method, the target up to the first line
// feed, "name: value" header lines up to an empty line, then the body.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "get"};
  vendas::HttpRequest request;
  request.method = kMethods[data[0] % (sizeof kMethods / sizeof *kMethods)];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto line = [&rest] {
    const size_t end = rest.find('\n');
    std::string_view l = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return std::string(l);
  };
  request.target = line();
  // The layer is reached only for paths that start with "/datasnap".
  if (request.target.rfind("/datasnap", 0) != 0) request.target = "/datasnap/rest/" + request.target;
  while (!rest.empty()) {
    const std::string header = line();
    if (header.empty()) break;
    const size_t colon = header.find(':');
    request.headers.emplace_back(header.substr(0, colon),
                                 colon == std::string::npos ? std::string() : header.substr(colon + 1));
  }
  request.body = std::string(rest);
  request.remoteAddress = "127.0.0.1";
  request.path();
  request.rawQuery();
  fuzzing::answer(request);
  return 0;
}
