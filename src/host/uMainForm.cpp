/*
 * Keeps the operator console's state, carries out its buttons, and runs the scripts that install
 * or remove the service. FormShow creates the server core and binds the configuration frames to
 * it; creation can fail, so the handlers test for a missing core first. The two background
 * operations, persisting summaries and publishing totals, start only while the server is idle, and
 * the destructor ends them before the core goes. The script functions at the end use none of the
 * form's state: they write a shell script into a private folder, choose how it gets root rights,
 * run it and report the outcome.
 */
#include "host/uMainForm.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "consolidation/uTotalPulsesPublisher.h"
#include "host/ServerAssembly.h"
#include "host/uService.h"
#include "ingest/uThPersisteResumo.h"
#include "log/uRegisterLog.h"
#include "platform/File.h"
#include "platform/StopSignals.h"
#include "webapi/webapi.dao.pgConsolidatedDao.h"

extern char** environ;

namespace fs = std::filesystem;

namespace host {

// Grey leaves the switch for the final return, which also serves a value outside the enumeration.
const char* lampColorName(TLampColor color) {
  switch (color) {
    case TLampColor::green:
      return "green";
    case TLampColor::yellow:
      return "yellow";
    case TLampColor::red:
      return "red";
    case TLampColor::grey:
      break;
  }
  return "grey";
}

// The total-pulses button's background task: waits for the MQTT connection,
// publishes, then releases the connection and disconnects the client.
class TPublishTask {
 public:
  // The open connection moves into the thread's closure, which is mutable because run() takes it
  // by non-const reference. The core is only referred to, so this task must be destroyed before
  // the core. notices_ is declared before thread_ and so exists when the thread starts.
  TPublishTask(platform::EventLoop& loop, core::TSrvDataModule& core, db::Connection conn,
               db::ConnectionParams database, std::chrono::milliseconds connectWait)
      : thread_(platform::startThread<std::jthread>([this, &loop, &core, conn = std::move(conn),
                                                     database = std::move(database),
                                                     connectWait](std::stop_token stop) mutable {
          run(std::move(stop), core, conn, database, connectWait);
          // The client belongs to the loop.
          notices_.post(loop, [&core] { core.mqttCli.Disconnect(); });
        })) {}
  // Ends the wait early and joins; a disconnection still queued is dropped.
  ~TPublishTask() {
    // The thread posts the disconnection as its last act, so joining first means the withdrawal
    // finds whatever was queued; that notice refers to the core and must not run after it. The
    // stop request shortens the wait for MQTT, but a publication already under way is waited for.
    thread_.request_stop();
    thread_.join();
    notices_.withdraw();
  }

 private:
  static void run(std::stop_token stop, core::TSrvDataModule& core, db::Connection& conn,
                  const db::ConnectionParams& database, std::chrono::milliseconds connectWait) {
    LogInfo("Waiting for MQTT connection...");
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // An interruptible sleep: nobody notifies cv and the predicate stays false, so only a stop
    // request ends it before connectWait. A connection made after 300 ms of the default 2000 is
    // still used only at 2000.
    cv.wait_for(lock, std::move(stop), connectWait, [] { return false; });
    if (core.mqttCli.IsConnected()) {
      try {
        LogInfo("Filling necessary settings...");
        LogInfo("Running...");
        consolidation::TTotalPulsesPublisher::Run(
            conn, core.mqttCli, std::make_shared<webapi::TPgConsolidatedDao>(database));
        LogInfo("Endede");
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the process; caught here, it also
        // lets the connection be closed and the disconnection be posted.
        LogError(e.what());
      }
    } else {
      LogError("MQTT was not connected.");
    }
    conn.close();
  }

