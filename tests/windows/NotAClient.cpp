// A DLL called fbclient.dll that is not the Firebird client: it exports nothing
// the program looks for.
extern "C" __declspec(dllexport) int not_a_firebird_client() { return 0; }
