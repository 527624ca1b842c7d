// The remote-call contract on plain request values: paths, argument filling,
// sessions and replies.
#include <gtest/gtest.h>

#include <array>
#include <regex>

#include "service/CallMemory.h"
#include "service/DSContract.h"
#include "service/DSSessions.h"
#include "service/TServerMethods1.h"
#include "service/wire/UploadFixture.h"

namespace vendas {
namespace {

// Tests append the rest of the target to this: "/abc" for an argument, "?sid=..." for the query.
constexpr const char* kEcho = "/datasnap/rest/TServerMethods1/EchoString";
// Compared byte for byte with what a client gets for a session the server does not know.
constexpr const char* kExpiredBody =
    R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})";

// A server over its own session registry, on a clock the test moves by hand.
class Contract : public ::testing::Test {
 protected:
  // Sessions end after 1,200,000 ms (20 minutes) without a call, and at most 100 are kept. The
  // clock reads now_ at each use, so a test moves time by adding to it and needs no waiting.
  Contract()
      : sessions_(DSSessionManager::Options{std::chrono::milliseconds(1'200'000), 100, [this] { return now_; }}),
        server_(sessions_) {}

  // Hands the request straight to the server object; no socket or HTTP parsing takes part, so
  // targets reach it exactly as written here.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                    const HeaderList& headers = {}) {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.body = body;
    request.headers = headers;
    request.remoteAddress = "192.0.2.7";
    return server_.handle(request);
  }

  // Returns the id only if the whole header has the expected form, otherwise an empty string.
  // Expecting a non-empty result therefore also checks the 32 lower-case hex digits and the
  // expiry.
  static std::string sessionOf(const HttpResponse& response) {
    std::smatch m;
    const std::string pragma = response.header("Pragma");
    static const std::regex form("dssession=([0-9a-f]{32}),dssessionexpires=([0-9]+)");
    return std::regex_match(pragma, m, form) ? m[1].str() : std::string();
  }

  // The order of these members matters: the session registry reads now_ through its clock, and the
  // server refers to the registry, so each must be built before the one that uses it.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  DSSessionManager sessions_;
  DSRestServer server_;
};

struct CallCase {
  const char* method;
  std::string target;
  std::string body;
  int status;
  // The exact body expected; left empty, the body is not compared.
  std::string reply;
};

