// Finding and loading the Firebird client library, and its two plain entry points
// the database module calls (the OO API's master interface, the SQL code of a status).
#include "data/FirebirdClient.h"

#include <mutex>
#include <stdexcept>

#include "data/FirebirdApi.h"
#include "data/Platform.h"
#include "platform/Library.h"
#include "platform/Registry.h"

namespace vendas::fbclient {

namespace {

#ifdef _WIN32
constexpr bool kLoadedAtStart = true;
constexpr const char* kClientFile = "fbclient.dll";
#else
constexpr bool kLoadedAtStart = false;
constexpr const char* kClientFile = "libfbclient.so.2";
#endif

using GetMaster = Firebird::IMaster* (*)();
using SqlCode = ISC_LONG (*)(const ISC_STATUS*);

struct Entries {
  GetMaster getMaster = nullptr;
  SqlCode sqlCode = nullptr;
  std::optional<std::string> failure;
};

// Joins the places looked at as "a, b and c".
std::string listOf(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

Entries loadEntries() {
  Entries entries;
  if (!kLoadedAtStart) {
#ifndef _WIN32
    entries.getMaster = &Firebird::fb_get_master_interface;
    entries.sqlCode = &isc_sqlcode;
#endif
    return entries;
  }
  const std::optional<std::string> installDir = registeredInstallDir();
  std::vector<std::string> looked;
  for (const std::string& path : searchOrder(platform::executableDir(), installDir)) {
    const bool onSearchPath = path == kClientFile;
    if (!onSearchPath && !platform::fileExists(path)) {
      looked.push_back(path);
      continue;
    }
    platform::Library library;
    if (!library.open(path)) {
      looked.push_back(onSearchPath ? "the system's search path (" + library.error() + ")" : library.error());
      continue;
    }
    entries.getMaster = library.function<GetMaster>("fb_get_master_interface");
    entries.sqlCode = library.function<SqlCode>("isc_sqlcode");
    // A client gives its master interface at once (a static object): one that
    // gives none would fail at the first query instead of here.
    if (entries.getMaster && entries.sqlCode && entries.getMaster()) return entries;
    looked.push_back(path + " (not a Firebird 3 or later client)");
  }
  if (!installDir) looked.insert(looked.begin() + 1, "no Firebird installation named in the registry");
  entries.getMaster = nullptr;
  entries.sqlCode = nullptr;
  entries.failure = std::string("the Firebird client (") + kClientFile + ") was not found; looked at " +
                    listOf(looked) + ". Install the Firebird client or put " + kClientFile + " beside the program.";
  return entries;
}

const Entries& entries() {
  static const Entries loaded = loadEntries();
  return loaded;
}

// The entry points; throws when the client could not be loaded.
const Entries& loadedEntries() {
  const Entries& e = entries();
  if (e.failure) throw std::runtime_error(*e.failure);
  return e;
}

}  // namespace

std::vector<std::string> searchOrder(const std::string& programDir, const std::optional<std::string>& installDir) {
  std::vector<std::string> order = {platform::joinPath(programDir, kClientFile)};
  if (installDir && !installDir->empty()) {
    order.push_back(platform::joinPath(*installDir, kClientFile));
    order.push_back(platform::joinPath(platform::joinPath(*installDir, "bin"), kClientFile));
  }
  order.push_back(kClientFile);
  return order;
}

std::optional<std::string> registeredInstallDir() {
  return platform::machineRegistryText("SOFTWARE\\Firebird Project\\Firebird Server\\Instances", "DefaultInstance");
}

std::optional<std::string> load() { return entries().failure; }

}  // namespace vendas::fbclient

namespace vendas::fbapi {

IMaster* master() {
  static IMaster* const m = fbclient::loadedEntries().getMaster();
  return m;
}

int sqlCodeOf(IStatus* status) { return int(fbclient::loadedEntries().sqlCode(status->getErrors())); }

}  // namespace vendas::fbapi
