// The developer pages: the tag engine, the loopback rule, the generated client
// script and when it is rewritten, and the pages over real HTTP from different peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "data/Platform.h"
#include "host/DeveloperPages.h"
#include "host/HttpListener.h"
#include "host/TWebModule1.h"
#include "service/TServerMethods1.h"
#include "support/TestSupport.h"

namespace vendas {
namespace {

namespace fs = std::filesystem;

// A program folder holding the real templates and scripts of the source tree.
void copyPages(const std::string& programDir) {
  // fs::copy creates the destination folder itself and, without an overwrite option, throws when a
  // file is already there, so each folder takes this call once, before anything else puts
  // templates or scripts in it.
  fs::copy(fs::path(VENDAS_SOURCE_DIR) / "templates", fs::path(programDir) / "templates", fs::copy_options::recursive);
  fs::copy(fs::path(VENDAS_SOURCE_DIR) / "js", fs::path(programDir) / "js", fs::copy_options::recursive);
}

// The throwing form of last_write_time is used on purpose: a time that could not be set ends the
// test instead of letting it run with a script of the wrong age.
void setModified(const std::string& path, fs::file_time_type time) { fs::last_write_time(path, time); }

// ---------------------------------------------------------------------------
// Tag engine

TEST(TagEngine, TagSyntax) {
  // The handler shows what it received: name and parameters.
  const TagHandler show = [](const std::string& name, const TagParams& params) {
    // A parameter is written as key=value even when its value is empty, so a bare word in a tag
    // stays visible: the d in the longest case below comes out as "|d=".
    std::string out = "[" + name;
    for (const auto& [key, value] : params) out += "|" + key + "=" + value;
    return out + "]";
  };
  // A tag runs to the first > outside quotes, so c='q>r' keeps its >. In "<<#a>>" the outer
  // brackets are plain text, which gives "<[a]>". A tag or quote that is never closed leaves the
  // text from its "<#" on unchanged, while the tags before it are still expanded. A space between
  // < and # makes it no tag at all.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"no tags at all", "no tags at all"},
      {"a<#x>b", "a[x]b"},
      {"<#One><#two>", "[One][two]"},
      {"<<#a>>", "<[a]>"},
      {"<#t a=1 b=\"two words\" c='q>r' d>", "[t|a=1|b=two words|c=q>r|d=]"},
      {"<#t\n\ta=1\r\n>", "[t|a=1]"},
      {"<#>", "[]"},
      {"x <#", "x <#"},
      {"a<#unclosed b", "a<#unclosed b"},
      {"<#t a=\"open>rest", "<#t a=\"open>rest"},
      {"<#ok> then <#bad", "[ok] then <#bad"},
      {"< #x> <x>", "< #x> <x>"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandTags(c.text, show), c.expected) << c.text;
}

// The byte-order mark decides how the bytes are read. Byte 0x80 is the euro sign in Windows-1252
// but a control character in Latin-1, so the second case tells those two apart: it must come out
// as the three bytes E2 82 AC.
TEST(TagEngine, TemplateEncodings) {
  const struct {
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"\xEF\xBB\xBFol\xC3\xA1 \xE2\x82\xAC", "ol\xC3\xA1 \xE2\x82\xAC"},  // UTF-8 after the mark, mark dropped
      {"ol\xE1 \x80", "ol\xC3\xA1 \xE2\x82\xAC"},                          // Windows-1252 without it
      {"plain <#tag>", "plain <#tag>"},
      {"\xEF\xBB", "\xC3\xAF\xC2\xBB"},  // half a mark is Windows-1252 text
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(templateText(c.bytes), c.utf8);
}

// Each tag for a request from a given peer with a given Host header.
TEST(TagEngine, TagTexts) {
  // The port tag takes what follows the host in the Host header. Text that is no number, or
  // nothing after the colon, gives "-1"; a header without a port, or no header, gives the
  // listening socket's 8080. Colons inside the brackets of an IPv6 address do not count: "[::1]"
  // has no port, "[::1]:9000" has 9000. Tag names compare without regard to case, and an unknown
  // tag gives empty text.
  const struct {
    const char* tag;
    const char* host;  // nullptr: no Host header
    bool local;
    const char* expected;
  } cases[] = {
      {"urlpath", "example:1234", true, ""},
      {"port", "example:1234", true, "1234"},
      {"PORT", "example", true, "8080"},  // no port in the header: the listening socket's
      {"port", nullptr, false, "8080"},
      {"port", "example:abc", true, "-1"},
      {"port", "example:", true, "-1"},
      {"port", "[::1]:9000", true, "9000"},
      {"port", "[::1]", true, "8080"},
      {"host", "example:1234", true, "example"},
      {"Host", "example", false, "example"},
      {"host", nullptr, true, ""},
      {"host", "<b>\"x\"&:1", false, "&lt;b&gt;&quot;x&quot;&amp;"},  // caller's text cannot add markup
      {"classname", "h", true, "TServerMethods1"},
      {"ClassName", "h", false, "TServerMethods1"},
      {"loginrequired", "h", true, "false"},
      {"serverfunctionsjs", "h", false, "/js/serverfunctions.js"},
      {"serverfunctioninvoker", "h", true,
       "<div><a href=\"/ServerFunctionInvoker\" target=\"_blank\">Server Functions</a></div>"},
      {"SERVERFUNCTIONINVOKER", "h", true,
       "<div><a href=\"/ServerFunctionInvoker\" target=\"_blank\">Server Functions</a></div>"},
      {"serverfunctioninvoker", "h", false, ""},
      {"nosuchtag", "h", true, ""},
      {"", "h", true, ""},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = "GET";
    request.target = "/";
    request.localPort = 8080;
    // A null host adds no header at all, which is a different case from a Host header with an
    // empty value.
    if (c.host) request.headers.emplace_back("Host", c.host);
    // The last field alone says whether the peer is local; the request's remoteAddress stays unset
    // here, so the link can only follow this flag.
    const PageContext context{request, "/unused", "", c.local};
    EXPECT_EQ(ServerFunctionInvokerHTMLTag(context, c.tag), c.expected) << c.tag << " / " << (c.host ? c.host : "-");
  }
}

TEST(TagEngine, ServerTimeIsADateAndATime) {
  HttpRequest request;
  const std::string text = ServerFunctionInvokerHTMLTag(PageContext{request, "", "", true}, "ServerTime");
  // The pattern asks for a digit and, after it, a time such as 9:05:07. The order of day and month
  // and their separators are left open.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\d.*\d{1,2}:\d{2}:\d{2})"))) << text;
}

TEST(IsLocalRequest, OnlyTheThreeExactLoopbackTexts) {
  // The address is compared as text and not parsed. "0000::1" and "::0001" mean the same address
  // as "::1" and are still not local, and neither are the rest of the 127 range, an IPv4 address
  // in IPv6 form, a zone suffix or a trailing space. Widening the list also opens the invoker page
  // to the added addresses.
  const struct {
    const char* address;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},          {"::1", true},          {"0:0:0:0:0:0:0:1", true},
      {"127.0.0.2", false},         {"127.1.0.1", false},   {"::ffff:127.0.0.1", false},
      {"0000::1", false},           {"::0001", false},      {"0:0:0:0:0:0:0:01", false},
      {"0:0:0:0:0:0:0:1 ", false},  {"::1%lo", false},      {"localhost", false},
      {"192.168.0.10", false},      {"", false},            {"-", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TWebModule1::IsLocalRequest(c.address), c.local) << c.address;
}

// ---------------------------------------------------------------------------
// Pages from the real templates

TEST(Pages, EveryTagIsFilledAndTheLinkOnlyForLoopback) {
  testsupport::TempDir dir;
  copyPages(dir.path());
  HttpRequest request;
  request.method = "GET";
  request.target = "/";
  request.localPort = 8080;
  // The port differs from localPort above, so finding 8081 in a page proves that it came from this
  // header and not from the fallback to 8080.
  request.headers.emplace_back("Host", "vendas.example:8081");
  const std::string link = "<a href=\"/ServerFunctionInvoker\" target=\"_blank\">Server Functions</a>";

  // The local and the remote page differ in the last flag only, so any difference between them
  // comes from the loopback rule.
  const std::string local = produceReverseStringPage(PageContext{request, dir.path(), "", true});
  const std::string remote = produceReverseStringPage(PageContext{request, dir.path(), "", false});
  const std::string invoker = produceServerFunctionInvokerPage(PageContext{request, dir.path(), "", true});
  for (const std::string* page : {&local, &remote, &invoker}) {
    EXPECT_EQ(page->find("<#"), std::string::npos) << "a tag left unfilled";
    EXPECT_NE(page->find("\"/js/serverfunctions.js\""), std::string::npos);
    EXPECT_NE(page->find("TServerMethods1"), std::string::npos);
    EXPECT_NE(page->find("vendas.example"), std::string::npos);
    EXPECT_NE(page->find("8081"), std::string::npos);
    EXPECT_NE(page->compare(0, 3, "\xEF\xBB\xBF"), 0) << "the byte-order mark is not part of the page";
  }
  EXPECT_NE(local.find(link), std::string::npos);
  EXPECT_EQ(remote.find(link), std::string::npos);
  // Stricter than the check before it: the remote page may not even mention the invoker, whatever
  // markup surrounds the name.
  EXPECT_EQ(remote.find("ServerFunctionInvoker"), std::string::npos);
  // The literal is split before "es" because a hex escape takes every hex digit that follows:
  // without the split, the e would be read as part of \xB5.
  EXPECT_NE(local.find("Opera\xC3\xA7\xC3\xB5" "es"), std::string::npos) << "UTF-8 template text comes out as UTF-8";
}

TEST(Pages, MissingTemplateIsAnError) {
  testsupport::TempDir dir;
  HttpRequest request;
  // EXPECT_THROW also accepts derived types, and std::filesystem::filesystem_error is one of
  // std::runtime_error, so this asks for a failure of that family and not for a particular
  // message.
  EXPECT_THROW(produceReverseStringPage(PageContext{request, dir.path(), "", true}), std::runtime_error);
  EXPECT_THROW(produceServerFunctionInvokerPage(PageContext{request, dir.path(), "", true}), std::runtime_error);
}

TEST(Pages, WindowsTemplateIsConverted) {
  testsupport::TempDir dir;
  fs::create_directory(dir.file("templates"));
  // Without a mark the file is read as Windows-1252: the single bytes E7 and F5 become the pairs
  // C3 A7 and C3 B5. The comparison below is exact, so the conversion and the filled tag may add
  // nothing else to the page.
  testsupport::writeFile(dir.file("templates/reversestring.html"), "Opera\xE7\xF5" "es <#classname>");
  HttpRequest request;
  EXPECT_EQ(produceReverseStringPage(PageContext{request, dir.path(), "", false}),
            "Opera\xC3\xA7\xC3\xB5" "es TServerMethods1");
}

// ---------------------------------------------------------------------------
// Generated client script

TEST(ClientScript, OffersEveryOperationWithItsParameters) {
  const std::string js = generateServerFunctionsJs();
  // Other tests compare a stored script with a freshly generated one, which works only while the
  // text does not vary from call to call.
  EXPECT_EQ(js, generateServerFunctionsJs()) << "the same text every time";
  // Written out, not derived from the table the generator reads: a parameter lost,
  // renamed or reordered there shows here.
  const struct {
    const char* name;
    // The names are joined exactly as the script writes them, because the same text is searched
    // for both in the function's head and in the array it passes on.
    const char* params;
    const char* method;
  } expected[] = {
      {"EchoString", "Value", "GET"},
      {"ReverseString", "Value", "GET"},
      {"GetUsuarios", "xIDUSU", "GET"},
      {"GetEmpresa", "", "GET"},
      {"GetClientes", "xIDUSU, xTODOS, xLastUpdate", "GET"},
      {"GetProdutos", "xTODOS, xLastUpdate", "GET"},
      {"GetImagens", "xTODOS, xLastUpdate", "GET"},
      {"GetMVA", "", "GET"},
      {"PutClientes", "xIDCLI", "GET"},
      {"PutProdutos", "xIDPROD", "GET"},
      {"PutImagem", "xIDIMG", "GET"},
      {"PutDeviceRep", "xIDREP, xCHAVE, xTOKEN", "GET"},
      {"GetBancos", "", "GET"},
      {"GetParametros", "", "GET"},
      {"GetControles", "", "GET"},
      {"GetPedidos", "xIDVEN", "GET"},
      {"PutPedido", "APed", "POST"},
      {"PutItens", "AItem, xIDPED", "POST"},
      {"LeConfiguracoes", "", "GET"},
  };
  for (const auto& op : expected) {
    const std::string name = op.name, params = op.params;
    // For PutItens this looks for: TServerMethods1.prototype.PutItens = function (AItem, xIDPED) {
    // return call("PutItens", [AItem, xIDPED]); }; The HTTP method is not part of that line, so it
    // is checked in the operation's description below.
    EXPECT_NE(js.find("TServerMethods1.prototype." + name + " = function (" + params + ") { return call(\"" + name +
                      "\", [" + params + "]); };"),
              std::string::npos)
        << name;
    EXPECT_NE(js.find("{ name: \"" + name + "\", method: \"" + op.method + "\""), std::string::npos) << name;
  }
  // The loop above finds a lost or changed operation but not an extra one. Counting the prototype
  // assignments closes that gap: a new operation must also be added to the table, or the count no
  // longer equals its 19 entries.
  size_t offered = 0;
  for (size_t at = js.find("TServerMethods1.prototype."); at != std::string::npos;
       at = js.find("TServerMethods1.prototype.", at + 1))
    ++offered;
  EXPECT_EQ(offered, std::size(expected)) << "no operation more or less than these";
  // Two descriptions are compared in full. Between them they cover the parameter types
  // datasetlist, text and datetime and the results boolean and datasetlist.
  EXPECT_NE(js.find("{ name: \"PutItens\", method: \"POST\", parameters: [{ name: \"AItem\", type: \"datasetlist\" }, "
                    "{ name: \"xIDPED\", type: \"text\" }], result: \"boolean\" }"),
            std::string::npos);
  EXPECT_NE(js.find("{ name: \"GetClientes\", method: \"GET\", parameters: [{ name: \"xIDUSU\", type: \"text\" }, "
                    "{ name: \"xTODOS\", type: \"text\" }, { name: \"xLastUpdate\", type: \"datetime\" }], result: "
                    "\"datasetlist\" }"),
            std::string::npos);
}

// Gives each test a folder with a stand-alone "program" file and an empty js folder. The tests
// then set the script's time relative to the program's, so no test has to wait for the clock.
class Regeneration : public ::testing::Test {
 protected:
  Regeneration() {
    fs::create_directory(dir_.file("js"));
    testsupport::writeFile(exe_, "program");
    // The time is read back from the file rather than taken from the clock, so it already has the
    // precision the file system stores, and the "as old as the program" case can be exact.
    base_ = fs::last_write_time(exe_);
  }
  std::string content() const { return testsupport::readFile(script_); }
  // Nothing but the script itself is left in the folder (no temporary files).
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.file("js"))) names.push_back(entry.path().filename().string());
    return names;
  }

  // Must stay before exe_ and script_: members are initialised in the order of declaration, and
  // both build their paths from this folder.
  testsupport::TempDir dir_;
  const std::string exe_ = dir_.file("servidor-vendas");
  const std::string script_ = dir_.file("js/serverfunctions.js");
  fs::file_time_type base_;
};

