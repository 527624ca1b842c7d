// Installation settings: a settings file of "key = value" lines, overridden by the environment.
#include "data/Settings.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "data/Platform.h"

namespace vendas {

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

int64_t toNumber(const std::string& key, const std::string& value, int64_t min, int64_t max) {
  size_t used = 0;
  long long n = 0;
  try {
    n = std::stoll(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != value.size() || n < min || n > max)
    throw std::runtime_error("Invalid value for setting '" + key + "': '" + value + "' (expected a number from " +
                             std::to_string(min) + " to " + std::to_string(max) + ")");
  return n;
}

std::string firstLineOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read the password file '" + path + "'");
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void apply(Settings& s, const std::string& key, const std::string& value) {
  if (key == "root") s.root = value;
  else if (key == "db_password") s.dbPassword = value;
  else if (key == "db_password_file") s.dbPassword = firstLineOf(value);
  else if (key == "db_user") s.dbUser = value;
  else if (key == "db_charset") s.dbCharset = value;
  else if (key == "db_pool_size") s.dbPoolSize = int(toNumber(key, value, 1, 64));
  else if (key == "db_idle_close_s") s.dbIdleCloseS = int(toNumber(key, value, 0, 86400));
  else if (key == "db_lock_timeout_s") s.dbLockTimeoutS = int(toNumber(key, value, 1, 3600));
  else if (key == "max_upload_rows") s.maxUploadRows = int(toNumber(key, value, 1, 10000000));
  else if (key == "port") s.port = int(toNumber(key, value, 1, 65535));
  else if (key == "echo_url") s.echoUrl = value;
  else if (key == "echo_timeout_ms") s.echoTimeoutMs = int(toNumber(key, value, 1, 600000));
  else if (key == "max_body_bytes") s.maxBodyBytes = uint64_t(toNumber(key, value, 1024, int64_t(1) << 40));
  else if (key == "max_body_bytes_in_flight")
    s.maxBodyBytesInFlight = uint64_t(toNumber(key, value, 1024, int64_t(1) << 44));
  else if (key == "idle_timeout_ms") s.idleTimeoutMs = int(toNumber(key, value, 100, 3600000));
  else if (key == "max_sessions") s.maxSessions = int(toNumber(key, value, 1, 10000000));
  else if (key == "max_connections") s.maxConnections = int(toNumber(key, value, 1, 100000));
  else if (key == "max_connections_per_address")
    s.maxConnectionsPerAddress = int(toNumber(key, value, 1, 100000));
  else if (key == "min_request_rate") s.minRequestRate = int(toNumber(key, value, 0, 1 << 30));
  else if (key == "request_timeout_ms") s.requestTimeoutMs = int(toNumber(key, value, 1000, 86400000));
  else if (key == "instance_id") {
    if (value.size() > 16 || !std::all_of(value.begin(), value.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        }))
      throw std::runtime_error("Invalid value for setting 'instance_id': '" + value +
                               "' (expected up to 16 lower-case letters and digits)");
    s.instanceId = value;
  }
  else if (key == "log_level") {
    if (value != "error" && value != "warning" && value != "info" && value != "debug")
      throw std::runtime_error("Invalid value for setting 'log_level': '" + value +
                               "' (expected error, warning, info or debug)");
    s.logLevel = value;
  } else {
    throw std::runtime_error("Unknown setting '" + key + "'");
  }
}

std::string defaultRoot() {
#ifdef _WIN32
  return "C:\\VENTORAX10";
#else
  return "/var/lib/servidor-vendas";
#endif
}

}  // namespace

Settings Settings::load() {
  Settings s;
  s.root = defaultRoot();
  std::vector<std::string> candidates;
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
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read the settings file '" + path + "'");
    s.file = path;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      line = trim(line);
      if (line.empty() || line[0] == '#') continue;
      size_t eq = line.find('=');
      if (eq == std::string::npos)
        throw std::runtime_error("Settings file '" + path + "', line " + std::to_string(number) +
                                 ": expected key = value");
      apply(s, trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    break;
  }
  struct Override { const char* env; const char* key; };
  static constexpr Override kEnv[] = {
      {"VENDAS_ROOT", "root"},
      {"ISC_PASSWORD", "db_password"},
      {"VENDAS_DB_PASSWORD_FILE", "db_password_file"},
      {"VENDAS_DB_PASSWORD", "db_password"},
      {"ISC_USER", "db_user"},
      {"VENDAS_DB_CHARSET", "db_charset"},
      {"VENDAS_DB_POOL", "db_pool_size"},
      {"VENDAS_DB_IDLE_CLOSE_S", "db_idle_close_s"},
      {"VENDAS_DB_LOCK_TIMEOUT_S", "db_lock_timeout_s"},
      {"VENDAS_MAX_UPLOAD_ROWS", "max_upload_rows"},
      {"VENDAS_PORT", "port"},
      {"VENDAS_ECHO_URL", "echo_url"},
      {"VENDAS_ECHO_TIMEOUT_MS", "echo_timeout_ms"},
      {"VENDAS_MAX_BODY", "max_body_bytes"},
      {"VENDAS_MAX_BODY_IN_FLIGHT", "max_body_bytes_in_flight"},
      {"VENDAS_IDLE_TIMEOUT_MS", "idle_timeout_ms"},
      {"VENDAS_MAX_SESSIONS", "max_sessions"},
      {"VENDAS_MAX_CONNECTIONS", "max_connections"},
      {"VENDAS_MAX_CONNECTIONS_PER_ADDRESS", "max_connections_per_address"},
      {"VENDAS_MIN_REQUEST_RATE", "min_request_rate"},
      {"VENDAS_REQUEST_TIMEOUT_MS", "request_timeout_ms"},
      {"VENDAS_INSTANCE_ID", "instance_id"},
      {"VENDAS_LOG_LEVEL", "log_level"},
  };
  for (const auto& o : kEnv)
    if (auto v = platform::env(o.env)) apply(s, o.key, *v);
  return s;
}

}  // namespace vendas