// The rows fix how a call finds its operation. The HTTP method adds a prefix to a plain name, so
// POST looks for updateEchoString and DELETE for cancelEchoString, while a name in single or
// double quotes is taken as it is. Class and operation names match in any letter case.
TEST_F(Contract, CallsAnswerAsTheClientsExpect) {
  const std::string echo = kEcho;
  // Arguments come from the URL first and from the body only if the URL has none. A lower-case
  // "null" and a missing argument both echo as empty text, but "NULL" is ordinary text. Replies
  // escape "/" and non-ASCII characters. ReverseString turns UTF-16 units around, not characters,
  // so the pair D83D DE00 comes back as DE00 D83D. The body of 100,000 open brackets must end in
  // an error reply, not in endless nesting.
  const CallCase cases[] = {
      {"GET", echo + "/abc", "", 200, R"({"result":["abc"]})"},
      {"GET", "/DATASNAP/Rest/tservermethods1/ECHOSTRING/abc", "", 200, R"({"result":["abc"]})"},
      {"GET", "/datasnap/rest/TServerMethods1/ReverseString/abc", "", 200, R"({"result":["cba"]})"},
      {"GET", echo + "/a%20b", "", 200, R"({"result":["a b"]})"},
      {"GET", echo + "/null", "", 200, R"({"result":[""]})"},
      {"GET", echo, "", 200, R"({"result":[""]})"},
      {"GET", echo + "/", "", 200, R"({"result":[""]})"},
      {"GET", echo + "//", "", 200, R"({"result":[""]})"},
      {"GET", echo + "/NULL", "", 200, R"({"result":["NULL"]})"},
      {"GET", echo + "/a%2Fb", "", 200, R"({"result":["a\/b"]})"},
      {"GET", echo + "/%uD83D%uDE00", "", 200, R"({"result":["\uD83D\uDE00"]})"},
      {"GET", "/datasnap/rest/TServerMethods1/ReverseString/x%F0%9F%98%80", "", 200,
       R"({"result":["\uDE00\uD83Dx"]})"},
      {"GET", echo + "/a/b", "", 500,
       R"({"error":"Server method TServerMethods1.EchoString consumed only 1 input parameters out of 2. Either call with more parameters or change method definition."})"},
      {"POST", echo + "/abc", "", 500,
       R"({"error":"TServerMethods1.updateEchoString method not found in the server method list"})"},
      {"DELETE", echo + "/abc", "", 500,
       R"({"error":"TServerMethods1.cancelEchoString method not found in the server method list"})"},
      {"POST", "/datasnap/rest/TServerMethods1/%22EchoString%22/abc", "", 200, R"({"result":["abc"]})"},
      {"PUT", "/datasnap/rest/TServerMethods1/%22EchoString%22/abc", "", 201, R"({"result":["abc"]})"},
      {"POST", "/datasnap/rest/TServerMethods1/%27EchoString%27/abc", "", 200, R"({"result":["abc"]})"},
      {"POST", "/datasnap/rest/TServerMethods1/%22EchoString%22", R"({"_parameters":["xyz"]})", 200,
       R"({"result":["xyz"]})"},
      {"POST", "/datasnap/rest/TServerMethods1/%22EchoString%22", R"({"_parameters":[]})", 200,
       R"({"result":[""]})"},
      {"POST", "/datasnap/rest/TServerMethods1/%22EchoString%22", R"("whole body")", 200,
       R"({"result":["whole body"]})"},
      {"POST", "/datasnap/rest/TServerMethods1/%22EchoString%22", "null", 200, R"({"result":[""]})"},
      {"POST", "/datasnap/rest/TServerMethods1/%22EchoString%22/url", R"("ignored")", 200,
       R"({"result":["url"]})"},
      {"POST", "/datasnap/rest/TServerMethods1/%22EchoString%22", "{not json", 500,
       R"({"error":"Message content is not a valid JSON value."})"},
      {"POST", "/datasnap/rest/TServerMethods1/%22EchoString%22", std::string(100000, '['), 500,
       R"({"error":"Message content is not a valid JSON value."})"},
      {"POST", "/datasnap/rest/TServerMethods1/%22Nope%22", "", 500,
       R"({"error":"TServerMethods1.\"Nope\" method not found in the server method list"})"},
      {"POST", "/datasnap/rest/DSAdmin/GetPlatformName", "", 500,
       R"({"error":"DSAdmin.GetPlatformName method not found in the server method list"})"},
      {"GET", "/datasnap/rest/Other/EchoString/abc", "", 500,
       R"({"error":"Other.EchoString method not found in the server method list"})"},
      {"GET", "/datasnap/rest/TServerMethods1", "", 500,
       R"({"error":"Invalid request format. \/className\/methodName and eventual parameters expected."})"},
      {"GET", "/datasnap/rest/TServerMethods1//abc", "", 500,
       R"({"error":"Invalid request format. \/className\/methodName and eventual parameters expected."})"},
      {"GET", "/datasnap/rest", "", 500,
       R"({"error":"Invalid request format. \/className\/methodName and eventual parameters expected."})"},
      {"GET", "/datasnap/rest/TServerMethods1/GetClientes/1/S/20%2F01%2F2020", "", 500,
       R"({"error":"'20\/01\/2020' is not a valid date and time"})"},
      {"GET", "/datasnap/rest/TServerMethods1/%22PutPedido%22/x", "", 500, ""},  // a list cannot come in the URL
  };
  for (const CallCase& c : cases) {
    const HttpResponse response = call(c.method, c.target, c.body);
    // Cut to 120 characters so that a long target does not flood a failure message.
    const std::string label = std::string(c.method) + " " + c.target.substr(0, 120);
    EXPECT_EQ(response.status, c.status) << label;
    if (!c.reply.empty()) EXPECT_EQ(response.body, c.reply) << label;
    EXPECT_EQ(response.contentType, "application/json") << label;
    EXPECT_FALSE(sessionOf(response).empty()) << label << ": every answer to a call names its session";
  }
}

