// The operator console over HTTP: its protection, its API over the frames
// and the server core, against the real database and broker.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/uCompoundFormData.h"
#include "config/uConsolidacaoCfgFormData.h"
#include "config/uDBCfgFormData.h"
#include "config/uMQTTCfgFormData.h"
#include "host/ConsoleHarness.h"
#include "host/ConsoleLogFeed.h"
#include "host/ConsoleMode.h"
#include "ingest/uResumoList.h"
#include "log/uRegisterLog.h"

using namespace consoletest;

namespace {

// Both are searched for word for word in responses, and the MQTT one in conf.json as well, so
// neither may occur in any other text found there.
const std::string kDbSecret = "db-Segredo-7731";
const std::string kMqttSecret = "mq-Segredo-4418";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A file the executable serves: its path, its content type and a part of it.
struct ServedFile {
  // type and part are matched as substrings, so "text/html" also accepts a header that goes on
  // with a charset.
  std::string path, type, part;
};

// The fixture with known passwords in its configuration and, for tests that need the real servers,
// a database of its own.
class ConsoleTest : public ConsoleFixture {
 protected:
  // conf.json with the harness's servers (or unreachable ones) and the
  // stored passwords the page must never see.
  void writeConfig(bool reachable) {
    // Takes the name of the TestDatabase, so a test that wants a reachable configuration creates
    // the database first. Without one, the name "none" is stored.
    ConsoleFixture::writeConfig(database ? database->name() : "none", reachable, kDbSecret,
                                kMqttSecret);
  }

  // Whatever reached the client, headers included.
  static std::string whole(const httplib::Result& res) {
    if (!res) return {};
    std::string all = std::to_string(res->status) + "\n";
    for (const auto& [k, v] : res->headers) all += k + ": " + v + "\n";
    return all + res->body;
  }

  // Each call is a new request, so a waitFor predicate that calls it polls the live state.
  json status() { return getJson("/api/status"); }

  // Checks that the file is served whole with its type; its body.
  std::string expectServed(const ServedFile& file) {
    auto res = get(file.path);
    EXPECT_TRUE(res) << file.path;
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << file.path;
    EXPECT_TRUE(contains(res->get_header_value("Content-Type"), file.type)) << file.path;
    EXPECT_TRUE(contains(res->body, file.part)) << file.path;
    return res->body;
  }

  // Null unless a test creates it. It goes with the fixture object, after TearDown has ended the
  // console that uses it.
  std::unique_ptr<testsupport::TestDatabase> database;
};

// --- protection --------------------------------------------------------------

TEST_F(ConsoleTest, refuses_every_request_without_the_session_the_right_host_or_the_page_header) {
  writeConfig(false);
  start();
  const std::string h = console->host();
  const std::string own = "http://" + h;
  // what names the row in a failure. headers is all that the row sends of a session, and a row
  // without a Host entry gets the one the client derives from its address.
  struct Row {
    std::string what;
    std::string method, path;
    httplib::Headers headers;
    std::string body;
    int status;
  };
  // The status tells which check answered: 403 for the session, the page header or the origin, 421
  // for the Host, 413 for the size and 400 for the content. The token was spent by start(), so its
  // row with a foreign Host would be a 403 if the token were judged first; 421 shows that the Host
  // comes before it. The rows that expect 400 carry the full set of headers, so they get past the
  // protection and reach the parser or the field rules.
  const std::vector<Row> rows = {
      {"no cookie", "GET", "/", {}, "", 403},
      {"no cookie for the API", "GET", "/api/config", {}, "", 403},
      {"a wrong cookie", "GET", "/api/status", {{"Cookie", "kova_console=00ff"}}, "", 403},
      {"a wrong token", "GET", "/?token=" + std::string(64, 'a'), {}, "", 403},
      {"the spent token again", "GET", "/?token=" + console->token(), {}, "", 403},
      {"a foreign Host",
       "GET",
       "/api/status",
       {{"Cookie", cookie}, {"Host", "evil.example:" + std::to_string(console->port())}},
       "",
       421},
      {"our host name on another port",
       "GET",
       "/api/status",
       {{"Cookie", cookie}, {"Host", "127.0.0.1:1"}},
       "",
       421},
      {"a foreign Host with the token",
       "GET",
       "/?token=" + console->token(),
       {{"Host", "attacker.example"}},
       "",
       421},
      {"a POST without the page header",
       "POST",
       "/api/start",
       {{"Cookie", cookie}, {"Origin", own}},
       "{}",
       403},
      {"a save without the page header",
       "POST",
       "/api/save",
       {{"Cookie", cookie}},
       R"({"frames":{"dbForm":{"edtServer":"x"}}})",
       403},
      {"a POST from a foreign origin",
       "POST",
       "/api/save",
       {{"Cookie", cookie}, {"X-Kova-Console", "1"}, {"Origin", "http://evil.example"}},
       R"({"frames":{"dbForm":{"edtServer":"x"}}})",
       403},
      {"a POST from our host on another port",
       "POST",
       "/api/sair",
       {{"Cookie", cookie}, {"X-Kova-Console", "1"}, {"Origin", "http://127.0.0.1:1"}},
       "{}",
       403},
      {"a POST without a cookie",
       "POST",
       "/api/sair",
       {{"X-Kova-Console", "1"}, {"Origin", own}},
       "{}",
       403},
      {"a body over the limit",
       "POST",
       "/api/check",
       {{"Cookie", cookie}, {"X-Kova-Console", "1"}, {"Origin", own}},
       std::string(70 * 1024, ' '),
       413},
      {"malformed JSON",
       "POST",
       "/api/save",
       {{"Cookie", cookie}, {"X-Kova-Console", "1"}, {"Origin", own}},
       "{\"frames\":",
       400},
      {"JSON that is not an object",
       "POST",
       "/api/check",
       {{"Cookie", cookie}, {"X-Kova-Console", "1"}, {"Origin", own}},
       "[1]",
       400},
      {"an unknown field",
       "POST",
       "/api/save",
       {{"Cookie", cookie}, {"X-Kova-Console", "1"}, {"Origin", own}},
       R"({"frames":{"dbForm":{"edtNope":"x"}}})",
       400},
      {"a hidden field",
       "POST",
       "/api/save",
       {{"Cookie", cookie}, {"X-Kova-Console", "1"}, {"Origin", own}},
       R"({"frames":{"mqttForm":{"edtClientID":"x"}}})",
       400},
      {"a value of the wrong type",
       "POST",
       "/api/save",
       {{"Cookie", cookie}, {"X-Kova-Console", "1"}, {"Origin", own}},
       R"({"frames":{"dbForm":{"edtServer":1}}})",
       400},
  };
  // Read before the first row, as a save that slipped through would change the file.
  const std::string confBefore = readText(confFile);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new client for each row, so a connection the server closed after one refusal cannot
    // disturb the next.
    auto c = console->client();
    httplib::Result res = row.method == "GET"
                              ? c.Get(row.path.c_str(), row.headers)
                              : c.Post(row.path.c_str(), row.headers, row.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.status) << res->body;
    // Refusals carry the framing and content headers as well; only the row over the size limit is
    // not held to this.
    if (row.status != 413) {
      EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
      EXPECT_TRUE(contains(res->get_header_value("Content-Security-Policy"), "default-src 'none'"));
    }
    // The content errors answer with a JSON error the page can show; the other refusals are not
    // checked for one.
    if (row.status == 400) {
      EXPECT_TRUE(contains(res->body, "\"error\"")) << res->body;
    }
  }
  // Nothing was done: not started, not saved, not closed.
  EXPECT_EQ(readText(confFile), confBefore);
  EXPECT_EQ(status()["status"], "ssNaoConectado");
  EXPECT_FALSE(console->ended());
}

