#pragma once
// The program's service mode and its host: the command line, the service
// object that brings up the server core under systemd, and the /install and
// /uninstall switches that write or remove its systemd unit.
//
// Service mode runs in the foreground. SIGTERM or SIGINT, delivered into the
// main loop, is the stop request; a second one during the shutdown ends the
// process at once (the default action). When systemd started us
// (Type=notify) it hears READY=1 once the server core has started and
// STOPPING=1 at the stop request.
//
// Environment:
//   KOVA_LOG_DIR           log folder (default: "Log" beside the executable)
//   KOVA_SYSTEMD_UNIT_DIR  where /install and /uninstall put the unit
//                          (default /etc/systemd/system); when set,
//                          systemctl is not run

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/uSrvDataModule.h"
#include "host/MetricsServer.h"
#include "platform/EventLoop.h"

namespace host {

// --- command line ----------------------------------------------------------

// How runProgram runs a program: quiet, its output goes to /dev/null; with
// output, its standard output and error are collected there (and why it
// could not be started); in folder when one is given.
struct TProgramRun {
  bool quiet = false;
  std::filesystem::path folder;
  std::string* output = nullptr;
};
// Runs a program (argv[0] a path) to its end with the environment of this
// process, no blocked signals and no input; its exit status, 128 + the
// signal that ended it, or -1 when it could not be started.
int runProgram(const std::vector<std::string>& args, const TProgramRun& how = {});
// The first executable file named program in $PATH (/usr/bin:/bin when it
// is not set), or an empty path.
std::filesystem::path findInPath(const std::string& program);

// Keeps the process's parameters 1..N for hasCmdLineParam.
void setCommandLine(int argc, const char* const argv[]);
const std::vector<std::string>& commandLineParams();

// True when one of the parameters equals word, both lower-cased; the whole
// parameter is compared, so "/cfg" or "-cfg" does not match "cfg".
bool hasCmdLineParam(const std::string& word);
bool hasCmdLineParam(const std::vector<std::string>& params, std::string_view word);

// A service-host switch: "/name" or "-name", any letter case.
bool hasSwitch(const std::vector<std::string>& params, std::string_view name);

// --- the service -------------------------------------------------------------

inline constexpr const char* kServiceName = "KovaTornixRC";
inline constexpr const char* kServiceDisplayName = "Kova Resumo Consolidado Svc";
inline constexpr const char* kServiceDescription = "Kova ResumoConsolidado Svc";
inline constexpr const char* kLogFilePrefix = "KovaResumoConsolidadoSvc";
inline constexpr int kMaxLogFiles = 30;
// Where the installed service writes its log (systemd creates it).
inline constexpr const char* kInstalledLogDir = "/var/log/KovaTornixRC";

// $KOVA_LOG_DIR, or the folder "Log" beside the executable.
std::filesystem::path logFolder();

class TKovaTornixRC {
 public:
  explicit TKovaTornixRC(platform::EventLoop& loop);
  ~TKovaTornixRC();
  TKovaTornixRC(const TKovaTornixRC&) = delete;
  TKovaTornixRC& operator=(const TKovaTornixRC&) = delete;

  // Sets up the log register, creates the server core and starts it
  // without notification. A failure is logged and leaves Started false.
  void ServiceStart(bool& Started);
  // Logs the stop; the server core goes with this object.
  void ServiceStop(bool& Stopped);

  // The whole service mode: start, run the loop until a stop request,
  // destroy the server core, then write out the pending-summary queue
  // (host::shutdownServer). 0 after an orderly stop, 1 when the start
  // failed.
  int run();

  core::TSrvDataModule* srvDataModule() { return SrvDataModule.get(); }

 private:
  // Serves the metrics unless KOVA_METRICS_PORT is 0; a port that cannot be
  // bound is logged and the service runs without them.
  void startMetricsServer();

  platform::EventLoop& loop_;
  std::unique_ptr<core::TSrvDataModule> SrvDataModule;
  // /metrics, /livez and /readyz (KOVA_METRICS_PORT); ends before the core.
  std::unique_ptr<TMetricsServer> metricsServer_;
};

// --- the systemd unit ------------------------------------------------------

// $KOVA_SYSTEMD_UNIT_DIR, or /etc/systemd/system.
std::filesystem::path unitDirectory();
std::filesystem::path unitFilePath();
// The unit text for the executable at that absolute path. Throws
// std::invalid_argument for a path systemd cannot take (control characters,
// quotes, backslashes).
std::string buildUnitFile(const std::filesystem::path& executable);

// The systemctl arguments that disable the unit: with "--now" (stop it too)
// only when booted is true, since without a running systemd (a container, a
// chroot) the stop fails.
std::vector<std::string> disableArguments(bool booted);

// Write and enable / disable and remove the unit. 0 on success; otherwise a
// message on stderr and 1. silent: nothing but errors is printed.
int installService(bool silent);
int uninstallService(bool silent);

// The service host: /install, /uninstall, else service mode.
int runServiceHost(const std::vector<std::string>& params);

}  // namespace host