// Each of these is turned down before an operation is looked up. For the wrong context and the
// unknown query parameter the text is checked in the reason, for the wrong protocol and command in
// the body.
TEST_F(Contract, RefusalsBeforeAnyCall) {
  HttpResponse r = call("GET", "/datasnapx/rest/TServerMethods1/EchoString/abc");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.reason, "Expected datasnap context in request /datasnapx/rest/TServerMethods1/EchoString/abc");

  r = call("GET", "/datasnap/json/TServerMethods1/EchoString/abc");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body,
            "Specified protocol in request /datasnap/json/TServerMethods1/EchoString/abc is not supported. "
            "Current supported protocols are: rest, json, tunnel");

  r = call("HEAD", std::string(kEcho) + "/abc");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "Command HEAD in request is not supported. Accepted commands are: GET, POST, PUT and DELETE");

  // SID is a known parameter and passes even without a value; foo is what causes the refusal. Its
  // value appears decoded in the message: "b%20r" becomes "b r".
  r = call("GET", std::string(kEcho) + "/abc?foo=b%20r&SID=");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.reason,
            "Query parameter foo (b r) is not accepted as a valid converter. The converter type might not be "
            "registered yet hence the request is rejected");
  EXPECT_EQ(sessions_.openCount(), 0u) << "refused requests start no session";
}

TEST_F(Contract, SessionIsNamedByPragmaOrQueryAndReused) {
  const HttpResponse first = call("GET", std::string(kEcho) + "/a");
  const std::string id = sessionOf(first);
  ASSERT_FALSE(id.empty()) << first.header("Pragma");
  // The second number is the inactivity limit in milliseconds, as the fixture sets it.
  EXPECT_EQ(first.header("Pragma"), "dssession=" + id + ",dssessionexpires=1200000");

  now_ += std::chrono::minutes(5);
  const HttpResponse viaPragma = call("GET", std::string(kEcho) + "/b", "", {{"Pragma", "no-cache, dssession=" + id}});
  EXPECT_EQ(sessionOf(viaPragma), id);
  // The query names it either SessionID or SID, and the letter case does not matter: other tests
  // here write SESSIONID and sid.
  const HttpResponse viaQuery = call("GET", std::string(kEcho) + "/c?SessionID=" + id);
  EXPECT_EQ(sessionOf(viaQuery), id);
  const HttpResponse viaSid = call("GET", std::string(kEcho) + "/d?sid=" + id);
  EXPECT_EQ(sessionOf(viaSid), id);
  EXPECT_EQ(sessions_.openCount(), 1u);

  const HttpResponse other = call("GET", std::string(kEcho) + "/e");
  EXPECT_NE(sessionOf(other), id) << "a request naming no session gets a new one";
  EXPECT_EQ(sessions_.openCount(), 2u);
}

TEST_F(Contract, UnknownEndedOrExpiredSessionIs403AndCallsNothing) {
  const std::string never = "0123456789abcdef0123456789abcdef";
  for (const HeaderList& headers : {HeaderList{{"Pragma", "dssession=" + never}}, HeaderList{}}) {
    const std::string target = std::string(kEcho) + "/x" + (headers.empty() ? "?SESSIONID=" + never : "");
    const HttpResponse r = call("GET", target, "", headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.reason, "Session has expired");
    EXPECT_EQ(r.body, kExpiredBody);
    // The refusal offers no replacement session; a client gets a new one by calling again without
    // an id.
    EXPECT_EQ(r.header("Pragma"), "");
  }
  EXPECT_EQ(sessions_.openCount(), 0u);

  // Inactivity: still open just before 20 minutes, gone at 20 minutes.
  const std::string id = sessionOf(call("GET", std::string(kEcho) + "/a"));
  // One millisecond short of the limit, so the next call still finds the session. That call also
  // restarts the count, which is why the clock then has to move the full 1,200,000 ms more for the
  // session to expire.
  now_ += std::chrono::milliseconds(1'199'999);
  const HttpResponse alive = call("GET", std::string(kEcho) + "/b", "", {{"Pragma", "dssession=" + id}});
  EXPECT_EQ(alive.status, 200);
  now_ += std::chrono::milliseconds(1'200'000);
  EXPECT_EQ(call("GET", std::string(kEcho) + "/c", "", {{"Pragma", "dssession=" + id}}).status, 403);

  // Closed by the client.
  const std::string closing = sessionOf(call("GET", std::string(kEcho) + "/a"));
  const HttpResponse closed = call("GET", "/datasnap/rest/closesession/", "", {{"Pragma", "dssession=" + closing}});
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(call("GET", std::string(kEcho) + "/a", "", {{"Pragma", "dssession=" + closing}}).status, 403);

  // Ended by the operator.
  const std::string stopped = sessionOf(call("GET", std::string(kEcho) + "/a"));
  // Ends every open session at once, including the one just made, so the count afterwards is zero.
  sessions_.endAll();
  EXPECT_EQ(call("GET", std::string(kEcho) + "/a", "", {{"Pragma", "dssession=" + stopped}}).status, 403);
  EXPECT_EQ(sessions_.openCount(), 0u);
}

