/*
 * Serves the console page and its JSON interface over HTTP on 127.0.0.1. guard() runs before
 * routing and admits requests by host, session cookie and origin; the cookie is given once, in
 * exchange for the token in the printed address. Handlers run on the HTTP server's threads and
 * reach the form mostly through onLoop(), which runs a function on the event loop and waits for
 * its result. Database reads and service scripts stay on the request's thread, so they do not hold
 * up the loop. listen() must come before port() and accessUrl() are of use, and stop() belongs to
 * the thread that runs the loop.
 */
#include "host/ConsoleServer.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "db/DbError.h"
#include "host/ConsoleAssets.h"
#include "host/ConsoleMachines.h"
#include "host/HttpListener.h"
#include "log/uRegisterLog.h"
#include "platform/StopSignals.h"

namespace host {

namespace {

using json = nlohmann::ordered_json;

// Two digits per byte, high half first: 0xA7 gives "a7", and 32 bytes give 64 characters. When the
// generator fails it throws rather than return a guessable value.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    throw std::runtime_error("no random bytes for the console token");
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : raw) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// Sizes are compared first because CRYPTO_memcmp reads a.size() bytes of both; its time does not
// depend on where they differ. Two empty strings do not match, so an absent cookie, which
// cookieValue() gives as "", opens nothing.
bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of cookie name in a Cookie header, or empty.
std::string cookieValue(const std::string& header, const std::string& name) {
  // Walks the header from one ';' to the next. For "a=1; sid=x" and the name "sid", the second
  // item is " sid=x", loses its space and gives "x".
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view item(header.data() + pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    // The '=' must follow the name at once, so "sidx=1" is not taken for "sid". The size test
    // comes first to keep item[name.size()] in range.
    if (item.size() > name.size() && item.substr(0, name.size()) == name &&
        item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

void sendJson(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

// The answer to the access address: its cookie is set, the page moves on
// to the console.
constexpr const char* kMoveOnToConsole =
    "<!DOCTYPE html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=/\">"
    "<title>Tornix Rc</title><a href=\"/\">Tornix Rc</a>\n";

void sendError(httplib::Response& res, int status, const std::string& message) {
  sendJson(res, json{{"error", message}}, status);
}

// A request the page's input made impossible to serve.
class EBadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Syntax errors and bodies such as [1] both become EBadRequest, which post() answers with 400.
// Handlers can thus look members up by key without testing the type again.
json parseBody(const httplib::Request& req) {
  json body;
  try {
    body = json::parse(req.body);
  } catch (const json::parse_error& e) {
    throw EBadRequest(std::string("The request body is not valid JSON: ") + e.what());
  }
  if (!body.is_object()) throw EBadRequest("The request body must be a JSON object.");
  return body;
}

// The reference points into body and is good only while body lives.
const std::string& stringMember(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string())
    throw EBadRequest(std::string("The member \"") + key + "\" must be a string.");
  return it->get_ref<const std::string&>();
}

json outcomeJson(const TButtonOutcome& outcome) {
  return json{{"ok", outcome.ok}, {"message", outcome.message}};
}

}  // namespace

// Used by the HTTP threads and the loop's thread at once. What they share without a lock is either
// atomic (tokenSpent_, closing_) or settled before the listener starts (token_, session_, hosts_,
// origins_, port_, options_).
class TConsoleServer::Impl {
 public:
  // Token and session are drawn separately, so the value seen in the address does not reveal the
  // cookie's.
  Impl(TMainForm& form, platform::EventLoop& loop, TConsoleServerOptions options)
      : form_(form),
        loop_(loop),
        options_(std::move(options)),
        token_(randomHex(32)),
        session_(randomHex(32)) {}
  // For an object dropped without stop(). It does not turn the loop while it waits, so stop() has
  // to come first when requests may be in progress.
  ~Impl() {
    if (!listener_.started()) return;
    closing_ = true;
    listener_.stop();
  }

  void listen() {
    // Routes and guard are in place before the port is bound.
    setUp();
    if (options_.port == 0) {
      port_ = svr_.bind_to_any_port("127.0.0.1");
      if (port_ < 0) throw EConsolePortError("Cannot bind the console to 127.0.0.1.");
    } else {
      if (!svr_.bind_to_port("127.0.0.1", options_.port))
        throw EConsolePortError("Cannot listen on 127.0.0.1:" + std::to_string(options_.port) +
                                " (is the port in use?). Choose another port with " +
                                "KOVA_CONSOLE_PORT.");
      port_ = options_.port;
    }
    // Needs the bound port, which for port 0 is known only now.
    hosts_ = loopbackHosts(port_);
    for (const std::string& host : hosts_) origins_.push_back("http://" + host);
    // Last, because guard() reads hosts_ and origins_ without a lock as soon as requests come in.
    listener_.start(svr_);
  }

  void stop() {
    // Set first: from here onLoop() refuses new work, and the log streams end at their next wake,
    // within about half a second.
    closing_ = true;
    if (!listener_.started()) return;
    std::atomic<bool> done{false};
    // Stopping gets a thread of its own while this one turns the loop. Done here directly, it
    // would wait for a request that itself waits for the loop, and neither would end.
    std::thread stopper = platform::startThread([this, &done] {
      listener_.stop();
      done = true;
    });
    // Requests in progress may be waiting for the loop.
    while (!loop_.runUntil([&] { return done.load(); }, std::chrono::seconds(1))) {
    }
    // The thread uses done by reference, so it must be over before this function returns.
    stopper.join();
  }

  int port() const { return port_; }
  std::string accessUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
  }

 private:
  using HandlerResponse = httplib::Server::HandlerResponse;

  // Runs fn on the loop and waits; refused once the console is closing.
  template <class F>
  auto onLoop(F&& fn) {
    // The exception becomes a 500 in post() and in machinesView().
    if (closing_) throw std::runtime_error("The console is closing.");
    return loop_.invoke(std::forward<F>(fn));
  }

  // Handled means the answer is already written and routing is skipped; Unhandled lets the request
  // go on to its route. The tests go from host to token, session and, for requests that may change
  // something, origin.
  HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) {
      sendError(res, 421, "Misdirected request: unknown Host.");
      return HandlerResponse::Handled;
    }
    const bool hasSession =
        sameSecret(cookieValue(req.get_header_value("Cookie"), kConsoleCookie), session_);
    if (req.method == "GET" && req.path == "/" && req.has_param("token")) {
      // The exchange lets one request win when two bring the right token together. The token is
      // compared first, so a wrong one does not spend it.
      bool expected = false;
      if (sameSecret(req.get_param_value("token"), token_) &&
          tokenSpent_.compare_exchange_strong(expected, true)) {
        // HttpOnly hides the cookie from page scripts. Without an expiry the browser drops it when
        // its session ends.
        res.set_header("Set-Cookie", std::string(kConsoleCookie) + "=" + session_ +
                                         "; Path=/; HttpOnly; SameSite=Strict");
        // Not a redirect: a browser sends no Strict cookie on a redirect
        // from another site, and xdg-open comes here from a file:// page.
        // A page of our own origin moving on counts as same-site.
        res.set_content(kMoveOnToConsole, "text/html; charset=utf-8");
      } else if (hasSession) {
        res.set_redirect("/", 303);  // the address reloaded in the open console
      } else {
        sendError(res, 403, "Invalid or already used access token.");
      }
      return HandlerResponse::Handled;
    }
    // Covers the static files as well as the interface.
    if (!hasSession) {
      sendError(res, 403, "Forbidden: open the console with the address printed at its start.");
      return HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      // An HTML form cannot add this header, and a script of another origin would need a CORS
      // preflight, which nothing here grants. Origin is compared only when the browser sent one.
      const bool csrf = req.get_header_value(kConsoleCsrfHeader) == "1";
      const bool hasOrigin = req.has_header("Origin");
      const std::string origin = req.get_header_value("Origin");
      if (!csrf ||
          (hasOrigin && std::find(origins_.begin(), origins_.end(), origin) == origins_.end())) {
        sendError(res, 403, "Forbidden: cross-site request.");
        return HandlerResponse::Handled;
      }
    }
    return HandlerResponse::Unhandled;
  }