TEST_F(Regeneration, MissingWrittenNewerKeptOlderRewritten) {
  const std::string generated = generateServerFunctionsJs();

  EXPECT_TRUE(refreshServerFunctionsJs(script_, exe_)) << "missing: written";
  EXPECT_EQ(content(), generated);

  // The placeholder text shows whether a call rewrote the file: "stored" means kept, the generated
  // text means rewritten. Only a script strictly older than the program is rewritten, as the three
  // times below show: 100 s newer, equal, and 1 s older.
  testsupport::writeFile(script_, "stored");
  setModified(script_, base_ + std::chrono::seconds(100));
  EXPECT_FALSE(refreshServerFunctionsJs(script_, exe_)) << "newer than the program: kept";
  EXPECT_EQ(content(), "stored");

  setModified(script_, base_);
  EXPECT_FALSE(refreshServerFunctionsJs(script_, exe_)) << "as old as the program: kept";
  EXPECT_EQ(content(), "stored");

  setModified(script_, base_ - std::chrono::seconds(1));
  EXPECT_TRUE(refreshServerFunctionsJs(script_, exe_)) << "the program is newer: rewritten";
  EXPECT_EQ(content(), generated);
  // The rewrite must leave a time that is not older than the program's, or each later call would
  // find the script stale and write it again.
  EXPECT_GE(fs::last_write_time(script_), base_) << "now not older than the program";
  EXPECT_FALSE(refreshServerFunctionsJs(script_, exe_)) << "and kept from then on";
  EXPECT_EQ(folder(), std::vector<std::string>{"serverfunctions.js"});
}

