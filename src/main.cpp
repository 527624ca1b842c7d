// Program start: reads the options and the settings, then runs the server with
// its operator window or headless.
//
// Exit status: 0 after a clean stop (or --help, --version), 1 when the server
// cannot start (database, port), 2 for a bad option or a bad setting.
#include <cstdio>
#include <cstdlib>
#include <functional>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "data/FirebirdClient.h"
#include "data/Platform.h"
#include "data/Settings.h"
#include "host/DeveloperPages.h"
#include "host/Headless.h"
#include "host/Log.h"
#include "host/OperatorWindow.h"
#include "host/ServerRuntime.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Service.h"
#include "platform/StopSignal.h"

namespace {

constexpr const char* kUsage =
    "Usage: servidor-vendas [OPTION]...\n"
    "The HTTP server of the field-sales system: the sales representatives' mobile apps\n"
    "download catalogues and upload orders through it; it reads and writes the ERP's\n"
    "Firebird database. With a display it opens the operator window; with --headless\n"
    "(and always when there is no display) it connects and serves at once, logging to\n"
    "standard error, until SIGTERM, SIGINT or SIGHUP.\n"
    "\n"
    "  --headless          run without the operator window\n"
    "  --port N            listen on port N instead of the setting 'port'\n"
    "  --config FILE       read the settings from FILE instead of the first that exists of\n"
    "                      $VENDAS_CONFIG, servidor-vendas.conf beside the program and\n"
    "                      /etc/servidor-vendas/servidor-vendas.conf\n"
    "  --log-level LEVEL   error, warning, info or debug, instead of the setting\n"
    "                      'log_level'\n"
    "  --service           run as the Windows service (started by the service manager;\n"
    "                      its log goes to servidor-vendas.log in the installation root)\n"
    "  --write-client-script FILE\n"
    "                      write the browser client script (js/serverfunctions.js)\n"
    "                      to FILE and exit; used when packaging\n"
    "  --write-settings-file FILE\n"
    "                      write the settings file with every setting at its default,\n"
    "                      commented out, to FILE and exit; used when packaging\n"
    "  --help              show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "Exit status: 0 after a clean stop, 1 when the server cannot start (database, port),\n"
    "2 for a bad option or setting.\n"
    "\n"
    "Settings (in the settings file: key = default [environment variables]):\n";

int optionError(const std::string& message) {
  std::fprintf(stderr, "servidor-vendas: %s\nTry 'servidor-vendas --help' for more information.\n", message.c_str());
  return 2;
}

struct Options {
  bool headless = false;
  bool service = false;
  std::optional<int> port;
  std::optional<std::string> config;
  std::optional<vendas::log::Level> logLevel;
};

// Writes `text` to `fileName`; the exit status.
int writeTextFile(const std::string& fileName, const std::string& text) {
  std::FILE* out = vendas::platform::openFile(fileName, "wb");
  bool written = out && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (out && std::fclose(out) != 0) written = false;
  if (written) return 0;
  std::fprintf(stderr, "servidor-vendas: cannot write '%s'\n", fileName.c_str());
  return 1;
}

// Reads the options (UTF-8) into `options`; on an error prints it and gives the
// exit status. Also gives 0 after --help or --version.
std::optional<int> parseOptions(const std::vector<std::string>& args, Options& options) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    if (arg.rfind("--", 0) == 0) {
      if (const size_t eq = arg.find('='); eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg.erase(eq);
      }
    }
    const bool takesValue =
        arg == "--port" || arg == "--config" || arg == "--log-level" || arg == "--write-client-script" ||
        arg == "--write-settings-file";
    if (!takesValue && inlineValue) return optionError("option '" + arg + "' takes no value");
    std::string value;
    if (takesValue) {
      if (inlineValue) value = *inlineValue;
      else if (i + 1 < args.size()) value = args[++i];
      else return optionError("option '" + arg + "' needs a value");
    }

    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(vendas::Settings::help().c_str(), stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("servidor-vendas %s\n", VENDAS_VERSION);
      return 0;
    } else if (arg == "--write-client-script") {
      return writeTextFile(value, vendas::generateServerFunctionsJs());
    } else if (arg == "--write-settings-file") {
      // The package's file names the password file its maintainer scripts create.
      return writeTextFile(value, vendas::Settings::defaultFile({{"db_password_file", "/etc/servidor-vendas/db-password"}}));
    } else if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--service") {
      options.service = options.headless = true;
    } else if (arg == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535)
        return optionError("invalid port '" + value + "' (expected a number from 0 to 65535)");
      options.port = static_cast<int>(port);
    } else if (arg == "--config") {
      if (value.empty()) return optionError("option '--config' needs a file name");
      options.config = value;
    } else if (arg == "--log-level") {
      options.logLevel = vendas::log::parseLevel(value);
      if (!options.logLevel)
        return optionError("invalid log level '" + value + "' (expected error, warning, info or debug)");
    } else {
      return optionError("unknown option '" + arg + "'");
    }
  }
  return std::nullopt;
}