TEST_F(Contract, EachSessionHasItsOwnInstance) {
  auto a = sessions_.create();
  auto b = sessions_.create();
  // A session's instance is used under its callMutex. The two sessions have a mutex each, so one
  // thread can hold both.
  std::lock_guard la(a->callMutex), lb(b->callMutex);
  TServerMethods1* first = &a->instance();
  // Asking twice gives the same object: state kept in the instance lasts from one call of a
  // session to the next.
  EXPECT_EQ(first, &a->instance());
  EXPECT_NE(first, &b->instance());
}

// A flood of calls that name no session, at the session limit: every call is
// served, and the sessions clients are using survive it.
TEST_F(Contract, SessionFloodIsServedAndSparesSessionsInUse) {
  const auto sessionCall = [&](const std::string& id) {
    return call("GET", std::string(kEcho) + "/mine", "", {{"Pragma", "dssession=" + id}});
  };
  // One call opens the session and a second one uses it again, which marks it as a session some
  // client really holds on to.
  const std::string mine = sessionOf(call("GET", std::string(kEcho) + "/a"));
  ASSERT_EQ(sessionCall(mine).status, 200);
  // A session whose first call is still running.
  const std::shared_ptr<DSSession> running = sessions_.create();
  // With no matching endCall until the end of the test, this session counts as busy throughout the
  // flood and must not be dropped.
  sessions_.beginCall(*running);

  int served = 0;
  // The clock moves one second per 1000 calls, 50 seconds in all. That is far below the 20 minutes
  // of inactivity, so sessions disappear here because of the limit of 100, not because of their
  // age.
  for (int i = 0; i < 50'000; ++i) {
    const HttpResponse r = call("GET", std::string(kEcho) + "/flood");
    served += r.status == 200 && r.body == R"({"result":["flood"]})";
    if (i % 1000 == 999) {
      now_ += std::chrono::seconds(1);
      // Checked once per 1000 flood calls, that is, after ten times the session limit has been
      // opened anew.
      const HttpResponse again = sessionCall(mine);
      ASSERT_EQ(again.status, 200) << "after " << i + 1 << " flood calls";
      ASSERT_EQ(sessionOf(again), mine);
    }
  }
  EXPECT_EQ(served, 50'000);
  EXPECT_EQ(sessions_.openCount(), 100u) << "the bound holds";
  // The same object must come back, not just a session with an equal id.
  EXPECT_EQ(sessions_.find(running->id()), running);
  // Pairs with the beginCall above.
  sessions_.endCall(*running);
}

// When every open session is in use, a new client is still served, in a session
// that is not kept; once one has been idle for keepRecent it makes room.
TEST(Sessions, AtTheLimitWithEverySessionInUseANewCallRunsInAStandIn) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // In order: 20 minutes of inactivity, at most 2 sessions, the test's clock, and keepRecent at 5
  // minutes, the idle time after which a session may be given up for a new one.
  DSSessionManager sessions({std::chrono::minutes(20), 2, [&] { return now; }, std::chrono::minutes(5)});
  DSRestServer server(sessions);
  const auto echo = [&](const std::string& id) {
    HttpRequest request;
    request.method = "GET";
    request.target = std::string(kEcho) + "/x";
    if (!id.empty()) request.headers = {{"Pragma", "dssession=" + id}};
    const HttpResponse response = server.handle(request);
    const std::string pragma = response.header("Pragma");
    return std::make_pair(response.status, pragma.empty() ? pragma : pragma.substr(10, pragma.find(',') - 10));
  };
  // These two fill the limit of 2. The calls that follow use each a second time, so both count as
  // in use.
  const std::string a = echo("").second, b = echo("").second;
  EXPECT_EQ(echo(a).first, 200);
  EXPECT_EQ(echo(b).first, 200);
  now += std::chrono::minutes(4);
  EXPECT_EQ(echo(b).first, 200);

  // a was last used four minutes ago and b just now, both less than keepRecent. Neither can make
  // room, so this call gets a session that ends with it.
  const auto [status, standIn] = echo("");
  EXPECT_EQ(status, 200) << "served";
  EXPECT_EQ(echo(standIn).first, 403) << "not kept";
  EXPECT_EQ(echo(a).first, 200);
  EXPECT_EQ(echo(b).first, 200);

  now += std::chrono::minutes(5);  // a has been idle 9 minutes
  // Using b again right before the new call leaves a as the one session idle long enough to give
  // way.
  EXPECT_EQ(echo(b).first, 200);
  const std::string kept = echo("").second;
  EXPECT_EQ(echo(kept).first, 200) << "kept in the place of a";
  EXPECT_EQ(echo(a).first, 403);
  EXPECT_EQ(echo(b).first, 200);
  // The limit still holds: the two are b and the session that replaced a.
  EXPECT_EQ(sessions.openCount(), 2u);
}

