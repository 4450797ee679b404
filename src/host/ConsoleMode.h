#pragma once
// The operator console (the command-line word "cfg"): the console's state
// (TMainForm) served as a local web page by TConsoleServer, on the main loop.
//
// Environment:
//   KOVA_CONSOLE_PORT  port on 127.0.0.1 (default 8765; 0: any free port,
//                      the printed address says which)
//   KOVA_MAKER_SITE    the maker's web site opened by the logo
//   KOVA_LOG_DIR, KOVA_TEST_*  as in service mode

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "host/ConsoleServer.h"
#include "host/uMainForm.h"
#include "platform/EventLoop.h"

namespace host {

struct TConsoleSettings {
  TMainFormOptions form;
  TConsoleServerOptions server;
  bool handleSignals = true;  // SIGTERM and SIGINT close the console
  bool openBrowser = true;    // xdg-open the address when a display exists
};

// What the browser is given to open: the console's address, access token
// included, inside a page of this user's own (mode 0600 in a folder of mode
// 0700), so that the token is on no command line, where any local user could
// read it (/proc/<pid>/cmdline) and spend it first. The folder goes with
// the object.
class TBrowserPage {
 public:
  TBrowserPage(const std::string& url, const std::filesystem::path& tempFolder);
  ~TBrowserPage();
  TBrowserPage(const TBrowserPage&) = delete;
  TBrowserPage& operator=(const TBrowserPage&) = delete;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

// With a display, hands xdg-open a TBrowserPage for url (kept by the caller
// while the console runs); without one, or when the page cannot be written,
// nothing.
std::unique_ptr<TBrowserPage> openInBrowser(const std::string& url,
                                            const std::filesystem::path& tempFolder);

// The settings of this process: command line (logtela) and environment.
// Throws std::invalid_argument for a KOVA_CONSOLE_PORT that is not a port.
TConsoleSettings consoleSettingsFromEnvironment();

// Runs the console on the calling thread (which runs loop) until "Sair", a
// stop signal or loop.stop(); then closes it as the window closes. listening
// is called on the loop once the server listens. Returns the exit code: 0,
// or 1 when the port cannot be bound (the reason on stderr).
int runConsole(platform::EventLoop& loop, TConsoleSettings settings,
               const std::function<void(TMainForm&, TConsoleServer&)>& listening = {});

// The whole console mode of this process.
int runConsole();

}  // namespace host