TEST_F(ConsoleTest, malformed_json_is_a_400_that_says_so) {
  start();
  auto c = console->client();
  // The object breaks off after the colon, so the parser itself fails, before any rule about
  // frames or fields can apply.
  auto res = c.Post("/api/check", console->pageHeaders(cookie), "{\"frame\":", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // The error is itself JSON: parse throws on anything else, which fails the test too.
  EXPECT_TRUE(contains(json::parse(res->body)["error"].get<std::string>(), "not valid JSON"))
      << res->body;
}

TEST_F(ConsoleTest, the_token_is_traded_once_for_a_strict_http_only_cookie_and_leaves_the_address) {
  // Built by hand instead of with start(), which would log in and spend the token this test has to
  // trade itself.
  console = std::make_unique<Console>(settings());
  auto c = console->client();
  const std::string address = "/?token=" + console->token();
  auto res = c.Get(address.c_str());
  ASSERT_TRUE(res);
  // A page of the console's own that moves on to "/" (a redirect would lose
  // the Strict cookie when the browser came from a file:// page).
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(contains(res->body, "http-equiv=\"refresh\" content=\"0;url=/\"")) << res->body;
  const std::string setCookie = res->get_header_value("Set-Cookie");
  EXPECT_TRUE(contains(setCookie, "HttpOnly")) << setCookie;
  EXPECT_TRUE(contains(setCookie, "SameSite=Strict")) << setCookie;
  EXPECT_FALSE(contains(setCookie, console->token())) << "the cookie is not the token";
  EXPECT_EQ(console->token().size(), 64u) << "256 bits in hexadecimal";
  // start() did not run, so the fixture's cookie is filled here with the same cut that login()
  // makes.
  cookie = setCookie.substr(0, setCookie.find(';'));
  // The spent address reloaded in the open console goes to it; without the
  // session it is refused (the protection table).
  auto again = c.Get(address.c_str(), {{"Cookie", cookie}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 303);
  EXPECT_EQ(again->get_header_value("Location"), "/");
  // The session already open goes on; a spent token must not hand out another one.
  EXPECT_FALSE(again->has_header("Set-Cookie"));

  // Every host name of this machine, with our port, is served.
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    auto page =
        c.Get("/", {{"Cookie", cookie}, {"Host", host + ":" + std::to_string(console->port())}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200) << host;
    EXPECT_TRUE(contains(page->body, "Tornix Rc")) << host;
  }
  // A second console has a token of its own.
  Console other(settings());
  // Both consoles run at this point, each on a port the system chose.
  EXPECT_NE(other.token(), console->token());
}

TEST_F(ConsoleTest, a_busy_port_is_an_error_and_a_failure) {
  // A listener of our own on a port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The socket keeps listening until the console has given up, otherwise the port would be free
  // again and the console could start on it.
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // addr was zeroed, so bind asked for port 0 and the system chose one; getsockname writes that
  // port back into addr.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto s = settings();
  // sin_port is in network byte order, while the setting takes a plain number.
  s.server.port = ntohs(addr.sin_port);
  // The capture spans the constructor, which returns only once runConsole has ended or reported
  // ready, so the error text is complete when it is collected.
  testing::internal::CaptureStderr();
  Console busy(s);
  const std::string err = testing::internal::GetCapturedStderr();
  ::close(fd);
  // Needs no waiting: the harness sets the flag before it releases the constructor.
  EXPECT_TRUE(busy.ended());
  EXPECT_EQ(busy.exitCode(), 1);
  EXPECT_TRUE(contains(err, "in use")) << err;
}

// --- the page and its state -----------------------------------------------

TEST_F(ConsoleTest, the_page_and_its_files_come_from_the_executable) {
  start();
  const std::vector<ServedFile> rows = {
      {"/", "text/html", "Tornix Rc"},
      {"/console.js", "text/javascript", "X-Kova-Console"},
      {"/console.css", "text/css", ".lamp.green"},
      {"/logo.svg", "image/svg+xml", "<svg"},
  };
  for (const auto& row : rows)
    EXPECT_FALSE(contains(expectServed(row), "https://"))
        << row.path << " fetches nothing from outside";
  const std::string page = get("/")->body;
  for (const char* caption :
       {"Serviço", "INICIAR", "PARAR", "Log de execução", "Configurações",
        "Status atual:", "Instalar serviço", "Desinstalar serviço", "Gravar configurações", "Sair"})
    EXPECT_TRUE(contains(page, caption)) << caption;
  // The two hidden buttons are not on the page.
  EXPECT_FALSE(contains(page, "persistir resumos"));
  EXPECT_FALSE(contains(page, "Publicar totais de pulsos"));
  // Sent with the session, so the 404 is about the path and not a refusal.
  EXPECT_EQ(get("/nothing")->status, 404);
}

TEST_F(ConsoleTest, the_chart_library_comes_from_the_executable_and_the_page_loads_it) {
  start();
  const std::vector<ServedFile> rows = {
      {"/uPlot.iife.min.js", "text/javascript", "var uPlot"},
      {"/uPlot.min.css", "text/css", ".uplot"},
  };
  const std::string page = get("/")->body;
  for (const auto& row : rows) {
    expectServed(row);
    // Matched with its quotes, as the path stands in an attribute, so a mention in running text
    // does not count.
    EXPECT_TRUE(contains(page, "\"" + row.path + "\"")) << row.path << " is not on the page";
  }
  EXPECT_TRUE(contains(page, "Máquinas"));
}

TEST_F(ConsoleTest, status_follows_update_form_and_the_timer) {
  writeConfig(false);
  start();
  const json s = status();
  EXPECT_EQ(s["caption"], "Tornix Rc - 3.11.11");
  EXPECT_EQ(s["status"], "ssNaoConectado");
  EXPECT_EQ(s["lamp"], "red");
  // Both buttons are enabled while the server is not connected. A configuration that cannot be
  // loaded disables both, as the next test shows.
  EXPECT_EQ(s["btnStart"], true);
  EXPECT_EQ(s["btnStop"], true);
  EXPECT_EQ(s["logtela"], false);
}

TEST_F(ConsoleTest, a_configuration_the_core_cannot_load_leaves_the_console_grey) {
  fs::create_directories(confFile.parent_path());
  // Well-formed JSON, but an array where the configuration is an object: the file can be read and
  // the failure lies in its content. The stream is a temporary, so the file is closed before
  // start().
  std::ofstream(confFile) << "[1,2]\r\n";
  start();
  const json s = status();
  EXPECT_EQ(s["lamp"], "grey");
  EXPECT_EQ(s["btnStart"], false);
  EXPECT_EQ(s["btnStop"], false);
  EXPECT_TRUE(contains(log(), "[ERROR] Erro crítico: ")) << log();
  // postJson expects a 200, so without a usable core INICIAR is still answered normally and merely
  // changes nothing.
  postJson("/api/start");
  EXPECT_EQ(status()["status"], "ssNaoConectado");
}

TEST_F(ConsoleTest, a_configuration_file_that_cannot_be_read_is_logged_as_a_file_error) {
  fs::create_directories(confFile);  // a folder where the file should be
  start();
  EXPECT_EQ(status()["lamp"], "grey");
  EXPECT_TRUE(contains(log(), "[ERROR] Erro de arquivo: ")) << log();
  // A file error has a message of its own and must not be reported as the general one as well.
  EXPECT_FALSE(contains(log(), "Erro crítico")) << log();
}

TEST_F(ConsoleTest, frames_show_their_rows_without_hidden_ones_and_without_passwords) {
  writeConfig(false);
  start();
  const json config = getJson("/api/config");
  // One line is built for each frame, such as "dbForm(Banco de dados): edtServer edtPort ...", so
  // a single comparison covers names, captions and order. A hidden row that appeared, such as
  // edtClientID, would break it.
  std::vector<std::string> seen;
  for (const auto& frame : config["frames"]) {
    std::string rows =
        frame["name"].get<std::string>() + "(" + frame["caption"].get<std::string>() + "):";
    for (const auto& field : frame["fields"]) rows += " " + field["name"].get<std::string>();
    seen.push_back(rows);
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "mqttForm(MQTT): edtHostname edtPort cbUseSSL edtUsername edtPassword",
                "dbForm(Banco de dados): edtServer edtPort edtDatabase edtUsername edtPassword",
                "ConsolidacaoCfgForm(Consolidação): edtQtdeThreads"}));
  // By the list above, frame 1 is dbForm and its field 4 is edtPassword.
  EXPECT_EQ(config["frames"][1]["fields"][4]["passwordSet"], true);
  EXPECT_EQ(config["frames"][1]["fields"][0]["color"], "white");
  // The key itself has to be missing: the page learns that a password is stored, not what it is.
  EXPECT_FALSE(config["frames"][1]["fields"][4].contains("value"));
}

