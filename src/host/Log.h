// The program's log: one line per event on standard error, for people and for the
// system journal.
//
//   <UTC time> <level> <message>
//   2025-03-01T12:00:00.123Z info listening on port 8080
//
// Lines below the chosen level are dropped. Lines of level info and debug are
// written together, each within 50 ms of being logged; a warning or an error
// line at once, after every line logged before it (see flush). When standard
// error stops taking lines (a pipe nobody reads, a paused terminal) no caller
// waits for it more than a second: at most 4 MiB of lines wait for it, those
// beyond are dropped, and a warning line says how many once it takes lines again. When standard error is the journal
// (systemd sets JOURNAL_STREAM to its device and inode), each line also starts
// with the journal's priority prefix ("<3>" error ... "<7>" debug), so
// `journalctl -p warning` works. A message never spans lines: line breaks inside
// it become " | " and other control bytes are escaped.
//
// With the operator window the lines also go to a file under the installation
// root (logFilePath), bounded in size: when a line would take it past its limit
// the file is renamed to "<file>.1" (the older ones move up to "<file>.<keep>", the
// oldest is dropped) and a new one begins. The file's lines carry no journal prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vendas::log {

enum class Level { error = 0, warning = 1, info = 2, debug = 3 };

// "error", "warning", "info" or "debug"; nullopt for anything else.
std::optional<Level> parseLevel(std::string_view text);
const char* levelName(Level level);

// Lines above `level` are dropped from now on. The start level is info.
void setLevel(Level level);
Level level();
bool enabled(Level level);

// Writes one line when `level` is enabled. Safe from any thread.
void write(Level level, std::string_view message);
// Writes every line logged so far now, unless standard error has not taken the
// lines before them for a second. The program's end does it too.
void flush();
inline void error(std::string_view message) { write(Level::error, message); }
inline void warning(std::string_view message) { write(Level::warning, message); }
inline void info(std::string_view message) { write(Level::info, message); }
inline void debug(std::string_view message) { write(Level::debug, message); }

// The log file of a run with the operator window: <root>/logs/servidor-vendas.log.
std::string logFilePath(const std::string& root);

inline constexpr uint64_t kLogFileMaxBytes = 10 * 1024 * 1024;
inline constexpr int kLogFileKeep = 3;

// From now on every line written also goes to the file `path` (appended; its folder
// is created), rotated as above. Returns why the file cannot be opened, or "" when
// it is open; the lines still go to standard error either way.
std::string openFile(const std::string& path, uint64_t maxBytes = kLogFileMaxBytes, int keep = kLogFileKeep);
// Lines go to standard error only again.
void closeFile();

// The current time in UTC as the log writes it: 2026-01-31T12:34:56.789Z.
std::string utcTimestamp();

// Writes a line that already starts with its own time stamp (the listener's request
// lines: "<time> <peer> <method> <path> <status> <ms>ms <bytes>B"), putting the
// level after the time stamp.
void writeStamped(Level level, std::string_view stampedLine);

// The message with what may be data taken out, for errors that can quote what a
// client sent: the message ends at its first quote, shown as "?" (a quoted value
// can look like any name and can hold the quote itself or a line break), and the
// key value Firebird reports with a unique-key violation is dropped.
std::string maskValues(std::string_view message);

}  // namespace vendas::log