// Sessions are shared per client address: a few addresses that open sessions and
// use each twice (so none is idle enough to give up) fill the bound, yet another
// address's new session is kept, and survives the flood that follows, whether it
// made one call or two; the flooders give up their own.
TEST(Sessions, AFewAddressesCannotMakeAnotherAddresssSessionAStandIn) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // The same limits as in the fixture, with 100 sessions and 20 minutes, but the clock stands
  // still for the whole test, so no session ever becomes idle enough to give up.
  DSSessionManager sessions({std::chrono::minutes(20), 100, [&] { return now; }, std::chrono::minutes(5)});
  DSRestServer server(sessions);
  const auto echo = [&](const std::string& client, const std::string& id) {
    HttpRequest request;
    request.method = "GET";
    request.target = std::string(kEcho) + "/x";
    // Sessions are shared out by this field, so it decides whose sessions give way.
    request.client = client;
    if (!id.empty()) request.headers = {{"Pragma", "dssession=" + id}};
    const HttpResponse response = server.handle(request);
    const std::string pragma = response.header("Pragma");
    return std::make_pair(response.status, pragma.empty() ? pragma : pragma.substr(10, pragma.find(',') - 10));
  };
  // Each round opens a new session from one of four addresses in turn and calls it once more. 400
  // rounds thus open 100 sessions per address, four times what the registry may hold in all.
  const auto flood = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      const std::string attacker = "10.0.0." + std::to_string(1 + i % 4);
      const std::string id = echo(attacker, "").second;
      ASSERT_EQ(echo(attacker, id).first, 200);
    }
  };
  flood(400);
  ASSERT_EQ(sessions.openCount(), 100u);

  const std::string twice = echo("10.9.9.9", "").second;
  EXPECT_EQ(echo("10.9.9.9", twice).first, 200) << "kept, not a stand-in";
  // Left at a single call on purpose: surviving the next flood must not depend on having been used
  // twice.
  const std::string once = echo("10.9.9.8", "").second;
  flood(400);
  EXPECT_EQ(echo("10.9.9.9", twice).first, 200);
  EXPECT_EQ(echo("10.9.9.8", once).first, 200);
  EXPECT_EQ(sessions.openCount(), 100u);
}

// Counts what a call takes of its memory, refusing beyond a cap.
struct CountedMemory : CallMemory {
  explicit CountedMemory(uint64_t cap) : cap(cap) {}
  // Returns null when the bytes are granted, otherwise the reason, which ends up in the 503 reply.
  // The limit is tested before anything is added, so a refused request changes nothing: with a cap
  // of 100 and 90 in use, asking for 20 leaves 90.
  const char* take(uint64_t bytes) override {
    if (used + bytes > cap) return "no room for this call";
    used += bytes;
    peak = std::max(peak, used);
    return nullptr;
  }
  // Must be called with as many bytes as were taken: the counter is unsigned, and giving back more
  // than is in use would wrap it to a huge value.
  void give(uint64_t bytes) override { used -= bytes; }
  // used is what is held now, peak the most that was ever held; the tests derive a cap that is
  // just too small from peak.
  uint64_t cap, used = 0, peak = 0;
};

