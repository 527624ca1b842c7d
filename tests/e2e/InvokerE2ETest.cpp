// The developer pages in a real browser against the real program on a demo
// database: the start page, the invoker calling EchoString and GetProdutos through
// the generated client, and the dataset decoder showing the table of the reply.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/ChromiumDriver.h"
#include "service/CatalogueQueries.h"
#include "service/wire/DatasetImage.h"
#include "service/wire/ImageFixtures.h"
#include "service/wire/TFDJSONDataSets.h"
#include "service/TServerMethods1.h"
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------
// The program under test

std::string httpGet(int port, const std::string& target) { return testsupport::httpRaw(port, "GET", target); }

// The program, headless, on a demo root; stopped with SIGTERM when it goes.
class Server {
 public:
  // The log file lies inside the demo root, so it disappears with that directory. program_ is
  // built from the member log_, not from the parameter, which works because log_ is declared
  // before program_ and members are initialised in declaration order.
  Server(const std::string& root, int port)
      : port_(port), log_(root + "/server.log"), program_(programtest::headless(root, port, log_)) {}
  // Waiting after SIGTERM means the process has ended when the destructor returns. The fixture
  // relies on this: its temporary root is removed later, when no server has the database or the
  // log open.
  ~Server() {
    program_.signal(SIGTERM);
    program_.wait();
  }
  // Waits until the program answers a call; false when it never does.
  bool ready() const {
    // Up to 1000 tries with 20 ms between them give the program at least 20 seconds to come up. A
    // real REST call is the probe, so "ready" means that an operation answers and not just that
    // the port is open.
    for (int i = 0; i < 1000; ++i) {
      if (httpGet(port_, "/datasnap/rest/TServerMethods1/EchoString/up").find("200 OK") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string log() const { return testsupport::readFile(log_); }

 private:
  int port_;
  std::string log_;
  programtest::Program program_;
};

// ---------------------------------------------------------------------------
// What the database holds, read with isql before the program opens the file

struct IsqlRecord {
  // Keeps the column order of the query, which the map loses because it sorts by key. The tests
  // walk names by index and look up the value by name.
  std::vector<std::string> names;
  std::map<std::string, std::string> values;  // "<null>" for NULL; blob contents for blobs
};

// Records of isql's list output (SET LIST ON): one "NAME<blanks>value" line per
// column, the name padded to 32 characters; a blob's value line holds its id and
// its text follows on lines of its own; a blank line ends a record.
std::vector<IsqlRecord> parseIsqlList(const std::string& output) {
  static const std::regex field(R"(^([A-Z_][A-Z0-9_$]*) +(.*)$)");
  static const std::regex blobId(R"(^[0-9a-f]+:[0-9a-f]+$)");
  std::vector<IsqlRecord> records;
  IsqlRecord current;
  std::string blobColumn;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // A column line has its name within the first 31 characters and a blank as the 32nd. The
    // length and blank checks keep short text lines that begin with a capitalised word, such as
    // "LINHA 1", from being read as a new column while a blob's text is being collected.
    if (line.size() >= 32 && std::regex_match(line, m, field) && line.substr(0, 32).find_last_not_of(' ') < 31) {
      blobColumn.clear();
      std::string value = m[2];
      current.names.push_back(m[1]);
      // For a blob the value on the line is just its id, so it is dropped and the column is
      // remembered. The lines that follow are then appended to that column until the next column
      // line or a blank line clears blobColumn.
      if (std::regex_match(value, blobId)) {
        blobColumn = m[1];
        value.clear();
      }
      current.values[m[1]] = value;
    } else if (line.empty()) {
      blobColumn.clear();
      // The check on names keeps leading or repeated blank lines from adding empty records, which
      // would shift the row positions the tests compare.
      if (!current.names.empty()) records.push_back(current);
      current = IsqlRecord{};
    } else if (!blobColumn.empty()) {
      std::string& text = current.values[blobColumn];
      if (!text.empty()) text += "\n";
      text += line;
    }
  }
  // Output that stops without a closing blank line still yields its last record.
  if (!current.names.empty()) records.push_back(current);
  return records;
}

// getline splits at LF, so text stored with CR LF keeps its CR characters. The test removes them
// from both sides before comparing.
std::string withoutCr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

std::string trimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

// Both texts read wholly as numbers: then they compare as numbers.
bool sameNumber(const std::string& a, const std::string& b, bool& bothNumbers) {
  // strtod leaves its end pointer at the first character it could not use, so a text is a number
  // when that is the terminator. Empty texts would pass this test too and are excluded by name.
  // "150.50" and "150.5" compare equal, while "1kg" is not a number.
  char* endA = nullptr;
  char* endB = nullptr;
  const double x = std::strtod(a.c_str(), &endA), y = std::strtod(b.c_str(), &endB);
  bothNumbers = !a.empty() && !b.empty() && *endA == '\0' && *endB == '\0';
  // The tolerance is relative above 1 and absolute below it: with x = 1000 a difference up to
  // 0.000001 passes. A false result has two meanings, different numbers or not numbers at all, so
  // the caller must look at bothNumbers before using it.
  return bothNumbers && std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(x));
}

// ---------------------------------------------------------------------------
// The page helpers, evaluated in the invoker page

// callOperation(name, {param: value or null}): fills the operation's inputs, clicks
// its Call button and waits for the answer to be shown; returns what is shown.
const char* const kPageHelpers = R"JS(
window.e2e = {
  wait: async function (condition) {
    for (let i = 0; i < 3000; i++) {
      const value = condition();
      if (value) return value;
      await new Promise(r => setTimeout(r, 20));
    }
    throw new Error("the page never got there");
  },
  callOperation: async function (name, args) {
    const section = document.getElementById("op-" + name);
    section.open = true;
    for (const [param, value] of Object.entries(args)) {
      const nullSwitch = section.querySelector('[data-null-for="' + param + '"]');
      nullSwitch.checked = value === null;
      nullSwitch.dispatchEvent(new Event("change"));
      if (value !== null) section.querySelector('[data-param="' + param + '"]').value = value;
    }
    section.querySelector("button.call").click();
    const output = section.querySelector(".output");
    await e2e.wait(() => ["done", "failed"].includes(output.getAttribute("data-state")));
    const pictures = Array.from(output.querySelectorAll("td.picture img"));
    await Promise.all(pictures.map(img => img.decode().catch(() => null)));
    const table = output.querySelector("table.dataset-table");
    const cells = tr => Array.from(tr.cells).filter(td => !td.classList.contains("rowid")).map(td => ({
      text: td.textContent, isNull: td.classList.contains("null"),
      picture: td.querySelector("img") ? td.querySelector("img").naturalWidth : null
    }));
    return {
      state: output.getAttribute("data-state"),
      status: (output.querySelector(".status-code") || {}).textContent,
      statusText: output.querySelector(".status").textContent,
      request: (output.querySelector(".request-line") || {}).textContent,
      headers: Array.from(output.querySelectorAll(".headers tr")).map(tr => [tr.cells[0].textContent, tr.cells[1].textContent]),
      reply: (output.querySelector("pre.json") || {}).textContent,
      session: document.getElementById("session-id").textContent,
      decodeErrors: Array.from(output.querySelectorAll(".decode-error")).map(p => p.textContent),
      columns: table ? Array.from(table.querySelectorAll("thead th[data-column]")).map(th => ({
        name: th.querySelector(".col-name").textContent, type: th.querySelector(".col-type").textContent })) : [],
      rows: table ? Array.from(table.tBodies[0].rows).map(cells) : []
    };
  }
};
true;
)JS";

