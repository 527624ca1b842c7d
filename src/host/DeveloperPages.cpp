#include "host/DeveloperPages.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <locale.h>
#include <unistd.h>
#endif

#include "data/Platform.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "text/Text.h"
#include "service/wire/JsonText.h"
#include "service/TServerMethods1.h"

// The client script's template, built into the program from serverfunctions.template.js.
extern const char* const kServerFunctionsTemplate;

namespace vendas {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Tag engine

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Reads one tag from `text` at `pos` (just after "<#"). On success returns true,
// fills name and params and leaves `pos` after the closing '>'.
bool parseTag(std::string_view text, size_t& pos, std::string& name, TagParams& params) {
  size_t p = pos;
  while (p < text.size() && !isBlank(text[p]) && text[p] != '>') ++p;
  name.assign(text.substr(pos, p - pos));
  params.clear();
  for (;;) {
    while (p < text.size() && isBlank(text[p])) ++p;
    if (p >= text.size()) return false;
    if (text[p] == '>') {
      pos = p + 1;
      return true;
    }
    const size_t nameStart = p;
    while (p < text.size() && !isBlank(text[p]) && text[p] != '>' && text[p] != '=') ++p;
    std::string paramName(text.substr(nameStart, p - nameStart));
    std::string value;
    if (p < text.size() && text[p] == '=') {
      ++p;
      if (p < text.size() && (text[p] == '"' || text[p] == '\'')) {
        const char quote = text[p++];
        const size_t close = text.find(quote, p);
        if (close == std::string_view::npos) return false;
        value.assign(text.substr(p, close - p));
        p = close + 1;
      } else {
        const size_t valueStart = p;
        while (p < text.size() && !isBlank(text[p]) && text[p] != '>') ++p;
        value.assign(text.substr(valueStart, p - valueStart));
      }
    }
    params.emplace_back(std::move(paramName), std::move(value));
  }
}

}  // namespace

std::string expandTags(std::string_view text, const TagHandler& handler) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  std::string name;
  TagParams params;
  for (size_t at = text.find("<#"); at != std::string_view::npos; at = text.find("<#", copied)) {
    size_t end = at + 2;
    if (!parseTag(text, end, name, params)) break;  // not closed: the rest is plain text
    out.append(text.substr(copied, at - copied));
    out += handler(name, params);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string templateText(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::string(bytes.substr(3));
  return text::win1252ToUtf8(bytes);
}

// ---------------------------------------------------------------------------
// Tags

namespace {

// The port written in a Host header ("name:port", "[v6]:port"), or nullopt when it names none.
std::optional<std::string> hostHeaderPort(const std::string& host) {
  size_t colon;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos || close + 1 >= host.size() || host[close + 1] != ':') return std::nullopt;
    colon = close + 1;
  } else {
    colon = host.find(':');
    if (colon == std::string::npos) return std::nullopt;
  }
  return host.substr(colon + 1);
}

// Decimal text of a port number; -1 when the text is not a number.
std::string portText(const std::string& text) {
  if (text.empty() || text.size() > 9) return "-1";
  for (char c : text)
    if (c < '0' || c > '9') return "-1";
  return std::to_string(std::stol(text));
}

}  // namespace

std::string serverTimeText() {
  const std::time_t now = std::time(nullptr);
#if defined(_WIN32)
  SYSTEMTIME st;
  GetLocalTime(&st);
  wchar_t date[128] = {}, time[128] = {};
  if (!GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, date, 128, nullptr) ||
      !GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, nullptr, time, 128))
    return std::string();
  std::u16string text(reinterpret_cast<const char16_t*>(date));
  text += u' ';
  text += reinterpret_cast<const char16_t*>(time);
  (void)now;
  return text::utf16ToUtf8(text);