// A call counts its parsed body, its result and its reply before it builds them;
// only the reply stays counted once it is answered. Where they do not fit, it is
// refused 503 and nothing stays counted.
TEST_F(Contract, ACallCountsWhatItBuildsAndIsRefusedWhereItCannotFit) {
  std::string text;
  // 1000 characters of two bytes make 2000 bytes of text, which grow to 6000 once the reply
  // escapes them.
  for (int i = 0; i < 1000; ++i) text += "\xC3\xA9";  // each escaped in six bytes
  const std::string body = "{\"_parameters\":[\"" + text + "\"]}";
  const auto echo = [&](const char* operation, CountedMemory& memory) {
    HttpRequest request;
    request.method = "POST";
    request.target = std::string("/datasnap/rest/TServerMethods1/%22") + operation + "%22";
    request.body = body;
    // The server counts against this object, which must outlive the call.
    request.memory = &memory;
    return server_.handle(request);
  };
  struct Case {
    const char* operation;
    // For EchoString this is the 2000 bytes of text, for ReverseString five times as much.
    uint64_t work;  // what the operation holds while it runs, at most
  };
  for (const Case c : {Case{"EchoString", 2000}, Case{"ReverseString", 5 * 2000}}) {
    CountedMemory roomy(1 << 20);
    const HttpResponse served = echo(c.operation, roomy);
    EXPECT_EQ(served.status, 200) << c.operation;
    // 6000 bytes of escaped text plus the 15 characters of {"result":[""]}.
    EXPECT_EQ(served.body.size(), 6000u + 15) << c.operation;
    EXPECT_EQ(roomy.used, served.body.size()) << c.operation << ": the reply, counted until it is sent";
    // Work and reply are held at the same time, so the peak is at least their sum: 2000 + 6015 =
    // 8015 for EchoString and 10,000 + 6015 = 16,015 for ReverseString.
    EXPECT_GE(roomy.peak, c.work + served.body.size()) << c.operation;

    // One byte less than the same call just needed, so it is refused at its highest point, after
    // smaller amounts were already granted. That makes the zero below a check that those are given
    // back.
    CountedMemory tight(roomy.peak - 1);
    const HttpResponse refused = echo(c.operation, tight);
    EXPECT_EQ(refused.status, 503) << c.operation;
    EXPECT_EQ(refused.body, R"({"error":"no room for this call"})") << c.operation;
    EXPECT_EQ(tight.used, 0u) << c.operation;
  }
}

// The datasets decoded from an upload (the image inflated, then its table's
// index) count as they grow: an upload whose tables could not fit is refused 503
// before its operation runs, and nothing stays counted either way.
TEST_F(Contract, AnUploadCountsTheDatasetsItDecodes) {
  // 300 rows with a text of 200 characters each, so the decoded table holds at least 60,000 bytes.
  std::vector<fixtures::UploadRow> rows;
  for (int i = 0; i < 300; ++i)
    rows.push_back({std::to_string(i), "42", "1", "1", "1", "1", "a", "b", "1", std::string(200, 'o'), "1"});
  const std::string image = fixtures::uploadImage(fixtures::orderHeaderColumns(), rows);
  const auto upload = [&](CountedMemory& memory) {
    HttpRequest request;
    request.method = "POST";
    request.target = "/datasnap/rest/TServerMethods1/%22PutPedido%22";
    // The image travels inside a JSON list, the form in which PutPedido takes its dataset
    // argument.
    request.body = fixtures::listNode({image}).dump();
    request.memory = &memory;
    return server_.handle(request);
  };
  CountedMemory roomy(64 << 20);
  const HttpResponse decoded = upload(roomy);
  EXPECT_EQ(decoded.status, 500) << "decoded, then the operation found no database: " << decoded.body;
  EXPECT_GE(roomy.peak, 3 * image.size()) << "the image and its index";
  // Unlike the echo calls, nothing stays counted here, although the call was answered with an
  // error.
  EXPECT_EQ(roomy.used, 0u);

  CountedMemory tight(2 * image.size());  // the body parsed fits, the table does not
  const HttpResponse refused = upload(tight);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(tight.used, 0u);
}

