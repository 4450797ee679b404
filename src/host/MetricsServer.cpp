/*
 * Serves metrics and health answers over HTTP on the loopback address. Handlers run on the
 * library's threads and gather their facts from two sides: tasks posted to the event loop, whose
 * results come back through a future with a time-out, and one database connection shared under a
 * mutex. Setting up registers the routes, binds the port, installs the Host check and only then
 * starts answering, so a bind failure reaches the constructor's caller. On the way out, the posted
 * tasks are withdrawn before the listener is stopped.
 */
#include "host/MetricsServer.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/Database.h"
#include "host/HttpListener.h"
#include "log/uRegisterLog.h"
#include "metrics/Metrics.h"

namespace host {

int metricsPortFromEnvironment() {
  const char* text = std::getenv("KOVA_METRICS_PORT");
  if (text == nullptr || *text == '\0') return kDefaultMetricsPort;
  const std::string_view value(text);
  int port = -1;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  // from_chars takes no leading space or plus sign and stops at the first foreign character, so
  // the whole text must be consumed: "9765x" leaves end short of the text's end, while "70000" and
  // "-1" parse but fail the range.
  if (ec != std::errc{} || end != value.data() + value.size() || port < 0 || port > 65535)
    throw std::invalid_argument("KOVA_METRICS_PORT is not a port number: " + std::string(value));
  return port;
}

namespace {

constexpr const char* kTextFormat = "text/plain; version=0.0.4; charset=utf-8";

// The connect timeout is left out, so a change of that alone keeps the open connection.
bool sameTarget(const db::ConnectionParams& a, const db::ConnectionParams& b) {
  return a.host == b.host && a.port == b.port && a.database == b.database && a.user == b.user &&
         a.password == b.password;
}

// An empty result means there is nothing to report; loopReasons then adds no line.
std::string statusReason(core::TCmsStatus status) {
  switch (status) {
    case core::TCmsStatus::ssIniciado:
      return {};
    case core::TCmsStatus::ssErroDB:
      return "server: waiting for the database";
    case core::TCmsStatus::ssErroMQTT:
      return "server: waiting for the MQTT broker";
    case core::TCmsStatus::ssParado:
      return "server: stopped";
    case core::TCmsStatus::ssNaoConectado:
      return "server: not started";
  }
  // Reached only by a value outside the enumerators above.
  return "server: unknown state";
}

}  // namespace

class TMetricsServer::Impl {
 public:
  Impl(platform::EventLoop& loop, core::TSrvDataModule& core, Options options)
      : loop_(loop), core_(core), options_(options) {}

  // Posted tasks reach core_ through this, so they are withdrawn before the members go. stop()
  // then waits for the answering thread; a handler still inside askLoop leaves after loopTimeout
  // at the latest.
  ~Impl() {
    notices_->withdraw();
    listener_.stop();
  }