// Returns the first header with exactly this name, or an empty string when there is none. The
// comparison is case-sensitive, so callers give the names in lower case, as the page lists them.
std::string headerValue(const json& shown, const std::string& name) {
  for (const auto& h : shown["headers"])
    if (h[0].get<std::string>() == name) return h[1];
  return "";
}

// Gives each test its own demo root, server process and browser, so nothing one test uploads or
// any session it opens reaches the next. The steps in SetUp depend on each other: the root must
// exist before isql reads it, and the server must answer before a page is opened.
class InvokerInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here skips the test body, but TearDown still runs. That is why TearDown
    // checks browser_ before using it.
    ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0) << "the end-to-end tests need /usr/bin/chromium";
    testsupport::makeDemoRoot(root_.path());
    // Read the products query's records while no other process has the file open.
    records_ = parseIsqlList(testsupport::isql(root_.path() + "/DADOS/VENTORAX.FDB",
                                               std::string("SET LIST ON;\n") + vendas::catalogue::kProdutos + ";"));
    port_ = testsupport::freePort();
    server_ = std::make_unique<Server>(root_.path(), port_);
    ASSERT_TRUE(server_->ready()) << server_->log();
    browser_ = std::make_unique<e2e::Chromium>();
  }
  void TearDown() override {
    // Makes every test also fail on script errors in its pages, even if what it looked at was
    // right. The errors must be read before the browser is reset.
    if (browser_) EXPECT_EQ(browser_->pageErrors(), std::vector<std::string>{}) << "errors in the pages";
    // The browser goes first so that no page is left talking to a server that is shutting down.
    // The server then goes before root_, which lives until the fixture object itself is destroyed.
    browser_.reset();
    server_.reset();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  testsupport::TempDir root_;
  std::vector<IsqlRecord> records_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::unique_ptr<e2e::Chromium> browser_;
};