TEST_F(ConsoleTest, live_check_answers_with_the_rows_own_rule) {
  start();
  struct Row {
    std::string frame, field, value, color;
  };
  // Text is not trimmed, so one space is a valid server while an empty one is red. For the port,
  // 65535 passes and both 0 and 65536 fail. An empty password or MQTT user is allowed, an empty
  // port is not.
  const std::vector<Row> rows = {
      {"dbForm", "edtServer", "", "red"},
      {"dbForm", "edtServer", " ", "white"},
      {"dbForm", "edtPort", "65535", "white"},
      {"dbForm", "edtPort", "65536", "red"},
      {"dbForm", "edtPort", "0", "red"},
      {"dbForm", "edtPassword", "", "white"},
      {"mqttForm", "edtHostname", "", "red"},
      {"mqttForm", "edtPort", "", "red"},
      {"mqttForm", "edtUsername", "", "white"},
      {"ConsolidacaoCfgForm", "edtQtdeThreads", "0", "red"},
      {"ConsolidacaoCfgForm", "edtQtdeThreads", "3", "white"},
  };
  // postJson expects a 200, so a bad value is a normal answer with the color red. An unknown
  // frame, below, is a faulty request and gets a 400.
  for (const auto& row : rows)
    EXPECT_EQ(postJson("/api/check",
                       {{"frame", row.frame}, {"field", row.field}, {"value", row.value}})["color"],
              row.color)
        << row.frame << "." << row.field << " '" << row.value << "'";
  EXPECT_EQ(post("/api/check", {{"frame", "nope"}, {"field", "edtPort"}, {"value", "1"}})->status,
            400);
}