// Reads the settings, loads the database client and runs the server with its
// window or headless; the exit status. `running` (may be empty) is called once a
// headless server listens.
int serve(int argc, char** argv, const Options& options, const std::function<void()>& running) {
  // The settings are read once, here, so that a bad file or value stops the
  // program with its message before anything starts. From here on they are a
  // constant value handed to the part that runs the server.
  if (options.config) vendas::platform::setEnv("VENDAS_CONFIG", *options.config);
  vendas::Settings loaded;
  try {
    loaded = vendas::Settings::load();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "servidor-vendas: %s\n", e.what());
    return 2;
  }
  const vendas::Settings& settings = loaded;
  vendas::log::setLevel(
      options.logLevel.value_or(vendas::log::parseLevel(settings.logLevel).value_or(vendas::log::Level::info)));

  // Where the program loads the database client itself (Windows), a missing client
  // stops it here with one line saying where it was looked for.
  if (const std::optional<std::string> missing = vendas::fbclient::load()) {
    std::fprintf(stderr, "servidor-vendas: %s\n", missing->c_str());
    return 1;
  }

  // With a display the operator window runs the server; without one it runs headless
  // and says why in the log.
  if (!options.headless) {
    const vendas::DisplayCheck display = vendas::checkDisplay();
    if (display.available) {
      // An operator who starts the program from the desktop sees no standard error:
      // the log also goes to a file under the installation root, named in its first line.
      const std::string file = vendas::log::logFilePath(settings.root);
      const std::string problem = vendas::log::openFile(file);
      vendas::logStartLines(settings, "with the operator window; log file " + (problem.empty() ? file : "none"));
      if (!problem.empty()) vendas::log::warning("the log file cannot be written (" + problem + "): logging to standard error only");
      return vendas::runWindowModule(argc, argv, settings, options.port);
    }
    vendas::log::write(display.named ? vendas::log::Level::warning : vendas::log::Level::info,
                       display.reason + ": running headless");
  }
  vendas::HeadlessOptions headless;
  headless.port = options.port;
  headless.onListening = running;
  return vendas::runHeadless(settings, headless);
}

// Runs as the Windows service. Its standard error, and so its log and any start-up
// failure, goes to servidor-vendas.log in the installation root (beside the
// program when the settings cannot be read or the root folder does not exist).
// It works in <root>\work, as the Debian service does, so the connection file is
// <root>\Conexão.ini (the service manager starts services in the system folder).
int serveAsService(int argc, char** argv, const Options& options) {
  if (options.config) vendas::platform::setEnv("VENDAS_CONFIG", *options.config);
  std::string folder = vendas::platform::executableDir();
  try {
    const std::string root = vendas::Settings::load().root;
    if (vendas::platform::directoryExists(root)) folder = root;
  } catch (const std::exception&) {
    // serve() reads them again and writes the failure to the log file.
  }
  vendas::platform::ServiceRun run;
  run.name = "servidor-vendas";
  run.logFile = vendas::platform::joinPath(folder, "servidor-vendas.log");
  vendas::platform::enterDir(vendas::platform::joinPath(folder, "work"));
  run.body = [&](const std::function<void()>& running) { return serve(argc, argv, options, running); };
  std::string error;
  const int status = vendas::platform::runAsService(run, error);
  if (status < 0) {
    std::fprintf(stderr, "servidor-vendas: %s\n", error.c_str());
    return 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // First, before any thread exists: from here on SIGTERM and SIGINT are never lost
  // and always lead to the normal stop, whatever moment of the start-up they meet.
  vendas::platform::watchStopRequests();
  // A log reader that went away (a launcher's pipe, `| head`) gives a failed write
  // to standard error, not the end of the program in the middle of its work.
  vendas::platform::ignoreBrokenPipes();
#if defined(__GLIBC__)
  // Replies of many megabytes are built and freed all day long. Fixed limits keep
  // their buffers in memory of their own, given back to the system when freed:
  // by default the allocator raises its limits after the first big reply and then
  // keeps that much memory in every thread's pool for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
  Options options;
  if (const std::optional<int> done = parseOptions(vendas::platform::arguments(argc, argv), options)) return *done;
  if (options.service) return serveAsService(argc, argv, options);
  return serve(argc, argv, options, {});
}