TEST_F(InvokerInBrowser, StartPageLinksTheInvokerAndReversesAString) {
  const std::string tab = browser_->open(url("/"));
  // The script polls the output's class for up to 3000 rounds of 20 ms, about a minute. If neither
  // "ok" nor "error" appears it returns what is there, and the check on state below reports it.
  const json page = browser_->evaluate(tab, R"JS((async () => {
    const link = document.querySelector("#invoker-link a");
    document.getElementById("reverse-input").value = "Olá 123";
    document.querySelector("#reverse-form button").click();
    const output = document.getElementById("reverse-output");
    for (let i = 0; i < 3000 && !["ok", "error"].includes(output.className); i++) await new Promise(r => setTimeout(r, 20));
    return { link: link ? link.getAttribute("href") : null, target: link ? link.target : null,
             text: link ? link.textContent : null, reversed: output.textContent, state: output.className,
             time: document.getElementById("server-time").textContent,
             port: document.getElementById("server-port").textContent };
  })())JS");
  EXPECT_EQ(page["link"], "/ServerFunctionInvoker");
  EXPECT_EQ(page["target"], "_blank");
  EXPECT_EQ(page["text"], "Server Functions");
  EXPECT_EQ(page["state"], "ok");
  // The reversal goes by characters, not bytes: the two UTF-8 bytes of the accented letter stay in
  // their order. Reversing bytes would give A1 C3, which is not valid UTF-8.
  EXPECT_EQ(page["reversed"], "321 \xC3\xA1lO");
  EXPECT_EQ(page["port"], std::to_string(port_));
  EXPECT_FALSE(page["time"].get<std::string>().empty());
}

