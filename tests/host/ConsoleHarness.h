/*
 * Runs host::runConsole on a thread of its own and lets tests reach it over HTTP and on its own
 * event loop. Building a Console blocks until it has reported its port and address, or has ended
 * without starting, so ended() is checked before either is used. In the fixture, SetUp picks the
 * folders, writeConfig stores a configuration for the tests that need one, and start() builds the
 * console and logs in. The request helpers then send the session kept in the cookie.
 */
#pragma once
// The console run in-process on a thread of its own (its main loop), with a
// data folder, log folder and temporary folder of its own, and HTTP clients
// that speak to it as the page does.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "config/uCompoundFormData.h"
#include "config/uConsolidacaoCfgFormData.h"
#include "config/uDBCfgFormData.h"
#include "config/uMQTTCfgFormData.h"
#include "host/ConsoleMode.h"
#include "platform/Paths.h"
#include "support/TestServers.h"

namespace consoletest {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every log file of folder, concatenated.
inline std::string logText(const fs::path& folder) {
  std::string all;
  // Tested first because directory_iterator without an error code throws on a missing folder.
  if (!fs::exists(folder)) return all;
  for (const auto& entry : fs::directory_iterator(folder)) all += readText(entry.path());
  return all;
}

inline fs::path programPath() {
  // The /proc link is resolved to the test binary's real path; the first parent_path drops its
  // name, the second its folder. A binary /b/tests/t gives /b/kovatornixrc.
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "kovatornixrc";
}

class Console {
 public:
  explicit Console(host::TConsoleSettings settings) {
    // Both are forced off on this copy, whatever the caller passed.
    settings.handleSignals = false;
    settings.openBrowser = false;
    // Shared with the thread, which may still be inside set_value when the constructor has
    // returned and its locals are gone.
    auto ready = std::make_shared<std::promise<void>>();
    auto readyFuture = ready->get_future();
    thread_ = std::thread([this, settings, ready] {
      // A promise can be fulfilled only once. This tells the code after runConsole whether the
      // callback did it, so a console that failed to start still releases the constructor.
      bool told = false;
      exitCode_ = host::runConsole(loop_, settings,
                                   [&](host::TMainForm& form, host::TConsoleServer& server) {
                                     form_ = &form;
                                     port_ = server.port();
                                     url_ = server.accessUrl();
                                     told = true;
                                     ready->set_value();
                                   });
      // Set before the promise is fulfilled, so after a failed start the constructor returns with
      // ended() already true.
      ended_ = true;
      if (!told) ready->set_value();
    });
    readyFuture.wait();
  }
  ~Console() { close(); }

  // Stops the loop as "Sair" does and waits for the console to end.
  int close() {
    // False once joined, so a second close(), such as the destructor's, just returns the stored
    // exit code.
    if (thread_.joinable()) {
      if (!ended_) loop_.post([this] { loop_.stop(); });
      thread_.join();
    }
    return exitCode_;
  }
  bool ended() const { return ended_; }
  int exitCode() const { return exitCode_; }

  int port() const { return port_; }
  const std::string& url() const { return url_; }
  // Skips the six characters of "token=" and takes all that follows, so the token has to end the
  // address.
  std::string token() const { return url_.substr(url_.find("token=") + 6); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Runs fn on the console's loop (the form's thread).
  template <class F>
  auto onForm(F&& fn) {
    return loop_.invoke([&] { return fn(*form_); });
  }

  // A client as a browser has it before it used the token.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }

  // Trades the token for the session cookie ("name=value").
  std::string login() {
    auto c = client();
    auto res = c.Get(("/?token=" + token()).c_str());
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    const std::string setCookie = res->get_header_value("Set-Cookie");
    // Cuts the attributes off: "n=v; HttpOnly" gives "n=v". A missing header gives an empty
    // string, which start() rejects.
    return setCookie.substr(0, setCookie.find(';'));
  }

  // The page's own request headers for a session.
  httplib::Headers pageHeaders(const std::string& cookie) const {
    return {{"Cookie", cookie}, {"X-Kova-Console", "1"}, {"Origin", "http://" + host()}};
  }

