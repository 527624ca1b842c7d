// The customer-visibility switch file "<root>/CVENDEXT.INI" and its value in memory.
//
// Only lines that begin with "CLIVENDEDOR=" in the first column concern the switch;
// the value is the rest of the line, verbatim. Reading detects UTF-8, UTF-16 LE and
// UTF-16 BE byte-order marks and otherwise takes Windows-1252; lines end at CR LF,
// CR or LF. Writing keeps the encoding read (and its byte-order mark), creates a new
// file in Windows-1252 without one, and ends every line with CR LF.
#pragma once

#include <optional>
#include <string>

namespace vendas::switchfile {

// The switch file's path under an installation root.
std::string path(const std::string& root);

// The value of the last switch line; nullopt when the file is missing or has no
// switch line. Throws std::runtime_error when the file exists but cannot be read.
std::optional<std::string> readValue(const std::string& file);

// Sets every switch line to "CLIVENDEDOR=<value>", appending one when there is none,
// or creates the file holding only that line. Throws std::runtime_error naming the
// file when it cannot be created or written; the file is then unchanged.
void writeValue(const std::string& file, const std::string& value);

// CliVendedor: the process-wide copy of the switch value, safe for concurrent use.
std::string cliVendedor();
void setCliVendedor(const std::string& value);

}  // namespace vendas::switchfile