TEST_F(InvokerInBrowser, EchoStringAndGetProdutosShowTheDatabaseRows) {
  const std::string tab = browser_->open(url("/ServerFunctionInvoker"));
  // The helper script ends with the expression true, so this shows that it ran to its end. The
  // helpers live in the page's window object and have to be installed again for each tab that is
  // opened.
  ASSERT_EQ(browser_->evaluate(tab, kPageHelpers), true);
  const json listed = browser_->evaluate(
      tab, "Array.from(document.querySelectorAll('.operation')).map(s => s.getAttribute('data-operation'))");
  json operations = json::array();
  for (const vendas::DSOperation& op : vendas::TServerMethods1::operations()) operations.push_back(op.name);
  EXPECT_EQ(listed, operations) << "every operation, in declaration order";

  // EchoString: a text that needs encoding in a URL segment comes back unchanged.
  const std::string value = "Ol\xC3\xA1, mundo/?#%&+ ~ \xF0\x9F\x98\x80";
  // Dumping the value as JSON gives a quoted and escaped literal that can be pasted into the
  // script, so quotes or backslashes in a test value would not break it.
  json echo = browser_->evaluate(tab, "e2e.callOperation('EchoString', {Value: " + json(value).dump() + "})");
  EXPECT_EQ(echo["state"], "done");
  EXPECT_EQ(echo["status"], "200") << echo.dump();
  // The inner braces build an array with one element, so the expected reply is an object whose
  // "result" holds a list, even for a single value.
  EXPECT_EQ(json::parse(echo["reply"].get<std::string>()), json({{"result", {value}}}));
  EXPECT_EQ(echo["request"].get<std::string>().rfind("GET /datasnap/rest/TServerMethods1/EchoString/", 0), 0u);
  const std::string session = echo["session"];
  EXPECT_NE(session, "none");
  // The comma after the id makes the match exact: without it, an id that merely begins with this
  // session's id would pass as well.
  EXPECT_NE(headerValue(echo, "pragma").find("dssession=" + session + ","), std::string::npos) << echo.dump();

  // Dots alone would be taken as a path step by the browser; they arrive as dots.
  echo = browser_->evaluate(tab, "e2e.callOperation('EchoString', {Value: '..'})");
  EXPECT_EQ(json::parse(echo["reply"].get<std::string>()), json({{"result", {".."}}})) << echo.dump();

  // GetProdutos: the decoded table, compared with what isql reads from the same database.
  const json shown = browser_->evaluate(tab, "e2e.callOperation('GetProdutos', {xTODOS: 'S', xLastUpdate: null})");
  ASSERT_EQ(shown["state"], "done") << shown.dump();
  EXPECT_EQ(shown["status"], "200");
  EXPECT_EQ(shown["decodeErrors"], json::array());
  EXPECT_EQ(shown["session"], session) << "the session from the Pragma header is kept";
  EXPECT_NE(headerValue(shown, "pragma").find("dssession=" + session + ","), std::string::npos);
  EXPECT_EQ(headerValue(shown, "content-type"), "application/json");
  EXPECT_NE(shown["reply"].get<std::string>().find("\"Data.FireDACJSONReflect.TFDJSONDataSets\""), std::string::npos);

  // The checks below index the first record and walk the columns in parallel, so an empty result
  // or a differing column count has to stop the test here.
  ASSERT_FALSE(records_.empty());
  const IsqlRecord& first = records_[0];
  const json& columns = shown["columns"];
  ASSERT_EQ(columns.size(), first.names.size()) << columns.dump();
  for (size_t i = 0; i < first.names.size(); ++i) EXPECT_EQ(columns[i]["name"], first.names[i]) << i;
  std::map<std::string, std::string> types;
  for (const auto& c : columns) types[c["name"]] = c["type"];
  EXPECT_EQ(types["PROD_ID"], "dtInt32");
  EXPECT_EQ(types["PROD_TAB1"], "dtBCD(18,2)");
  EXPECT_EQ(types["PROD_ESTOQ"], "dtDouble");
  EXPECT_EQ(types["PROD_DETALHES"], "dtMemo");
  EXPECT_EQ(types["CST"], "dtAnsiString(3)");

  std::vector<std::string> ids, expectedIds;
  for (const auto& row : shown["rows"]) ids.push_back(row[0]["text"]);
  for (const IsqlRecord& r : records_) expectedIds.push_back(r.values.at("PROD_ID"));
  EXPECT_EQ(ids, expectedIds);
  // The ids are compared twice: with isql, which shows that page and database agree, and with a
  // fixed list, which notices when the demo data or the query changes and both sides move
  // together. Order counts in both.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "7", "8", "9", "10"}));

  const json& row = shown["rows"][0];
  for (size_t i = 0; i < first.names.size(); ++i) {
    const std::string& name = first.names[i];
    const std::string expected = trimRight(withoutCr(first.values.at(name)));
    const std::string text = trimRight(withoutCr(row[i]["text"]));
    // NULL is checked apart from the text, in both directions: a NULL must be marked in the page,
    // and a value, even an empty one, must not be.
    if (expected == "<null>") {
      EXPECT_TRUE(row[i]["isNull"].get<bool>()) << name;
      continue;
    }
    EXPECT_FALSE(row[i]["isNull"].get<bool>()) << name;
    bool numbers = false;
    const bool same = sameNumber(expected, text, numbers);
    // isql and the page may print the same number with different digits, so two numbers are
    // compared by value. Everything else must match as text, apart from CR characters and trailing
    // blanks or line ends.
    if (numbers) EXPECT_TRUE(same) << name << ": " << text << " vs " << expected;
    else EXPECT_EQ(text, expected) << name;
  }
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // c and a of "car" would become part of the escape.
  EXPECT_EQ(row[1]["text"], "A\xC3\xA7\xC3\xBA" "car Cristal Uni\xC3\xA3o 1kg");

  // Product 7 holds NULL in most columns: marked as such.
  const json& seventh = shown["rows"][3];
  EXPECT_EQ(seventh[0]["text"], "7");
  for (size_t i = 0; i < records_[3].names.size(); ++i)
    EXPECT_EQ(seventh[i]["isNull"].get<bool>(), records_[3].values.at(records_[3].names[i]) == "<null>")
        << records_[3].names[i];
}

