#pragma once
// The operator console's window, without a window: the state and the
// handlers of the console (status lamp, start and stop, the three
// configuration frames, save, install and uninstall, the two hidden
// operations, closing). The web page shows this state and calls these
// handlers; ConsoleServer carries them over HTTP.
//
// Everything here runs on the main loop's thread, except the install and
// uninstall scripts (runServiceScript), which any thread may run.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/uConsolidacaoCfgForm.h"
#include "config/uDBCfgForm.h"
#include "config/uMQTTCfgForm.h"
#include "core/uSrvDataModule.h"
#include "host/ConsoleLogFeed.h"
#include "platform/EventLoop.h"

namespace ingest {
class TThPersisteResumo;
}  // namespace ingest

namespace host {

class TPublishTask;

inline constexpr const char* kConsoleCaption = "Tornix Rc";
inline constexpr const char* kConsoleVersion = "3.11.11";
// Log file prefix of the console with the screen log ("logtela").
inline constexpr const char* kScreenLogFilePrefix = "KovaResumoConsolidadeSvc";
inline constexpr const char* kValidationMessage =
    "Erro ao validar as configurações. Verifique os campos";
inline constexpr const char* kNoServerMessage = "Erro crítico: o servidor não foi criado.";
// The hidden operations take the queue and the broker session the server's
// own workers use: refused while the server runs.
inline constexpr const char* kServerRunningMessage =
    "O servidor está em execução. Pare-o antes desta operação.";
// The maker's web site, opened by the logo ($KOVA_MAKER_SITE overrides it).
inline constexpr const char* kDefaultMakerSite = "https://www.kova.ind.br";

// Colour of the status lamp (shapeStatus).
enum class TLampColor { grey, green, yellow, red };
const char* lampColorName(TLampColor color);

struct TMainFormOptions {
  bool logtela = false;  // the log also goes to the screen log
  std::filesystem::path logFolder;
  core::TSrvDataModule::Options serverOptions;
  // How long the total-pulses button waits for the MQTT connection.
  std::chrono::milliseconds publishConnectWait{2000};
};

// Outcome of the operation behind a button, for the page.
struct TButtonOutcome {
  bool ok = true;
  std::string message;
};

class TMainForm {
 public:
  // FormCreate: sets up the log register (screen log with logtela).
  TMainForm(platform::EventLoop& loop, TMainFormOptions options);
  // Closing: the hidden button's persistence thread, then the server core,
  // then the log register.
  ~TMainForm();
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  // Creates the server core (errors are logged), the caption with the
  // version, binds the frames, updateForm.
  void FormShow();
  // Buttons enabled when the server core exists; the lamp from its status.
  void updateForm();
  // pnStatus follows the server core's status.
  void TimerStatusTimer();

  void btnStartClick();
  void btnStopClick();
  // Validates dbForm, mqttForm, ConsolidacaoCfgForm in that order; when all
  // pass, saves conf.json and reloads it. A failing check gives the
  // validation message; a conversion error gives its own message.
  TButtonOutcome btnGravarConfiguracoesClick();
  // The hidden buttons; refused (kServerRunningMessage) unless the server
  // is stopped, since a second reader of the pending queue would remove
  // summaries nobody stored.
  TButtonOutcome btnPersistirResumosClick();
  TButtonOutcome btnPublishTotalPulsesClick();

  // The window's state, as the page shows it.
  std::string Caption = kConsoleCaption;
  std::string pnStatus = "ssNaoConectado";
  TLampColor shapeStatus = TLampColor::grey;
  bool btnStartEnabled = false;
  bool btnStopEnabled = false;
  bool logtela() const { return options_.logtela; }

  config::TDBCfgForm dbForm;
  config::TMQTTCfgForm mqttForm;
  config::TConsolidacaoCfgForm ConsolidacaoCfgForm;

  // The screen log (lines arrive only with logtela).
  const std::shared_ptr<TConsoleLogFeed>& logMemo() const { return logMemo_; }
  core::TSrvDataModule* srvDataModule() const { return SrvDataModule.get(); }
  // True once the hidden persistence button has started its thread.
  bool persistingResumos() const { return threadPersistResumos != nullptr; }

 private:
  void bindConfigFrames();
  // Not started, or stopped: no worker of the server runs, and none is
  // about to be started by a reconnection.
  bool serverIdle() const;
  void endPersistResumos();

  platform::EventLoop& loop_;
  TMainFormOptions options_;
  std::shared_ptr<TConsoleLogFeed> logMemo_ = std::make_shared<TConsoleLogFeed>();
  std::unique_ptr<core::TSrvDataModule> SrvDataModule;
  std::unique_ptr<ingest::TThPersisteResumo> threadPersistResumos;
  // The background task of the total-pulses button, if one ran.
  std::unique_ptr<TPublishTask> publishTask_;
};

// --- install and uninstall -------------------------------------------------

inline constexpr const char* kInstallScriptName = "DeviceServerInstall.sh";
inline constexpr const char* kUninstallScriptName = "DeviceServerUninstall.sh";

// The script texts: run the executable with /install (or /uninstall), keep
// its exit status, delete the script (the install script by its full path,
// the uninstall script by its bare name: it runs in the temporary folder).
std::string buildInstallScript(const std::filesystem::path& executable,
                               const std::filesystem::path& script);
std::string buildUninstallScript(const std::filesystem::path& executable);

struct TServiceScriptOutcome {
  bool ran = false;               // false: the operator must run `command` himself
  int exitStatus = -1;            // the script's, when it ran
  std::string command;            // what runs (or must be run) the script
  std::vector<std::string> argv;  // the program and its arguments, when it runs
  std::string output;             // its standard output and error
  std::string message;            // one line for the operator
};

// Writes the script into a new folder of its own inside tempFolder, open to
// this user only, and runs it there: directly as root, through pkexec when
// not root and pkexec exists, otherwise not at all (the outcome then names
// the command to run, and the folder stays for it). Throws when the
// executable does not exist or the script cannot be written.
// How the script runs for a user who is root or not, with pkexec found (its
// path) or not: `ran` with the program and arguments in `argv`, or not
// `ran` with the command the operator must run in `command` and `message`.
TServiceScriptOutcome chooseScriptRunner(bool root,
                                         const std::optional<std::filesystem::path>& pkexec,
                                         const std::filesystem::path& script,
                                         const std::filesystem::path& tempFolder);
TServiceScriptOutcome runServiceScript(bool install, const std::filesystem::path& executable,
                                       const std::filesystem::path& tempFolder);

}  // namespace host
