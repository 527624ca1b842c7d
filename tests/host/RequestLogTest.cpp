// The request and failure lines: what they show of a path and of an error message.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "data/TDM.h"
#include "host/RequestLog.h"
#include "service/DSContract.h"
#include "service/DSSessions.h"
#include "service/TServerMethods1.h"

namespace vendas {
namespace {

// Each row gives a request target and the exact text the log may show for it. Route words, the
// class and a known operation stay as the client spelled them, so `%64ata%53nap` is not decoded in
// the log. Other segments become a star each, and the query is cut off.
TEST(RequestLog, CallArgumentsAreMaskedInEverySpellingTheRouterAccepts) {
  struct Case {
    const char* target;
    // Stars count the segments between literal slashes. An encoded slash does not split one, so
    // `PutDeviceRep%2F7%2FKEY%2FTOKEN` gives a single star while `PutDeviceRep%2f7/KEY/TOKEN`
    // gives three.
    const char* logged;
  };
  // The last rows cover plain paths: `/js/x.js` is shown without its query, a quote, backslash or
  // control byte becomes `\x` and two hex digits, and an empty target becomes a dash.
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

// A failure line holds the failure's fields and the masked path, never the text of
// the error that caused it (which here repeats the client's values).
TEST(RequestLog, FailureLineIsBuiltFromFieldsNotFromTheErrorsText) {
  HttpRequest request;
  request.method = "GET";
  request.remoteAddress = "10.0.0.9";
  // The marker SECRET sits in an argument and in the query, so one search for that prefix finds a
  // leak from either.
  request.target = "/datasnap/rest/TServerMethods1/GetClientes/SECRETID/x?SECRETQ=1";
  const DSOperation* getClientes = nullptr;
  for (const DSOperation& operation : TServerMethods1::operations())
    if (operation.name == "GetClientes") getClientes = &operation;
  // The pointer is dereferenced below, so the test must stop here if the table has no such
  // operation.
  ASSERT_NE(getClientes, nullptr);

  HttpResponse response;
  response.status = 500;
  // The message repeats the argument, while the SQL code and the engine codes travel as separate
  // numbers. The expected line shows -413 and both engine codes but none of the message.
  response.failure = failureOf(DbError("conversion error from string \"SECRETID\"", -413, DbFault::other,
                                       {335544334, 335544569}));
  // This is what puts "in GetClientes" into the line; the failures in the table below lack it, so
  // their colon follows "fault" directly.
  response.failure.setOperation(*getClientes);
  EXPECT_EQ(requestlog::failureLine(request, response),
            "10.0.0.9 GET /datasnap/rest/TServerMethods1/GetClientes/*/* failed with status 500: database fault in "
            "GetClientes: the database refused the work (SQL code -413; engine codes 335544334 335544569)");

  // One error for each wording of the line. All but the `bad_alloc` carry SECRETID in their text,
  // and each must come out as a fixed phrase.
  const struct {
    Failure failure;
    const char* shown;
  } kinds[] = {
      {failureOf(DbError("SECRETID", -913, DbFault::lockTimeout)), "database fault: gave up waiting for a locked row"},
      {failureOf(DSError("'SECRETID' is not a valid date and time")), "request fault: the call or its arguments"},
      {failureOf(std::bad_alloc()), "memory fault: out of memory"},
      {failureOf(std::runtime_error("Invalid dataset image: SECRETID")), "internal fault: the operation failed"},
  };
  for (const auto& c : kinds) {
    // Replacing the whole failure also drops the operation set above; the request and status 500
    // stay the same.
    response.failure = c.failure;
    const std::string line = requestlog::failureLine(request, response);
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }

  // A method outside the standard ones is not repeated either.
  request.method = "SECRETVERB";
  // An empty failure adds nothing after the status, so the expected line ends at 501 without a
  // colon. The unknown method shows as a question mark.
  response.failure = Failure();
  response.status = 501;
  EXPECT_EQ(requestlog::failureLine(request, response),
            "10.0.0.9 ? /datasnap/rest/TServerMethods1/GetClientes/*/* failed with status 501");
}

// A query parameter the remote-call layer refuses never reaches the failure line,
// however many empty or session items come before it.
TEST(RequestLog, ARefusedQueryParameterIsNotLogged) {
  DSSessionManager sessions({});
  DSRestServer server(sessions);
  // With the empty filler one empty item precedes the refused parameter; with 3000 ampersands
  // there are 3001.
  for (const std::string& filler : {std::string(), std::string(3000, '&')}) {
    HttpRequest request;
    request.method = "GET";
    request.target = "/datasnap/rest/TServerMethods1/EchoString/a?" + filler + "&SECRETNAME=SECRETVALUE";
    const HttpResponse response = server.handle(request);
    // Without the refusal the checks below would be looking at a different answer, so the test
    // stops here.
    ASSERT_EQ(response.status, 409);
    const std::string line = requestlog::failureLine(request, response);
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line.substr(0, 300);
    // The reason must still be given, otherwise a line that says nothing would pass the check
    // above.
    EXPECT_NE(line.find("not accepted"), std::string::npos) << line.substr(0, 300);
  }
}

}  // namespace
}  // namespace vendas
