// Installation settings: a settings file of "key = value" lines, overridden by the environment.
//
// Every setting is one row of kTable below: its key, the environment variables
// that override it, how a value is checked and stored, and its description. The
// parser, the commented settings file the package installs and --help all read
// that table; the defaults are the members' initial values in Settings.h.
#include "data/Settings.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "data/Platform.h"
#include "text/Text.h"

namespace vendas {

namespace {

// Strips spaces, tabs, CR and LF from both ends and leaves inner ones alone. A string of nothing
// but these gives "", decided before the second search so that e is a real position. Taking off CR
// as well lets settings files with Windows line ends parse the same.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Declared ahead because Apply takes an Entry by reference while Entry itself has an Apply field.
struct Entry;
using Apply = void (*)(Settings&, const Entry&, const std::string& value);
using Show = std::string (*)(const Settings&);

// One setting. `env` overrides the file; `fallbackEnv` too, but is applied before
// every `env`, so that another setting's variable (a password file over the
// Firebird client's ISC_PASSWORD) takes precedence over it.
struct Entry {
  // Matched exactly, case included, by find(). It is also the name printed in error messages, the
  // generated file and the help text.
  const char* key;
  // Set in every row: load(), envsOf() and environmentVariables() use it without a null check. Of
  // the two variable names only fallbackEnv may be null.
  const char* env;
  const char* fallbackEnv;
  // Both ends are allowed values. Only toNumber() enforces them, so a row with a text setter
  // carries kNoRange twice.
  int64_t min, max;  // the range of a number
  // Checks the text and stores it in the Settings, or throws std::runtime_error. It receives its
  // own row so that one setter can serve many settings, each with its own key and range.
  Apply apply;
  Show show;         // the value as the settings file writes it
  const char* about; // its description, lines of the settings file's comment
};

// Accepts a value only when the whole text is one number within the row's range. For db_pool_size
// (1 to 64), "8" passes, "65" is out of range, and "8x" fails because stoll stops after one
// character while the text has two.
int64_t toNumber(const Entry& e, const std::string& value) {
  size_t used = 0;
  long long n = 0;
  try {
    n = std::stoll(value, &used);
  } catch (const std::exception&) {
    // Text without digits and numbers too large for long long both end here. Zero characters used
    // marks the failure, so the test below reports them with the same message as a value out of
    // range.
    used = 0;
  }
  if (used == 0 || used != value.size() || n < e.min || n > e.max)
    throw std::runtime_error("Invalid value for setting '" + std::string(e.key) + "': '" + value +
                             "' (expected a number from " + std::to_string(e.min) + " to " + std::to_string(e.max) + ")");
  return n;
}

// 1 << 20 is 1048576 bytes, the 1 MB named in the error text of textOf(); change the two together.
constexpr uint64_t kMaxFileBytes = 1 << 20;

// The text of the settings or password file (`kind`: "settings", "password") at
// `path`, as UTF-8. Windows editors save UTF-8 with a byte-order mark, or UTF-16
// with one (Notepad's "Unicode"): the mark is dropped and UTF-16 converted, so the
// file reads as the editor shows it. Other text must be UTF-8 without NUL bytes: a
// file saved in the ANSI code page is refused, naming its first line that is not
// UTF-8, rather than read as another folder's name or another password.
std::string textOf(const std::string& kind, const std::string& path) {
  std::string bytes;
  switch (platform::readFile(path, bytes, kMaxFileBytes)) {
    case platform::ReadFile::ok: break;
    case platform::ReadFile::tooLarge:
      throw std::runtime_error("The " + kind + " file '" + path + "' is larger than 1 MB");
    default: throw std::runtime_error("Cannot read the " + kind + " file '" + path + "'");
  }
  std::string text;
  // Comparing from position 0 is valid for a file shorter than the mark, even an empty one: it
  // just does not match.
  const auto startsWith = [&](std::string_view mark) { return bytes.compare(0, mark.size(), mark) == 0; };
  if (startsWith("\xEF\xBB\xBF")) {
    text = bytes.substr(3);
  } else if (startsWith("\xFF\xFE")) {
    text::appendUtf8FromUtf16le(text, std::string_view(bytes).substr(2));
  } else if (startsWith("\xFE\xFF")) {
    // Big-endian UTF-16 is turned into little-endian in place, so one converter serves both: the
    // bytes 00 41 become 41 00. The loop starts after the two-byte mark, and i + 1 < size keeps it
    // from reading past the end when the byte count is odd.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    text::appendUtf8FromUtf16le(text, std::string_view(bytes).substr(2));
  } else {
    text = std::move(bytes);
  }
  size_t start = 0;
  // Checks line by line only to be able to name the line, counted from 1. A last line without a
  // newline ends at text.size(), a final newline adds no further line, and an empty file skips the
  // loop and returns "".
  for (int number = 1; start < text.size(); ++number) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = std::string_view(text).substr(start, end - start);
    // NUL needs its own test because it is valid UTF-8. It also catches UTF-16 saved without a
    // mark, where each ASCII letter comes with a zero byte.
    if (line.find('\0') != std::string_view::npos || !text::isValidUtf8(line)) {
      std::string title = kind + " file";
      title[0] = text::upperAscii(title[0]);
      throw std::runtime_error(title + " '" + path + "', line " + std::to_string(number) +
                               ": not UTF-8 text (save the file as UTF-8)");
    }
    start = end + 1;
  }
  return text;
}

// The first line of a password file.
std::string firstLineOf(const std::string& path) {
  // The whole file must pass textOf(), so a bad byte in a later line also refuses the password.
  // Without a newline the whole text is the line. One CR of a Windows line end is dropped, but
  // spaces stay, since they may belong to the password.
  const std::string text = textOf("password", path);
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The member pointer is a template argument, so each setting gets a plain function that fits the
// Apply and Show pointers of the table. Text is stored as given, empty included.
template <auto Member>
void setText(Settings& s, const Entry&, const std::string& v) { s.*Member = v; }
template <auto Member>
std::string showText(const Settings& s) { return s.*Member; }
template <auto Member>
void setNumber(Settings& s, const Entry& e, const std::string& v) {
  // The range check runs before the cast to the member's own type. A row's max must therefore fit
  // that type, or the cast could change an accepted number without an error.
  s.*Member = static_cast<std::remove_reference_t<decltype(s.*Member)>>(toNumber(e, v));
}
template <auto Member>
std::string showNumber(const Settings& s) { return std::to_string(s.*Member); }
// For a setting that leaves no value of its own in Settings: db_password_file stores what the file
// contains, not its path.
std::string showNothing(const Settings&) { return ""; }

// Reads the file at the moment the setting is applied and writes the same member as db_password.
// Whichever of the two is applied last decides the password.
void setPasswordFile(Settings& s, const Entry&, const std::string& v) { s.dbPassword = firstLineOf(v); }

// Sixteen characters pass and seventeen do not. An empty value passes too, as all_of is true for
// no characters, and means no marker.
void setInstanceId(Settings& s, const Entry&, const std::string& v) {
  if (v.size() > 16 ||
      !std::all_of(v.begin(), v.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }))
    throw std::runtime_error("Invalid value for setting 'instance_id': '" + v +
                             "' (expected up to 16 lower-case letters and digits)");
  s.instanceId = v;
}

// The match is exact: "Info" and an empty value are refused.
void setLogLevel(Settings& s, const Entry&, const std::string& v) {
  if (v != "error" && v != "warning" && v != "info" && v != "debug")
    throw std::runtime_error("Invalid value for setting 'log_level': '" + v +
                             "' (expected error, warning, info or debug)");
  s.logLevel = v;
}

// Used for both min and max, it marks a setting without a numeric range. A range may still start
// at 0, as in db_idle_close_s, because its max then differs from 0.
constexpr int64_t kNoRange = 0;

// Row order matters. The generated file, the help and the variable list follow it, and load()
// applies variables in it: db_password comes after db_password_file, so VENDAS_DB_PASSWORD wins
// over VENDAS_DB_PASSWORD_FILE when both are set. Limits beyond 32 bits start from int64_t(1),
// since shifting a plain int that far would overflow.
const Entry kTable[] = {
    {"root", "VENDAS_ROOT", nullptr, kNoRange, kNoRange, setText<&Settings::root>, showText<&Settings::root>,
     "Installation root. The ERP database is <root>/DADOS/VENTORAX.FDB and the\n"
     "customer-visibility switch file is <root>/CVENDEXT.INI.\n"
     "The connection file Conexão.ini (section VORLA, key Server: empty for the\n"
     "embedded engine, or the Firebird server's host) is read from the parent of the\n"
     "current folder (the service's: /var/lib/servidor-vendas/Conexão.ini)."},
    {"db_password_file", "VENDAS_DB_PASSWORD_FILE", nullptr, kNoRange, kNoRange, setPasswordFile, showNothing,
     "A file whose first line is the database password (mode 0640, owner\n"
     "root:servidor-vendas). The embedded engine ignores it; a Firebird server needs it."},
    {"db_password", "VENDAS_DB_PASSWORD", "ISC_PASSWORD", kNoRange, kNoRange, setText<&Settings::dbPassword>,
     showText<&Settings::dbPassword>, "The password itself, instead of a password file. Never logged or shown."},
    {"db_user", "ISC_USER", nullptr, kNoRange, kNoRange, setText<&Settings::dbUser>, showText<&Settings::dbUser>,
     "The database user."},
    {"db_charset", "VENDAS_DB_CHARSET", nullptr, kNoRange, kNoRange, setText<&Settings::dbCharset>,
     showText<&Settings::dbCharset>, "The character set of text columns stored as NONE."},
    {"db_pool_size", "VENDAS_DB_POOL", nullptr, 1, 64, setNumber<&Settings::dbPoolSize>,
     showNumber<&Settings::dbPoolSize>, "Database attachments shared by the requests."},
    {"db_lock_timeout_s", "VENDAS_DB_LOCK_TIMEOUT_S", nullptr, 1, 3600, setNumber<&Settings::dbLockTimeoutS>,
     showNumber<&Settings::dbLockTimeoutS>,
     "Seconds a request waits at most for a row another transaction holds; the\n"
     "upload or acknowledgement then fails and stores nothing."},
    {"max_upload_rows", "VENDAS_MAX_UPLOAD_ROWS", nullptr, 1, 10000000, setNumber<&Settings::maxUploadRows>,
     showNumber<&Settings::maxUploadRows>,
     "Rows one upload may hold; a larger upload is refused before anything is bound.\n"
     "An upload also holds at most 250 items or 25 order headers per second of\n"
     "db_lock_timeout_s."},
    {"db_idle_close_s", "VENDAS_DB_IDLE_CLOSE_S", nullptr, 0, 86400, setNumber<&Settings::dbIdleCloseS>,
     showNumber<&Settings::dbIdleCloseS>,
     "Seconds after which an unused database attachment is closed; the next request\n"
     "opens it again (0 keeps them open)."},
    {"port", "VENDAS_PORT", nullptr, 1, 65535, setNumber<&Settings::port>, showNumber<&Settings::port>,
     "The HTTP port (the option --port overrides it)."},
    {"echo_url", "VENDAS_ECHO_URL", nullptr, kNoRange, kNoRange, setText<&Settings::echoUrl>,
     showText<&Settings::echoUrl>,
     "The public-address echo service that the operator window asks at Start. Not used headless."},
    {"echo_timeout_ms", "VENDAS_ECHO_TIMEOUT_MS", nullptr, 1, 600000, setNumber<&Settings::echoTimeoutMs>,
     showNumber<&Settings::echoTimeoutMs>, "How long the window waits for the echo service (ms)."},
    {"max_body_bytes", "VENDAS_MAX_BODY", nullptr, 1024, int64_t(1) << 40, setNumber<&Settings::maxBodyBytes>,
     showNumber<&Settings::maxBodyBytes>,
     "The largest request body accepted, in bytes (larger ones get status 413)."},
    {"max_body_bytes_in_flight", "VENDAS_MAX_BODY_IN_FLIGHT", nullptr, 1024, int64_t(1) << 44,
     setNumber<&Settings::maxBodyBytesInFlight>, showNumber<&Settings::maxBodyBytesInFlight>,
     "Request bodies being received or handled, all together, in bytes; one client\n"
     "address holds at most a quarter of it. A body that does not fit gets status 503\n"
     "before it is read."},
    {"idle_timeout_ms", "VENDAS_IDLE_TIMEOUT_MS", nullptr, 100, 3600000, setNumber<&Settings::idleTimeoutMs>,
     showNumber<&Settings::idleTimeoutMs>,
     "A connection that sends nothing this long (ms) is closed; the request line and\n"
     "headers must all arrive within this time."},
    {"max_sessions", "VENDAS_MAX_SESSIONS", nullptr, 1, 10000000, setNumber<&Settings::maxSessions>,
     showNumber<&Settings::maxSessions>,
     "Open sessions at most; at the limit a new session takes the place of an old one."},
    {"max_connections", "VENDAS_MAX_CONNECTIONS", nullptr, 1, 100000, setNumber<&Settings::maxConnections>,
     showNumber<&Settings::maxConnections>, "Open client connections at most; one beyond gets status 500."},
    {"max_connections_per_address", "VENDAS_MAX_CONNECTIONS_PER_ADDRESS", nullptr, 1, 100000,
     setNumber<&Settings::maxConnectionsPerAddress>, showNumber<&Settings::maxConnectionsPerAddress>,
     "Open connections of one client address (an IPv6 client by its /64) at most; one\n"
     "beyond gets status 500."},
    {"min_request_rate", "VENDAS_MIN_REQUEST_RATE", nullptr, 0, 1 << 30, setNumber<&Settings::minRequestRate>,
     showNumber<&Settings::minRequestRate>,
     "Bytes per second a request, and then its answer, must average after their first\n"
     "10 s (0: no floor); a connection that falls behind is closed."},
    {"request_timeout_ms", "VENDAS_REQUEST_TIMEOUT_MS", nullptr, 1000, 86400000,
     setNumber<&Settings::requestTimeoutMs>, showNumber<&Settings::requestTimeoutMs>,
     "A whole request, body included, must arrive within this time (ms)."},
    {"instance_id", "VENDAS_INSTANCE_ID", nullptr, kNoRange, kNoRange, setInstanceId, showText<&Settings::instanceId>,
     "A marker (up to 16 of a-z 0-9) in this instance's session ids, for a balancer in\n"
     "front of several instances; none keeps ids as 32 hex digits."},
    {"log_level", "VENDAS_LOG_LEVEL", nullptr, kNoRange, kNoRange, setLogLevel, showText<&Settings::logLevel>,
     "What the log keeps: error, warning, info (one line per request) or debug\n"
     "(the option --log-level overrides it)."},
};

const Entry* find(const std::string& key) {
  for (const Entry& e : kTable)
    if (key == e.key) return &e;
  return nullptr;
}

// Used for keys read from a settings file. An unknown key throws, so a misspelt setting stops the
// load instead of leaving its default in force unnoticed.
void apply(Settings& s, const std::string& key, const std::string& value) {
  const Entry* e = find(key);
  if (!e) throw std::runtime_error("Unknown setting '" + key + "'");
  e->apply(s, *e, value);
}

// "[VENDAS_DB_PASSWORD, ISC_PASSWORD]", or "" for a setting no variable overrides.
std::string envsOf(const Entry& e) {
  std::string out = e.env;
  if (e.fallbackEnv) out += std::string(", ") + e.fallbackEnv;
  return "[" + out + "]";
}

}  // namespace

