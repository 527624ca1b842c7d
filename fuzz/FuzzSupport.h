// Shared by the fuzz targets: the remote-call layer without a database, and the
// checks every answer must pass whatever the input was.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/DSContract.h"
#include "service/DSSessions.h"
#include "service/HttpMessage.h"

namespace fuzzing {

[[noreturn]] inline void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz check failed: %s\n%.2000s\n", what, detail.c_str());
  std::abort();
}

// JSON that a client can read; lone UTF-16 halves (\uD800-\uDFFF escapes, which the
// reply writer uses for reversed surrogate pairs on purpose) count as characters.
inline bool readableJson(std::string text) {
  for (size_t at = 0; at + 1 < text.size(); ++at) {
    if (text[at] != '\\') continue;
    if (text[at + 1] == 'u' && at + 6 <= text.size() && (text[at + 2] == 'D' || text[at + 2] == 'd') &&
        std::string_view("89ABCDEFabcdef").find(text[at + 3]) != std::string_view::npos)
      text.replace(at + 2, 4, "0041");
    ++at;  // past the escaped character
  }
  return nlohmann::json::accept(text);
}

// Answers one request in a fresh session registry (so every input stands alone),
// with no database module: operations that need it fail cleanly. Checks the
// answer: a known status, and a readable JSON body whenever it says JSON.
inline vendas::HttpResponse answer(const vendas::HttpRequest& request) {
  vendas::DSSessionManager::Options options;
  options.maxSessions = 2;
  vendas::DSSessionManager sessions(options);
  vendas::DSRestServer server(sessions);
  vendas::HttpResponse response = server.handle(request);
  switch (response.status) {
    case 200: case 201: case 403: case 404: case 409: case 500: case 501: case 503: break;
    default: fail("unexpected status", std::to_string(response.status));
  }
  if (response.contentType.rfind("application/json", 0) == 0 && !readableJson(response.body))
    fail("the JSON answer does not read", response.body);
  for (const auto& [name, value] : response.headers)
    if (value.find_first_of("\r\n") != std::string::npos) fail("a header value holds a line break", name + ": " + value);
  return response;
}

}  // namespace fuzzing
