// The Windows service: the manager's dispatcher, the control handler and the status
// reports. The exit status of the body becomes the service's specific exit code.
#include "platform/Service.h"

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/Path.h"
#include "platform/StopSignal.h"
#endif

namespace vendas::platform {

#ifdef _WIN32

namespace {

// The dispatcher calls serviceMain on a thread of its own; these hold what it needs.
const ServiceRun* gRun = nullptr;
int gStatus = 0;
SERVICE_STATUS_HANDLE gHandle = nullptr;
std::mutex gStatusMutex;
SERVICE_STATUS gServiceStatus{};

void report(DWORD state, DWORD waitHintMs = 0) {
  std::lock_guard lock(gStatusMutex);
  gServiceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  gServiceStatus.dwCurrentState = state;
  gServiceStatus.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  gServiceStatus.dwWaitHint = waitHintMs;
  if (state == SERVICE_STOPPED && gStatus != 0) {
    gServiceStatus.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    gServiceStatus.dwServiceSpecificExitCode = static_cast<DWORD>(gStatus);
  }
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ++gServiceStatus.dwCheckPoint;
  else gServiceStatus.dwCheckPoint = 0;
  if (gHandle) SetServiceStatus(gHandle, &gServiceStatus);
}

// Sends standard error to the end of `log`. A process started without standard
// handles (as the service manager starts services) may have no standard error
// stream at all: some C runtimes then give it the descriptor -2 and refuse to
// reopen it (Wine's does). There the file becomes descriptor 2 and the stream is
// pointed at it.
void redirectStandardError(const std::filesystem::path& log) {
  if (_wfreopen(log.c_str(), L"a", stderr)) return;
#if defined(__MINGW32__) && !defined(_UCRT)
  const int fd = _wopen(log.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_TEXT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return;
  if (fd != 2) {
    const bool moved = _dup2(fd, 2) == 0;
    _close(fd);
    if (!moved) return;
  }
  stderr->_file = 2;
  stderr->_flag = _IOWRT;
#endif
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // The stop's grace (5 s) and the database's close fit in the hint.
      report(SERVICE_STOP_PENDING, 15'000);
      requestStop(code == SERVICE_CONTROL_STOP ? "service stop" : "system shutdown");
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  const std::wstring name = pathOf(gRun->name).wstring();
  gHandle = RegisterServiceCtrlHandlerExW(name.c_str(), control, nullptr);
  if (!gHandle) {
    gStatus = 1;
    return;
  }
  report(SERVICE_START_PENDING, 30'000);
  // A service has no console: what the program writes to standard error (its log,
  // start-up failures included) goes to the log file.
  const std::filesystem::path log = pathOf(gRun->logFile);
  if (!gRun->logFile.empty()) redirectStandardError(log);
  gStatus = gRun->body([] { report(SERVICE_RUNNING); });
  std::fflush(stderr);
  report(SERVICE_STOPPED);
}

}  // namespace

int runAsService(const ServiceRun& run, std::string& error) {
  gRun = &run;
  std::wstring name = pathOf(run.name).wstring();
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD code = GetLastError();
    error = code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                ? "not started by the service manager (install the service with sc create and start it with sc start)"
                : "cannot connect to the service manager (error " + std::to_string(code) + ")";
    return -1;
  }
  return gStatus;
}

#else

int runAsService(const ServiceRun&, std::string& error) {
  error = "--service runs the program under the Windows service manager; elsewhere run it with --headless";
  return -1;
}

#endif

}  // namespace vendas::platform