TEST_F(Regeneration, UnreadableTimesKeepTheStoredScript) {
  testsupport::writeFile(script_, "stored");
  // The script is old enough to be rewritten, so the false results below can only come from the
  // program's time being unreadable.
  setModified(script_, base_ - std::chrono::seconds(100));
  EXPECT_FALSE(refreshServerFunctionsJs(script_, dir_.file("no-such-program"))) << "program time unreadable";
  EXPECT_FALSE(refreshServerFunctionsJs(script_, "\\\\?\\" + dir_.file("no-such-program")));
  EXPECT_EQ(content(), "stored");
  // The Windows long-path prefix is not part of the program's name.
  EXPECT_TRUE(refreshServerFunctionsJs(script_, "\\\\?\\" + exe_));
  EXPECT_EQ(content(), generateServerFunctionsJs());
}

TEST_F(Regeneration, UnwritableFolderIsAnErrorAndLeavesNothing) {
  // A missing script asks for a write, and the write needs the folder to exist: it is reported as
  // an error and the folder is not created on the way.
  EXPECT_THROW(refreshServerFunctionsJs(dir_.file("missing-folder/serverfunctions.js"), exe_), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir_.file("missing-folder")));
}

// Writers racing each other and readers reading meanwhile: a reader finds no
// script or the whole script, never part of one, and no temporary file stays.
TEST_F(Regeneration, SimultaneousRewritesNeverShowHalfAFile) {
  const std::string generated = generateServerFunctionsJs();
  std::atomic<int> partial{0}, whole{0};
  for (int round = 0; round < 20; ++round) {
    testsupport::writeFile(script_, "stored");
    setModified(script_, base_ - std::chrono::seconds(100));  // stale: everyone rewrites
    // Holds all five threads back until they have been created, so that the writers and the reader
    // really overlap instead of running one after the other.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        // The result is ignored: a writer that comes late may find the script already renewed by
        // another and rightly leave it alone.
        refreshServerFunctionsJs(script_, exe_);
      });
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int r = 0; r < 200; ++r) {
        // The file is opened anew for each read, so a replaced script is seen. A failed open
        // leaves the text empty, which counts as partial as well: the old script has to stay
        // readable under its name until the new one takes its place.
        std::ifstream in(script_, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text == generated) ++whole;
        else if (text != "stored") ++partial;
      }
    });
    go = true;
    // The threads use go and the counters by reference, so they must all end before the round
    // does, and before the content is checked.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(content(), generated);
  }
  EXPECT_EQ(partial.load(), 0);
  // Without this the test could pass with a reader that saw nothing but the old text and so proved
  // nothing about the replacement.
  EXPECT_GT(whole.load(), 0);
  EXPECT_EQ(folder(), std::vector<std::string>{"serverfunctions.js"});
}