TEST_F(InvokerInBrowser, GetImagensShowsThePictures) {
  const std::string tab = browser_->open(url("/ServerFunctionInvoker"));
  ASSERT_EQ(browser_->evaluate(tab, kPageHelpers), true);
  const json shown = browser_->evaluate(tab, "e2e.callOperation('GetImagens', {xTODOS: 'S', xLastUpdate: null})");
  ASSERT_EQ(shown["state"], "done") << shown.dump();
  ASSERT_EQ(shown["rows"].size(), 5u) << shown.dump();
  // The two lists run in parallel: the row for ids[r] must show a picture of kinds[r]. An empty
  // kind stands for a product whose blobs exist but hold no bytes, which is different from NULL.
  const std::vector<std::string> ids = {"1", "2", "4", "7", "8"};
  const std::vector<std::string> kinds = {"PNG", "JPEG", "JPEG", "PNG", ""};
  for (size_t r = 0; r < ids.size(); ++r) {
    const json& row = shown["rows"][r];
    EXPECT_EQ(row[0]["text"], ids[r]);
    for (size_t c : {2u, 3u}) {  // the two picture columns
      if (kinds[r].empty()) {
        EXPECT_EQ(row[c]["text"], "(0 bytes)") << "an empty blob is not a picture";
        EXPECT_TRUE(row[c]["picture"].is_null());
      } else {
        EXPECT_NE(row[c]["text"].get<std::string>().find(kinds[r]), std::string::npos) << row[c].dump();
        // callOperation waits for each picture's decode() and ignores failures, so a picture the
        // browser cannot decode arrives here with width 0 and fails this check instead of stopping
        // the script.
        EXPECT_GT(row[c]["picture"].get<int>(), 0) << "the browser decoded picture " << ids[r];
      }
    }
  }
}

TEST_F(InvokerInBrowser, ErrorsAndUploadsThroughTheClient) {
  const std::string tab = browser_->open(url("/ServerFunctionInvoker"));
  ASSERT_EQ(browser_->evaluate(tab, kPageHelpers), true);
  // A date-time the server cannot read: the error reply is shown with its status.
  json shown = browser_->evaluate(tab, "e2e.callOperation('GetProdutos', {xTODOS: 'S', xLastUpdate: '20/01/2020'})");
  EXPECT_EQ(shown["status"], "500");
  EXPECT_EQ(json::parse(shown["reply"].get<std::string>()), json({{"error", "'20/01/2020' is not a valid date and time"}}));
  // An upload is a POST to the quoted name with the "_parameters" body; a null list is refused by the operation.
  shown = browser_->evaluate(tab, "e2e.callOperation('PutItens', {AItem: null, xIDPED: '1001'})");
  EXPECT_EQ(shown["request"], "POST /datasnap/rest/TServerMethods1/%22PutItens%22");
  EXPECT_EQ(json::parse(shown["reply"].get<std::string>()), json({{"error", "Cannot read. List is nil"}}));
  // Text that is not JSON for a list is refused in the page, before anything is sent.
  shown = browser_->evaluate(tab, "e2e.callOperation('PutPedido', {APed: '{not json'})");
  EXPECT_EQ(shown["state"], "failed");
  EXPECT_NE(shown["statusText"].get<std::string>().find("Not sent"), std::string::npos);
  // The generated client on its own: the result value, or an Error with the server's message.
  const json direct = browser_->evaluate(tab, R"JS((async () => {
    const methods = new TServerMethods1();
    const reversed = await methods.ReverseString("abc");
    let message = null;
    try { await methods.GetClientes("1", "S", "2020-13-45"); } catch (e) { message = e.message; }
    const closed = await ServerFunctions.closeSession();
    const after = ServerFunctions.connection.session;
    await methods.EchoString("again");
    return { reversed, message, closed, after, again: ServerFunctions.connection.session };
  })())JS");
  EXPECT_EQ(direct["reversed"], "cba");
  EXPECT_EQ(direct["message"], "'2020-13-45' is not a valid date and time") << direct.dump();
  EXPECT_EQ(direct["closed"], true);
  EXPECT_TRUE(direct["after"].is_null());
  EXPECT_TRUE(direct["again"].is_string()) << "a new session after the old one was closed";
}

