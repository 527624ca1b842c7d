// Routing of the web module and its pool, on plain request values over a scratch
// program folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "host/TWebModule1.h"
#include "support/TestSupport.h"

namespace vendas {
namespace {

// Every test gets its own fixture: a scratch web root holding servable files, a file with an
// unserved extension and two templates, plus one file beside the root. get() hands a request value
// straight to module_.dispatch, so the tests see routing decisions without a socket or a running
// server.
class Routing : public ::testing::Test {
 protected:
  // Members initialise in declaration order: dir_ must exist before root_ takes its path, and
  // sessions_ and rest_ before module_ receives a pointer to rest_. The module is built while the
  // root folder is still absent; the body creates the folders and files afterwards.
  Routing()
      : sessions_(DSSessionManager::Options{std::chrono::minutes(20), 100, {}}),
        rest_(sessions_),
        root_(dir_.path() + "/www"),
        module_(WebModuleConfig{root_, &rest_}) {
    ::mkdir(root_.c_str(), 0755);
    ::mkdir((root_ + "/js").c_str(), 0755);
    ::mkdir((root_ + "/templates").c_str(), 0755);
    testsupport::writeFile(root_ + "/js/app.js", "var a = 1;");
    testsupport::writeFile(root_ + "/page.html", "\xEF\xBB\xBF<p>ol\xC3\xA1</p>");
    // The length is passed explicitly because the data ends in two NUL bytes; a plain literal
    // would stop after 8 of the 10. The upper-case extension also checks that the type lookup
    // ignores case.
    testsupport::writeFile(root_ + "/pic.PNG", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    testsupport::writeFile(root_ + "/notes.txt", "not served");
    testsupport::writeFile(root_ + "/templates/reversestring.html", "template");
    testsupport::writeFile(root_ + "/templates/serverfunctioninvoker.html", "invoker <#classname>");
    // Sits beside www, not in it, so only a path that climbs out of the root could reach it. The
    // traversal test searches replies for the word "outside" from this text.
    testsupport::writeFile(dir_.path() + "/secret.css", "outside the root");
    // A fixed modification time, so If-Modified-Since can name it exactly.
    const utimbuf times{1'600'000'000, 1'600'000'000};
    ::utime((root_ + "/js/app.js").c_str(), &times);
  }

  // The default peer is a documentation address, not loopback, so a test that needs the invoker
  // page has to pass its own peer.
  HttpResponse get(const std::string& target, const std::string& method = "GET", const std::string& peer = "192.0.2.1",
                   const HeaderList& headers = {}) {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.remoteAddress = peer;
    request.headers = headers;
    return module_.dispatch(request);
  }

  // Destruction runs in reverse order, so module_ goes before the rest_ it points to, and the
  // scratch folder goes last.
  testsupport::TempDir dir_;
  DSSessionManager sessions_;
  DSRestServer rest_;
  std::string root_;
  TWebModule1 module_;
};

TEST_F(Routing, StartPageDefaultActionAndRedirects) {
  const HttpResponse start = get("/");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.contentType, "text/html; charset=utf-8");
  EXPECT_FALSE(start.body.empty());
  for (const char* path : {"", "/ReverseString", "/reversestring", "/?x=1"}) {
    const HttpResponse r = get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, start.body) << path;
  }
  // notes.txt exists in the root and still redirects, because its extension is not a served one.
  // "/ReverseString/x" shows that an action needs its whole path, not a prefix.
  for (const char* path : {"/nothing", "/ReverseString/x", "/index", "/notes.txt", "/templates/"}) {
    const HttpResponse r = get(path);
    EXPECT_EQ(r.status, 302) << path;
    EXPECT_EQ(r.header("Location"), "/") << path;
  }
}

TEST_F(Routing, InvokerPageOnlyForExactLoopbackAddresses) {
  for (const char* peer : {"127.0.0.1", "::1", "0:0:0:0:0:0:0:1"}) {
    const HttpResponse r = get("/ServerFunctionInvoker", "GET", peer);
    EXPECT_EQ(r.status, 200) << peer;
    // Status 200 alone would not tell the invoker page from the start page, so the bodies are
    // compared too.
    EXPECT_NE(r.body, get("/", "GET", peer).body) << peer;
  }
  for (const char* peer : {"192.0.2.1", "127.0.0.2", "::ffff:127.0.0.1", "0000::1"}) {
    const HttpResponse r = get("/ServerFunctionInvoker", "GET", peer);
    EXPECT_EQ(r.status, 302) << peer;
  }
}

TEST_F(Routing, DatasnapPathsInAnyCaseReachTheRemoteCallLayer) {
  const HttpResponse r = get("/DATASNAP/REST/TServerMethods1/EchoString/abc");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"result":["abc"]})");
  EXPECT_EQ(get("/DataSnapX/rest/x/y").status, 404) << "the remote-call layer answers, not the redirect";
  EXPECT_EQ(get("/datasnap/rest/TServerMethods1/EchoString/abc", "HEAD").status, 501);
}