#else
  // The formats of the locale the environment names for dates and times (LC_ALL,
  // LC_TIME, LANG), read once; the plain "C" formats when it names none or an
  // unknown one. A locale object of its own keeps the process-wide locale alone.
  static const locale_t timeLocale = [] {
    locale_t l = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  }();
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[128];
  const size_t n = timeLocale ? strftime_l(buffer, sizeof buffer, "%x %X", &local, timeLocale)
                              : std::strftime(buffer, sizeof buffer, "%x %X", &local);
  return std::string(buffer, n);
#endif
}

std::string ServerFunctionInvokerHTMLTag(const PageContext& context, const std::string& tagName) {
  const std::string tag = toLowerAscii(tagName);
  if (tag == "urlpath") return context.scriptName;
  if (tag == "port") {
    const std::optional<std::string> port = hostHeaderPort(context.request.header("Host"));
    return port ? portText(*port) : std::to_string(context.request.localPort);
  }
  if (tag == "host") {
    // The Host header comes from the caller: escaped, so it cannot add markup to the page.
    const std::string host = context.request.header("Host");
    return htmlEscape(std::string_view(host).substr(0, host.find(':')));
  }
  if (tag == "classname") return TServerMethods1::ClassName;
  if (tag == "loginrequired") return "false";  // the remote-call layer has no authentication manager
  if (tag == "serverfunctionsjs") return context.scriptName + "/js/serverfunctions.js";
  if (tag == "servertime") return htmlEscape(serverTimeText());
  if (tag == "serverfunctioninvoker") {
    if (!context.localRequest) return std::string();
    return "<div><a href=\"" + context.scriptName +
           "/ServerFunctionInvoker\" target=\"_blank\">Server Functions</a></div>";
  }
  return std::string();
}

// ---------------------------------------------------------------------------
// Pages

namespace {

std::string producePage(const PageContext& context, const char* templateName) {
  const std::string path = platform::joinPath(platform::joinPath(context.programDir, "templates"), templateName);
  std::string bytes;
  const platform::ReadFile read = platform::readFile(path, bytes);
  if (read == platform::ReadFile::cannotOpen)
    throw std::runtime_error(std::string("Cannot open the page template templates/") + templateName);
  if (read != platform::ReadFile::ok)
    throw std::runtime_error(std::string("Cannot read the page template templates/") + templateName);
  return expandTags(templateText(bytes),
                    [&](const std::string& name, const TagParams&) { return ServerFunctionInvokerHTMLTag(context, name); });
}

}  // namespace

std::string produceReverseStringPage(const PageContext& context) { return producePage(context, "reversestring.html"); }

std::string produceServerFunctionInvokerPage(const PageContext& context) {
  return producePage(context, "serverfunctioninvoker.html");
}

// ---------------------------------------------------------------------------
// Generated client script

namespace {

const char* typeName(DSType type) {
  switch (type) {
    case DSType::Text: return "text";
    case DSType::DateTime: return "datetime";
    case DSType::DataSetList: return "datasetlist";
    case DSType::Int32: return "int32";
    case DSType::Boolean: return "boolean";
    case DSType::None: break;
  }
  return "none";
}

bool isIdentifier(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$') return false;
  return true;
}

std::string jsString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}


}  // namespace