// ---------------------------------------------------------------------------
// The dataset decoder on its own, in the browser, on images written by the
// server's own writer and on the reference images.

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: with a signed char, bytes from 0x80 up would give a
  // negative index into digits. The byte 0x4A becomes "4a".
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Every type the decoder shows, one column each; row 0 holds every value, row 1 only NULLs.
std::string everyTypeImage() {
  using namespace vendas::image;
  std::vector<Column> columns;
  const auto add = [&](const char* name, DataType type, int size = 0) {
    Column c;
    c.name = c.sourceName = c.originColName = name;
    // Source ids count from 1 and are taken before the push, so "B" gets 1 and "WMEMO" gets 20.
    c.sourceId = static_cast<int32_t>(columns.size() + 1);
    c.dataType = type;
    c.size = size;
    c.attrs = caSearchable | caAllowNull;
    // Both the attributes and the options allow NULL, which row 1 needs because it leaves all
    // columns without a value.
    c.options = coAllowNull;
    columns.push_back(c);
  };
  add("B", dtBoolean);
  add("I16", dtInt16);
  add("I64", dtInt64);
  add("U64", dtUInt64);
  add("DBL", dtDouble);
  add("EXT", dtExtended);
  add("CUR", dtCurrency);
  add("BCD", dtBCD);
  add("NEG", dtBCD);
  add("FMT", dtFmtBCD);
  add("DT", dtDateTime);
  add("TM", dtTime);
  add("D", dtDate);
  add("TS", dtDateTimeStamp);
  add("ANSI", dtAnsiString, 10);
  add("WIDE", dtWideString, 10);
  add("GUID", dtGUID);
  add("BLOB", dtBlob);
  add("MEMO", dtMemo);
  add("WMEMO", dtWideMemo);

  MemoryImageSink sink;
  ImageWriter w(sink);
  ManagerProps manager;
  manager.updatesRegistry = true;
  TableProps table;
  table.name = "TIPOS";
  table.sourceId = 1;
  w.begin(manager, table, columns);
  w.beginRow(0);
  w.beginValues(ValueSet::Original);
  // The explicit length is needed because the first byte is zero; without it the string would be
  // empty. The bytes count upwards so that the expected text shows the order: the first three
  // groups are reversed (03020100-0504-0706) and the last eight bytes are not.
  const std::string guid("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F", 16);
  // The writer decides in which order the values go into the image, so the loop asks it and picks
  // each value by column index. The case numbers are positions of the add calls above; a column
  // inserted there shifts all later cases and the expected list in the test.
  for (int col : w.passOrder()) {
    switch (col) {
      case 0: w.putBoolean(col, true); break;
      case 1: w.putInt16(col, -2); break;
      // One beyond 2^53 in size, which a JavaScript number cannot hold: a decoder that went
      // through Number would show ...992 instead of ...993.
      case 2: w.putInt64(col, -9007199254740993); break;
      // All bits set separates unsigned from signed reading: 18446744073709551615 against -1.
      case 3: w.putRaw(col, std::string(8, '\xFF')); break;
      case 4: w.putDouble(col, 150.5); break;
      case 5: w.putRaw(col, std::string("\x00\x00\x00\x00\x00\x00\x00\xC0\x00\x40", 10)); break;
      case 6: w.putInt64(col, -500); break;
      case 7: w.putBcdScaled(col, 1250, 2); break;
      // A value between -1 and 0 has a zero before the point, so the sign must be kept separately:
      // -5 with two decimals has to show as "-0.05".
      case 8: w.putBcdScaled(col, -5, 2); break;
      case 9: w.putBcdScaled(col, -123456789012345678, 6); break;
      // Milliseconds counted in days: 738960 days of 86400000 ms plus 49530250 ms. The rest is
      // 13:45:30.250, the same time the next case writes alone, and the day is the one case 12
      // writes.
      case 10: w.putDouble(col, 63846193530250.0); break;
      case 11: w.putInt32(col, 49530250); break;
      case 12: w.putInt32(col, DateOrdinal(2024, 3, 15)); break;
      case 13: w.putTimeStamp(col, TimeStamp{2024, 3, 15, 13, 45, 30, 250}); break;
      // Single-byte text in Windows-1252: 0x80 is the euro sign there but a control character in
      // Latin-1, so the expected text tells the two apart.
      case 14: w.putBytes(col, "Jo\xE3o \x80"); break;
      // UTF-16 with the low byte first, given with its length because of the zero bytes. The last
      // four bytes are a surrogate pair, which must come out as one character.
      case 15: w.putBytes(col, std::string("A\0\xE7\0\x3D\xD8\x00\xDE", 8)); break;
      case 16: w.putRaw(col, guid); break;
      case 17: w.putBytes(col, "\x89PNG"); break;
      case 18: w.putBytes(col, "linha 1\r\nlinha 2"); break;
      case 19: w.putBytes(col, std::string("o\0k\0", 4)); break;
    }
  }
  w.endValues();
  w.endRow();
  // No put call is made between beginValues and endValues, so all 20 columns of this row read back
  // as NULL.
  w.beginRow(1);
  w.beginValues(ValueSet::Original);
  w.endValues();
  w.endRow();
  w.finish();
  return sink.image;
}

