// The program as a process: service mode under a systemd-like parent (a
// notification socket, stop by signal), its log file, and the /install and
// /uninstall switches.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/uCompoundFormData.h"
#include "config/uConsolidacaoCfgFormData.h"
#include "config/uDBCfgFormData.h"
#include "config/uMQTTCfgFormData.h"
#include "host/ChildProcess.h"
#include "host/NotifyListener.h"
#include "host/uService.h"
#include "platform/Paths.h"
#include "support/SignalStatus.h"
#include "support/TestServers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Used by install_without_rights_fails_with_a_message to start programs as the user nobody.
constexpr const char* kRunuser = "/usr/sbin/runuser";

// The program is looked for one folder above the one holding the test binary: a test at
// /b/tests/hosttest gives /b/kovatornixrc. canonical() resolves the /proc link to the real file
// first, so the working directory plays no part.
fs::path programPath() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "kovatornixrc";
}

// Every log file of the service, oldest day first, as one text.
std::string serviceLog(const fs::path& folder) {
  std::vector<fs::path> files;
  // With an error code the iterator does not throw for a folder that does not exist yet; it is
  // simply at its end. logShows() relies on this, since it polls before the service has written
  // anything, and gets "".
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().rfind("KovaResumoConsolidadoSvc_", 0) == 0)
      files.push_back(entry.path());
  // The iterator gives entries in no set order. Tests compare find() offsets to check which line
  // came first, so the files must be joined in a fixed order.
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& f : files) text += ChildProcess::readFile(f);
  return text;
}