// Built on the first call and shared until the program ends. It holds the members' initial values
// only; neither file nor environment touches it.
const Settings& Settings::defaults() {
  static const Settings settings;
  return settings;
}

// Applies three layers to the initial values, later ones winning: one settings file, the fallback
// variables, then the settings' own variables. Any refused value throws and no Settings is
// returned. As the file comes first, a bad value in it fails the load even when a variable would
// override it.
Settings Settings::load() {
  Settings s;
  std::vector<std::string> candidates;
  // A file named by VENDAS_CONFIG is the sole candidate and must exist. The usual places are
  // optional: with no file there, the defaults and the environment are enough.
  if (auto p = platform::env("VENDAS_CONFIG")) {
    if (!platform::fileExists(*p)) throw std::runtime_error("Settings file '" + *p + "' not found");
    candidates.push_back(*p);
  } else {
    candidates.push_back(platform::joinPath(platform::executableDir(), "servidor-vendas.conf"));
#ifndef _WIN32
    candidates.push_back("/etc/servidor-vendas/servidor-vendas.conf");
#endif
  }
  for (const auto& path : candidates) {
    if (!platform::fileExists(path)) continue;
    const std::string text = textOf("settings", path);
    // Set only once the text has been read; it keeps its initial value when no settings file
    // exists.
    s.file = path;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      line = trim(line);
      // '#' starts a comment only as the first character of the trimmed line. Later in the line it
      // belongs to the value, so a password may contain it.
      if (line.empty() || line[0] == '#') continue;
      size_t eq = line.find('=');
      if (eq == std::string::npos)
        throw std::runtime_error("Settings file '" + path + "', line " + std::to_string(number) +
                                 ": expected key = value");
      // The first '=' splits the line, so "db_password = a=b" stores "a=b". A key given twice
      // keeps its last value. Nothing after '=' clears a text setting but is refused for a number.
      apply(s, trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    // The first file found is the only one read; candidates are not merged.
    break;
  }
  // This must stay a separate pass before the next one. In a single pass ISC_PASSWORD, on the
  // db_password row, would replace the password that VENDAS_DB_PASSWORD_FILE had set one row
  // earlier. It still overrides a password from the settings file.
  for (const Entry& e : kTable)
    if (e.fallbackEnv)
      if (auto v = platform::env(e.fallbackEnv)) e.apply(s, e, *v);
  // Values from variables go to the setter untrimmed, unlike those from the file.
  for (const Entry& e : kTable)
    if (auto v = platform::env(e.env)) e.apply(s, e, *v);
  return s;
}

// Settings whose key is in `enabled` are written active with the given value, the rest commented
// out with their default: {"port", "9000"} gives "port = 9000". Values are not checked here, keys
// without a table row are ignored, and the first of duplicate keys counts.
std::string Settings::defaultFile(const std::vector<std::pair<std::string, std::string>>& enabled) {
  const Settings defaults;
  std::string out =
      "# Settings of servidor-vendas, the field-sales HTTP server.\n"
      "#\n"
      "# One \"key = value\" per line; '#' starts a comment. Each setting below is shown\n"
      "# with its default, commented out: remove the '#' to change it. The environment\n"
      "# variable named in brackets overrides this file; the options --port and\n"
      "# --log-level override both. The settings are read once, at start.\n"
      "#\n"
      "# This file may hold the database password: keep it readable by root and the\n"
      "# group servidor-vendas only (mode 0640, owner root:servidor-vendas).\n";
  for (const Entry& e : kTable) {
    out += "\n";
    std::istringstream about(e.about);
    // Each line of a description needs its own "# "; without it, load() would take the second line
    // for a setting and throw.
    for (std::string line; std::getline(about, line);) out += "# " + line + "\n";
    // Either limit differing from 0 means a range. db_pool_size gives "# From 1 to 64.
    // [VENDAS_DB_POOL]", a text setting just the bracketed names.
    if (e.min != kNoRange || e.max != kNoRange)
      out += "# From " + std::to_string(e.min) + " to " + std::to_string(e.max) + ". ";
    else
      out += "# ";
    out += envsOf(e) + "\n";
    const auto set = std::find_if(enabled.begin(), enabled.end(), [&](const auto& kv) { return kv.first == e.key; });
    const std::string value = set != enabled.end() ? set->second : e.show(defaults);
    // An empty value is written as "key =" with no trailing space, which load() reads back as
    // empty.
    out += (set != enabled.end() ? "" : "#") + std::string(e.key) + " =" + (value.empty() ? "" : " " + value) + "\n";
  }
  return out;
}

// Lists the variables of the table's rows, fallbacks included. VENDAS_CONFIG is absent because it
// chooses the file and is not itself a setting.
std::vector<std::string> Settings::environmentVariables() {
  std::vector<std::string> names;
  for (const Entry& e : kTable) {
    names.push_back(e.env);
    if (e.fallbackEnv) names.push_back(e.fallbackEnv);
  }
  return names;
}

// Shows the defaults, not the loaded values, so a configured password does not appear in it.
std::string Settings::help() {
  const Settings defaults;
  std::string out;
  for (const Entry& e : kTable) {
    std::string line = "  " + std::string(e.key) + " = " + e.show(defaults);
    // Pads to 46 characters so that the variable names line up, with at least one space after a
    // longer text: 30 characters become 46, and 50 become 51.
    line.resize(std::max<size_t>(line.size() + 1, 46), ' ');
    out += line + envsOf(e) + "\n";
  }
  return out;
}

}  // namespace vendas
