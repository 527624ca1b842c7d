// The JSON body reader: arbitrary bodies posted to the operations that read a body
// (the two uploads, and the echo operations with quoted method segments). The first
// byte chooses the operation and the HTTP method; the rest is the body.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kTargets[] = {
      "/datasnap/rest/TServerMethods1/%22PutPedido%22", "/datasnap/rest/TServerMethods1/%22PutItens%22",
      "/datasnap/rest/TServerMethods1/%22PutItens%22/1006", "/datasnap/rest/TServerMethods1/%22EchoString%22",
      "/datasnap/rest/TServerMethods1/%22ReverseString%22", "/datasnap/rest/TServerMethods1/%22GetClientes%22/1"};
  constexpr size_t kCount = sizeof kTargets / sizeof *kTargets;
  vendas::HttpRequest request;
  request.method = (data[0] / kCount) % 2 ? "PUT" : "POST";
  request.target = kTargets[data[0] % kCount];
  request.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  request.remoteAddress = "127.0.0.1";
  fuzzing::answer(request);
  return 0;
}