// For the message of a failed wait: the child's error output and, while it
// still runs, every thread's stack (read with gdb where it is installed), so
// that a stop that hangs now and then says where.
std::string whyStillRunning(ChildProcess& child) {
  std::string text = "stderr:\n" + child.err();
  // A wait of zero only asks whether the child has ended. If it has, there is no process left for
  // gdb to attach to and the error output is all there is.
  if (child.waitExit(std::chrono::milliseconds(0))) return text;
  const std::string gdb = "/usr/bin/gdb";
  if (!fs::exists(gdb)) return text + "\n(still running; no gdb for its stacks)";
  std::string stacks;
  // Attaching with -p pauses the child while its stacks are read. The macros evaluate a streamed
  // message only when the check fails, so a passing test never pays for this.
  host::runProgram(
      {gdb, "-p", std::to_string(child.pid()), "-batch", "-nx", "-ex", "thread apply all bt"},
      {.quiet = false, .folder = {}, .output = &stacks});
  return text + "\nstill running; its threads:\n" + stacks;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A TCP listener on one loopback address that notices a connection attempt.
class PortWatcher {
 public:
  // Any failure on the way leaves fd_ at -1, which listening() reports; nothing is thrown. The
  // caller decides whether a port that cannot be had matters.
  PortWatcher(int family, int port) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Lets bind succeed although connections of an earlier run on this port are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool bound = false;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // No code here calls accept: once the socket listens, the kernel completes the handshakes
    // itself and queues up the connections, which makes the socket readable for poll.
    if (!bound || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PortWatcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// True when one of the watchers sees a connection within the time-out.
bool connectionArrives(const std::vector<PortWatcher*>& watchers, int timeoutMs) {
  // Watchers without a socket are left out, so a machine with just one of IPv4 and IPv6 can still
  // be watched.
  std::vector<pollfd> fds;
  for (auto* w : watchers)
    if (w->listening()) fds.push_back({w->fd(), POLLIN, 0});
  // With nothing to watch, poll would sleep through the whole time-out for a result that is
  // already known.
  if (fds.empty()) return false;
  // Both a time-out (0) and an error (-1) count as no connection.
  return ::poll(fds.data(), fds.size(), timeoutMs) > 0;
}

class ServiceProcessTest : public ::testing::Test {
 protected:
  // The data folder is set in the test's own environment because writeConfig() asks
  // platform::dataFolder() in this process; the child gets the same value through serviceEnv().
  // logDir is only named here, not created, while unitDir must exist for the install tests. A
  // failed ASSERT in SetUp keeps the test body from running.
  void SetUp() override {
    ::setenv("KOVA_COMMON_APPDATA", appdata.path().c_str(), 1);
    logDir = root.path() / "log";
    unitDir = root.path() / "units";
    fs::create_directories(unitDir);
    notifyPath = (root.path() / "notify").string();
    ASSERT_TRUE(fs::exists(programPath())) << programPath() << " is not built";
  }

  // NOTIFY_SOCKET is passed even by tests that bind no listener at that path. A test that needs
  // another reconnect delay changes the returned map, as the second-stop test does.
  std::map<std::string, std::string> serviceEnv() const {
    return {{"KOVA_COMMON_APPDATA", appdata.path().string()},
            {"KOVA_LOG_DIR", logDir.string()},
            {"NOTIFY_SOCKET", notifyPath},
            {"KOVA_TEST_RECONNECT_MS", "200"}};
  }

  std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env) {
    return children.launch(programPath(), args, env);
  }

  // Before launchConnected() has made a database, the name "none" is written, which is enough for
  // tests that need no working one. An empty server host becomes 127.0.0.1.
  void writeConfig(const std::string& mqttHost, int mqttPort) {
    const auto& pg = testsupport::pgServer();
    config::TDBCfgFormData db;
    db.fill(pg.host.empty() ? "127.0.0.1" : pg.host, database ? database->name() : "none", pg.user,
            pg.password, pg.port);
    config::TMQTTCfgFormData mqtt;
    mqtt.fill(mqttHost, "", "", "", mqttPort, 10, true, false);
    config::TConsolidacaoCfgFormData cons;
    cons.fill(2);
    config::TCompoundFormData file;
    // The collection holds pointers to the locals above, so the file has to be saved before this
    // method returns.
    file.collection = {{"database", &db}, {"mqtt", &mqtt}, {"consolidacao", &cons}};
    file.saveToFile(platform::dataFolder(false) / "conf.json");
  }

  // The service on a fresh database and the test broker, once it has told
  // systemd it is ready and has connected to the broker.
  void launchConnected(NotifyListener& systemd, std::unique_ptr<ChildProcess>& service) {
    // The database must exist before writeConfig(), which puts its name into the file, and the
    // file must be there before the launch. The caller has already bound the listener, so READY=1
    // has somewhere to go. ASSERT leaves only this helper, hence the ASSERT_NO_FATAL_FAILURE
    // around its calls.
    database = std::make_unique<testsupport::TestDatabase>();
    const auto& mq = testsupport::mqttServer();
    writeConfig(mq.host, mq.port);
    service = launch({}, serviceEnv());
    EXPECT_EQ(systemd.receiveState(20), "READY=1");
    ASSERT_TRUE(logShows("[INFO] MQTT connected at " + mq.host + ":" + std::to_string(mq.port)))
        << serviceLog(logDir) << service->err();
  }

  // Reads the whole log again at each poll, so a line left by an earlier run in the same folder
  // matches too. A test that starts the service twice has to clear logDir in between.
  bool logShows(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return testsupport::waitFor([&] { return contains(serviceLog(logDir), text); }, timeout);
  }

  // The order of these members matters: children is initialised from root.path(), so root must
  // come first. Destruction runs backwards, so children goes first, then the database, and the two
  // folders last.
  testsupport::TempDir appdata;
  testsupport::TempDir root;
  fs::path logDir, unitDir;
  std::string notifyPath;
  // Null until launchConnected() fills it.
  std::unique_ptr<testsupport::TestDatabase> database;
  ChildLauncher children{root.path()};
};

}  // namespace

TEST_F(ServiceProcessTest, sigterm_logs_the_stop_and_ends_with_exit_code_0) {
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  NotifyListener systemd(notifyPath);
  std::unique_ptr<ChildProcess> service;
  ASSERT_NO_FATAL_FAILURE(launchConnected(systemd, service));
  service->signal(SIGTERM);
  EXPECT_EQ(service->exitCode(), 0) << whyStillRunning(*service);
  // The datagram waits in the listener's socket buffer, so it can still be read after the sender
  // has exited.
  EXPECT_EQ(systemd.receiveState(5), "STOPPING=1");

  const std::string log = serviceLog(logDir);
  EXPECT_TRUE(contains(log, "[INFO] Ready to start ;)")) << log;
  ASSERT_TRUE(contains(log, "[INFO] Serviço Iniciado...")) << log;
  ASSERT_TRUE(contains(log, "[INFO] Serviço parado...")) << log;
  // Both texts were asserted above. Without that, a missing stop line would give npos, the largest
  // value, and this comparison would pass.
  EXPECT_LT(log.find("Serviço Iniciado..."), log.find("Serviço parado..."));
}

TEST_F(ServiceProcessTest, only_the_loop_thread_takes_the_stop_signals) {
  // A stop request handed to a worker would interrupt its calls; every
  // thread but the main one, which runs the loop, blocks SIGINT and SIGTERM.
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  NotifyListener systemd(notifyPath);
  std::unique_ptr<ChildProcess> service;
  ASSERT_NO_FATAL_FAILURE(launchConnected(systemd, service));

  // Every other thread seen, read until at least three have started (the
  // workers come up while the service connects and starts its first cycle).
  const pid_t loop = service->pid();
  std::map<pid_t, testsupport::TaskSignals> others;
  const bool started = testsupport::waitFor(
      [&] {
        // The map gathers threads over all polls, so one that has already ended still counts
        // towards the three. emplace keeps the first reading of each thread, so the mask checked
        // below is the earliest one seen.
        for (const auto& task : testsupport::taskSignals(loop))
          if (task.tid != loop) others.emplace(task.tid, task);
        return others.size() >= 3;
      },
      10s);
  ASSERT_TRUE(started) << others.size() << " threads besides the loop's";
  for (const auto& [tid, task] : others)
    for (const int sig : {SIGINT, SIGTERM})
      EXPECT_TRUE(testsupport::hasSignal(task.blocked, sig))
          << "thread " << tid << " (" << task.name << "), signal " << sig;
  // The loop's thread blocks every signal only for the moment it starts a
  // thread (the C library does so around the clone).
  const auto loopTakesThem = [loop] {
    for (const auto& task : testsupport::taskSignals(loop))
      if (task.tid == loop)
        return !testsupport::hasSignal(task.blocked, SIGINT) &&
               !testsupport::hasSignal(task.blocked, SIGTERM);
    return false;
  };
  // Polled rather than read once, because a single reading could fall into the moment when
  // everything is blocked.
  EXPECT_TRUE(testsupport::waitFor(loopTakesThem, 5s));
  service->signal(SIGTERM);
  EXPECT_EQ(service->exitCode(), 0) << whyStillRunning(*service);
}

// No broker or database is needed: the configured port has just been found free, and the start is
// seen in the log, so no listener is bound either.
TEST_F(ServiceProcessTest, sigint_stops_the_service_too) {
  writeConfig("127.0.0.1", testsupport::freeTcpPort());
  auto service = launch({}, serviceEnv());
  ASSERT_TRUE(logShows("[INFO] Serviço Iniciado...")) << service->err();
  service->signal(SIGINT);
  EXPECT_EQ(service->exitCode(), 0) << service->err();
  EXPECT_TRUE(contains(serviceLog(logDir), "[INFO] Serviço parado...")) << serviceLog(logDir);
}

TEST_F(ServiceProcessTest, missing_configuration_starts_with_the_default_broker) {
  // The defaults point at localhost:8883; watch that port for the attempt.
  PortWatcher v4(AF_INET, 8883), v6(AF_INET6, 8883);
  // One family is enough, since localhost may resolve to either address. In CI a taken port is a
  // failure, so that the test cannot drop out unnoticed.
  if (!v4.listening() && !v6.listening()) {
    if (testsupport::inCI()) FAIL() << "port 8883 is taken on this machine";
    GTEST_SKIP() << "port 8883 is taken on this machine";
  }
  NotifyListener systemd(notifyPath);
  // No writeConfig() call comes before this, so the data folder holds no conf.json.
  auto service = launch({}, serviceEnv());
  EXPECT_EQ(systemd.receiveState(20), "READY=1");
  ASSERT_TRUE(logShows("[INFO] Serviço Iniciado...")) << service->err();
  const std::string log = serviceLog(logDir);
  ASSERT_TRUE(contains(log, "[INFO] You have to configure this server.")) << log;
  EXPECT_LT(log.find("You have to configure this server."), log.find("Serviço Iniciado..."));
  // The attempt may have come long before this call. It is still found, because nobody accepts it
  // and it stays in the listen queue.
  EXPECT_TRUE(connectionArrives({&v4, &v6}, 20000)) << "no attempt to connect to localhost:8883";

  service->signal(SIGTERM);
  EXPECT_EQ(service->exitCode(), 0) << whyStillRunning(*service);
}

TEST_F(ServiceProcessTest, failing_start_is_logged_and_ends_the_process_with_a_failure) {
  // A configuration whose top level is not an object fails the creation of
  // the server core.
  std::ofstream(platform::dataFolder(false) / "conf.json") << "[1, 2, 3]";
  NotifyListener systemd(notifyPath);
  auto service = launch({}, serviceEnv());
  // The process has ended before the log and the socket are looked at, so nothing more can be
  // added to either.
  EXPECT_EQ(service->exitCode(), 1) << service->err();
  const std::string log = serviceLog(logDir);
  EXPECT_TRUE(contains(log, "[ERROR] Erro ao iniciar o serviço: ")) << log;
  EXPECT_FALSE(contains(log, "Serviço Iniciado...")) << log;
  // One second is enough: a READY=1 sent before the exit would already be queued.
  EXPECT_EQ(systemd.receiveState(1), "") << "a failed start is never reported ready";
}

TEST_F(ServiceProcessTest, second_stop_request_during_shutdown_ends_the_process_at_once) {
  // One refused connection to log, then quiet for an hour.
  writeConfig("127.0.0.1", testsupport::freeTcpPort());
  auto env = serviceEnv();
  // 3600000 ms is one hour, so no further reconnect writes to the log while its file is being
  // swapped.
  env["KOVA_TEST_RECONNECT_MS"] = "3600000";
  NotifyListener systemd(notifyPath);
  auto service = launch({}, env);
  ASSERT_EQ(systemd.receiveState(20), "READY=1");
  // The error line must be in the log before the swap; otherwise it could be the write that
  // blocks, and not the shutdown's.
  ASSERT_TRUE(logShows("[ERROR] MQTT disconnected: ")) << serviceLog(logDir) << service->err();

  // The day's log file becomes a pipe nobody reads: the shutdown's first log
  // line then blocks, so the shutdown is still under way when the second
  // request comes.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(logDir)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  fs::remove(files[0]);
  // Opening a pipe for writing blocks until someone opens it for reading. From here on the test
  // must not call serviceLog() or logShows(), which would become that reader and let the shutdown
  // go on.
  ASSERT_EQ(::mkfifo(files[0].c_str(), 0644), 0);

  service->signal(SIGTERM);
  // Shows that the first request has been taken. Two SIGTERMs sent back to back could merge into
  // one pending signal.
  ASSERT_EQ(systemd.receiveState(20), "STOPPING=1");
  service->signal(SIGTERM);
  // Unlike exitCode(), this gives the raw wait status, which tells death by a signal from a normal
  // exit.
  const auto status = service->waitExit(20s);
  ASSERT_TRUE(status.has_value()) << "the second request did not end the process";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
}

TEST_F(ServiceProcessTest, install_writes_and_enables_the_unit_and_uninstall_removes_it) {
  // Points the switches at the temporary unit folder, where the unit file is then expected.
  const std::map<std::string, std::string> env = {{"KOVA_SYSTEMD_UNIT_DIR", unitDir.string()}};
  const fs::path unitFile = unitDir / "KovaTornixRC.service";

  auto install = launch({"/install"}, env);
  ASSERT_EQ(install->exitCode(), 0) << install->err();
  EXPECT_TRUE(contains(install->out(), "installed")) << install->out();
  ASSERT_TRUE(fs::exists(unitFile));
  const std::string unit = ChildProcess::readFile(unitFile);
  // The line break at the end of each entry makes the value match in full: "Type=notify" followed
  // by more text would not pass.
  const std::vector<std::string> expectedLines = {
      "Description=Kova ResumoConsolidado Svc\n",
      "Type=notify\n",
      "ExecStart=\"" + programPath().string() + "\"\n",
      "Restart=on-failure\n",
      "WantedBy=multi-user.target\n",
      "LogsDirectory=KovaTornixRC\n",
      "Environment=KOVA_LOG_DIR=/var/log/KovaTornixRC\n"};
  for (const auto& line : expectedLines) EXPECT_TRUE(contains(unit, line)) << line << "\n" << unit;
  // perms::all also covers the set-id and sticky bits, so the mode must be exactly 0644.
  EXPECT_EQ(fs::status(unitFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // The check by systemd itself is an extra that runs only where the tool is installed.
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    const std::string check = "/usr/bin/systemd-analyze verify '" + unitFile.string() + "' 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << "systemd-analyze does not accept the unit";
  }

  // Installing again replaces the unit.
  EXPECT_EQ(launch({"-INSTALL", "/SILENT"}, env)->exitCode(), 0);

  auto uninstall = launch({"/uninstall"}, env);
  ASSERT_EQ(uninstall->exitCode(), 0) << uninstall->err();
  EXPECT_TRUE(contains(uninstall->out(), "removed"));
  EXPECT_FALSE(fs::exists(unitFile));

  // With the unit gone, a second uninstall is an error and not a silent success.
  auto again = launch({"/uninstall"}, env);
  EXPECT_EQ(again->exitCode(), 1);
  EXPECT_TRUE(contains(again->err(), "not installed")) << again->err();
}

TEST_F(ServiceProcessTest, silent_switch_keeps_everything_but_errors_quiet) {
  const std::map<std::string, std::string> env = {{"KOVA_SYSTEMD_UNIT_DIR", unitDir.string()}};
  auto install = launch({"/install", "-silent"}, env);
  EXPECT_EQ(install->exitCode(), 0);
  EXPECT_EQ(install->out(), "");
  EXPECT_EQ(install->err(), "");
  auto uninstall = launch({"/uninstall", "/SILENT"}, env);
  EXPECT_EQ(uninstall->exitCode(), 0);
  EXPECT_EQ(uninstall->out() + uninstall->err(), "");

  // The unit was removed just above, so this uninstall must fail.
  auto failing = launch({"/uninstall", "/SILENT"}, env);
  EXPECT_EQ(failing->exitCode(), 1);
  EXPECT_FALSE(failing->err().empty()) << "errors are still reported";
}

TEST_F(ServiceProcessTest, install_into_a_missing_folder_fails_with_a_message) {
  const fs::path missing = root.path() / "no-such-folder";
  auto install = launch({"/install"}, {{"KOVA_SYSTEMD_UNIT_DIR", missing.string()}});
  EXPECT_EQ(install->exitCode(), 1);
  EXPECT_TRUE(contains(install->err(), "does not exist")) << install->err();
  // The folder must not be created as a side effect of the failed install.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ServiceProcessTest, install_without_rights_fails_with_a_message) {
  // Root may write anywhere: as root the install runs as nobody, on a folder
  // of root's that others may only read.
  const bool asRoot = ::geteuid() == 0;
  testsupport::TempDir open;
  const fs::path folder = asRoot ? open.path() / "units" : unitDir;
  fs::path program = programPath();
  // Runs a command line as nobody; the "--" ends runuser's own options, so "/install" and the like
  // reach the program. Only KOVA_SYSTEMD_UNIT_DIR is passed on.
  const auto asNobody = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-u", "nobody", "--"});
    return children.launch(kRunuser, args, {{"KOVA_SYSTEMD_UNIT_DIR", folder.string()}});
  };
  // Adds up to 0755: others may list and enter the folder but not create files in it.
  const auto readOnlyForOthers = fs::perms::owner_all | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec;
  if (asRoot) {
    // The outer folder needs these rights too, since reaching "units" takes search permission on
    // each folder above it.
    fs::permissions(open.path(), readOnlyForOthers);
    fs::create_directory(folder);
    fs::permissions(folder, readOnlyForOthers);
    // Run as nobody, test -x fails also when a folder on the way to the program is closed to that
    // user. The lambda refers to program itself, so the second call below checks the copy.
    const auto nobodyRuns = [&] {
      return fs::exists(kRunuser) && asNobody({"/usr/bin/test", "-x", program})->exitCode() == 0;
    };
    if (!nobodyRuns()) {  // the build tree may be under a folder of root's alone
      fs::copy_file(program, open.path() / program.filename());
      program = open.path() / program.filename();
    }
    if (!nobodyRuns()) {
      const std::string why =
          "the user nobody cannot run " + program.string() + " through " + kRunuser;
      if (testsupport::inCI()) FAIL() << why;
      GTEST_SKIP() << why;
    }
  } else {
    // Mode 0500 denies the owner new files in the folder, while is_empty() below can still list
    // it.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }

  auto install = asRoot ? asNobody({program.string(), "/install"})
                        : launch({"/install"}, {{"KOVA_SYSTEMD_UNIT_DIR", folder.string()}});
  EXPECT_EQ(install->exitCode(), 1);
  const fs::path unitFile = folder / "KovaTornixRC.service";
  EXPECT_TRUE(
      contains(install->err(), "no permission to write " + unitFile.string() + " (run it as root)"))
      << install->err();
  // Not even a partly written or temporary file may be left behind.
  EXPECT_TRUE(fs::is_empty(folder));
  fs::permissions(folder, fs::perms::owner_all);
}

TEST_F(ServiceProcessTest, cfg_word_selects_the_console_in_any_letter_case) {
  const std::map<std::string, std::string> env = {{"KOVA_SYSTEMD_UNIT_DIR", unitDir.string()},
                                                  {"KOVA_LOG_DIR", logDir.string()},
                                                  {"KOVA_CONSOLE_PORT", "0"}};
  // Port 0 lets the kernel pick a free port, so the console's address is known only from its
  // output. The token link in it is taken as the sign that the console is up.
  auto consoleListens = [](ChildProcess& console) {
    return testsupport::waitFor([&] { return contains(console.out(), "/?token="); },
                                std::chrono::seconds(20));
  };
  for (const char* word : {"cfg", "CFG", "Cfg"}) {
    auto console = launch({word}, env);
    ASSERT_TRUE(consoleListens(*console)) << word << console->err();
    EXPECT_TRUE(contains(console->out(), "http://127.0.0.1:")) << console->out();
    console->signal(SIGTERM);
    EXPECT_EQ(console->exitCode(), 0) << word << whyStillRunning(*console);
  }
  // With the console word, /install installs nothing.
  auto both = launch({"cfg", "/install"}, env);
  ASSERT_TRUE(consoleListens(*both)) << both->err();
  both->signal(SIGINT);
  EXPECT_EQ(both->exitCode(), 0);
  EXPECT_FALSE(fs::exists(unitDir / "KovaTornixRC.service"));
  // The consoles above were given the same log folder, so a service start by any of them would
  // show here.
  EXPECT_FALSE(contains(serviceLog(logDir), "Serviço Iniciado...")) << "the service did not run";
}

TEST_F(ServiceProcessTest, console_on_a_busy_port_says_so_and_fails) {
  auto first = launch({"cfg"}, {{"KOVA_LOG_DIR", logDir.string()}, {"KOVA_CONSOLE_PORT", "0"}});
  ASSERT_TRUE(testsupport::waitFor([&] { return contains(first->out(), "/?token="); },
                                   std::chrono::seconds(20)))
      << first->err();
  const std::string out = first->out();
  const auto portStart = out.find("127.0.0.1:") + 10;
  const std::string port = out.substr(portStart, out.find('/', portStart) - portStart);
  // The first console must still be running here, as it is what keeps the port taken; it is
  // stopped at the very end.
  auto second = launch({"cfg"}, {{"KOVA_LOG_DIR", logDir.string()}, {"KOVA_CONSOLE_PORT", port}});
  EXPECT_EQ(second->exitCode(), 1);
  EXPECT_TRUE(contains(second->err(), "127.0.0.1:" + port)) << second->err();
  EXPECT_TRUE(contains(second->err(), "in use")) << second->err();
  // A port that is not a number must be refused with the name of the variable at fault.
  auto bad = launch({"cfg"}, {{"KOVA_LOG_DIR", logDir.string()}, {"KOVA_CONSOLE_PORT", "http"}});
  EXPECT_EQ(bad->exitCode(), 1);
  EXPECT_TRUE(contains(bad->err(), "KOVA_CONSOLE_PORT")) << bad->err();
  first->signal(SIGTERM);
  EXPECT_EQ(first->exitCode(), 0) << whyStillRunning(*first);
}

TEST_F(ServiceProcessTest, cfg_with_a_slash_or_dash_runs_the_service) {
  writeConfig("127.0.0.1", testsupport::freeTcpPort());
  for (const char* word : {"/cfg", "-CFG"}) {
    // Without this the second round would find the first round's start line and send its signal
    // before the service is up.
    fs::remove_all(logDir);
    auto service = launch({word}, serviceEnv());
    ASSERT_TRUE(logShows("[INFO] Serviço Iniciado...")) << word << service->err();
    service->signal(SIGTERM);
    EXPECT_EQ(service->exitCode(), 0) << word << whyStillRunning(*service) << serviceLog(logDir);
  }
}
