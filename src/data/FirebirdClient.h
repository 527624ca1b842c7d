// The Firebird client library. On Windows the program loads fbclient.dll when it
// starts (it is not linked with it, so a missing client is one clear line, not a
// system dialog about a missing DLL); elsewhere the program is linked with the
// client and loading always succeeds.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vendas::fbclient {

// Where the client is looked for, in order: fbclient.dll beside the program
// (`programDir`), then in the Firebird installation the registry names
// (`installDir`, when there is one; Firebird 3 and later keep it in the
// installation's root, 2.5 in its bin folder), then the bare name, which the
// system looks for on its search path.
std::vector<std::string> searchOrder(const std::string& programDir, const std::optional<std::string>& installDir);

// The folder of the Firebird installation that the registry names as the default
// instance (HKLM\SOFTWARE\Firebird Project\Firebird Server\Instances, DefaultInstance).
std::optional<std::string> registeredInstallDir();

// Loads the client, once; later calls give the first call's result. nullopt when
// loaded, otherwise one line that says where it looked.
std::optional<std::string> load();

}  // namespace vendas::fbclient
