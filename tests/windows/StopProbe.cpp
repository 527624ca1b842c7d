// A headless listener without the database, stopped the way the program stops:
// the same stop requests (platform/StopSignal.h, watched from the first line of
// main) and the same grace for the requests in progress (kStopGraceMs). It echoes
// each request's body. The console-stop tests run it in a console of its own.
//
// usage: stop_probe OUTPUT_FILE [--service]
// It writes to OUTPUT_FILE "listening PORT", then "stopping on NAME" once asked to
// stop, then "stopped" before it exits 0; its request lines go there too. With
// --service it runs under the service manager (platform/Service.h) as the program
// does, reporting itself running once it listens.
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "host/HttpListener.h"
#include "platform/Service.h"
#include "platform/StopSignal.h"

namespace {

std::FILE* gOut = nullptr;
std::mutex gOutMutex;

void say(const std::string& line) {
  std::lock_guard lock(gOutMutex);
  std::fprintf(gOut, "%s\n", line.c_str());
  std::fflush(gOut);
}

}  // namespace

// Listens until a stop request, then stops with the grace; the exit status.
int serve(const std::function<void()>& running) {
  vendas::HttpListener listener([](const vendas::HttpRequest& request) {
    vendas::HttpResponse response;
    response.contentType = "text/plain";
    response.body = request.body;
    return response;
  });
  vendas::ListenerOptions options;
  options.port = 0;
  options.drainWaitMs = vendas::kStopGraceMs;
  options.deactivateWaitMs = 1'000;
  options.log = say;
  listener.activate(options);
  say("listening " + std::to_string(listener.port()));
  if (running) running();

  const vendas::platform::StopRequest request = vendas::platform::waitForStop();
  say(std::string("stopping on ") + request.name);
  listener.deactivate();
  say("stopped");
  return 0;
}

int main(int argc, char** argv) {
  vendas::platform::watchStopRequests();
  const bool service = argc == 3 && std::string(argv[2]) == "--service";
  if ((argc != 2 && !service) || !(gOut = std::fopen(argv[1], "wb"))) return 2;
  if (!service) return serve({});
  vendas::platform::ServiceRun run;
  run.name = "stop-probe";
  run.body = serve;
  std::string error;
  const int status = vendas::platform::runAsService(run, error);
  if (status < 0) say("not a service: " + error);
  return status < 0 ? 1 : status;
}