  void listen(int port) {
    // Called for its side effect: it sets the databaseUp gauge before the exposition is taken, so
    // the scrape shows the state of this moment. A dead database still gives a 200 here.
    svr_.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
      checkDatabase();
      res.set_content(metrics::get().exposition(), kTextFormat);
    });
    svr_.Get("/livez", [this](const httplib::Request&, httplib::Response& res) {
      if (askLoop<bool>([] { return true; }))
        res.set_content("ok\n", "text/plain");
      else
        answer(res, 503, "loop: no answer within " + timeoutText() + "\n");
    });
    svr_.Get("/readyz", [this](const httplib::Request&, httplib::Response& res) {
      std::string reasons;
      // A silent loop gives one line in place of the MQTT, status and worker reasons. The database
      // is asked in either case, since that needs no loop, and the two waits add up.
      if (const auto onLoop = askLoop<std::string>([this] { return loopReasons(); }))
        reasons = *onLoop;
      else
        reasons = "loop: no answer within " + timeoutText() + "\n";
      if (!checkDatabase()) reasons += "database: not reachable\n";
      if (reasons.empty())
        res.set_content("ready\n", "text/plain");
      else
        answer(res, 503, reasons);
    });
    if (port == 0) {
      port_ = svr_.bind_to_any_port("127.0.0.1");
      if (port_ < 0) throw std::runtime_error("Cannot bind the metrics server to 127.0.0.1.");
    } else {
      if (!svr_.bind_to_port("127.0.0.1", port))
        throw std::runtime_error("Cannot listen on 127.0.0.1:" + std::to_string(port) +
                                 " for metrics (is the port in use?). Choose another port with "
                                 "KOVA_METRICS_PORT, or 0 for none.");
      port_ = port;
    }
    // Unhandled passes the request on to the routes above; Handled ends it with the 421. It is
    // installed before start(), because the serving threads read the handler without a lock.
    svr_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (namesLoopback(req.get_header_value("Host")))
        return httplib::Server::HandlerResponse::Unhandled;
      answer(res, 421, "Misdirected request: unknown Host.\n");
      return httplib::Server::HandlerResponse::Handled;
    });
    listener_.start(svr_);
  }

  int port() const { return port_; }

 private:
  static void answer(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain");
  }

  std::string timeoutText() const { return std::to_string(options_.loopTimeout.count()) + " ms"; }

  // fn's result, run on the loop; nothing when the loop does not run it in
  // time (or the server is ending and withdrew it).
  template <class T, class F>
  std::optional<T> askLoop(F fn) {
    // The promise is shared because the task can outlive the request: after a time-out this
    // function has returned, and a late task still needs a live promise to fill.
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> answer = promise->get_future();
    notices_->post(loop_, [promise, fn = std::move(fn)] {
      try {
        promise->set_value(fn());
      } catch (...) {
        // Carries the failure to the waiting request instead of letting it escape into the loop.
        promise->set_exception(std::current_exception());
      }
    });
    if (answer.wait_for(options_.loopTimeout) != std::future_status::ready) return std::nullopt;
    try {
      // get() rethrows what fn threw, or a broken promise when the task was destroyed without
      // running; both count as no answer.
      return answer.get();
    } catch (const std::exception& e) {
      LogError(std::string("[Metrics] ") + e.what());
      return std::nullopt;
    }
  }

  // What keeps the server from being ready, as the loop sees it: one line
  // each, empty when it is ready. Runs on the loop.
  std::string loopReasons() const {
    std::string reasons;
    if (core_.mqttCli.ConnectionStatus() != mqtt::TMQTTConnectionStatus::csConnected)
      reasons += "mqtt: not connected to " + core_.mqttCli.BrokerHostName() + ":" +
                 std::to_string(core_.mqttCli.BrokerPort()) + "\n";
    if (const std::string status = statusReason(core_.status()); !status.empty())
      reasons += status + "\n";
    for (const std::string& key : core_.workersNotRunning())
      reasons += "workers: " + key + " not running\n";
    return reasons;
  }

  // Asks the database for a round trip over this server's connection
  // (opened again when needed) and tells the metrics. Each step has its
  // deadline: a scrape during a network fault must still say the database
  // is down, in the time a scraper waits.
  bool checkDatabase() {
    // Held for the whole round trip, as the requests share one connection; simultaneous scrapes
    // and readiness checks therefore queue here.
    std::lock_guard lock(dbLock_);
    bool answers = false;
    try {
      db::ConnectionParams params = core_.dbConnectionParams();
      const auto seconds =
          std::chrono::ceil<std::chrono::seconds>(options_.databaseTimeout).count();
      // 500 ms rounds up to 1 and is raised to 2; 2001 ms becomes 3.
      params.connectTimeoutSeconds = static_cast<int>(std::max<std::int64_t>(seconds, 2));
      if (!db_ || !sameTarget(db_->params(), params))
        db_ = std::make_unique<db::Connection>(params);
      // A failed first ping may only mean that an idle connection was cut, for example by a
      // database restart, so a fresh connection gets a second try. With the default options that
      // is about 2 + 2 + 2 seconds at worst.
      answers = db_->ping(options_.databaseTimeout);
      if (!answers) {
        db_->close();
        db_->open();
        answers = db_->ping(options_.databaseTimeout);
      }
    } catch (const std::exception&) {
      answers = false;  // the reason is the answer; the workers log the failure
    }
    metrics::get().databaseUp.Set(answers ? 1 : 0);
    return answers;
  }

  platform::EventLoop& loop_;
  core::TSrvDataModule& core_;
  const Options options_;
  std::shared_ptr<platform::NoticeSender> notices_ = std::make_shared<platform::NoticeSender>();
  std::mutex dbLock_;
  std::unique_ptr<db::Connection> db_;  // guarded by dbLock_
  // No request here has a body.
  HttpServer svr_{HttpLimits{.maxConnections = options_.maxConnections, .maxBodyBytes = 0}};
  HttpListener listener_;  // after svr_: it ends first
  int port_ = 0;
};

TMetricsServer::TMetricsServer(platform::EventLoop& loop, core::TSrvDataModule& core, int port)
    : TMetricsServer(loop, core, port, Options{}) {}

TMetricsServer::TMetricsServer(platform::EventLoop& loop, core::TSrvDataModule& core, int port,
                               Options options)
    : impl_(std::make_unique<Impl>(loop, core, options)) {
  // If this throws, impl_ is already complete, so ~Impl runs with a listener that was never
  // started.
  impl_->listen(port);
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
TMetricsServer::~TMetricsServer() = default;

int TMetricsServer::port() const { return impl_->port(); }

}  // namespace host