// Through the static file route: the hook compares with this test program's own file.
TEST(ClientScriptRoute, ServedFromTheJsFolderAndRegeneratedWhenStale) {
  testsupport::TempDir dir;
  fs::create_directory(dir.file("js"));
  // The module gets a pointer to the REST server, which is built on the sessions, so the three are
  // declared in this order and destroyed in the reverse one.
  DSSessionManager sessions(DSSessionManager::Options{std::chrono::minutes(20), 100, {}});
  DSRestServer rest(sessions);
  TWebModule1 module(WebModuleConfig{dir.path(), &rest});
  const auto get = [&](const std::string& target) {
    HttpRequest request;
    request.method = "GET";
    request.target = target;
    request.remoteAddress = "192.0.2.7";  // any caller may fetch the script
    return module.dispatch(request);
  };
  const std::string script = dir.file("js/serverfunctions.js");
  // The route takes no program path from the test, so the script's times are set around that of
  // the running test executable, with an hour's distance to each side.
  const fs::file_time_type program = fs::last_write_time(platform::executablePath());

  HttpResponse r = get("/js/serverfunctions.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/javascript");
  EXPECT_EQ(r.body, generateServerFunctionsJs());
  EXPECT_EQ(testsupport::readFile(script), r.body);

  testsupport::writeFile(script, "// stored");
  setModified(script, program + std::chrono::hours(1));
  EXPECT_EQ(get("/js/serverfunctions.js").body, "// stored") << "newer than the program: served as stored";

  setModified(script, program - std::chrono::hours(1));
  EXPECT_EQ(get("/js/serverfunctions.js").body, generateServerFunctionsJs()) << "older than the program: rewritten";

  // Other spellings of the name, and the name in other folders, refresh the one
  // script and never create a file of the name asked for.
  testsupport::writeFile(script, "// stored");
  setModified(script, program - std::chrono::hours(1));
  fs::create_directories(dir.file("js/sub"));
  // The replies are dropped, because what counts is the state of the folders afterwards: the query
  // string, the letter case and the folder in the request may not lead to a second file.
  for (const char* variant : {"/js/SERVERFUNCTIONS.JS?x=1", "/js/ServerFunctions.js", "/serverfunctions.js",
                              "/js/sub/serverFunctions.js", "/js/sub/serverfunctions.js"})
    get(variant);
  EXPECT_EQ(testsupport::readFile(script), generateServerFunctionsJs()) << "the name compares without regard to case";
  std::vector<std::string> created;
  // Searches the whole tree without regard to case, so a file created under one of the spellings
  // asked for is found wherever it was put.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    if (iequals(entry.path().filename().string(), "serverfunctions.js")) created.push_back(entry.path().string());
  EXPECT_EQ(created, std::vector<std::string>{script});
  EXPECT_EQ(get("/js/other.js").status, 404) << "only the client script is generated";
  EXPECT_FALSE(fs::exists(dir.file("js/other.js")));
  EXPECT_EQ(get("/templates/serverfunctions.js").status, 302) << "never under templates";
  EXPECT_FALSE(fs::exists(dir.file("templates")));
}