TEST_F(Routing, StaticFilesTypesAndBom) {
  HttpResponse r = get("/js/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/javascript");
  EXPECT_EQ(r.body, "var a = 1;");
  // The fixture's 1,600,000,000 seconds after the epoch, written as an HTTP date.
  EXPECT_EQ(r.header("Last-Modified"), "Sun, 13 Sep 2020 12:26:40 GMT");

  r = get("/page.html");
  EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<p>ol\xC3\xA1</p>") << "the byte-order mark is not sent";

  r = get("/pic.PNG");
  EXPECT_EQ(r.contentType, "image/x-png");
  EXPECT_EQ(r.body.size(), 10u);

  EXPECT_EQ(get("/js/app.js", "HEAD").status, 200);
  EXPECT_EQ(get("/js/missing.js").status, 404) << "a listed extension that is missing is 404, not a redirect";
  EXPECT_EQ(get("/js/app.js", "POST").status, 302) << "static files answer GET and HEAD only";
}

TEST_F(Routing, IfModifiedSince) {
  const auto since = [&](const std::string& date) {
    return get("/js/app.js", "GET", "192.0.2.1", {{"If-Modified-Since", date}});
  };
  HttpResponse r = since("Sun, 13 Sep 2020 12:26:40 GMT");
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.contentType, "text/javascript");
  EXPECT_TRUE(r.body.empty());
  // This and the next line give the same instant in the two older HTTP date forms, RFC 850 and
  // asctime.
  EXPECT_EQ(since("Sunday, 13-Sep-20 12:26:40 GMT").status, 304);
  EXPECT_EQ(since("Sun Sep 13 12:26:40 2020").status, 304);
  EXPECT_EQ(since("Sun, 13 Sep 2020 12:26:38 GMT").status, 200);
  // A date two seconds after the file's time also gets the full file: the header has to match the
  // time, not merely be no older. A date that cannot be parsed is ignored.
  EXPECT_EQ(since("Sun, 13 Sep 2020 12:26:42 GMT").status, 200);
  EXPECT_EQ(since("garbage").status, 200);
}

TEST_F(Routing, TemplatesAndPathsOutsideTheRootAreNeverServed) {
  // Different spellings of the same two targets: changed case, dot segments, doubled slashes,
  // backslashes, and percent escapes (%74 is "t", %2e a dot, %2f a slash, %5c a backslash). The
  // last entry puts a NUL before a second extension.
  const char* refused[] = {
      "/templates/reversestring.html",
      "/TEMPLATES/reversestring.html",
      "/%74emplates/reversestring.html",
      "/js/../templates/reversestring.html",
      "/./templates/reversestring.html",
      "//templates/reversestring.html",
      "/templates%5creversestring.html",
      "/js%5c..%5ctemplates%5creversestring.html",
      "/../secret.css",
      "/%2e%2e/secret.css",
      "/%2E%2E%2Fsecret.css",
      "/js/..%2f..%2fsecret.css",
      "/..%5csecret.css",
      "/js\\..\\..\\secret.css",
      "/%u002e%u002e/secret.css",
      "/js/app.js%00.css",
  };
  // A refused path gets the ordinary redirect, not the 404 of a missing file. The body checks look
  // for words from the two protected files.
  for (const char* target : refused) {
    const HttpResponse r = get(target);
    EXPECT_EQ(r.status, 302) << target;
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << target;
    EXPECT_EQ(r.body.find("template"), std::string::npos) << target;
  }
  EXPECT_EQ(get("/js/../js/app.js").status, 200) << "dot segments that stay inside the root are fine";
}