// The bytes travel as hex because the page receives them inside script text. An exception from the
// decoder is returned as an error field, so the tests can check its message like any other result.
const char* const kDecodeHelper = R"JS(
window.decodeHex = function (hex) {
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.substr(2 * i, 2), 16);
  try {
    const image = DatasetImage.read(bytes);
    return { version: image.version, savePoint: image.savePoint, changes: image.changes.length,
             tables: image.tables.map(t => ({ name: t.name, columns: t.columns.map(c => c.name + ":" + c.dataType + ":" + c.size),
               rows: t.rows.map(r => ({ state: r.state, cells: DatasetImage.rowCells(r).map(c => c === null ? null : c.text) })) })) };
  } catch (e) { return { error: e.message }; }
};
true;
)JS";

TEST_F(InvokerInBrowser, DecoderReadsEveryTypeAndRefusesBrokenImages) {
  const std::string tab = browser_->open(url("/ServerFunctionInvoker"));
  ASSERT_EQ(browser_->evaluate(tab, kDecodeHelper), true);
  const auto decode = [&](const std::string& bytes) { return browser_->evaluate(tab, "decodeHex('" + hex(bytes) + "')"); };

  json d = decode(everyTypeImage());
  ASSERT_FALSE(d.contains("error")) << d.dump();
  // Listed in column order, the order of the add calls, whatever order the writer used for the
  // values.
  const json expected = {"true", "-2", "-9007199254740993", "18446744073709551615", "150.5", "3", "-0.05",
                         "12.50", "-0.05", "-123456789012.345678", "2024-03-15 13:45:30.250", "13:45:30.250",
                         "2024-03-15", "2024-03-15 13:45:30.250", "Jo\xC3\xA3o \xE2\x82\xAC",
                         "A\xC3\xA7\xF0\x9F\x98\x80", "{03020100-0504-0706-0809-0A0B0C0D0E0F}",
                         "89 50 4E 47 (4 bytes)", "linha 1\r\nlinha 2", "ok"};
  EXPECT_EQ(d["tables"][0]["rows"][0]["cells"], expected);
  EXPECT_EQ(d["tables"][0]["rows"][1]["cells"], json(std::vector<std::nullptr_t>(20, nullptr)));
  EXPECT_EQ(d["tables"][0]["name"], "TIPOS");

  // The reference query image and a client upload with inserted rows and a journal.
  d = decode(fixtures::hexDump(fixtures::kWorkedExample));
  EXPECT_EQ(d["tables"][0]["columns"], json({"ID:dtInt32:0", "NOME:dtAnsiString:10"})) << d.dump();
  EXPECT_EQ(d["tables"][0]["rows"][0]["cells"], json({"1", "Ana"}));
  EXPECT_EQ(d["tables"][0]["rows"][1]["cells"], json({"2", nullptr}));
  d = decode(fixtures::hexDump(fixtures::kClientUploadB));
  ASSERT_FALSE(d.contains("error")) << d.dump();
  EXPECT_EQ(d["changes"], 2);
  EXPECT_EQ(d["tables"][0]["rows"][0]["state"], "rsInserted");
  EXPECT_EQ(d["tables"][0]["rows"][0]["cells"][0], "A1");

  // Broken images: a clear error, never a wrong table.
  std::string image = fixtures::hexDump(fixtures::kWorkedExample);
  // If the decoder accepts a damaged image, the result is a text with the decoded content, so the
  // comparison fails and shows what was read.
  const auto broken = [&](const std::string& bytes) {
    const json r = decode(bytes);
    return r.contains("error") ? r["error"].get<std::string>() : "no error: " + r.dump();
  };
  EXPECT_EQ(broken("ADB"), "Invalid dataset image: shorter than its header (3 bytes)");
  // Each case starts again from an intact copy, so that one change alone accounts for the error.
  std::string bad = image;
  bad[0] = 'X';
  EXPECT_EQ(broken(bad), "Invalid dataset image: no \"ADBS\" signature at offset 0");
  bad = image;
  bad[4] = 11;
  EXPECT_EQ(broken(bad), "Invalid dataset image: unsupported version 11 at offset 4");
  bad = image;
  bad[9] = 0x7F;  // dictionary offset far past the end
  EXPECT_NE(broken(bad).find("outside the image"), std::string::npos);
  // Takes 16 bytes out of the middle and closes the gap, so what followed moves forward. The check
  // asks just for the common start of the decoder's messages, not for a particular position.
  EXPECT_NE(broken(image.substr(0, 0x140) + image.substr(0x150)).find("Invalid dataset image"), std::string::npos)
      << "a body cut short";
  bad = image;
  bad[0x128] = 0x7F;  // "Ana" claims a length far past the body
  EXPECT_NE(broken(bad).find("data ends early"), std::string::npos);
}