 private:
  platform::EventLoop loop_;
  std::thread thread_;
  // Written after exitCode_, so a test that sees true can read the exit code too.
  std::atomic<bool> ended_{false};
  int exitCode_ = -1;
  host::TMainForm* form_ = nullptr;
  int port_ = 0;
  std::string url_;
};

// A console fixture: data folder, log folder and temporary folder in a
// TempDir; the logged-in page's session in `cookie`.
class ConsoleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KOVA_COMMON_APPDATA", (root.path() / "appdata").c_str(), 1);
    // Asked for after KOVA_COMMON_APPDATA is set, so that the path is this test's own.
    confFile = platform::dataFolder() / "conf.json";
    fs::create_directories(root.path() / "tmp");
  }
  void TearDown() override {
    // The console ends first, so its last work still finds the test's data folder.
    console.reset();
    ::unsetenv("KOVA_COMMON_APPDATA");
  }

  host::TConsoleSettings settings(bool logtela = false) const {
    host::TConsoleSettings s;
    s.form.logtela = logtela;
    s.form.logFolder = logFolder();
    s.form.serverOptions.mqttReconnectInterval = std::chrono::milliseconds(200);
    s.form.serverOptions.dbReconnectInterval = std::chrono::milliseconds(200);
    s.form.publishConnectWait = std::chrono::milliseconds(500);
    // Port 0 lets the system choose a free port, which the ready callback reads back.
    s.server.port = 0;
    s.server.executable = programPath();
    s.server.tempFolder = root.path() / "tmp";
    return s;
  }

  void start(bool logtela = false) {
    console = std::make_unique<Console>(settings(logtela));
    // A failed ASSERT_ leaves start() only; the test that called it carries on.
    ASSERT_FALSE(console->ended()) << "the console did not start";
    cookie = console->login();
    ASSERT_FALSE(cookie.empty());
  }

  // conf.json with the harness's servers, or unreachable ones that carry
  // the given passwords.
  void writeConfig(const std::string& databaseName, bool reachable, const std::string& dbSecret,
                   const std::string& mqttSecret) const {
    const auto& pg = testsupport::pgServer();
    const auto& mq = testsupport::mqttServer();
    config::TDBCfgFormData db;
    // The database password is the server's own when reachable, otherwise dbSecret; mqttSecret is
    // stored in both cases.
    db.fill(pg.host.empty() ? "127.0.0.1" : pg.host, databaseName,
            pg.user.empty() ? "kova" : pg.user, reachable ? pg.password : dbSecret,
            reachable ? pg.port : testsupport::freeTcpPort());
    config::TMQTTCfgFormData mqtt;
    mqtt.fill(mq.host.empty() ? "127.0.0.1" : mq.host, "kova", mqttSecret, "cli",
              reachable ? mq.port : testsupport::freeTcpPort(), 10, true, false);
    config::TConsolidacaoCfgFormData cons;
    cons.fill(2);
    config::TCompoundFormData file;
    // Holds pointers to the locals above, which must live until saveToFile returns.
    file.collection = {{"database", &db}, {"mqtt", &mqtt}, {"consolidacao", &cons}};
    file.saveToFile(confFile);
  }

  fs::path logFolder() const { return root.path() / "Log"; }
  std::string log() const { return logText(logFolder()); }

  httplib::Result get(const std::string& path) {
    auto c = console->client();
    return c.Get(path.c_str(), console->pageHeaders(cookie));
  }
  httplib::Result post(const std::string& path, const json& body = json::object()) {
    auto c = console->client();
    return c.Post(path.c_str(), console->pageHeaders(cookie), body.dump(), "application/json");
  }
  json getJson(const std::string& path) {
    auto res = get(path);
    EXPECT_TRUE(res) << path;
    // EXPECT_TRUE only records the failure, so this return is what keeps a missing response from
    // being dereferenced.
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return json::parse(res->body);
  }
  json postJson(const std::string& path, const json& body = json::object()) {
    auto res = post(path, body);
    EXPECT_TRUE(res) << path;
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return json::parse(res->body);
  }

  testsupport::TempDir root;
  fs::path confFile;
  std::unique_ptr<Console> console;
  std::string cookie;
};

}  // namespace consoletest