  // A POST handler: body parsed when wanted, errors turned into answers.
  void post(const char* path, const std::function<json(const json& body)>& fn) {
    // fn is copied into the handler, which outlives this call. An empty body counts as {}, so
    // buttons without input can post nothing. EBadRequest is caught before std::exception, its
    // base, to keep 400 apart from 500.
    svr_.Post(path, [this, fn](const httplib::Request& req, httplib::Response& res) {
      try {
        sendJson(res, fn(req.body.empty() ? json::object() : parseBody(req)));
      } catch (const EBadRequest& e) {
        sendError(res, 400, e.what());
      } catch (const std::exception& e) {
        sendError(res, 500, e.what());
      }
    });
  }

  // name is the key used in requests and answers, caption the text to show; frame points into
  // form_ and is not owned.
  struct Frame {
    const char* name;
    const char* caption;
    config::IFormCfg* frame;
  };
  // The order here is the order of the frames in configJson().
  std::vector<Frame> frames() {
    return {{"mqttForm", "MQTT", &form_.mqttForm},
            {"dbForm", "Banco de dados", &form_.dbForm},
            {"ConsolidacaoCfgForm", "Consolidação", &form_.ConsolidacaoCfgForm}};
  }
  config::IFormCfg& frameNamed(const std::string& name) {
    for (const auto& f : frames())
      if (name == f.name) return *f.frame;
    throw EBadRequest("Unknown frame \"" + name + "\".");
  }
  // A field has an edit or else a box; without an edit the box is used untested, so one of the two
  // must be set.
  static bool shown(const config::TFrameField& field) {
    return field.edit ? field.edit->Visible : field.box->Visible;
  }
  // A hidden field is answered like one that does not exist, so a request cannot set what the page
  // does not show. The result is a copy, but its edit and box still point to the frame's own
  // controls, which is how save() writes to them.
  static config::TFrameField fieldNamed(config::IFormCfg& frame, const std::string& name) {
    for (const auto& field : frame.Fields())
      if (field.name == name && shown(field)) return field;
    throw EBadRequest("Unknown field \"" + name + "\".");
  }

