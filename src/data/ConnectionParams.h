// The connection parameter set of the database module (fdcConexao's Params):
// ordered name=value entries. Free of Firebird headers.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vendas {

// A value with no lock of its own: the module keeps one under its mutex and hands
// out copies (TDM::params).
class ConnectionParams {
 public:
  // Sets name=value; an empty value removes the entry. Names compare ignoring case.
  void set(const std::string& name, const std::string& value);
  // The value of an entry, or "" when absent.
  std::string get(const std::string& name) const;
  bool has(const std::string& name) const;
  void clear() { entries_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool operator==(const ConnectionParams&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace vendas
