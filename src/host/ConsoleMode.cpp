/*
 * Runs the operator console from its settings to its exit code. The form, the HTTP server and a
 * one-second status timer share one event loop, and runConsole() blocks in it until a signal, the
 * page's exit button or another caller stops it. The order matters: signals are registered before
 * the form is built, the server listens before a browser is given the address, and on the way out
 * the server stops while the form still lives.
 */
#include "host/ConsoleMode.h"

#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>
#include <system_error>

#include "host/ServerAssembly.h"
#include "host/uService.h"
#include "platform/File.h"

namespace host {

namespace {

// Works one character at a time, so the ampersands it adds are not escaped again. Single quotes
// pass unchanged: the result belongs between double quotes.
std::string htmlAttribute(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// folder_ is made first, since file_ is built from it in the same initializer list; the members'
// declaration order must stay so.
TBrowserPage::TBrowserPage(const std::string& url, const std::filesystem::path& tempFolder)
    : folder_(platform::makePrivateFolder(tempFolder, "kovatornixrc-console-")),
      file_(folder_ / "console.html") {
  const std::string target = htmlAttribute(url);
  try {
    platform::writeNewFile(file_,
                           "<!DOCTYPE html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
                           "content=\"0;url=" +
                               target + "\"><title>Tornix Rc</title><a href=\"" + target +
                               "\">Tornix Rc</a>\n",
                           0600);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the folder is removed here. The
    // error_code form keeps a failed removal from replacing the first exception.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw;
  }
}

TBrowserPage::~TBrowserPage() {
  // Takes the error_code form because a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::unique_ptr<TBrowserPage> openInBrowser(const std::string& url,
                                            const std::filesystem::path& tempFolder) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display.
  if ((!display || !*display) && (!wayland || !*wayland)) return nullptr;
  std::unique_ptr<TBrowserPage> page;
  try {
    page = std::make_unique<TBrowserPage>(url, tempFolder);
  } catch (const std::exception& e) {
    // Not fatal: runConsole() has already printed the address.
    std::cerr << e.what() << "; open the address above by hand.\n";
    return nullptr;
  }
  // Detached and silent; the page's path is no secret.
  const int code = runProgram(
      {"/bin/sh", "-c", "xdg-open \"$1\" >/dev/null 2>&1 &", "sh", page->file().string()},
      {.quiet = true, .folder = {}, .output = nullptr});
  if (code != 0) std::cerr << "Could not start xdg-open; open the address above by hand.\n";
  return page;
}

TConsoleSettings consoleSettingsFromEnvironment() {
  TConsoleSettings settings;
  settings.form.logtela = hasCmdLineParam("logtela");
  settings.form.logFolder = logFolder();
  settings.form.serverOptions = serverOptionsFromEnvironment();
  // Unset and empty both leave the default port.
  if (const char* text = std::getenv("KOVA_CONSOLE_PORT"); text && *text) {
    const std::string_view value(text);
    int port = -1;
    // The whole text must be a number in range: "8765x" leaves an unread 'x', and "70000" parses
    // but is above 65535. Text without digits leaves ec set.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc{} || end != value.data() + value.size() || port < 0 || port > 65535)
      throw std::invalid_argument("KOVA_CONSOLE_PORT is not a port number: " + std::string(value));
    settings.server.port = port;
  }
  if (const char* site = std::getenv("KOVA_MAKER_SITE"); site && *site)
    settings.server.makerSite = site;
  // The kernel's link to the running program; read_symlink throws when it cannot be read, which
  // the caller turns into exit code 1.
  settings.server.executable = std::filesystem::read_symlink("/proc/self/exe");
  settings.server.tempFolder = std::filesystem::temp_directory_path();
  return settings;
}

int runConsole(platform::EventLoop& loop, TConsoleSettings settings,
               const std::function<void(TMainForm&, TConsoleServer&)>& listening) {
  // Set before the server below takes its copy of the options.
  settings.server.onExit = [&loop] { loop.stop(); };
  // Registered first, so an early stop request waits in the loop.
  std::optional<asio::signal_set> stopSignals;
  if (settings.handleSignals) {
    stopSignals.emplace(loop.context(), SIGTERM, SIGINT);
    stopSignals->async_wait([&loop, &stopSignals](const asio::error_code& ec, int) {
      // An aborted wait must return before touching stopSignals, which may be gone by the time the
      // handler runs.
      if (ec) return;
      // From here on a second request ends the process at once.
      stopSignals->clear();
      loop.stop();
    });
  }

  // Built before the server and so destroyed after it: the server keeps a reference to the form.
  TMainForm form(loop, settings.form);  // FormCreate
  TConsoleServer server(form, loop, settings.server);
  try {
    // A port that cannot be bound ends the run before the form is shown or the timer started.
    server.listen();
  } catch (const EConsolePortError& e) {
    std::cerr << e.what() << "\n";
    return EXIT_FAILURE;
  }
  std::cout << "Tornix Rc console: " << server.accessUrl() << std::endl;
  std::unique_ptr<TBrowserPage> browserPage;
  if (settings.openBrowser)
    browserPage = openInBrowser(server.accessUrl(), settings.server.tempFolder);

  form.FormShow();
  asio::steady_timer timerStatus(loop.context());
  // Each tick arms the next one only after the status update is done, so slow updates delay the
  // ticks rather than pile them up. A cancelled wait ends the chain.
  std::function<void()> tick = [&] {
    form.TimerStatusTimer();
    timerStatus.expires_after(std::chrono::seconds(1));
    timerStatus.async_wait([&](const asio::error_code& ec) {
      if (!ec) tick();
    });
  };
  tick();
  if (listening) listening(form, server);

  loop.run();

  // Closing the window: no more requests, then the form's own order
  // (persistence thread, server core, log register).
  timerStatus.cancel();
  // Turns the loop until the requests in progress are over, since they may be waiting for it. It
  // therefore runs on this thread, after loop.run() has returned.
  server.stop();
  return EXIT_SUCCESS;
}

int runConsole() {
  TConsoleSettings settings;
  try {
    settings = consoleSettingsFromEnvironment();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return EXIT_FAILURE;
  }
  platform::EventLoop loop;
  return runConsole(loop, std::move(settings));
}

}  // namespace host