// The whole transport as a reply carries it: a list node whose entry is Base64
// (with CR LF line breaks) of a zlib stream, decoded with the browser's inflater;
// a number entry is skipped, and a name given as a reference node is resolved.
TEST_F(InvokerInBrowser, DecoderReadsListNodes) {
  const std::string tab = browser_->open(url("/ServerFunctionInvoker"));
  const std::string encoded = vendas::EncodeDataset(everyTypeImage());
  // Makes sure the sample is long enough to be broken into lines; otherwise the test would pass
  // without trying line breaks inside the Base64 text.
  ASSERT_NE(encoded.find("\r\n"), std::string::npos);
  // Three pairs: "tipos" with the encoded image, a number whose name refers back to node 4 (the
  // "tipos" string), and "ruim", whose content is Base64 but does not inflate. Ids must stay
  // unique, since the reference is resolved through them.
  const json node = {
      {"type", "Data.FireDACJSONReflect.TFDJSONDataSets"},
      {"id", 1},
      {"fields",
       {{"FDataSets",
         {{"type", "System.JSON.TJSONObject"},
          {"id", 2},
          {"fields",
           {{"FMembers",
             {{{"type", "System.JSON.TJSONPair"},
               {"id", 3},
               {"fields",
                {{"FJsonString", {{"type", "System.JSON.TJSONString"}, {"id", 4}, {"fields", {{"FValue", "tipos"}}}}},
                 {"FJsonValue", {{"type", "System.JSON.TJSONString"}, {"id", 5}, {"fields", {{"FValue", encoded}}}}}}}},
              {{"type", "System.JSON.TJSONPair"},
               {"id", 6},
               {"fields",
                {{"FJsonString", {{"type", "System.JSON.TJSONString"}, {"ref", 4}}},
                 {"FJsonValue", {{"type", "System.JSON.TJSONNumber"}, {"id", 7}, {"fields", {{"FValue", "1"}}}}}}}},
              {{"type", "System.JSON.TJSONPair"},
               {"id", 8},
               {"fields",
                {{"FJsonString", {{"type", "System.JSON.TJSONString"}, {"id", 9}, {"fields", {{"FValue", "ruim"}}}}},
                 {"FJsonValue",
                  {{"type", "System.JSON.TJSONString"}, {"id", 10}, {"fields", {{"FValue", "bm90IHpsaWI="}}}}}}}}}},
            {"FOwned", true}}}}}}}};
  // decodeList returns a promise, and each entry is reduced to its error or to a few facts about
  // its image. Cell 18 is the MEMO column of everyTypeImage, whose CR LF must survive the whole
  // transport.
  const json d = browser_->evaluate(tab, "DatasetImage.decodeList(" + node.dump() +
                                             ").then(list => list.map(e => e.error ? {name: e.name, error: e.error} : "
                                             "{name: e.name, rows: e.image.tables[0].rows.length, first: "
                                             "DatasetImage.rowCells(e.image.tables[0].rows[0])[18].text}))");
  // Two of the three pairs remain because the number is left out. The broken entry comes back with
  // its own error, and the good one beside it is still decoded.
  ASSERT_EQ(d.size(), 2u) << d.dump();
  EXPECT_EQ(d[0]["name"], "tipos");
  EXPECT_EQ(d[0]["rows"], 2);
  EXPECT_EQ(d[0]["first"], "linha 1\r\nlinha 2");
  EXPECT_EQ(d[1]["name"], "ruim");
  EXPECT_NE(d[1]["error"].get<std::string>().find("inflate"), std::string::npos) << d.dump();
}

}  // namespace
