// The connection parameter set: ordered name=value entries, names compared ignoring case.
#include "data/ConnectionParams.h"

#include <algorithm>

#include "text/Text.h"

namespace vendas {

// Looking the name up first keeps at most one entry per name, in whatever case it is given.
void ConnectionParams::set(const std::string& name, const std::string& value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](auto& e) { return text::iequals(e.first, name); });
  if (value.empty()) {
    if (it != entries_.end()) entries_.erase(it);
  } else if (it != entries_.end()) {
    // Only the value changes: after "Port"=1, setting "PORT"=2 leaves "Port"=2 in its old place.
    it->second = value;
  } else {
    entries_.emplace_back(name, value);
  }
}

std::string ConnectionParams::get(const std::string& name) const {
  for (const auto& e : entries_)
    if (text::iequals(e.first, name)) return e.second;
  // Unambiguous, since set never stores an empty value.
  return "";
}

bool ConnectionParams::has(const std::string& name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](auto& e) { return text::iequals(e.first, name); });
}

}  // namespace vendas