// --- saving ----------------------------------------------------------------

TEST_F(ConsoleTest, a_failing_check_saves_nothing_and_says_so) {
  writeConfig(false);
  start();
  const std::string before = readText(confFile);
  // A list of pairs that start with a string becomes a JSON object, so these braces build
  // {"frames":{"dbForm":{"edtServer":""}}}.
  const json r = postJson("/api/save", {{"frames", {{"dbForm", {{"edtServer", ""}}}}}});
  // A failed validation comes back as a 200 with ok false; the 400s of the protection table are
  // for requests that are malformed or name unknown fields.
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"], "Erro ao validar as configurações. Verifique os campos");
  EXPECT_EQ(readText(confFile), before);
}

TEST_F(ConsoleTest, saving_writes_protected_passwords_keeps_untouched_ones_and_reloads) {
  writeConfig(false);
  start();
  const std::string typed = "Nova-Senha-5590";
  // One request saves all three frames. The MQTT password is left out, so the stored one has to
  // survive, and the server of three spaces has to come back untrimmed.
  const json r =
      postJson("/api/save", {{"frames",
                              {{"dbForm", {{"edtServer", "   "}, {"edtPassword", typed}}},
                               {"mqttForm", {{"edtPort", "1884"}, {"cbUseSSL", true}}},
                               {"ConsolidacaoCfgForm", {{"edtQtdeThreads", "0"}}}}}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  const std::string file = readText(confFile);
  EXPECT_FALSE(contains(file, typed)) << "stored protected";
  EXPECT_FALSE(contains(file, kMqttSecret)) << "stored protected";
  // Read back through the classes that wrote the file, since the passwords in it are protected and
  // only loading gives them back as plain text.
  config::TDBCfgFormData db;
  config::TMQTTCfgFormData mqtt;
  config::TConsolidacaoCfgFormData cons;
  config::TCompoundFormData cfg;
  // The keys must match those writeConfig used in the harness.
  cfg.collection = {{"database", &db}, {"mqtt", &mqtt}, {"consolidacao", &cons}};
  cfg.loadFromFile(confFile);
  EXPECT_EQ(db.server, "   ");
  EXPECT_EQ(db.password, typed);
  EXPECT_EQ(mqtt.password, kMqttSecret) << "an untouched password keeps the stored one";
  EXPECT_EQ(mqtt.port, 1884);
  EXPECT_TRUE(mqtt.useSSL);
  EXPECT_EQ(mqtt.clientID, "cli") << "hidden rows keep the loaded values";
  EXPECT_EQ(cons.qtdeThreads, 0);
  EXPECT_TRUE(contains(log(), "Ready to start ;)")) << log();
  const json config = getJson("/api/config");
  // Red does not always block a save: 0 threads is red and saved, while an empty server is red and
  // refused.
  EXPECT_EQ(config["frames"][2]["fields"][0]["color"], "red") << "0 is saved though red";
}

TEST_F(ConsoleTest, no_response_ever_contains_a_stored_password) {
  // With a reachable configuration the server's own password would be stored in place of
  // kDbSecret, and the search for that secret would show nothing.
  writeConfig(false);
  start(true);
  // All responses are gathered into one text, which is searched at the end for both secrets.
  std::string seen;
  for (const char* path : {"/", "/console.js", "/api/status", "/api/config"})
    seen += whole(get(path));
  seen +=
      whole(post("/api/check", {{"frame", "dbForm"}, {"field", "edtPassword"}, {"value", "x"}}));
  // The two saves cover both outcomes: the empty server is refused, "pg" is accepted and is what
  // the start below uses.
  seen += whole(post("/api/save", {{"frames", {{"dbForm", {{"edtServer", ""}}}}}}));
  seen += whole(post("/api/save", {{"frames", {{"dbForm", {{"edtServer", "pg"}}}}}}));
  seen += whole(post("/api/start"));
  seen += whole(post("/api/stop"));
  seen += whole(get("/api/config"));
  for (const std::string& secret : {kDbSecret, kMqttSecret})
    EXPECT_FALSE(contains(seen, secret)) << secret;
}

// --- start, stop and the status --------------------------------------------

TEST_F(ConsoleTest, without_configuration_iniciar_asks_for_one_and_the_status_stays) {
  // No configuration was written, so conf.json does not exist here.
  start();
  postJson("/api/start");
  EXPECT_TRUE(contains(log(), "You have to configure this server before starting it.")) << log();
  // Calls the timer's handler directly on the form's thread, so the test need not wait for a tick
  // to see that the status has not moved.
  console->onForm([](host::TMainForm& form) { form.TimerStatusTimer(); });
  EXPECT_EQ(status()["status"], "ssNaoConectado");
  EXPECT_EQ(status()["lamp"], "red");
}

TEST_F(ConsoleTest, iniciar_and_parar_drive_the_core_and_the_lamp) {
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  // The order matters: writeConfig takes the name of this database, and the configuration has to
  // be on disk before the console starts.
  database = std::make_unique<testsupport::TestDatabase>();
  writeConfig(true);
  start();
  postJson("/api/start");
  // The answer to INICIAR does not mean that the server is up, so the status is polled for up to
  // 20 seconds.
  ASSERT_TRUE(testsupport::waitFor([&] { return status()["status"] == "ssIniciado"; },
                                   std::chrono::seconds(20)))
      << log();
  EXPECT_EQ(status()["lamp"], "green");
  postJson("/api/start");  // does nothing while started
  EXPECT_EQ(status()["status"], "ssIniciado");
  postJson("/api/stop");
  // Stopped, then the broker's forced disconnection: not connected.
  ASSERT_TRUE(testsupport::waitFor([&] { return status()["status"] == "ssNaoConectado"; },
                                   std::chrono::seconds(20)))
      << status().dump();
  EXPECT_EQ(status()["lamp"], "red");
  EXPECT_TRUE(contains(log(), "MQTT Stopped")) << log();
  postJson("/api/stop");  // does nothing while not connected
  EXPECT_EQ(status()["status"], "ssNaoConectado");
  // And INICIAR starts again from there.
  postJson("/api/start");
  // Green goes with ssIniciado, as checked above, so waiting for the lamp is waiting for the
  // start.
  ASSERT_TRUE(
      testsupport::waitFor([&] { return status()["lamp"] == "green"; }, std::chrono::seconds(20)))
      << log();
}

// --- the hidden buttons -----------------------------------------------------

TEST_F(ConsoleTest, hidden_operations_run_behind_the_same_protection) {
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  database = std::make_unique<testsupport::TestDatabase>();
  writeConfig(true);
  start();
  auto c = console->client();
  // The cookie is valid and only the page header is missing, so the refusal comes from the
  // protection and not from the session.
  for (const char* path : {"/api/persistir-resumos", "/api/publicar-totais"}) {
    auto refused = c.Post(path, {{"Cookie", cookie}}, "{}", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << path;
  }
  // Shows that the refused request did not start the operation before it was turned down.
  EXPECT_FALSE(console->onForm([](host::TMainForm& f) { return f.persistingResumos(); }));

  EXPECT_EQ(postJson("/api/persistir-resumos")["ok"], true);
  EXPECT_TRUE(console->onForm([](host::TMainForm& f) { return f.persistingResumos(); }));
  EXPECT_EQ(postJson("/api/publicar-totais")["ok"], true);
  // Waits for either ending, so a broker that was not reached ends the wait at once and the checks
  // below fail with the log at hand.
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return contains(log(), "Endede") || contains(log(), "MQTT was not connected."); },
      std::chrono::seconds(20)))
      << log();
  EXPECT_TRUE(contains(log(), "[INFO] Waiting for MQTT connection...")) << log();
  // Spelled as the console logs it; the search has to use the same text.
  EXPECT_TRUE(contains(log(), "[INFO] Endede")) << log();
}