// ---------------------------------------------------------------------------
// Over HTTP, from loopback and non-loopback peers

// One exchange over TCP from a chosen local address to a chosen server address.
struct Exchange {
  int status = 0;
  std::string head, body;
  // The search key starts with a line break, so it matches only at the start of a header line.
  // Lowering ASCII letters keeps every position, so an offset found in the lowered copy is valid
  // in head. For the last header no line break follows; find then gives npos and substr simply
  // takes the rest. A missing header and an empty one both give "".
  std::string header(const std::string& name) const {
    const std::string key = "\r\n" + toLowerAscii(name) + ": ";
    const size_t at = toLowerAscii(head).find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// nullopt when the connection cannot be made (for instance no IPv6 on the machine).
std::optional<Exchange> exchangeFrom(const char* from, const char* to, int port, const std::string& request) {
  // The server address alone picks the family, so both addresses must be of the same one.
  const bool v6 = std::string(to).find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  // When the ten seconds pass without data, recv fails and the read loop below ends with what has
  // arrived so far.
  timeval tv{10, 0};  // a safety net against a hung test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Zeroed storage leaves the local port at 0, so the system picks a free one and only the address
  // is fixed.
  sockaddr_storage local{}, remote{};
  socklen_t size;
  if (v6) {
    auto* l = reinterpret_cast<sockaddr_in6*>(&local);
    auto* r = reinterpret_cast<sockaddr_in6*>(&remote);
    l->sin6_family = r->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, from, &l->sin6_addr);
    ::inet_pton(AF_INET6, to, &r->sin6_addr);
    r->sin6_port = htons(static_cast<uint16_t>(port));
    size = sizeof(sockaddr_in6);
  } else {
    auto* l = reinterpret_cast<sockaddr_in*>(&local);
    auto* r = reinterpret_cast<sockaddr_in*>(&remote);
    l->sin_family = r->sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &l->sin_addr);
    ::inet_pton(AF_INET, to, &r->sin_addr);
    r->sin_port = htons(static_cast<uint16_t>(port));
    size = sizeof(sockaddr_in);
  }
  // Binding before connecting is what makes the server see the chosen address as its peer. A
  // socket that could not be created also ends here, as bind fails on its descriptor.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), size) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), size) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buffer[65536];
  // The answer ends when the server closes the connection or the time-out strikes; Content-Length
  // is not looked at.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  Exchange e;
  const size_t end = raw.find("\r\n\r\n");
  e.head = raw.substr(0, end);
  if (end != std::string::npos) e.body = raw.substr(end + 4);
  // In "HTTP/1.1 200 OK" the code is the three characters from position 9. A shorter answer, or
  // none, leaves the status at 0.
  if (raw.size() > 12) e.status = std::stoi(raw.substr(9, 3));
  return e;
}

