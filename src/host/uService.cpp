/*
 * Runs the program as a foreground systemd service, or installs or removes the unit that starts
 * it; runServiceHost picks one of the three from the switches. Service mode brings up the log, the
 * server core and its metrics server, then blocks in the event loop until a stop signal, and tears
 * down the metrics server before the core that it reads. Install and uninstall share helpers that
 * find and run systemctl as a child process, and both turn exceptions into a message and an exit
 * code. The list kept by setCommandLine is separate state: runServiceHost reads just the
 * parameters passed to it.
 */
#include "host/uService.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <asio/signal_set.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "host/ServerAssembly.h"
#include "host/SystemdNotify.h"
#include "log/uRegisterLog.h"
#include "platform/File.h"
#include "platform/Paths.h"
#include "platform/StopSignals.h"

extern char** environ;

namespace fs = std::filesystem;

namespace host {

// --- command line ----------------------------------------------------------

namespace {

// Built on first use, so it is ready even for a caller that runs during static initialisation.
// commandLineParams hands out a reference to this same vector, so a later setCommandLine changes
// what its holders see.
std::vector<std::string>& storedParams() {
  static std::vector<std::string> params;
  return params;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which bytes above 0x7f would be as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

void setCommandLine(int argc, const char* const argv[]) {
  // Skips the program name: argc 3 keeps argv[1] and argv[2]. With argc 0 the min makes the range
  // empty instead of starting it past its end.
  storedParams().assign(argv + std::min(argc, 1), argv + argc);
}

const std::vector<std::string>& commandLineParams() { return storedParams(); }

bool hasCmdLineParam(const std::string& word) { return hasCmdLineParam(storedParams(), word); }

bool hasCmdLineParam(const std::vector<std::string>& params, std::string_view word) {
  const std::string wanted = lowerCase(word);
  return std::any_of(params.begin(), params.end(),
                     [&](const std::string& p) { return lowerCase(p) == wanted; });
}

bool hasSwitch(const std::vector<std::string>& params, std::string_view name) {
  const std::string wanted = lowerCase(name);
  return std::any_of(params.begin(), params.end(), [&](const std::string& p) {
    // A lone "/" or "-" is no switch. One leading character is cut, so "/Install" matches
    // "install", while "--install" leaves "-install" and does not.
    return p.size() > 1 && (p[0] == '/' || p[0] == '-') && lowerCase(p.substr(1)) == wanted;
  });
}

// --- the service -------------------------------------------------------------

fs::path logFolder() {
  const char* configured = std::getenv("KOVA_LOG_DIR");
  // A variable set to nothing counts as unset.
  if (configured != nullptr && *configured != '\0') return configured;
  return platform::executableDir() / "Log";
}

TKovaTornixRC::TKovaTornixRC(platform::EventLoop& loop) : loop_(loop) {}

// Members go in reverse order of declaration, so metricsServer_ ends before SrvDataModule even
// when an exception leaves run() ahead of its own resets.
TKovaTornixRC::~TKovaTornixRC() = default;

// Only ever lowers Started, so the caller must pass it in as true. After a failure the members
// built so far stay in place, and run() takes them down.
void TKovaTornixRC::ServiceStart(bool& Started) {
  try {
    logging::TRegisterLog::i();
    logging::TRegisterLog::SetProperties(nullptr, logFolder(), kLogFilePrefix, kMaxLogFiles);
    if (!SrvDataModule) SrvDataModule = createSrvDataModule(loop_, serverOptionsFromEnvironment());
    // Default settings in place of a damaged file would make a server that
    // runs and reaches nothing; systemd restarts us once the file is mended.
    if (SrvDataModule->confDamaged())
      throw std::runtime_error((platform::dataFolder(false) / "conf.json").string() +
                               " is empty or not valid JSON; fix it or save it again from the "
                               "console");
    // Set before start(), so status texts from the start itself reach systemd too. The lambda
    // captures nothing and so does not depend on this object's lifetime.
    SrvDataModule->statusReporter = [](const std::string& text) {
      systemdNotify("STATUS=" + text);
    };
    startMetricsServer();
    LogInfo("Serviço Iniciado...");
    SrvDataModule->start();
  } catch (const std::exception& e) {
    LogError(std::string("Erro ao iniciar o serviço: ") + e.what());
    std::cerr << "Erro ao iniciar o serviço: " << e.what() << "\n";
    // A service that does nothing must not look like it is running:
    // systemd sees the failure and restarts us.
    Started = false;
  } catch (...) {
    LogError("Erro ao iniciar o serviço: unknown error");
    Started = false;
  }
}

void TKovaTornixRC::startMetricsServer() {
  // Read outside the try below, so its exception reaches ServiceStart and fails the start, whereas
  // a server that cannot be created is logged and the service goes on.
  const int port = metricsPortFromEnvironment();  // a wrong value fails the start
  if (port == 0 || metricsServer_) return;
  try {
    metricsServer_ = std::make_unique<TMetricsServer>(loop_, *SrvDataModule, port);
    LogInfo("Metrics at http://127.0.0.1:" + std::to_string(metricsServer_->port()) +
            "/metrics (health: /livez, /readyz)");
  } catch (const std::exception& e) {
    // Summaries are taken all the same; the operator reads why there are no metrics.
    LogError(e.what());
    std::cerr << e.what() << "\n";
  }
}

void TKovaTornixRC::ServiceStop(bool& Stopped) {
  LogInfo("Serviço parado...");
  Stopped = true;
}

int TKovaTornixRC::run() {
  // Registered before the start, so a stop request that comes early waits
  // in the loop instead of killing the process.
  asio::signal_set stopSignals(loop_.context(), SIGTERM, SIGINT);
  bool started = true;
  ServiceStart(started);
  if (!started) {
    // Same order as an orderly stop. SrvDataModule is still null here when creating the core was
    // what failed, so shutdownServer has to accept that.
    metricsServer_.reset();
    shutdownServer(SrvDataModule);
    systemdNotify("STATUS=Start failed; see the log");
    return EXIT_FAILURE;
  }
  // The unit is Type=notify: systemd counts it as starting until this message, within
  // TimeoutStartSec.
  systemdNotify("READY=1");
  // Capturing stopSignals by reference works because the handler does its work inside loop_.run()
  // below, while this frame is alive.
  stopSignals.async_wait([this, &stopSignals](const asio::error_code& ec, int) {
    // An error means the wait was cancelled, for instance by the signal set's destruction, so
    // nothing captured may be touched.
    if (ec) return;
    // From here on a second request ends the process at once.
    stopSignals.clear();
    systemdNotify("STOPPING=1");
    bool stopped = true;
    ServiceStop(stopped);
    // Only makes loop_.run() return; the teardown then happens below, outside any handler of the
    // loop.
    loop_.stop();
  });
  loop_.run();
  // Before the core: its requests read the core. Its stop ends the open
  // connections, so no client holds it.
  metricsServer_.reset();
  shutdownServer(SrvDataModule);  // workers, MQTT, then the pending queue
  return EXIT_SUCCESS;
}

// --- the systemd unit ------------------------------------------------------

namespace {

const std::string kUnitFileName = std::string(kServiceName) + ".service";

// The executable path as one quoted ExecStart word. systemd expands no
// variables in the program path, so a '$' stays as it is ("$$" would stay
// "$$" too). It refuses quotes and backslashes in it however they are
// written ("Executable name contains special characters"): a unit with one
// would be installed and never start.
std::string execStartWord(const std::string& path) {
  std::string out = "\"";
  for (const char c : path) {
    // Compared as unsigned, or the bytes of a UTF-8 path above 0x7f would be negative and count as
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      throw std::invalid_argument("the executable's path holds a control character");
    if (c == '"' || c == '\'' || c == '\\')
      throw std::invalid_argument(std::string("the executable's path holds ") + c +
                                  ", which systemd does not take in a program path");
    // "/opt/50%/svc" comes out as "/opt/50%%/svc" within the quotes, which systemd reads back as a
    // single '%'.
    if (c == '%')
      out += "%%";  // systemd specifiers
    else
      out += c;
  }
  return out + "\"";
}

bool bootedWithSystemd() {
  std::error_code ec;
  // The same test as sd_booted(). An error reads as false, so the systemctl steps that need a
  // running manager are left out.
  return fs::is_directory("/run/systemd/system", ec);
}

void runSystemctl(const fs::path& systemctl, const std::vector<std::string>& args, bool quiet) {
  std::vector<std::string> command{systemctl.string()};
  command.insert(command.end(), args.begin(), args.end());
  // With quiet, systemctl's own error text is dropped too, and the exception below is all the user
  // gets.
  const int code = runProgram(command, {.quiet = quiet, .folder = {}, .output = nullptr});
  if (code != 0) {
    std::string text = "systemctl";
    for (const auto& a : args) text += " " + a;
    // Gives, for example, "systemctl daemon-reload failed (exit code 1)". The code is left out for
    // -1, when the program did not run or could not be waited for.
    throw std::runtime_error(text + " failed" +
                             (code > 0 ? " (exit code " + std::to_string(code) + ")" : ""));
  }
}

std::string explainFileError(const std::error_code& ec, const fs::path& file) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
      ec == std::errc::read_only_file_system)
    return "no permission to write " + file.string() + " (run it as root)";
  return "cannot write " + file.string() + ": " + ec.message();
}

// Writes, flushes and renames into place, then syncs the folder.
void writeFileAtomically(const fs::path& file, const std::string& text) {
  try {
    platform::writeFileAtomically(file, text, 0644);
  } catch (const std::system_error& e) {
    throw std::runtime_error(explainFileError(e.code(), file));
  }
}

bool unitFolderOverridden() {
  const char* configured = std::getenv("KOVA_SYSTEMD_UNIT_DIR");
  return configured != nullptr && *configured != '\0';
}

// An empty path tells install and uninstall to handle the file alone, both for an overridden
// folder and when $PATH has no systemctl.
fs::path systemctlToUse() { return unitFolderOverridden() ? fs::path{} : findInPath("systemctl"); }

void requireFolder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    throw std::runtime_error("the folder " + folder.string() + " does not exist");
}

}  // namespace