// A second reader of the pending queue would remove summaries that neither
// stored, and the total-pulses task ends the broker session it uses.
TEST_F(ConsoleTest, hidden_operations_wait_for_the_server_to_be_stopped) {
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  database = std::make_unique<testsupport::TestDatabase>();
  writeConfig(true);
  start();
  // Asks on the console's loop, the thread the form belongs to, instead of reading the form from
  // the test's thread.
  const auto persisting = [&] {
    return console->onForm([](host::TMainForm& f) { return f.persistingResumos(); });
  };
  EXPECT_EQ(postJson("/api/persistir-resumos")["ok"], true);
  // An ASSERT_, because the check that INICIAR ends the persistence means nothing unless it was
  // running.
  ASSERT_TRUE(persisting());
  // INICIAR hands the queue to the server's own persistence thread.
  postJson("/api/start");
  ASSERT_TRUE(testsupport::waitFor([&] { return status()["status"] == "ssIniciado"; },
                                   std::chrono::seconds(20)))
      << log();
  EXPECT_FALSE(persisting());
  for (const char* path : {"/api/persistir-resumos", "/api/publicar-totais"}) {
    SCOPED_TRACE(path);
    // The refusal is a 200 with ok false and a message for the operator, unlike the 403 of the
    // protection.
    const json refused = postJson(path);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["message"], host::kServerRunningMessage);
  }
  EXPECT_FALSE(persisting());
  // The publishing task logs this line, as the test above shows, so its absence means that the
  // task did not run.
  EXPECT_FALSE(contains(log(), "Waiting for MQTT connection...")) << log();
  EXPECT_EQ(status()["status"], "ssIniciado");
  // Stopped, the server leaves them the queue and the broker again.
  postJson("/api/stop");
  ASSERT_TRUE(testsupport::waitFor([&] { return status()["status"] == "ssNaoConectado"; },
                                   std::chrono::seconds(20)))
      << status().dump();
  EXPECT_EQ(postJson("/api/persistir-resumos")["ok"], true);
  EXPECT_TRUE(persisting());
  // Closed, the console lets go of the queue before its log ends, not at
  // the process's exit.
  const std::weak_ptr<ingest::IResumoList> queue = ingest::TResumoList::instance();
  // A weak_ptr keeps nothing alive, and close() joins the console's thread, so expired() then
  // tells whether every owner has let go of the queue.
  console->close();
  EXPECT_TRUE(queue.expired());
}

