// The request and failure lines: what they show of a path and of an error message.
#include <gtest/gtest.h>

#include "host/RequestLog.h"
#include "service/DSContract.h"
#include "service/DSSessions.h"

namespace vendas {
namespace {

TEST(RequestLog, CallArgumentsAreMaskedInEverySpellingTheRouterAccepts) {
  struct Case {
    const char* target;
    const char* logged;
  };
  const Case cases[] = {
      {"/dAtAsNaP/rest/TServerMethods1/PutDeviceRep/7/KEY/TOKEN", "/dAtAsNaP/rest/TServerMethods1/PutDeviceRep/*/*/*"},
      {"/DATASNAP/REST/TServerMethods1/PutDeviceRep/7/KEY/TOKEN?sid=QKEY",
       "/DATASNAP/REST/TServerMethods1/PutDeviceRep/*/*/*"},
      {"/%64ata%53nap/rest/TServerMethods1/PutDeviceRep/7/KEY/TOKEN",
       "/%64ata%53nap/rest/TServerMethods1/PutDeviceRep/*/*/*"},
      {"http://h:1/datasnap/rest/TServerMethods1/PutDeviceRep/7/KEY/TOKEN",
       "/datasnap/rest/TServerMethods1/PutDeviceRep/*/*/*"},
      {"/datasnap/rest/TServerMethods1/PutDeviceRep%2F7%2FKEY%2FTOKEN", "/datasnap/rest/TServerMethods1/*"},
      {"/datasnap/rest/TServerMethods1/PutDeviceRep%2f7/KEY/TOKEN", "/datasnap/rest/TServerMethods1/*/*/*"},
      {"/datasnap/rest/TServerMethods1/%22PutPedido%22", "/datasnap/rest/TServerMethods1/%22PutPedido%22"},
      {"/datasnapKEY/rest/TServerMethods1/PutDeviceRep/7/KEY/TOKEN", "/*/rest/TServerMethods1/PutDeviceRep/*/*/*"},
      {"/datasnap/KEY/TServerMethods1/PutDeviceRep/7/KEY/TOKEN", "/datasnap/*/TServerMethods1/PutDeviceRep/*/*/*"},
      {"/datasnap//rest/TServerMethods1/PutDeviceRep/7/KEY/TOKEN", "/datasnap//*/*/*/*/*/*"},
      // Encoded slashes move the segments: only the class and a known operation in
      // their own places are shown.
      {"/datasnap/rest%2FTServerMethods1%2FPutDeviceRep/ID/KEY/TOK", "/datasnap/*/*/*/*"},
      {"/datasnap/rest/TServerMethods1%2FPutDeviceRep/ID/KEY/TOK", "/datasnap/rest/*/*/*/*"},
      {"/datasnap/rest/KEYCLASS/PutDeviceRep/7", "/datasnap/rest/*/*/*"},
      {"/datasnap/rest/TServerMethods1/KEYMETHOD/7", "/datasnap/rest/TServerMethods1/*/*"},
      {"/datasnap/rest/tservermethods1/putdevicerep/7", "/datasnap/rest/tservermethods1/putdevicerep/*"},
      // Look-alikes the router does not take for calls still hide every segment.
      {"/x/../datasnap/rest/TServerMethods1/PutDeviceRep/7/KEY/TOKEN", "/*/*/*/*/*/*/*/*/*"},
      {"/%2564atasnap/rest/TServerMethods1/PutDeviceRep/7/KEY/TOKEN", "/*/*/*/*/*/*/*"},
      {"//datasnap/rest/TServerMethods1/PutDeviceRep/7/KEY/TOKEN", "//datasnap/rest/TServerMethods1/PutDeviceRep/*/*/*"},
      {"%2Fdatasnap/rest/TServerMethods1/PutDeviceRep/7/KEY/TOKEN", "/*/rest/TServerMethods1/PutDeviceRep/*/*/*"},
      {"/js/x.js?v=QKEY", "/js/x.js"},
      {"/a\"b\\c\x01", "/a\\x22b\\x5Cc\\x01"},
      {"", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(requestlog::loggedPath(c.target), c.logged) << c.target;
}

TEST(RequestLog, FailureLineMasksWhatTheMessageQuotesOfThePath) {
  HttpRequest request;
  request.method = "GET";
  request.remoteAddress = "10.0.0.9";
  request.target = "/datasnap/KEYxyz/TServerMethods1/PutDeviceRep/7/KEY/TOKEN";
  HttpResponse response;
  response.status = 501;
  response.failure = "Specified protocol in request " + request.target + " is not supported.";
  EXPECT_EQ(requestlog::failureLine(request, response),
            "10.0.0.9 GET /datasnap/*/TServerMethods1/PutDeviceRep/*/*/* failed with status 501: Specified "
            "protocol in request /datasnap/*/TServerMethods1/PutDeviceRep/*/*/* is not supported.");

  // Messages that quote one argument, raw or decoded.
  request.target = "/datasnap/rest/TServerMethods1/GetClientes/1/x/SECRET%20DATE";
  response.status = 500;
  response.failure = "'SECRET DATE' is not a valid date and time; SECRET DATE";
  EXPECT_EQ(requestlog::failureLine(request, response).find("SECRET"), std::string::npos);
  request.target = "/datasnap/rest/TServerMethods1/KEY%3BTOKEN/1";
  response.failure = "TServerMethods1.KEY;TOKEN method not found in the server method list";
  EXPECT_EQ(requestlog::failureLine(request, response),
            "10.0.0.9 GET /datasnap/rest/TServerMethods1/*/* failed with status 500: TServerMethods1.* method not "
            "found in the server method list");

  // What a client's value can look like once the engine quotes it: a NUL cuts the
  // value, body arguments appear nowhere in the path, query values are repeated.
  const struct {
    const char* target;
    const char* failure;
  } quoted[] = {
      {"/datasnap/rest/TServerMethods1/PutDeviceRep/SECRETID%00/KEY/TOKEN",
       "conversion error from string \"SECRETID\""},
      {"/datasnap/rest/TServerMethods1/%22PutDeviceRep%22", "conversion error from string \"SECRETID\""},
      {"/datasnap/rest/TServerMethods1/PutDeviceRep?q=SECRETID",
       "Query parameter q (SECRETID) is not accepted"},
      {"/datasnap/rest/TServerMethods1/PutDeviceRep?SECRETID=1", "Query parameter SECRETID (1) is not accepted"},
      // A value holding its own quote, or a line break, after the quote that opens it.
      {"/datasnap/rest/TServerMethods1/PutDeviceRep/A%22SECRETID%00/KEY/TOKEN",
       "conversion error from string \"A\"SECRETID\""},
      {"/datasnap/rest/TServerMethods1/%22GetClientes%22", "conversion error from string 'A'SECRETID'"},
      {"/datasnap/rest/TServerMethods1/PutPedido", "field PED_TPEDIDO: '1'SECRETID' is not a valid floating point value"},
      {"/datasnap/rest/TServerMethods1/%22PutDeviceRep%22", "from string \"A\nSECRETID\" at line 2\n'x'"},
      // A method segment the remote-call layer glues to the name of what it tried.
      {"/datasnap/rest/TServerMethods1/SECRETID", "TServerMethods1.updateSECRETID method not found"},
      {"/datasnap/rest/TServerMethods1/SECRETID", "TServerMethods1.SECRETIDx method not found"},
      // A query value with its name and a '+' for a space, repeated as decoded.
      {"/datasnap/rest/TServerMethods1/EchoString/a?key=key+SECRETID", "Query parameter key (key SECRETID)"},
      {"/datasnap/rest/TServerMethods1/EchoString/a?key=key%2BSECRETID", "Query parameter key (key+SECRETID)"},
  };
  // A short method name, glued to the prefix of the request's method.
  request.method = "POST";
  request.target = "/datasnap/rest/TServerMethods1/ZQX";
  response.failure = "TServerMethods1.updateZQX method not found in the server method list";
  EXPECT_EQ(requestlog::failureLine(request, response).find("ZQX"), std::string::npos);
  request.method = "GET";
  for (const auto& c : quoted) {
    request.target = c.target;
    response.failure = c.failure;
    const std::string line = requestlog::failureLine(request, response);
    EXPECT_EQ(line.find("SECRETID"), std::string::npos) << line;
  }

  response.failure.clear();
  response.status = 404;
  request.target = "/js/none.js";
  EXPECT_EQ(requestlog::failureLine(request, response), "10.0.0.9 GET /js/none.js failed with status 404");
}

// A query parameter the remote-call layer refuses never reaches the failure line,
// however many empty or session items come before it.
TEST(RequestLog, ARefusedQueryParameterIsNotLogged) {
  DSSessionManager sessions({});
  DSRestServer server(sessions);
  for (const std::string& filler : {std::string(), std::string(3000, '&')}) {
    HttpRequest request;
    request.method = "GET";
    request.target = "/datasnap/rest/TServerMethods1/EchoString/a?" + filler + "&SECRETNAME=SECRETVALUE";
    const HttpResponse response = server.handle(request);
    ASSERT_EQ(response.status, 409);
    const std::string line = requestlog::failureLine(request, response);
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line.substr(0, 300);
    EXPECT_NE(line.find("not accepted"), std::string::npos) << line.substr(0, 300);
  }
}

}  // namespace
}  // namespace vendas
