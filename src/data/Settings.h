// Installation settings: what the installation decides rather than the program.
//
// Parsed by Settings::load() from a settings file of "key = value" lines ('#'
// starts a comment), then overridden by the environment. The file is the first
// that exists of: $VENDAS_CONFIG, <program dir>/servidor-vendas.conf,
// /etc/servidor-vendas/servidor-vendas.conf.
//
// The program loads them once, at start, and from then on they are a constant
// value: the runtime (host/ServerRuntime) keeps that value and hands each part
// what it needs when it is built (the database module its pool, credentials,
// character set, lock time-out, root and upload limit; the sessions their limit
// and instance id; the listener its options; the window its port and address
// lookup). Nothing reads the file or the environment again while the server runs,
// so a unit of work sees the same values from its start to its end. There is no
// process-wide instance: a part that needs a value asks its owner for it.
//
// Each setting's key, environment variables, range and description are one row
// of the table in Settings.cpp; its default is the member's initial value below.
// The commented settings file the package installs and --help are written from
// that table (defaultFile, help).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vendas {

struct Settings {
  std::string file;  // the settings file used, "" when none
#ifdef _WIN32
  std::string root = "C:\\VENTORAX10";
#else
  std::string root = "/var/lib/servidor-vendas";
#endif
  std::string dbPassword;
  std::string dbUser = "SYSDBA";
  std::string dbCharset = "WIN1252";
  int dbPoolSize = 4;
  int dbIdleCloseS = 60;  // idle attachments close after this long; 0 keeps them
  int dbLockTimeoutS = 10;  // longest wait for a row another transaction holds
  int maxUploadRows = 50000;  // rows one upload may hold
  int port = 8080;
  std::string echoUrl = "http://checkip.dyndns.org/";
  int echoTimeoutMs = 10000;
  uint64_t maxBodyBytes = 64ull * 1024 * 1024;
  uint64_t maxBodyBytesInFlight = 512ull * 1024 * 1024;
  int idleTimeoutMs = 30000;
  int maxSessions = 10000;
  int maxConnections = 10000;
  int maxConnectionsPerAddress = 128;
  int minRequestRate = 512;
  int requestTimeoutMs = 300000;
  std::string instanceId;
  std::string logLevel = "info";

  // Parses the settings file and the environment; throws std::runtime_error naming
  // a bad key or value. The program calls it once, at start.
  static Settings load();
  // Every setting at its default (the initial values above): where the parts a
  // setting configures take their own defaults from.
  static const Settings& defaults();

  // The settings file with every setting described and shown at its default,
  // commented out, except the `enabled` ones (key, value), which are set.
  static std::string defaultFile(const std::vector<std::pair<std::string, std::string>>& enabled = {});
  // One line per setting for --help: key = default [environment variables].
  static std::string help();
  // Every environment variable that overrides a setting.
  static std::vector<std::string> environmentVariables();
};

}  // namespace vendas
