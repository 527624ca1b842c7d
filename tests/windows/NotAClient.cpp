// DLLs called fbclient.dll that are not the Firebird client: one exports nothing
// the program looks for; with NULL_MASTER, one exports the client's two entry
// points but gives no master interface.
#ifdef NULL_MASTER
extern "C" __declspec(dllexport) void* fb_get_master_interface() { return nullptr; }
extern "C" __declspec(dllexport) long isc_sqlcode(const long*) { return 0; }
#else
extern "C" __declspec(dllexport) int not_a_firebird_client() { return 0; }
#endif