  // Everything is read in a single loop call, so the caption, lamp and buttons belong to the same
  // moment.
  json statusJson() {
    return onLoop([this] {
      return json{{"caption", form_.Caption},
                  {"status", form_.pnStatus},
                  {"lamp", lampColorName(form_.shapeStatus)},
                  {"btnStart", form_.btnStartEnabled},
                  {"btnStop", form_.btnStopEnabled},
                  {"logtela", form_.logtela()},
                  {"makerSite", options_.makerSite}};
    });
  }

  // The frames as the page shows them: hidden rows left out, passwords
  // only as set or not set.
  json configJson() {
    return onLoop([this] {
      json out = json::array();
      for (const auto& f : frames()) {
        json fields = json::array();
        for (const auto& field : f.frame->Fields()) {
          if (!shown(field)) continue;
          json row{{"name", field.name}, {"caption", field.caption}};
          // The box is tested first because only the other kinds have an edit to read.
          if (field.box) {
            row["kind"] = "check";
            row["checked"] = field.box->Checked;
          } else if (field.password) {
            row["kind"] = "password";
            row["passwordSet"] = !field.edit->Text().empty();
          } else {
            row["kind"] = "edit";
            row["value"] = field.edit->Text();
            row["color"] = config::colorName(field.edit->Color);
            row["digitsOnly"] = field.digitsOnly;
          }
          fields.push_back(std::move(row));
        }
        out.push_back(
            json{{"name", f.name}, {"caption", f.caption}, {"fields", std::move(fields)}});
      }
      return json{{"frames", std::move(out)}};
    });
  }