std::vector<std::string> disableArguments(bool booted) {
  if (booted) return {"disable", "--now", kUnitFileName};
  return {"disable", kUnitFileName};
}

fs::path findInPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    // For "/a:/b" the pieces are 0..2 and 3..5; then start becomes 6, past the size of 5, and the
    // loop ends. Without a further ':' find gives npos, which min turns into the end of the
    // string.
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
    // Empty pieces, as in "/a::/b", are skipped, not read as the current folder.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

int runProgram(const std::vector<std::string>& args, const TProgramRun& how) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers borrow from args, which outlives the spawn. args must not be empty: its first
  // entry is the program, taken as a path without a search of $PATH.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2] = {-1, -1};
  // O_CLOEXEC keeps both pipe ends out of the new program; the copies made by dup2 do not carry
  // the flag and stay open as its output.
  if (how.output && ::pipe2(fds, O_CLOEXEC) != 0) {
    *how.output +=
        "cannot start " + args.at(0) + ": " + std::generic_category().message(errno) + "\n";
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (how.output) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  } else if (how.quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The change of folder happens in the child before the program starts, so this process keeps its
  // own and a relative program path is resolved from the new one.
  if (!how.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, how.folder.c_str());
  pid_t pid = -1;
  const platform::CleanSpawnAttributes attributes;
  // posix_spawn returns the error number instead of setting errno, hence rc in the message below.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the write end must go before reading, or the read would never see the end of the
  // output. Reading comes before waitpid, since a child blocked on a full pipe would never exit.
  if (how.output) {
    ::close(fds[1]);
    if (rc == 0) {
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) how.output->append(buffer, static_cast<std::size_t>(n));
    } else {
      *how.output +=
          "cannot start " + args.at(0) + ": " + std::generic_category().message(rc) + "\n";
    }
    ::close(fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

fs::path unitDirectory() {
  // unitFolderOverridden has checked that the variable is set, so getenv does not give a null
  // pointer here.
  if (unitFolderOverridden()) return std::getenv("KOVA_SYSTEMD_UNIT_DIR");
  return "/etc/systemd/system";
}

fs::path unitFilePath() { return unitDirectory() / kUnitFileName; }

std::string buildUnitFile(const fs::path& executable) {
  const std::string exec = execStartWord(executable.string());
  // LogsDirectory is relative to /var/log, so kServiceName and kInstalledLogDir must keep naming
  // the same folder. Restart=on-failure relies on run() returning EXIT_FAILURE for a failed start
  // and EXIT_SUCCESS after a requested stop.
  return std::string("# ") + kServiceDisplayName + " (" + kServiceName + ")\n" +
         "[Unit]\n"
         "Description=" +
         kServiceDescription +
         "\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "ExecStart=" +
         exec +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "TimeoutStartSec=30\n"
         "TimeoutStopSec=60\n"
         "LogsDirectory=" +
         kServiceName +
         "\n"
         "Environment=KOVA_LOG_DIR=" +
         kInstalledLogDir +
         "\n"
         // Where Prometheus scrapes /metrics on 127.0.0.1 (0: no metrics).
         "Environment=KOVA_METRICS_PORT=" +
         std::to_string(kDefaultMetricsPort) +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

int installService(bool silent) {
  try {
    const fs::path folder = unitDirectory();
    requireFolder(folder);
    // Resolves symbolic links, so the unit names the real file by its absolute path.
    const fs::path executable = fs::canonical("/proc/self/exe");
    const fs::path file = folder / kUnitFileName;
    // The text is built before anything is written, so a path that execStartWord refuses leaves an
    // installed unit untouched.
    writeFileAtomically(file, buildUnitFile(executable));
    if (const fs::path systemctl = systemctlToUse(); !systemctl.empty()) {
      // daemon-reload talks to the running manager; enable only makes links and works without one.
      if (bootedWithSystemd()) runSystemctl(systemctl, {"daemon-reload"}, silent);
      runSystemctl(systemctl, {"enable", kUnitFileName}, silent);
    }
    if (!silent) std::cout << "Service " << kServiceName << " installed: " << file.string() << "\n";
    return EXIT_SUCCESS;
  } catch (const std::exception& e) {
    std::cerr << "Cannot install the service " << kServiceName << ": " << e.what() << "\n";
    return EXIT_FAILURE;
  }
}

int uninstallService(bool silent) {
  try {
    const fs::path folder = unitDirectory();
    requireFolder(folder);
    const fs::path file = folder / kUnitFileName;
    std::error_code ec;
    if (!fs::exists(file, ec))
      throw std::runtime_error(std::string("the service is not installed (") + file.string() +
                               " not found)");
    const fs::path systemctl = systemctlToUse();
    // Runs while the unit file still exists, because systemctl needs it to find the unit. If this
    // throws, the file stays and the uninstall can be repeated.
    if (!systemctl.empty()) runSystemctl(systemctl, disableArguments(bootedWithSystemd()), silent);
    // remove gives false without an error when the file has gone in the meantime, which counts as
    // removed.
    if (!fs::remove(file, ec) && ec) throw std::runtime_error(explainFileError(ec, file));
    if (!systemctl.empty() && bootedWithSystemd())
      runSystemctl(systemctl, {"daemon-reload"}, silent);
    if (!silent) std::cout << "Service " << kServiceName << " removed: " << file.string() << "\n";
    return EXIT_SUCCESS;
  } catch (const std::exception& e) {
    std::cerr << "Cannot uninstall the service " << kServiceName << ": " << e.what() << "\n";
    return EXIT_FAILURE;
  }
}

int runServiceHost(const std::vector<std::string>& params) {
  const bool silent = hasSwitch(params, "silent");
  // Install wins when both switches are given, and neither path creates the loop or the service.
  if (hasSwitch(params, "install")) return installService(silent);
  if (hasSwitch(params, "uninstall")) return uninstallService(silent);
  // Declared before the service, which keeps a reference to it, so it is destroyed after it.
  platform::EventLoop loop;
  TKovaTornixRC service(loop);
  return service.run();
}

}  // namespace host