TEST(WebRequestHandler, PoolOf32ModulesReusedAnd33rdRefused) {
  DSSessionManager sessions(DSSessionManager::Options{std::chrono::minutes(20), 100, {}});
  DSRestServer rest(sessions);
  // The root need not exist, since these requests go to the remote-call layer and read no files.
  TWebRequestHandler pool(WebModuleConfig{"/nonexistent", &rest});
  HttpRequest request;
  request.method = "GET";
  request.target = "/datasnap/rest/TServerMethods1/EchoString/x";

  EXPECT_EQ(pool.HandleRequest(request).status, 200);
  EXPECT_EQ(pool.HandleRequest(request).status, 200);
  EXPECT_EQ(pool.moduleCount(), 1u) << "an idle module is reused";

  std::vector<TWebRequestHandler::Lease> busy;
  // The idle module left by the calls above is leased first, so 31 new ones bring the pool to 32.
  // Each lease keeps its module busy until it is destroyed.
  for (int i = 0; i < 32; ++i) busy.push_back(pool.acquire());
  EXPECT_EQ(pool.busyCount(), 32u);
  const HttpResponse refused = pool.HandleRequest(request);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "Maximum number of concurrent connections exceeded.  Please try again later");

  busy.pop_back();
  EXPECT_EQ(pool.HandleRequest(request).status, 200);
  // Dropping the leases frees the modules but does not destroy them: busyCount falls to 0 while
  // moduleCount stays at 32.
  busy.clear();
  EXPECT_EQ(pool.busyCount(), 0u);
  EXPECT_EQ(pool.moduleCount(), 32u);
}

TEST(WebRequestHandler, OneClientHoldsAtMostHalfTheModules) {
  DSSessionManager sessions(DSSessionManager::Options{std::chrono::minutes(20), 100, {}});
  DSRestServer rest(sessions);
  TWebRequestHandler pool(WebModuleConfig{"/nonexistent", &rest});
  HttpRequest request;
  request.method = "GET";
  request.target = "/datasnap/rest/TServerMethods1/EchoString/x";

  std::vector<TWebRequestHandler::Lease> busy;
  for (size_t i = 0; i < TWebRequestHandler::MaxPerClient; ++i) busy.push_back(pool.acquire("10.0.0.1"));
  request.client = "10.0.0.1";
  // The refusal comes from the per-client limit, not a full pool, as the next client's success
  // shows.
  EXPECT_EQ(pool.HandleRequest(request).status, 500) << "the client's share is taken";
  request.client = "10.0.0.2";
  EXPECT_EQ(pool.HandleRequest(request).status, 200) << "another client is served";
  request.client = "";
  EXPECT_EQ(pool.HandleRequest(request).status, 200) << "a request counted for no client";
  busy.pop_back();
  request.client = "10.0.0.1";
  EXPECT_EQ(pool.HandleRequest(request).status, 200) << "a module given back makes room";
}

TEST(Masks, WildcardsIgnoreCase) {
  EXPECT_TRUE(maskMatches("/datasnap*", "/DataSnap/rest"));
  EXPECT_TRUE(maskMatches("/datasnap*", "/datasnap"));
  EXPECT_FALSE(maskMatches("/datasnap*", "/data"));
  // The backslash is an ordinary character in a mask, not an escape, and "*" runs across further
  // separators. The next line shows that a mask must match from the start of the text.
  EXPECT_TRUE(maskMatches("\\templates\\*", "\\Templates\\sub\\"));
  EXPECT_FALSE(maskMatches("\\templates\\*", "\\js\\templates\\"));
  EXPECT_TRUE(maskMatches("a?c", "abc"));
  // "?" stands for exactly one character, whereas "*" may match none, as "/datasnap" showed above.
  EXPECT_FALSE(maskMatches("a?c", "ac"));
  EXPECT_TRUE(maskMatches("", ""));
  EXPECT_FALSE(maskMatches("", "/x"));
}

}  // namespace
}  // namespace vendas