  // Types the page's values into the frames (a password only when one was
  // typed), then saves as "Gravar configurações" does.
  json save(const json& body) {
    const auto& typed = body.find("frames");
    if (typed == body.end() || !typed->is_object())
      throw EBadRequest("The member \"frames\" must be an object.");
    // Checking, typing and saving share one loop call, so no other event comes between them.
    // Capturing by reference works because onLoop() waits for the end.
    return onLoop([&] {
      // Everything is checked before anything is typed.
      struct Entry {
        config::TFrameField field;
        json value;
      };
      // Filled by the first loop and applied by the second: when the third of three values is
      // wrong, the exception leaves the form's first two untouched.
      std::vector<Entry> entries;
      for (const auto& [frameName, values] : typed->items()) {
        config::IFormCfg& frame = frameNamed(frameName);
        if (!values.is_object())
          throw EBadRequest("Frame \"" + frameName + "\" must be an object.");
        for (const auto& [fieldName, value] : values.items()) {
          config::TFrameField field = fieldNamed(frame, fieldName);
          // Check boxes take a JSON boolean, other fields a string, digits-only ones included:
          // "1883" is accepted, the number 1883 is not. This also settles the types for the get
          // calls below.
          if (field.box ? !value.is_boolean() : !value.is_string())
            throw EBadRequest("Field \"" + fieldName + "\" has a value of the wrong type.");
          entries.push_back({field, value});
        }
      }
      // Fields the request leaves out keep their present value; the page omits a password this way
      // when none was typed.
      for (const auto& e : entries) {
        if (e.field.box)
          e.field.box->Checked = e.value.get<bool>();
        else
          e.field.edit->setText(e.value.get<std::string>());
      }
      // A refused save is still a 200 answer, with ok false and the form's message.
      return outcomeJson(form_.btnGravarConfiguracoesClick());
    });
  }

  // Judges a value as it is being typed, without changing the form.
  json check(const json& body) {
    const std::string& frame = stringMember(body, "frame");
    const std::string& name = stringMember(body, "field");
    const std::string& value = stringMember(body, "value");
    // The rows' visibility belongs to the loop.
    const config::TFrameField field = onLoop([&] { return fieldNamed(frameNamed(frame), name); });
    // Runs on the request's thread, so liveCheck may use nothing that belongs to the loop. A field
    // without one is white whatever its value.
    const bool ok = !field.liveCheck || field.liveCheck(value);
    return json{{"color", ok ? "white" : "red"}};
  }

  // Runs on the request's thread, so the loop goes on while the script works. An exception is
  // reported as a script that did not run, in a normal answer.
  json serviceScript(bool install) {
    try {
      const TServiceScriptOutcome outcome =
          runServiceScript(install, options_.executable, options_.tempFolder);
      // Needs both: a script that ran and ended with status 1 gives ran true and ok false.
      return json{{"ok", outcome.ran && outcome.exitStatus == 0},
                  {"ran", outcome.ran},
                  {"exitStatus", outcome.exitStatus},
                  {"command", outcome.command},
                  {"output", outcome.output},
                  {"message", outcome.message}};
    } catch (const std::exception& e) {
      return json{{"ok", false}, {"ran", false}, {"message", e.what()}};
    }
  }