// --- opening the browser ----------------------------------------------------

namespace {

// Sets an environment variable for the life of the object.
class ScopedVariable {
 public:
  // Keeps the pointer and not a copy, so name has to outlive the object; the callers here pass
  // literals.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    // old_ stays empty if the variable was not set, so the destructor can tell that from a
    // variable set to nothing.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A file that cannot be opened reads as empty text.
std::string fileText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Any local user can read a process's command line, so a token on one could
// be spent by someone else before the operator's browser gets to it.
TEST(ConsoleBrowser, the_access_token_reaches_the_browser_on_no_command_line) {
  testsupport::TempDir dir;
  const fs::path bin = dir.path() / "bin", temp = dir.path() / "tmp", seen = dir.path() / "seen";
  fs::create_directories(bin);
  fs::create_directories(temp);
  fs::create_directories(seen);
  {
    // The enclosing block closes the stream, so the script is complete before anything runs it.
    std::ofstream script(bin / "xdg-open");
    // A fake xdg-open that keeps a copy of the page, the modes of the file and its folder, and its
    // arguments. The arguments go to another name and are moved into place last, so once "args"
    // exists all three records are complete.
    script << "#!/bin/sh\n"
           << "cat \"$1\" > '" << (seen / "page").string() << "'\n"
           << "stat -c %a \"$1\" \"$(dirname \"$1\")\" > '" << (seen / "modes").string() << "'\n"
           << "printf '%s' \"$*\" > '" << (seen / "args.tmp").string() << "'\n"
           << "mv '" << (seen / "args.tmp").string() << "' '" << (seen / "args").string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The fake is found first, while the rest of PATH stays because the script itself needs cat,
  // stat, dirname and mv.
  ScopedVariable searched("PATH", bin.string() + ":" + path);
  ScopedVariable display("DISPLAY", ":0");
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string url = "http://127.0.0.1:8765/?token=" + token;

  auto page = host::openInBrowser(url, temp);
  ASSERT_TRUE(page);
  // The script runs in a process of its own, so the test waits for the file it puts in place last.
  ASSERT_TRUE(testsupport::waitFor([&] { return fs::exists(seen / "args"); }));
  const std::string args = fileText(seen / "args");
  EXPECT_EQ(args.find(token), std::string::npos) << args;
  // The path of the page is the whole command line: one argument and nothing else.
  EXPECT_EQ(args, page->file().string());
  // The page sends the browser on to the console, and only this user can
  // read it.
  const std::string html = fileText(seen / "page");
  EXPECT_NE(html.find("content=\"0;url=" + url + "\""), std::string::npos) << html;
  // stat prints the octal modes in the order asked: the file can be read and written by its owner
  // alone, and the folder entered by its owner alone.
  EXPECT_EQ(fileText(seen / "modes"), "600\n700\n");
  // Taken before the reset, after which page can no longer be asked. Releasing the page removes
  // its folder, and with it the copy of the token on disk.
  const fs::path folder = page->file().parent_path();
  page.reset();
  EXPECT_FALSE(fs::exists(folder));
}

// --- the live log -------------------------------------------------------------

TEST_F(ConsoleTest, with_logtela_lines_stream_to_the_page_and_go_to_the_screen_log_files) {
  writeConfig(false);
  start(true);
  EXPECT_EQ(status()["logtela"], true);
  // Only the reader thread writes this text and the test reads it after join(). The flag is looked
  // at while the thread runs, so it is atomic.
  std::string received;
  std::atomic<bool> seen{false};
  std::thread reader([&] {
    auto c = console->client();
    // Data arrives in pieces that may split a line, so the search covers everything received so
    // far. Returning false ends the request, which would otherwise stay open.
    c.Get("/api/log", {{"Cookie", cookie}}, [&](const char* data, size_t n) {
      received.append(data, n);
      if (contains(received, "Linha da tela 42")) seen = true;
      return !seen;
    });
  });
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        // Logged again on each poll, since the reader may not be connected yet when the first line
        // goes out.
        LogError("Linha da tela 42");
        return seen.load();
      },
      std::chrono::seconds(10)));
  reader.join();
  EXPECT_TRUE(contains(received, "[TDMTornixRC] [ERROR] Linha da tela 42")) << received;
  EXPECT_TRUE(contains(received, "\"danger\":true")) << received;
  // The two kinds of log file differ by one letter: "ConsolidadeSvc_" with logtela and
  // "ConsolidadoSvc_" without, as the next test checks. A correction to either spelling would
  // break its test.
  bool screenFile = false;
  for (const auto& entry : fs::directory_iterator(logFolder()))
    screenFile |= entry.path().filename().string().starts_with("KovaResumoConsolidadeSvc_");
  EXPECT_TRUE(screenFile);
}