// Which requests call an operation that waits for nothing (and may run where it
// was received): the name is looked up as a call looks it up.
TEST(PureCalls, AreTheEchoOperationsAsTheCallNamesThem) {
  // Each entry pairs a method and target with the expected answer. Letter case, a query and quotes
  // around the name make no difference, just as in a real call, but the class must match and the
  // prefix that POST adds to a plain name counts.
  const std::pair<std::pair<const char*, const char*>, bool> cases[] = {
      {{"GET", "/datasnap/rest/TServerMethods1/EchoString/abc"}, true},
      {{"GET", "/DataSnap/REST/tservermethods1/reversestring/abc?SESSIONID=1"}, true},
      {{"POST", "/datasnap/rest/TServerMethods1/%22EchoString%22"}, true},
      {{"PUT", "/datasnap/rest/TServerMethods1/'ReverseString'"}, true},
      {{"POST", "/datasnap/rest/TServerMethods1/EchoString"}, false},  // updateEchoString: none
      {{"GET", "/datasnap/rest/TServerMethods1/GetClientes/1/x/null"}, false},
      {{"GET", "/datasnap/rest/TServerMethods1/%22GetImagens%22"}, false},
      {{"GET", "/datasnap/rest/DSAdmin/EchoString/abc"}, false},
      {{"GET", "/datasnap/rest/TServerMethods1"}, false},
      {{"GET", "/datasnap/rest/TServerMethods1/"}, false},
      {{"GET", "/ReverseString"}, false},
  };
  for (const auto& [call, pure] : cases) {
    // Only method and target are filled in: the decision needs no body, headers or session.
    HttpRequest request;
    request.method = call.first;
    request.target = call.second;
    EXPECT_EQ(callsPureOperation(request), pure) << call.first << " " << call.second;
  }
}

// 32 hex digits carry 128 bits. Two ids drawn one after the other must differ.
TEST(Sessions, IdentifiersAreLongRandomHex) {
  const std::string a = newSessionId(), b = newSessionId();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);
}