  // Streams the screen log as server-sent events for as long as the page listens.
  void liveLog(const httplib::Request&, httplib::Response& res) {
    auto feed = form_.logMemo();
    if (!form_.logtela()) {
      // To a browser's EventSource, 204 means stop and do not reconnect.
      res.status = 204;
      return;
    }
    // One cursor per stream, shared with the provider, which is called again and again after this
    // function has returned. It starts at zero, so a new page first gets the lines already held.
    auto cursor = std::make_shared<TConsoleLogFeed::TCursor>();
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream", [this, feed, cursor](std::size_t, httplib::DataSink& sink) {
          // The half-second limit bounds how long closing_ can go unseen, and how long a quiet
          // stream sends nothing.
          const auto update = feed->next(*cursor, std::chrono::milliseconds(500));
          if (closing_ || update.closed) {
            sink.done();
            return true;
          }
          std::string events;
          // Sent ahead of the new lines: the page has to cut its list to the first 300 before it
          // appends, or it would drop the new ones.
          if (update.trimmed)
            events += "event: trim\ndata: " + std::to_string(TConsoleLogFeed::kKeepLines) + "\n\n";
          // JSON escapes line breaks, so each event stays on one data line. Bytes that are not
          // UTF-8 are replaced, where a plain dump() would throw and break the stream.
          for (const auto& line : update.lines)
            events += "data: " +
                      json{{"text", line.text}, {"danger", line.danger}}.dump(
                          -1, ' ', false, json::error_handler_t::replace) +
                      "\n\n";
          if (events.empty()) events = ":\n\n";  // finds a closed connection
          return sink.write(events.data(), events.size());
        });
  }

  // A machines view's read: the database settings come from the loop, the
  // read runs here on a connection of its own.
  void machinesView(httplib::Response& res,
                    const std::function<json(webapi::TPgConsolidatedDao& dao)>& read) {
    try {
      // Copied out of the form in one loop call, so the slow read that follows needs nothing more
      // from the loop. No value means there is no server core to take the settings from.
      const std::optional<db::ConnectionParams> database =
          onLoop([this]() -> std::optional<db::ConnectionParams> {
            if (!form_.srvDataModule()) return std::nullopt;
            return form_.srvDataModule()->dbConnectionParams();
          });
      if (!database) {
        sendError(res, 503, "The server core could not be created: see the log.");
        return;
      }
      // Made for this request alone and dropped with it.
      webapi::TPgConsolidatedDao dao(*database, options_.now);
      sendJson(res, read(dao));
    } catch (const EBadMachineQuery& e) {
      sendError(res, 400, e.what());
    } catch (const EUnknownMachine& e) {
      sendError(res, 404, e.what());
    } catch (const db::DbError& e) {
      // Failures of the database and unexpected ones also go to the log; a bad query or an unknown
      // machine is only answered.
      LogError(std::string("[Console] Machines view: ") + e.what());
      sendError(res, 503, std::string("Database: ") + e.what());
    } catch (const std::exception& e) {
      LogError(std::string("[Console] Machines view: ") + e.what());
      sendError(res, 500, e.what());
    }
  }

  // Keeps an absent parameter apart from an empty one: "?tag=" gives "", not nullopt.
  static std::optional<std::string> param(const httplib::Request& req, const char* name) {
    if (!req.has_param(name)) return std::nullopt;
    return req.get_param_value(name);
  }

  void setUp() {
    // The policy admits only files of our own origin and no inline script or style, so new page
    // code has to go into an asset. This is also why the page answering the token moves on by a
    // meta refresh.
    svr_.set_default_headers(
        {{"X-Frame-Options", "DENY"},
         {"Content-Security-Policy",
          "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
          "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
         {"X-Content-Type-Options", "nosniff"},
         {"Referrer-Policy", "no-referrer"},
         {"Cache-Control", "no-store"}});
    svr_.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return guard(req, res); });

    // The page is registered as "/" only; "/index.html" is no route. The asset is captured by
    // value, which copies views on data embedded in the executable, not the bodies.
    for (const TConsoleAsset& asset : consoleAssets()) {
      const std::string path = asset.path == "/index.html" ? "/" : std::string(asset.path);
      svr_.Get(path, [asset](const httplib::Request&, httplib::Response& res) {
        res.set_content(asset.body.data(), asset.body.size(),
                        std::string(asset.contentType).c_str());
      });
    }
    svr_.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
      sendJson(res, statusJson());
    });
    svr_.Get("/api/config", [this](const httplib::Request&, httplib::Response& res) {
      sendJson(res, configJson());
    });
    svr_.Get("/api/machines", [this](const httplib::Request&, httplib::Response& res) {
      machinesView(res, [](webapi::TPgConsolidatedDao& dao) { return machinesJson(dao); });
    });
    svr_.Get("/api/machine", [this](const httplib::Request& req, httplib::Response& res) {
      machinesView(res, [&](webapi::TPgConsolidatedDao& dao) {
        // Parsed inside the callback, so a bad parameter reaches the catch clauses of
        // machinesView() and becomes a 400.
        const TMachineQuery query = parseMachineQuery(param(req, "serial"), param(req, "tag"));
        // An injected clock, when set, replaces the system's here as well as in the access object.
        return machineJson(dao, query, options_.now ? options_.now() : util::now());
      });
    });
    svr_.Get("/api/log",
             [this](const httplib::Request& req, httplib::Response& res) { liveLog(req, res); });

    post("/api/check", [this](const json& body) { return check(body); });
    post("/api/save", [this](const json& body) { return save(body); });
    post("/api/start", [this](const json&) {
      // The click ends before statusJson() makes its own loop call, so the answer shows the state
      // after it.
      onLoop([this] { form_.btnStartClick(); });
      return statusJson();
    });
    post("/api/stop", [this](const json&) {
      onLoop([this] { form_.btnStopClick(); });
      return statusJson();
    });
    post("/api/install", [this](const json&) { return serviceScript(true); });
    post("/api/uninstall", [this](const json&) { return serviceScript(false); });
    post("/api/persistir-resumos", [this](const json&) {
      return outcomeJson(onLoop([this] { return form_.btnPersistirResumosClick(); }));
    });
    post("/api/publicar-totais", [this](const json&) {
      return outcomeJson(onLoop([this] { return form_.btnPublishTotalPulsesClick(); }));
    });
    post("/api/sair", [this](const json&) {
      // Posted, not waited for: the loop may stop while this thread still writes the answer, and
      // stop() then lets the request finish.
      if (options_.onExit) loop_.post(options_.onExit);
      return json{{"ok", true}};
    });
  }

  // Form and loop are not owned and must outlive this object.
  TMainForm& form_;
  platform::EventLoop& loop_;
  // Declared before svr_, whose initializer reads the limits from it.
  const TConsoleServerOptions options_;
  const std::string token_;
  const std::string session_;
  // Goes from false to true once; only a new object, with a new token, opens another session.
  std::atomic<bool> tokenSpent_{false};
  // Not set back, so a stopped server cannot be started again.
  std::atomic<bool> closing_{false};
  // Filled by listen() and only read afterwards.
  std::vector<std::string> hosts_;
  std::vector<std::string> origins_;
  // 0 until listen() has bound the port.
  int port_ = 0;
  HttpServer svr_{
      HttpLimits{.maxConnections = options_.maxConnections, .maxBodyBytes = options_.maxBodyBytes}};
  HttpListener listener_;  // after svr_: it ends first
};

TConsoleServer::TConsoleServer(TMainForm& form, platform::EventLoop& loop,
                               TConsoleServerOptions options)
    : impl_(std::make_unique<Impl>(form, loop, std::move(options))) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
TConsoleServer::~TConsoleServer() = default;

void TConsoleServer::listen() { impl_->listen(); }
int TConsoleServer::port() const { return impl_->port(); }
std::string TConsoleServer::accessUrl() const { return impl_->accessUrl(); }
void TConsoleServer::stop() { impl_->stop(); }

}  // namespace host