// Runs the whole chain on a real socket: the listener passes each request to the handler, which
// serves the pages from the copied folder. The log lines are collected because they show which
// peer address the listener saw.
class PagesOverHttp : public ::testing::Test {
 protected:
  PagesOverHttp()
      : sessions_(DSSessionManager::Options{std::chrono::minutes(20), 100, {}}),
        rest_(sessions_),
        pool_(WebModuleConfig{dir_.path(), &rest_}),
        listener_([this](const HttpRequest& r) { return pool_.HandleRequest(r); }) {
    // The pages must be in place before the listener is activated, and the port can be read only
    // after that, since port 0 lets the system choose it.
    copyPages(dir_.path());
    ListenerOptions options;  // every IPv4 and IPv6 address
    options.port = 0;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    };
    listener_.activate(options);
    port_ = listener_.port();
  }
  // The log callback uses mutex_ and log_, which are declared after the listener and therefore
  // destroyed before it. Stopping here, while all members still exist, keeps a late log line from
  // touching destroyed ones.
  ~PagesOverHttp() override { listener_.deactivate(); }

  std::string lastLogLine() {
    // Lines may arrive from a thread other than the test's, so the last one is copied out under
    // the lock; "" means nothing has been logged yet.
    std::lock_guard lock(mutex_);
    return log_.empty() ? "" : log_.back();
  }

  testsupport::TempDir dir_;
  DSSessionManager sessions_;
  DSRestServer rest_;
  TWebRequestHandler pool_;
  HttpListener listener_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