  platform::NoticeSender notices_;
  std::jthread thread_;
};

TMainForm::TMainForm(platform::EventLoop& loop, TMainFormOptions options)
    : loop_(loop), options_(std::move(options)) {
  logging::TRegisterLog::i();
  if (options_.logtela)
    logging::TRegisterLog::SetProperties(logMemo_, options_.logFolder, kScreenLogFilePrefix,
                                         kMaxLogFiles);
  else
    logging::TRegisterLog::SetProperties(nullptr, options_.logFolder, kLogFilePrefix, kMaxLogFiles);
}

// The order matters: the publish task refers to the core, and the frames point to configuration
// sections inside it, so the task is ended and the frames are unbound before the core is
// destroyed. The log register goes after the core, whose shutdown still logs.
TMainForm::~TMainForm() {
  endPersistResumos();
  publishTask_.reset();
  dbForm.setFormData(nullptr);
  mqttForm.setFormData(nullptr);
  ConsolidacaoCfgForm.setFormData(nullptr);
  // The pending queue ends here, while its last lines can still be logged.
  shutdownServer(SrvDataModule);
  logging::TRegisterLog::myFree();
  logMemo_->close();
}

// A failed creation is logged and leaves the core null; the form still comes up, with a grey lamp
// and both buttons disabled. The system_error handler stands first because the general one would
// catch that type too.
void TMainForm::FormShow() {
  try {
    SrvDataModule = createSrvDataModule(loop_, options_.serverOptions);
  } catch (const std::system_error& e) {
    // What the file functions throw (std::filesystem_error and
    // std::ios_base::failure are of this kind too): a file that cannot be
    // read or written.
    LogError(std::string("Erro de arquivo: ") + e.what());
  } catch (const std::exception& e) {
    LogError(std::string("Erro crítico: ") + e.what());
  }
  Caption = std::string(kConsoleCaption) + " - " + kConsoleVersion;
  if (SrvDataModule) bindConfigFrames();
  updateForm();
}

// Each frame gets a pointer to a section inside the core, not a copy, and is bound before its
// fields are filled from it.
void TMainForm::bindConfigFrames() {
  dbForm.setFormData(&SrvDataModule->dbCfg);
  dbForm.FillFields();
  mqttForm.setFormData(&SrvDataModule->mqttCfg);
  mqttForm.FillFields();
  mqttForm.hideReconnectionAndClientID();
  ConsolidacaoCfgForm.setFormData(&SrvDataModule->consolidacaoCfg);
  ConsolidacaoCfgForm.FillFields();
}

// Both buttons are enabled whenever a core exists, whatever its status; the click handlers check
// the status themselves. The core also calls this through the callback given to start().
void TMainForm::updateForm() {
  btnStartEnabled = btnStopEnabled = SrvDataModule != nullptr;
  if (!SrvDataModule) {
    shapeStatus = TLampColor::grey;
    return;
  }
  switch (SrvDataModule->status()) {
    case core::TCmsStatus::ssIniciado:
      shapeStatus = TLampColor::green;
      break;
    case core::TCmsStatus::ssErroDB:
    case core::TCmsStatus::ssErroMQTT:
      shapeStatus = TLampColor::yellow;
      break;
    case core::TCmsStatus::ssNaoConectado:
    case core::TCmsStatus::ssParado:
      shapeStatus = TLampColor::red;
      break;
  }
}

// Only the text changes here, while the lamp changes in updateForm, so the two can differ for a
// while.
void TMainForm::TimerStatusTimer() {
  if (SrvDataModule) pnStatus = std::string(core::cmsStatusName(SrvDataModule->status()));
}

// Reads the core without a null check, so callers test for it first. The two error states count as
// running, because the server is then waiting to recover.
bool TMainForm::serverIdle() const {
  const core::TCmsStatus status = SrvDataModule->status();
  return status == core::TCmsStatus::ssNaoConectado || status == core::TCmsStatus::ssParado;
}

// Blocks the calling thread until the persistence thread has ended, so the caller can hand the
// queue to another reader afterwards. Does nothing when no thread was started.
void TMainForm::endPersistResumos() {
  if (!threadPersistResumos) return;
  threadPersistResumos->terminate();
  threadPersistResumos->waitFor();
  threadPersistResumos.reset();
}

void TMainForm::btnStartClick() {
  if (!SrvDataModule || !serverIdle()) return;
  // The server's own persistence thread takes over the queue.
  endPersistResumos();
  // The callback holds this form, which owns the core and destroys it in its own destructor.
  SrvDataModule->start([this] { updateForm(); });
}

void TMainForm::btnStopClick() {
  if (!SrvDataModule) return;
  const core::TCmsStatus status = SrvDataModule->status();
  // The error states can be stopped too; otherwise a server waiting for its database or broker
  // could not be ended from here.
  if (status == core::TCmsStatus::ssIniciado || status == core::TCmsStatus::ssErroDB ||
      status == core::TCmsStatus::ssErroMQTT)
    SrvDataModule->stop(true);
}

TButtonOutcome TMainForm::btnGravarConfiguracoesClick() {
  try {
    bool valid = false;
    {
      // The sections are read by a starting core.
      std::unique_lock<std::mutex> lock;
      // Without a core there is nothing to lock, yet the checks still run, so a validation message
      // comes before the one about the missing server. The first failing frame ends the chain.
      if (SrvDataModule) lock = SrvDataModule->lockConfig();
      valid = dbForm.Validate() && mqttForm.Validate() && ConsolidacaoCfgForm.Validate();
    }
    if (!valid) return {false, kValidationMessage};
    if (!SrvDataModule) return {false, kNoServerMessage};
    {
      // Covers the writing alone. It is released before loadConfig(), since a std::mutex cannot be
      // taken twice by one thread.
      auto lock = SrvDataModule->lockConfig();
      SrvDataModule->cfg.saveToFile();
    }
    SrvDataModule->loadConfig();
    return {};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

TButtonOutcome TMainForm::btnPersistirResumosClick() {
  if (!SrvDataModule) return {false, kNoServerMessage};
  if (!serverIdle()) return {false, kServerRunningMessage};
  // A second click replaces the first thread.
  endPersistResumos();
  threadPersistResumos = core::TTornixBaseThread::create<ingest::TThPersisteResumo>(
      loop_, core::TDbErrorEvent{}, SrvDataModule->dbConnectionParams());
  return {};
}

TButtonOutcome TMainForm::btnPublishTotalPulsesClick() {
  if (!SrvDataModule) return {false, kNoServerMessage};
  if (!serverIdle()) return {false, kServerRunningMessage};
  const db::ConnectionParams database = SrvDataModule->dbConnectionParams();
  std::optional<db::Connection> conn;
  // Opened here rather than in the task, so that a database failure shows in the button's outcome
  // and MQTT is left untouched.
  try {
    conn.emplace(database);
    conn->open();
  } catch (const std::exception& e) {
    LogError(e.what());
    return {false, e.what()};
  }
  SrvDataModule->setMqttConfig();
  // Must be set before Connect: a connection normally starts the server's worker threads, which
  // would compete with this operation.
  SrvDataModule->doNotStartThreads = true;
  SrvDataModule->mqttCli.Connect(true);
  // Done apart from the assignment below, which would start the new thread before the old one had
  // ended. Ending the old task also drops its queued disconnection, which would cut the session
  // requested just above.
  publishTask_.reset();
  publishTask_ = std::make_unique<TPublishTask>(loop_, *SrvDataModule, std::move(*conn), database,
                                                options_.publishConnectWait);
  // Success means that the task was started; what fails later, such as a missing MQTT connection,
  // appears only in the log.
  return {};
}

// --- install and uninstall -------------------------------------------------

namespace {

// Single-quoted for sh: nothing inside is special.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quoted text is closed, an escaped quote
    // added and the text reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The exit status is saved at once, because rm would overwrite $?, and is handed back after the
// script has deleted itself. The option goes in unquoted, so it must be a plain word like the two
// passed below.
std::string serviceScript(const fs::path& executable, const char* option,
                          const std::string& selfReference) {
  return "#!/bin/sh\n" + shellQuote(executable.string()) + " " + option + "\nstatus=$?\nrm -f " +
         shellQuote(selfReference) + "\nexit $status\n";
}

// pkexec when the machine has it.
std::optional<fs::path> pkexec() {
  fs::path found = findInPath("pkexec");
  if (found.empty()) return std::nullopt;
  return found;
}

}  // namespace

std::string buildInstallScript(const fs::path& executable, const fs::path& script) {
  return serviceScript(executable, "/install", script.string());
}

// rm looks for the bare name in the current folder, which is why the command for the operator
// begins with a cd.
std::string buildUninstallScript(const fs::path& executable) {
  return serviceScript(executable, "/uninstall", kUninstallScriptName);
}

// Only decides and runs nothing: ran = true here tells the caller to go ahead, and exitStatus is
// still -1. Root takes precedence over pkexec. With neither, a script in /tmp/x gives: cd '/tmp/x'
// && sudo sh '/tmp/x/DeviceServerInstall.sh'.
TServiceScriptOutcome chooseScriptRunner(bool root, const std::optional<fs::path>& pkexec,
                                         const fs::path& script, const fs::path& tempFolder) {
  TServiceScriptOutcome outcome;
  if (root) {
    // Naming the shell lets the script run even where the temporary folder is mounted noexec.
    outcome.argv = {"/bin/sh", script.string()};
  } else if (pkexec) {
    outcome.argv = {pkexec->string(), "/bin/sh", script.string()};
  } else {
    outcome.command =
        "cd " + shellQuote(tempFolder.string()) + " && sudo sh " + shellQuote(script.string());
    outcome.message = "É preciso ser root. Execute no terminal: " + outcome.command;
    return outcome;
  }
  outcome.ran = true;
  return outcome;
}

TServiceScriptOutcome runServiceScript(bool install, const fs::path& executable,
                                       const fs::path& tempFolder) {
  // Checked before anything is created, so this failure leaves no folder behind.
  if (!fs::is_regular_file(executable))
    throw std::runtime_error("Executável não encontrado: " + executable.string());
  // The script runs as root. In a shared temporary folder another user
  // could have put a link or a file of his own under its name, so it is
  // written new into a folder made for it and closed to others.
  fs::path folder;
  try {
    folder = platform::makePrivateFolder(tempFolder, "kovatornixrc-");
  } catch (const std::exception&) {
    throw std::runtime_error("Não foi possível criar uma pasta em " + tempFolder.string());
  }
  const fs::path script = folder / (install ? kInstallScriptName : kUninstallScriptName);
  try {
    const std::string text =
        install ? buildInstallScript(executable, script) : buildUninstallScript(executable);
    platform::writeNewFile(script, text, 0700);
  } catch (const std::exception&) {
    // The error of the clean-up is dropped so that the operator hears of the failed write instead.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    throw std::runtime_error("Não foi possível gravar " + script.string());
  }

  TServiceScriptOutcome outcome = chooseScriptRunner(::geteuid() == 0, pkexec(), script, folder);
  if (!outcome.ran) return outcome;
  const std::vector<std::string> argv = std::move(outcome.argv);
  // Rebuilt as one quoted line for display; the program itself is started from the argument list.
  outcome.command.clear();
  for (const auto& a : argv)
    outcome.command += (outcome.command.empty() ? "" : " ") + shellQuote(a);
  outcome.exitStatus =
      runProgram(argv, {.quiet = false, .folder = folder, .output = &outcome.output});
  std::error_code ignored;
  // Removed whether the script succeeded or failed; a failure to remove does not change the
  // outcome.
  fs::remove_all(folder, ignored);
  outcome.message = outcome.exitStatus == 0
                        ? (install ? "Serviço instalado." : "Serviço desinstalado.")
                        : "Falhou (código " + std::to_string(outcome.exitStatus) + ").";
  return outcome;
}

}  // namespace host