// The script is the template src/host/serverfunctions.template.js (built into the
// program as kServerFunctionsTemplate) with its two marker lines replaced: the
// operation table and one method per operation.
std::string generateServerFunctionsJs() {
  const std::vector<DSOperation>& operations = TServerMethods1::operations();
  std::string js;

  js += "  // Every operation in declaration order: its HTTP method, its parameters and result.\n";
  js += "  // Types: \"text\", \"datetime\", \"datasetlist\", \"int32\", \"boolean\", \"none\".\n";
  js += "  var operations = [\n";
  for (size_t i = 0; i < operations.size(); ++i) {
    const DSOperation& op = operations[i];
    bool takesList = false;
    for (const DSParameter& p : op.parameters) takesList = takesList || p.type == DSType::DataSetList;
    js += "    { name: " + jsString(op.name) + ", method: \"" + (takesList ? "POST" : "GET") + "\", parameters: [";
    for (size_t k = 0; k < op.parameters.size(); ++k) {
      if (k) js += ", ";
      js += std::string("{ name: ") + jsString(op.parameters[k].name) + ", type: \"" + typeName(op.parameters[k].type) +
            "\" }";
    }
    js += std::string("], result: \"") + typeName(op.result) + "\" }" + (i + 1 < operations.size() ? "," : "") + "\n";
  }
  js += "  ];\n";
  const std::string table = std::move(js);

  js.clear();
  for (const DSOperation& op : operations) {
    std::string params;
    for (size_t k = 0; k < op.parameters.size(); ++k) {
      if (k) params += ", ";
      const std::string name = op.parameters[k].name;
      params += isIdentifier(name) ? name : "arg" + std::to_string(k);
    }
    const std::string member = isIdentifier(op.name) ? "." + op.name : "[" + jsString(op.name) + "]";
    js += "  TServerMethods1.prototype" + member + " = function (" + params + ") { return call(" + jsString(op.name) +
          ", [" + params + "]); };\n";
  }
  const std::string methods = std::move(js);

  std::string script = kServerFunctionsTemplate;
  const auto fill = [&script](std::string_view marker, const std::string& text) {
    const size_t at = script.find(marker);
    if (at == std::string::npos) throw std::logic_error("client script template without " + std::string(marker));
    script.replace(at, marker.size(), text);
  };
  fill("  /*@operations@*/\n", table);
  fill("  /*@methods@*/\n", methods);
  return script;
}

namespace {

std::string temporaryNameFor(const std::string& fileName) {
  static std::atomic<unsigned> counter{0};
  const unsigned long pid = platform::processId();
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return fileName + ".tmp-" + std::to_string(pid) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         std::to_string(ticks);
}

}  // namespace

bool refreshServerFunctionsJs(const std::string& fileName, const std::string& executablePath) {
  const fs::path target = platform::pathOf(fileName);
  std::error_code ec;
  const bool exists = fs::exists(target, ec);
  if (ec) return false;  // cannot tell: leave whatever is there
  if (exists) {
    const fs::file_time_type scriptTime = fs::last_write_time(target, ec);
    if (ec) return false;
    std::string exe = executablePath;
    if (exe.rfind("\\\\?\\", 0) == 0) exe.erase(0, 4);
    const fs::file_time_type programTime = fs::last_write_time(platform::pathOf(exe), ec);
    if (ec) return false;
    if (!(programTime > scriptTime)) return false;
  }

  // Written beside the target and renamed over it, so a reader sees the old script or
  // the new one, never part of one, and two writers at once each rename a whole file.
  const std::string text = generateServerFunctionsJs();
  const std::string temporary = temporaryNameFor(fileName);
  const std::string shownName = platform::utf8Of(target.filename());
  {
    std::ofstream out(platform::pathOf(temporary), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      fs::remove(platform::pathOf(temporary), ec);
      throw std::runtime_error("Cannot write the client script " + shownName);
    }
  }
  if (!platform::replaceFile(temporary, fileName)) {
    fs::remove(platform::pathOf(temporary), ec);
    throw std::runtime_error("Cannot write the client script " + shownName);
  }
  return true;
}

// Only the one canonical file is ever written: a request for another spelling
// of the name, or for the name in another folder, refreshes that file and never
// creates the name it asked for.
void beforeStaticFile(const std::string& fileName, const std::string& programDir) {
  if (!iequals(platform::utf8Of(platform::pathOf(fileName).filename()), "serverfunctions.js")) return;
  refreshServerFunctionsJs(platform::joinPath(platform::joinPath(programDir, "js"), "serverfunctions.js"),
                           platform::executablePath());
}

}  // namespace vendas