// Two instances, each with its marker: ids carry it, and a session of one instance
// is unknown (403) at the other; without a marker ids are the plain 32 hex digits.
TEST(Sessions, InstanceMarkerInIdentifiers) {
  // The last option is the marker, put before the id with a hyphen. The clock is left empty, as no
  // time has to pass in this test.
  DSSessionManager a({std::chrono::minutes(20), 100, {}, std::chrono::minutes(5), "a1"});
  DSSessionManager b({std::chrono::minutes(20), 100, {}, std::chrono::minutes(5), "b2"});
  DSSessionManager plain({std::chrono::minutes(20), 100, {}});
  DSRestServer atA(a), atB(b);
  HttpRequest request;
  request.method = "GET";
  request.target = std::string(kEcho) + "/x";
  const HttpResponse first = atA.handle(request);
  const std::string pragma = first.header("Pragma");
  std::smatch m;
  // The captured id includes the marker, "a1-" and 32 digits, because the whole of it is what a
  // client sends back.
  ASSERT_TRUE(std::regex_match(pragma, m, std::regex("dssession=(a1-[0-9a-f]{32}),dssessionexpires=[0-9]+"))) << pragma;
  const std::string id = m[1];
  EXPECT_TRUE(std::regex_match(b.create()->id(), std::regex("b2-[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(plain.create()->id(), std::regex("[0-9a-f]{32}")));

  request.headers = {{"Pragma", pragma}};  // the Pragma as the client received it
  EXPECT_EQ(atA.handle(request).status, 200);
  const HttpResponse elsewhere = atB.handle(request);
  EXPECT_EQ(elsewhere.status, 403);
  EXPECT_EQ(elsewhere.body, kExpiredBody);
  // With the header gone, the id can only come from the query, so this checks the second way of
  // naming a session for both instances.
  request.headers.clear();
  request.target = std::string(kEcho) + "/x?SID=" + id;
  EXPECT_EQ(atA.handle(request).status, 200);
  EXPECT_EQ(atB.handle(request).status, 403);
}

TEST(DateTimeArgument, AcceptedAndRefusedForms) {
  struct Accepted {
    const char* text;
    // f counts ten-thousandths of a second: ".5" is 5000. Further digits are cut off, not rounded,
    // so ".123456" gives 1234.
    int y, mo, d, h, mi, s, f;
  };
  const Accepted accepted[] = {
      {"2020-01-20", 2020, 1, 20, 0, 0, 0, 0},
      {"2020-01-20 11:44:54", 2020, 1, 20, 11, 44, 54, 0},
      {"2020-01-20 11:44:54.000", 2020, 1, 20, 11, 44, 54, 0},
      {"2020-01-20 11:44:54.5", 2020, 1, 20, 11, 44, 54, 5000},
      {"2020-01-20 11:44:54.123456", 2020, 1, 20, 11, 44, 54, 1234},
      {"2024-2-29 1:2:3", 2024, 2, 29, 1, 2, 3, 0},
  };
  for (const Accepted& a : accepted) {
    const DateTime t = readDateTimeArgument(a.text);
    // Comparing the seven fields as one array shows all of them in a single failure message.
    EXPECT_EQ((std::array{t.date.year, t.date.month, t.date.day, t.hour, t.minute, t.second, t.fraction10k}),
              (std::array{a.y, a.mo, a.d, a.h, a.mi, a.s, a.f}))
        << a.text;
  }
  // The date must be year-month-day with hyphens and exist in the calendar, so 2023-02-29 is
  // refused. A time needs its seconds, hours end at 23, a point must have digits after it, and
  // blanks at either end are not tolerated.
  for (const char* text : {"20/01/2020", "2020/01/20", "2020-13-01", "2023-02-29", "2020-01-32", "2020-01-20T11:44:54",
                           "2020-01-20 24:00:00", "2020-01-20 11:44", "2020-01-20 11:44:54.", "2020-01-20 ",
                           " 2020-01-20", "20-01-20", "", "abc"}) {
    try {
      readDateTimeArgument(text);
      // Reached only if the call did not throw. Only DSError is caught, since its text, with the
      // argument repeated unchanged, is what clients receive.
      ADD_FAILURE() << "accepted " << text;
    } catch (const DSError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("'") + text + "' is not a valid date and time");
    }
  }
}

// A new operation, a changed type or a moved entry in the table must be repeated in this list at
// the same position.
TEST(OperationTable, EveryOperationInDeclarationOrderWithItsTypes) {
  using T = DSType;
  struct Expected {
    const char* name;
    std::vector<T> parameters;
    T result;
  };
  const Expected expected[] = {
      {"EchoString", {T::Text}, T::Text},
      {"ReverseString", {T::Text}, T::Text},
      {"GetUsuarios", {T::Text}, T::DataSetList},
      {"GetEmpresa", {}, T::DataSetList},
      {"GetClientes", {T::Text, T::Text, T::DateTime}, T::DataSetList},
      {"GetProdutos", {T::Text, T::DateTime}, T::DataSetList},
      {"GetImagens", {T::Text, T::DateTime}, T::DataSetList},
      {"GetMVA", {}, T::DataSetList},
      {"PutClientes", {T::Text}, T::None},
      {"PutProdutos", {T::Text}, T::None},
      {"PutImagem", {T::Text}, T::None},
      {"PutDeviceRep", {T::Text, T::Text, T::Text}, T::None},
      {"GetBancos", {}, T::DataSetList},
      {"GetParametros", {}, T::DataSetList},
      {"GetControles", {}, T::DataSetList},
      {"GetPedidos", {T::Text}, T::DataSetList},
      {"PutPedido", {T::DataSetList}, T::Int32},
      {"PutItens", {T::DataSetList, T::Text}, T::Boolean},
      {"LeConfiguracoes", {}, T::None},
  };
  const auto& table = TServerMethods1::operations();
  // Fatal, because the loop uses the same index for both lists and would read past the end of the
  // shorter one.
  ASSERT_EQ(table.size(), std::size(expected));
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, expected[i].name);
    std::vector<T> types;
    // Only the types are compared; other details of a parameter, such as a name, are not checked
    // here.
    for (const DSParameter& p : table[i].parameters) types.push_back(p.type);
    EXPECT_EQ(types, expected[i].parameters) << table[i].name;
    EXPECT_EQ(table[i].result, expected[i].result) << table[i].name;
  }
}

// The path is split at slashes first and decoded afterwards, so "%2F" stays inside its segment.
// One slash at the end adds nothing, but a second one makes an empty segment, and that is how a
// call passes an empty argument.
TEST(RestSegments, SplitAndDecode) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitRestSegments("/A/B/abc"), (V{"A", "B", "abc"}));
  EXPECT_EQ(splitRestSegments("/A/B/"), (V{"A", "B"}));
  EXPECT_EQ(splitRestSegments("/A/B//"), (V{"A", "B", ""}));
  EXPECT_EQ(splitRestSegments("/A//x"), (V{"A", "", "x"}));
  EXPECT_EQ(splitRestSegments("/"), V{});
  EXPECT_EQ(splitRestSegments(""), V{});
  EXPECT_EQ(splitRestSegments("/A/%22B%22/a%2Fb"), (V{"A", "\"B\"", "a/b"}));
}

}  // namespace
}  // namespace vendas