TEST_F(ConsoleTest, without_logtela_the_log_page_stays_empty) {
  start(false);
  LogInfo("nada na tela");
  auto res = get("/api/log");
  ASSERT_TRUE(res);
  // Without logtela the answer is an empty 204 and not an open stream, so a plain get() returns.
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(console->onForm([](host::TMainForm& f) { return f.logMemo()->size(); }), 0u);
  bool serviceFile = false;
  for (const auto& entry : fs::directory_iterator(logFolder()))
    serviceFile |= entry.path().filename().string().starts_with("KovaResumoConsolidadoSvc_");
  EXPECT_TRUE(serviceFile);
}

TEST(ConsoleLogFeed, keeps_the_first_300_lines_once_it_holds_more_than_1000) {
  host::TConsoleLogFeed feed;
  // Holds this reader's place in the feed; the same cursor goes into each call to next.
  host::TConsoleLogFeed::TCursor reader;
  for (int i = 0; i < 1001; ++i) feed.appendLine("linha " + std::to_string(i), i % 2 == 0);
  auto first = feed.next(reader, std::chrono::milliseconds(0));
  EXPECT_FALSE(first.trimmed);
  ASSERT_EQ(first.lines.size(), 1001u);
  EXPECT_TRUE(first.lines[0].danger);
  // The feed held 1001 lines, more than 1000, so this append cuts it to the first 300 and then
  // adds its own: 301. The line that passed the limit did not cut anything, which is why the first
  // read got all 1001.
  feed.appendLine("nova", false);
  EXPECT_EQ(feed.size(), 301u);
  auto second = feed.next(reader, std::chrono::milliseconds(0));
  // trimmed tells the reader that lines it already has were dropped. It gets only the new line,
  // not the 300 it has read before.
  EXPECT_TRUE(second.trimmed);
  ASSERT_EQ(second.lines.size(), 1u);
  EXPECT_EQ(second.lines[0].text, "nova");
  feed.appendLine("um\r\ndois", true);
  auto third = feed.next(reader, std::chrono::milliseconds(0));
  ASSERT_EQ(third.lines.size(), 2u) << "a line break makes two view lines";
  EXPECT_EQ(third.lines[1].text, "dois");
  feed.close();
  EXPECT_TRUE(feed.next(reader, std::chrono::seconds(5)).closed);
}

// --- install, uninstall, closing ---------------------------------------------

