#pragma once
// The console's local HTTP server: the page, its static files and the JSON
// API over TMainForm, bound to 127.0.0.1 only.
//
// Protection (the console can start servers and write the configuration):
// - A random 256-bit access token per start, printed as part of the access
//   URL. Its first use trades it for an HttpOnly, SameSite=Strict session
//   cookie and redirects to the clean address; the token is then spent.
//   Every other request needs the cookie (403 without it).
// - The Host header must be 127.0.0.1, localhost or [::1] with our port
//   (421 otherwise: DNS rebinding).
// - Requests that change state (POST) need the header X-Kova-Console: 1 and,
//   when an Origin is sent, our own origin (403 otherwise).
// - Every response carries X-Frame-Options: DENY, a Content-Security-Policy
//   allowing nothing but our own files, no caching and no referrer.
// - The machines view's reads (ConsoleMachines.h) run on the request's
//   thread with a database connection of their own, never on the loop.
// - Request bodies are limited in size (413); a body that is not a JSON
//   object is a 400 with the parser's message.
// - Connections are bounded: one over the bound is closed at once, and a
//   stop ends those still open.
// Passwords never leave the process: the page learns only whether one is set.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "host/uMainForm.h"
#include "platform/EventLoop.h"
#include "util/DateTime.h"

namespace host {

inline constexpr int kDefaultConsolePort = 8765;
inline constexpr const char* kConsoleCsrfHeader = "X-Kova-Console";
inline constexpr const char* kConsoleCookie = "kova_console";

struct TConsoleServerOptions {
  int port = kDefaultConsolePort;  // 0: any free port
  std::size_t maxBodyBytes = std::size_t{64} * 1024;
  // One page's connections, with room to spare; more are closed unread.
  std::size_t maxConnections = 32;
  std::filesystem::path executable;  // run by the install scripts
  std::filesystem::path tempFolder;  // where they are written
  std::string makerSite = kDefaultMakerSite;
  // "Sair": called on the loop after the answer has gone out.
  std::function<void()> onExit;
  // The clock that ends the machines view's charts (util::now when empty).
  util::Clock now;
};

// The port is taken (or cannot be bound).
class EConsolePortError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TConsoleServer {
 public:
  // form lives on loop; every call into it runs there.
  TConsoleServer(TMainForm& form, platform::EventLoop& loop, TConsoleServerOptions options);
  ~TConsoleServer();
  TConsoleServer(const TConsoleServer&) = delete;
  TConsoleServer& operator=(const TConsoleServer&) = delete;

  // Binds 127.0.0.1 and starts serving on a thread of its own; throws
  // EConsolePortError when the port cannot be bound.
  void listen();
  int port() const;
  // http://127.0.0.1:<port>/?token=<token>
  std::string accessUrl() const;
  // Ends the live log streams and stops serving, waiting for the requests
  // in progress. Call it on the loop's thread after the loop has stopped:
  // it serves the loop while it waits.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