const char* const kLink = "<a href=\"/ServerFunctionInvoker\" target=\"_blank\">Server Functions</a>";

TEST_F(PagesOverHttp, StartPageAndInvokerByPeer) {
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string getInvoker = "GET /ServerFunctionInvoker HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // From 127.0.0.1: the start page with the link, and the invoker page.
  std::optional<Exchange> r = exchangeFrom("127.0.0.1", "127.0.0.1", port_, get);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r->body.find(kLink), std::string::npos);
  // The spaces around the address make it match as a whole field. The listener serves IPv4 and
  // IPv6, so this also shows that an IPv4 peer is reported in plain dotted form, which the textual
  // loopback rule depends on.
  EXPECT_NE(lastLogLine().find(" 127.0.0.1 GET / 200 "), std::string::npos) << lastLogLine();
  r = exchangeFrom("127.0.0.1", "127.0.0.1", port_, getInvoker);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("<script src=\"/js/invoker.js\"></script>"), std::string::npos);

  // From 127.0.0.2, a loopback address that is not in the list: no link, no invoker.
  r = exchangeFrom("127.0.0.2", "127.0.0.1", port_, get);
  ASSERT_TRUE(r);
  EXPECT_NE(lastLogLine().find(" 127.0.0.2 GET / 200 "), std::string::npos) << "the peer the listener saw: "
                                                                             << lastLogLine();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.find(kLink), std::string::npos);
  EXPECT_EQ(r->body.find("ServerFunctionInvoker"), std::string::npos);
  EXPECT_NE(r->body.find("id=\"invoker-link\"></div>"), std::string::npos) << "empty text in the link's place";
  r = exchangeFrom("127.0.0.2", "127.0.0.1", port_, getInvoker);
  ASSERT_TRUE(r);
  // A peer that is not local is sent back to the start page rather than given an error.
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/");

  // From ::1 (when the machine has IPv6): local.
  r = exchangeFrom("::1", "::1", port_, get);
  // Skipping leaves the test at once, so the IPv6 part comes last, after all the IPv4 checks have
  // run.
  if (!r) GTEST_SKIP() << "no IPv6 loopback on this machine";
  EXPECT_NE(lastLogLine().find(" ::1 GET / 200 "), std::string::npos) << lastLogLine();
  EXPECT_NE(r->body.find(kLink), std::string::npos);
}

TEST_F(PagesOverHttp, HostAndPortTagsFollowTheHostHeader) {
  const struct {
    // Each line carries its own line end, so the empty case still gives a well-formed request,
    // just without the header. HTTP/1.0 is used below because HTTP/1.1 requires a Host header. The
    // fallback port is the one the system chose at start, hence port_ and no fixed number.
    std::string hostLine;
    std::string host, port;
  } cases[] = {
      {"Host: vendas.example:1234\r\n", "vendas.example", "1234"},
      {"Host: vendas.example\r\n", "vendas.example", std::to_string(port_)},
      {"", "", std::to_string(port_)},
  };
  for (const auto& c : cases) {
    const std::optional<Exchange> r =
        exchangeFrom("127.0.0.1", "127.0.0.1", port_, "GET /ReverseString HTTP/1.0\r\n" + c.hostLine + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("<dd id=\"server-host\">" + c.host + "</dd>"), std::string::npos) << c.hostLine;
    EXPECT_NE(r->body.find("<dd id=\"server-port\">" + c.port + "</dd>"), std::string::npos) << c.hostLine;
  }
}

}  // namespace
}  // namespace vendas
