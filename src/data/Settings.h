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
//   key                 environment           default
//   root                VENDAS_ROOT           C:\VENTORAX10 on Windows, /var/lib/servidor-vendas elsewhere
//   db_password         VENDAS_DB_PASSWORD,   (none; the embedded engine ignores it)
//                       ISC_PASSWORD
//   db_password_file    VENDAS_DB_PASSWORD_FILE  a file whose first line is the password
//   db_user             ISC_USER              SYSDBA
//   db_charset          VENDAS_DB_CHARSET     WIN1252 (how text columns are converted to UTF-8)
//   db_pool_size        VENDAS_DB_POOL        4
//   db_idle_close_s     VENDAS_DB_IDLE_CLOSE_S  60 (idle attachments close after this long; 0 keeps them)
//   db_lock_timeout_s   VENDAS_DB_LOCK_TIMEOUT_S  10 (longest wait for a row another
//                       transaction holds; the operation then fails and stores nothing)
//   max_upload_rows     VENDAS_MAX_UPLOAD_ROWS  50000 (rows one upload may hold; more are refused
//                       before anything is bound)
//   port                VENDAS_PORT           8080
//   echo_url            VENDAS_ECHO_URL       http://checkip.dyndns.org/
//   echo_timeout_ms     VENDAS_ECHO_TIMEOUT_MS 10000
//   max_body_bytes      VENDAS_MAX_BODY       67108864
//   max_body_bytes_in_flight  VENDAS_MAX_BODY_IN_FLIGHT  536870912 (request bodies being
//                       read or handled, all together; one client address a quarter)
//   idle_timeout_ms     VENDAS_IDLE_TIMEOUT_MS 30000
//   max_sessions        VENDAS_MAX_SESSIONS   10000
//   max_connections     VENDAS_MAX_CONNECTIONS 512
//   max_connections_per_address  VENDAS_MAX_CONNECTIONS_PER_ADDRESS  128
//                       (open connections of one client address, or of one IPv6 /64)
//   min_request_rate    VENDAS_MIN_REQUEST_RATE  512 (bytes per second a request, and its
//                       answer, must keep up after the first 10 s; 0: no floor)
//   request_timeout_ms  VENDAS_REQUEST_TIMEOUT_MS 300000 (a whole request, body included)
//   instance_id         VENDAS_INSTANCE_ID    (none) up to 16 of [a-z0-9]; marks this
//                       instance's session ids so a balancer can route on them
//   log_level           VENDAS_LOG_LEVEL      info
#pragma once

#include <cstdint>
#include <string>

namespace vendas {

struct Settings {
  std::string file;  // the settings file used, "" when none
  std::string root;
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
};

}  // namespace vendas