TEST(ServiceScriptRunner,
     root_runs_the_script_pkexec_asks_for_rights_otherwise_the_command_is_shown) {
  // The space and the apostrophe put the quoting to the test. Inside single quotes the shell takes
  // an apostrophe as '\'', which the last case spells out.
  const fs::path script = "/tmp/it's here/DeviceServerInstall.sh";
  const fs::path folder = "/tmp/it's here";
  struct Case {
    bool root;
    std::optional<fs::path> pkexec;
    bool ran;
    std::vector<std::string> argv;
    std::string command;
  };
  // Root runs the script directly, with or without pkexec. Otherwise pkexec goes in front, and
  // without it nothing runs, argv stays empty and a command is offered instead. argv holds the
  // plain path; only the command meant for a terminal is quoted.
  const Case cases[] = {
      {true, std::nullopt, true, {"/bin/sh", script.string()}, ""},
      {true, fs::path("/usr/bin/pkexec"), true, {"/bin/sh", script.string()}, ""},
      {false,
       fs::path("/usr/bin/pkexec"),
       true,
       {"/usr/bin/pkexec", "/bin/sh", script.string()},
       ""},
      {false,
       std::nullopt,
       false,
       {},
       "cd '/tmp/it'\\''s here' && sudo sh '/tmp/it'\\''s here/DeviceServerInstall.sh'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root ? "root" : "user") + (c.pkexec ? " with pkexec" : ""));
    const auto outcome = host::chooseScriptRunner(c.root, c.pkexec, script, folder);
    EXPECT_EQ(outcome.ran, c.ran);
    EXPECT_EQ(outcome.argv, c.argv);
    EXPECT_EQ(outcome.command, c.command);
    if (!c.ran) {
      EXPECT_EQ(outcome.message, "É preciso ser root. Execute no terminal: " + c.command);
    }
  }
}

// The script runs as root: what another user left in the temporary folder
// under its name (here a link to a file of ours) is neither followed nor
// run; the script goes new into a folder of its own.
TEST(ServiceScriptRunner, the_script_is_written_new_into_a_folder_of_its_own) {
  testsupport::TempDir tmp;
  const fs::path victim = tmp.path() / "victim";
  const fs::path planted = tmp.path() / host::kInstallScriptName;
  { std::ofstream(victim) << "keep\n"; }
  // Writing to the script's name directly in this folder would go through the link and overwrite
  // the victim.
  fs::create_symlink(victim, planted);
  // No pkexec to ask for rights: as a user the command is only shown.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", tmp.path().c_str(), 1);
  // /bin/true ignores its arguments and succeeds, so the script's exit status is 0 and no service
  // is installed.
  const auto outcome = host::runServiceScript(true, "/bin/true", tmp.path());
  ::setenv("PATH", path.c_str(), 1);

  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep\n");
  // The link itself has to be left alone too, neither removed nor replaced by the script.
  EXPECT_EQ(fs::read_symlink(planted), victim);
  if (::geteuid() == 0) {
    EXPECT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(tmp.path()))
      left.push_back(item.path().filename().string());
    // A folder is listed in no particular order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{host::kInstallScriptName, "victim"}))
        << "the script's folder goes once it ran";
  } else {
    EXPECT_FALSE(outcome.ran);
    // Takes the path out of the command. For "cd '/t/x' && ..." the path starts at 4 and " &&" at
    // 9; leaving out the four characters before the path and the closing quote gives a length of 9
    // - 5 = 4, so "/t/x". This holds for a folder without an apostrophe in its name.
    const fs::path folder = fs::path(outcome.command.substr(4, outcome.command.find(" &&") - 5));
    EXPECT_EQ(folder.parent_path(), tmp.path());
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    // Here the script has to stay, since the operator still has to run the command shown.
    EXPECT_TRUE(fs::is_regular_file(folder / host::kInstallScriptName));
  }
}

TEST_F(ConsoleTest, install_and_uninstall_run_their_scripts_and_show_the_outcome) {
  const fs::path units = root.path() / "units";
  fs::create_directories(units);
  ::setenv("KOVA_SYSTEMD_UNIT_DIR", units.c_str(), 1);
  start();
  const fs::path tmp = root.path() / "tmp";
  // The status is saved before rm runs, so the script exits with the result of the install and not
  // with that of removing itself.
  EXPECT_EQ(host::buildInstallScript("/opt/kova/kovatornixrc", tmp / "DeviceServerInstall.sh"),
            "#!/bin/sh\n'/opt/kova/kovatornixrc' /install\nstatus=$?\nrm -f '" +
                (tmp / "DeviceServerInstall.sh").string() + "'\nexit $status\n");
  // This script removes itself by its bare name, so it has to run with its own folder as the
  // current one. The install script names its full path.
  EXPECT_EQ(host::buildUninstallScript("/opt/it's/kovatornixrc"),
            "#!/bin/sh\n'/opt/it'\\''s/kovatornixrc' /uninstall\nstatus=$?\nrm -f "
            "'DeviceServerUninstall.sh'\nexit $status\n");
  // Only root runs the scripts directly. For another user the outcome depends on whether pkexec is
  // there, so the rest is left out.
  if (::geteuid() == 0) {
    json r = postJson("/api/install");
    EXPECT_EQ(r["ran"], true) << r.dump();
    EXPECT_EQ(r["exitStatus"], 0) << r.dump();
    EXPECT_TRUE(fs::exists(units / "KovaTornixRC.service"));
    EXPECT_FALSE(fs::exists(tmp / "DeviceServerInstall.sh")) << "the script deletes itself";
    r = postJson("/api/uninstall");
    EXPECT_EQ(r["exitStatus"], 0) << r.dump();
    EXPECT_FALSE(fs::exists(units / "KovaTornixRC.service"));
    EXPECT_FALSE(fs::exists(tmp / "DeviceServerUninstall.sh"));
    // A failing install shows its status and output.
    fs::permissions(units, fs::perms::owner_read | fs::perms::owner_exec);
    ::setenv("KOVA_SYSTEMD_UNIT_DIR", (units / "missing").c_str(), 1);
    r = postJson("/api/install");
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["exitStatus"], 0);
    EXPECT_FALSE(r["output"].get<std::string>().empty());
  }
  ::unsetenv("KOVA_SYSTEMD_UNIT_DIR");
}

TEST_F(ConsoleTest, sair_ends_the_console_with_status_0_in_the_window_order) {
  writeConfig(false);
  start();
  postJson("/api/sair");
  // The request is answered while the console is still running, so its end has to be waited for.
  ASSERT_TRUE(testsupport::waitFor([&] { return console->ended(); }, std::chrono::seconds(20)));
  // The loop has already ended, so close() only joins the thread and returns the exit code.
  EXPECT_EQ(console->close(), 0);
  // The log register is released last: a line now goes nowhere.
  const std::string before = log();
  LogInfo("depois do fim");
  // log() reads the files on disk, which outlive the console, so equal texts mean that the late
  // line was not written.
  EXPECT_EQ(log(), before);
}

}  // namespace
