/*
 * Checks what saving and loading the configuration do to the file, the section objects and the
 * log. Tests on `ConfigFile` write a file through one `Config`, then read it back into another or
 * compare its bytes. The `LoadingRules` tests take hand-written file contents from a table: each
 * row is loaded over values set by `fillPrevious`, so a field can be seen to come from the file,
 * from the defaults or from before the load. Both rely on the fixture for a data folder and log of
 * their own and for clearing the broker password variable, without which the expected defaults
 * would not hold.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <stdexcept>

#include "ConfigTestSupport.h"
#include "support/CaseName.h"

namespace fs = std::filesystem;
using namespace configtest;

namespace {

// Byte for byte what a save of untouched sections gives. Key order and the closing CRLF count, as
// the text is compared whole. There is no `ca_file` key, since an empty `caFile` is left out of
// the file.
const std::string defaultsText =
    R"({"database":{"server":"localhost","database":"my_database","username":"admin",)"
    R"("password":"","port":8080},"mqtt":{"broker_hostname":"localhost","port":8883,)"
    R"("username":"kova","password":"","client_id":"","auto_reconnect":true,)"
    R"("auto_reconnect_interval":10,"use_ssl":true},"consolidacao":{"qtde_threads":10}})"
    "\r\n";

// The empty broker password holds only while the default password variable is unset, which the
// fixture's SetUp sees to before a test builds its `Config`.
void expectDefaults(const Config& c) {
  EXPECT_EQ(c.db.server, "localhost");
  EXPECT_EQ(c.db.database, "my_database");
  EXPECT_EQ(c.db.username, "admin");
  EXPECT_EQ(c.db.password, "");
  EXPECT_EQ(c.db.port, 8080);
  EXPECT_EQ(c.mqtt.brokerHostname, "localhost");
  EXPECT_EQ(c.mqtt.username, "kova");
  EXPECT_EQ(c.mqtt.password, "");
  EXPECT_EQ(c.mqtt.clientID, "");
  EXPECT_EQ(c.mqtt.port, 8883);
  EXPECT_EQ(c.mqtt.autoReconnectInterval, 10);
  EXPECT_TRUE(c.mqtt.autoReconnect);
  EXPECT_TRUE(c.mqtt.useSSL);
  EXPECT_EQ(c.mqtt.caFile, "");
  EXPECT_EQ(c.consolidacao.qtdeThreads, 10);
}

// Values unlike the defaults, so a test sees what a load kept.
void fillPrevious(Config& c) {
  // Both booleans of the mqtt section are false here and true in the defaults, the reconnect
  // interval is 33 against 10 and the thread count 3 against 10. A new value that equals its
  // default would make "kept" and "reset" look the same in the loading tests.
  c.db.fill("prev-db", "prevdb", "prevuser", "prevpass", 1111);
  c.mqtt.fill("prev-broker", "prevmq", "prevmqpass", "prev-id", 1883, 33, false, false);
  c.mqtt.caFile = "/prev/ca.pem";
  c.consolidacao.fill(3);
}

using ConfigFile = ConfigFixture;

TEST_F(ConfigFile, new_sections_hold_their_defaults) { expectDefaults(Config()); }

TEST_F(ConfigFile, defaults_are_written_as_one_compact_line_with_crlf) {
  Config c;
  c.cfg.saveToFile(confFile_);
  EXPECT_EQ(readFile(confFile_), defaultsText);
}

// Filling the target with other values first proves that the defaults came from the file. It also
// covers `caFile`: the file has no `ca_file` key, so the load has to replace "/prev/ca.pem" with
// an empty path, or the second save would differ from the first.
TEST_F(ConfigFile, defaults_survive_save_and_load_byte_for_byte) {
  Config original;
  original.cfg.saveToFile(confFile_);
  const std::string first = readFile(confFile_);

  Config loaded;
  fillPrevious(loaded);
  loaded.cfg.loadFromFile(confFile_);
  expectDefaults(loaded);
  loaded.cfg.saveToFile(confFile_);
  EXPECT_EQ(readFile(confFile_), first);
}

// The values compared after the load all differ from the defaults that `loaded` starts with, so a
// key that was not written or not read shows up as its default, such as port 8080 instead of 5432.
TEST_F(ConfigFile, every_value_survives_save_and_load) {
  Config original;
  original.db.fill("db.example", "kova", "kovauser", "", 5432);
  original.mqtt.fill("broker.example", "mq", "", "client-7", 1884, 25, false, false);
  original.mqtt.caFile = "/etc/kova/ca.pem";
  original.consolidacao.fill(4);
  original.cfg.saveToFile(confFile_);
  // A path that is set is written as the last key of the mqtt section, straight after `use_ssl`.
  EXPECT_NE(
      readFile(confFile_).find(R"("use_ssl":false,"ca_file":"/etc/kova/ca.pem"},"consolidacao")"),
      std::string::npos);

  Config loaded;
  loaded.cfg.loadFromFile(confFile_);
  EXPECT_EQ(loaded.db.server, "db.example");
  EXPECT_EQ(loaded.db.database, "kova");
  EXPECT_EQ(loaded.db.username, "kovauser");
  EXPECT_EQ(loaded.db.port, 5432);
  EXPECT_EQ(loaded.mqtt.brokerHostname, "broker.example");
  EXPECT_EQ(loaded.mqtt.username, "mq");
  EXPECT_EQ(loaded.mqtt.clientID, "client-7");
  EXPECT_EQ(loaded.mqtt.port, 1884);
  EXPECT_EQ(loaded.mqtt.autoReconnectInterval, 25);
  EXPECT_FALSE(loaded.mqtt.autoReconnect);
  EXPECT_FALSE(loaded.mqtt.useSSL);
  EXPECT_EQ(loaded.mqtt.caFile, "/etc/kova/ca.pem");
  EXPECT_EQ(loaded.consolidacao.qtdeThreads, 4);
}

TEST_F(ConfigFile, is_written_with_mode_0600_replacing_the_old_file_without_leftovers) {
  // The old file starts out as 0644, so a save that kept the existing file's mode would fail the
  // check for 0600.
  writeFile(confFile_, "old");
  fs::permissions(confFile_, fs::perms(0644));
  Config c;
  c.cfg.saveToFile(confFile_);
  struct stat st {};
  // An assertion that ends the test, because `st` holds nothing useful when stat fails.
  ASSERT_EQ(::stat(confFile_.c_str(), &st), 0);
  // The mask drops the file type bits, which `st_mode` carries along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(confFile_), defaultsText);
  // With conf.json as the only name allowed in the folder, a temporary file left behind by the
  // save is caught here.
  for (const auto& entry : fs::directory_iterator(confFile_.parent_path()))
    EXPECT_TRUE(entry.path().filename() == "conf.json") << entry.path();
}

// Saving does not create the folder; the failure reaches the caller as a system error.
TEST_F(ConfigFile, save_into_a_missing_folder_raises) {
  Config c;
  EXPECT_THROW(c.cfg.saveToFile(dir_.path() / "missing" / "conf.json"), std::system_error);
}

// With no sections there is no file at all, not one holding an empty object.
TEST_F(ConfigFile, empty_collection_writes_nothing) {
  TCompoundFormData empty;
  empty.saveToFile(confFile_);
  EXPECT_FALSE(fs::exists(confFile_));
}

// The overloads without an argument work on `filename`. While it is empty they raise before
// touching a file, and the message, compared word for word, names the method that was called.
TEST_F(ConfigFile, calls_without_a_name_use_filename_and_refuse_an_empty_one) {
  Config c;
  try {
    c.cfg.saveToFile();
    FAIL() << "saveToFile() did not raise";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "[TCompoundFormData::saveToFile()]A propriedade \"filename\" precisa ser "
                 "preenchida.");
  }
  try {
    c.cfg.loadFromFile();
    FAIL() << "loadFromFile() did not raise";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "[TCompoundFormData::loadFromFile()]A propriedade \"filename\" precisa ser "
                 "preenchida.");
  }

  c.cfg.filename = confFile_;
  // 7 is not the default of 10, so `other` can only have got it from the file.
  c.consolidacao.fill(7);
  c.cfg.saveToFile();
  Config other;
  other.cfg.filename = confFile_;
  other.cfg.loadFromFile();
  EXPECT_EQ(other.consolidacao.qtdeThreads, 7);
}

// A file that does not exist is a normal case: the values stay and the log stays empty. An
// existing but empty file also keeps the values, yet it is logged as invalid JSON (see
// `empty_file_loads_nothing`).
TEST_F(ConfigFile, missing_file_loads_nothing_and_raises_nothing) {
  Config c;
  fillPrevious(c);
  EXPECT_NO_THROW(c.cfg.loadFromFile(confFile_));
  EXPECT_EQ(c.db.server, "prev-db");
  EXPECT_EQ(logText(), "");
}

// An item needs both a key and a section to be written: of the three pushed here only the last has
// both. An item without a key shows the class name as its display name.
TEST_F(ConfigFile, items_without_key_or_section_are_left_out) {
  TDBCfgFormData db;
  TCompoundFormData cfg;
  cfg.collection.push_back({"", &db});
  cfg.collection.push_back({"orphan", nullptr});
  cfg.collection.push_back({"database", &db});
  EXPECT_EQ(cfg.collection[0].displayName(), "TFormDataCollectionItem");
  EXPECT_EQ(cfg.collection[2].displayName(), "database");
  cfg.saveToFile(confFile_);
  const auto written = TJsonObject::parse(readFile(confFile_));
  EXPECT_EQ(written.size(), 1u);
  EXPECT_TRUE(written.contains("database"));
}

// A section saved on its own is the bare object, with no "mqtt" key around it.
TEST_F(ConfigFile, a_single_section_file_round_trips) {
  TMQTTCfgFormData mqtt;
  mqtt.fill("single", "u", "", "id", 1, 2, false, true);
  mqtt.saveToFile(confFile_);
  // The opening brace, the key, the colon, the quoted value and the comma come to 1 + 17 + 1 + 8 +
  // 1 = 28 characters.
  EXPECT_EQ(readFile(confFile_).substr(0, 28), R"({"broker_hostname":"single",)");
  TMQTTCfgFormData loaded;
  loaded.loadFromFile(confFile_);
  EXPECT_EQ(loaded.brokerHostname, "single");
  EXPECT_EQ(loaded.port, 1);
  // Text that is JSON but not an object raises `EInvalidCast`. Text that is not JSON raises too,
  // whereas `TCompoundFormData::loadFromFile` only logs such content.
  EXPECT_THROW(loaded.loadFromJson("[1]"), EInvalidCast);
  EXPECT_THROW(loaded.loadFromJson("not json"), std::runtime_error);
}

// The variable is read on construction and again on `reset()`, not once per process. It belongs to
// the whole process, so the test unsets it before ending; the checks before that are non-fatal and
// cannot skip the cleanup.
TEST(DefaultBrokerPassword, comes_from_the_environment_and_is_empty_without_it) {
  setenv(TMQTTCfgFormData::defaultPasswordVariable, "from-env", 1);
  TMQTTCfgFormData withVariable;
  EXPECT_EQ(withVariable.password, "from-env");
  withVariable.password = "changed";
  withVariable.reset();
  EXPECT_EQ(withVariable.password, "from-env");
  unsetenv(TMQTTCfgFormData::defaultPasswordVariable);
  EXPECT_EQ(TMQTTCfgFormData().password, "");
}

// ---- Loading rules, one table ----

struct LoadCase {
  const char* name;
  std::string bytes;                          // the file's content
  std::function<void(const Config&)> expect;  // after loading onto fillPrevious values
  bool raisesInvalidCast = false;
  const char* logged = nullptr;  // a text the log must hold; null: log stays empty
};

// Adds the byte-order mark and pairs each character with a zero byte, after it for little endian
// and before it for big endian: "{" becomes 7B 00 or 00 7B. This is right for ASCII input only.
std::string utf16(const std::string& ascii, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char ch : ascii) {
    if (bigEndian) out += '\0';
    out += ch;
    if (!bigEndian) out += '\0';
  }
  return out;
}

// The texts that `loadCases` joins at start-up must be defined above it, because strings at
// namespace scope are initialised in the order they appear. The port is given as text here, so
// rows using this section also cover that form.
const std::string mqttFull =
    R"("mqtt":{"broker_hostname":"b","port":"1884","username":"u","password":"s3cret",)"
    R"("client_id":"c","auto_reconnect":true,"auto_reconnect_interval":5,"use_ssl":true})";
const std::string dbFull =
    R"("database":{"server":"s","database":"d","username":"u","password":"s3cret","port":5432})";

// An older installation's file in Windows-1252: ç, ã and é one byte each,
// 0x80..0x9F from the code page's table (0x81, which it leaves undefined, as
// U+0081).
const std::string windows1252File =
    "{\"database\":{\"server\":\"s\",\"database\":\"produ\xE7\xE3o\",\"username\":\"jos\xE9\","
    "\"password\":\"\",\"port\":5432},\"mqtt\":{\"broker_hostname\":\"b\",\"port\":1884,"
    "\"username\":\"u\",\"password\":\"\",\"client_id\":\"\x80\x8A\x9F\x81\xA0\xFF\","
    "\"auto_reconnect\":false,\"auto_reconnect_interval\":5,\"use_ssl\":false},"
    "\"consolidacao\":{\"qtde_threads\":4}}\r\n";
// The same file in UTF-8.
const std::string windows1252FileInUtf8 =
    R"({"database":{"server":"s","database":"produção","username":"josé",)"
    R"("password":"","port":5432},"mqtt":{"broker_hostname":"b","port":1884,)"
    R"("username":"u","password":"","client_id":"€ŠŸ)"
    "\u0081\u00A0"
    R"(ÿ","auto_reconnect":false,"auto_reconnect_interval":5,"use_ssl":false},)"
    R"("consolidacao":{"qtde_threads":4}})";

void previousDb(const Config& c) {
  EXPECT_EQ(c.db.server, "prev-db");
  EXPECT_EQ(c.db.port, 1111);
}
void previousMqtt(const Config& c) {
  EXPECT_EQ(c.mqtt.brokerHostname, "prev-broker");
  EXPECT_EQ(c.mqtt.port, 1883);
}
void previousAll(const Config& c) {
  previousDb(c);
  previousMqtt(c);
  EXPECT_EQ(c.consolidacao.qtdeThreads, 3);
}
// Checks all five fields, since a damaged database section must not leave a mix: values read
// before the bad key have to be gone as well.
void defaultDb(const Config& c) {
  EXPECT_EQ(c.db.server, "localhost");
  EXPECT_EQ(c.db.database, "my_database");
  EXPECT_EQ(c.db.username, "admin");
  EXPECT_EQ(c.db.password, "");
  EXPECT_EQ(c.db.port, 8080);
}

// `port` is pasted in unquoted, so the caller chooses the JSON type: `70000` gives a number,
// `"65536"` with its quotes a text.
std::string dbWithPort(const std::string& port) {
  return R"({"database":{"server":"s","database":"d","username":"u","password":"","port":)" + port +
         "}}";
}
// The keys after the port are valid, so a user name that stays "prevmq" shows that reading stopped
// at the port.
std::string mqttWithPort(const std::string& port) {
  return R"({"mqtt":{"broker_hostname":"b","port":)" + port +
         R"(,"username":"u","password":"s3cret","client_id":"c","auto_reconnect":true,)"
         R"("auto_reconnect_interval":5}})";
}
std::string withThreads(const std::string& count) {
  return R"({"consolidacao":{"qtde_threads":)" + count + "}}";
}
// The mqtt section is taken key by key up to the first bad one. The host name before the port is
// already the new "b", while the port and the user name after it are still the previous ones.
void previousMqttAfterBadPort(const Config& c) {
  EXPECT_EQ(c.mqtt.brokerHostname, "b");
  EXPECT_EQ(c.mqtt.port, 1883);
  EXPECT_EQ(c.mqtt.username, "prevmq");
}
void previousThreads(const Config& c) { EXPECT_EQ(c.consolidacao.qtdeThreads, 3); }
// Fragments looked up in the log, so they have to match the wording of the logged message.
const char* const portRefused = "key \"port\" is out of range 1..65535";
const char* const threadsRefused = "key \"qtde_threads\" is out of range 0..64";

// A bad value ends differently in each section. With port 70000 the database section goes back to
// its defaults (8080, not the previous 1111), the mqtt section keeps the keys read so far and its
// old port 1883, and a thread count of 65 leaves the previous 3. A section that is absent or not
// an object keeps its previous values.
const LoadCase loadCases[] = {
    {"db_port_as_string_5432",
     R"({"database":{"server":"s","database":"d","username":"u","password":"p","port":"5432"}})",
     [](const Config& c) {
       EXPECT_EQ(c.db.server, "s");
       EXPECT_EQ(c.db.database, "d");
       EXPECT_EQ(c.db.username, "u");
       EXPECT_EQ(c.db.password, "p");
       EXPECT_EQ(c.db.port, 5432);
     },
     false, "section \"mqtt\" is missing"},
    {"db_port_x_resets_the_database_section",
     R"({"database":{"server":"s","database":"d","username":"u","password":"s3cret","port":"x"},)" +
         mqttFull + "}",
     [](const Config& c) {
       // The damage stays within its section: the mqtt section after it is still loaded.
       defaultDb(c);
       EXPECT_EQ(c.mqtt.brokerHostname, "b");
     },
     false, "section \"database\" is damaged: key \"port\" is not an integer"},
    {"db_key_missing_resets_the_database_section",
     R"({"database":{"server":"s","database":"d","password":"s3cret","port":1}})", defaultDb, false,
     "key \"username\" is missing"},
    {"db_number_where_text_expected_is_taken_as_its_text",
     R"({"database":{"server":123,"database":"d","username":"u","password":"","port":1}})",
     [](const Config& c) { EXPECT_EQ(c.db.server, "123"); }, false, "\"mqtt\" is missing"},
    {"mqtt_without_use_ssl_means_ssl_on",
     R"({"mqtt":{"broker_hostname":"b","port":1884,"username":"u","password":"s3cret",)"
     R"("client_id":"c","auto_reconnect":false,"auto_reconnect_interval":5}})",
     [](const Config& c) {
       EXPECT_EQ(c.mqtt.brokerHostname, "b");
       EXPECT_EQ(c.mqtt.password, "s3cret");
       EXPECT_FALSE(c.mqtt.autoReconnect);
       EXPECT_EQ(c.mqtt.autoReconnectInterval, 5);
       // The previous value was false, so true comes from the rule for an absent `use_ssl`. An
       // absent `ca_file` likewise empties the previous path. Neither counts as damage, unlike an
       // absent `auto_reconnect`.
       EXPECT_TRUE(c.mqtt.useSSL);
       EXPECT_EQ(c.mqtt.caFile, "");
     },
     false, "\"database\" is missing"},
    {"mqtt_without_auto_reconnect_keeps_it_and_the_keys_after_it",
     R"({"mqtt":{"broker_hostname":"b","port":"1884","username":"u","password":"s3cret",)"
     R"("client_id":"c","auto_reconnect_interval":5,"use_ssl":true}})",
     [](const Config& c) {
       EXPECT_EQ(c.mqtt.brokerHostname, "b");
       EXPECT_EQ(c.mqtt.port, 1884);
       EXPECT_EQ(c.mqtt.username, "u");
       EXPECT_EQ(c.mqtt.password, "s3cret");
       EXPECT_EQ(c.mqtt.clientID, "c");
       EXPECT_FALSE(c.mqtt.autoReconnect);
       // The file says 5, but the section ended at the absent key before it, so 33 stays.
       // `use_ssl` and `ca_file` are not reached either and do not get their values for an absent
       // key.
       EXPECT_EQ(c.mqtt.autoReconnectInterval, 33);
       EXPECT_FALSE(c.mqtt.useSSL);
       EXPECT_EQ(c.mqtt.caFile, "/prev/ca.pem");
     },
     false, "section \"mqtt\" is damaged: key \"auto_reconnect\" is missing"},
    {"mqtt_non_boolean_auto_reconnect_ends_the_section",
     R"({"mqtt":{"broker_hostname":"b","port":1,"username":"u","password":"",)"
     R"("client_id":"c","auto_reconnect":"yes","auto_reconnect_interval":5}})",
     [](const Config& c) {
       EXPECT_EQ(c.mqtt.clientID, "c");
       EXPECT_FALSE(c.mqtt.autoReconnect);
       EXPECT_EQ(c.mqtt.autoReconnectInterval, 33);
     },
     false, "key \"auto_reconnect\" is not true or false"},
    {"top_level_array_raises", R"([)" + dbFull.substr(11) + "]", previousAll, true, nullptr},
    {"empty_file_loads_nothing", "", previousAll, false, "is not valid JSON; nothing was loaded"},
    {"text_that_is_not_json_loads_nothing", "password=s3cret\r\n", previousAll, false,
     "is not valid JSON; nothing was loaded"},
    {"truncated_json_loads_nothing", "{" + dbFull, previousAll, false, "is not valid JSON"},
    {"utf16_le_file", utf16("{" + dbFull + "," + mqttFull + "}", false),
     [](const Config& c) {
       EXPECT_EQ(c.db.server, "s");
       EXPECT_EQ(c.db.port, 5432);
       EXPECT_EQ(c.mqtt.port, 1884);
     },
     false, "\"consolidacao\" is missing"},
    {"utf16_be_file", utf16("{" + dbFull + "}", true),
     [](const Config& c) { EXPECT_EQ(c.db.server, "s"); }, false, "\"mqtt\" is missing"},
    {"utf8_bom_and_accents",
     "\xEF\xBB\xBF"
     R"({"database":{"server":"s","database":"produção","username":"u","password":"","port":1}})",
     [](const Config& c) { EXPECT_EQ(c.db.database, "produ\xC3\xA7\xC3\xA3o"); }, false,
     "\"mqtt\" is missing"},
    {"windows1252_file_without_bom", windows1252File,
     [](const Config& c) {
       EXPECT_EQ(c.db.database, "produ\xC3\xA7\xC3\xA3o");
       // Compares all sections at once. The expected text has no `ca_file`, so this also needs the
       // load to have emptied the previous path.
       EXPECT_EQ(c.cfg.toJsonObj(), TJsonObject::parse(windows1252FileInUtf8));
     },
     false, nullptr},
    // Valid UTF-8 without a byte-order mark is read as UTF-8, not as the
    // code page (which would turn "ç" into "Ã§").
    {"utf8_without_bom",
     R"({"database":{"server":"s","database":"produção","username":"u","password":"","port":1}})",
     [](const Config& c) { EXPECT_EQ(c.db.database, "produ\xC3\xA7\xC3\xA3o"); }, false,
     "\"mqtt\" is missing"},
    {"unknown_extra_keys_are_ignored",
     R"({"extra":[1,2],"database":{"server":"s","database":"d","username":"u","password":"",)"
     R"("port":1,"timeout":30},"mqtt":{"broker_hostname":"b","port":1,"username":"u",)"
     R"("password":"","client_id":"c","auto_reconnect":true,"auto_reconnect_interval":5,)"
     R"("use_ssl":false,"keepalive":60},"consolidacao":{"qtde_threads":2,"x":1}})",
     [](const Config& c) {
       EXPECT_EQ(c.db.server, "s");
       EXPECT_FALSE(c.mqtt.useSSL);
       EXPECT_EQ(c.consolidacao.qtdeThreads, 2);
     },
     false, nullptr},
    {"section_that_is_not_an_object_is_skipped",
     R"({"database":"s3cret","consolidacao":{"qtde_threads":"6"}})",
     [](const Config& c) {
       // The previous values stay, not the defaults: a text in place of the object counts as an
       // absent section, not a damaged one.
       previousDb(c);
       EXPECT_EQ(c.consolidacao.qtdeThreads, 6);
     },
     false, "section \"database\" is missing or not an object"},
    {"unreadable_qtde_threads_keeps_the_value", R"({"consolidacao":{"qtde_threads":"many"}})",
     [](const Config& c) { EXPECT_EQ(c.consolidacao.qtdeThreads, 3); }, false,
     "key \"qtde_threads\" is not an integer"},
    // Ports outside 1..65535 and thread counts outside 0..64 are refused.
    {"db_port_0_is_refused", dbWithPort("0"), defaultDb, false, portRefused},
    {"db_port_70000_is_refused", dbWithPort("70000"), defaultDb, false, portRefused},
    {"db_port_65536_as_text_is_refused", dbWithPort(R"("65536")"), defaultDb, false, portRefused},
    {"db_port_minus_1_is_refused", dbWithPort("-1"), defaultDb, false, portRefused},
    {"db_port_1_is_taken", dbWithPort("1"), [](const Config& c) { EXPECT_EQ(c.db.port, 1); }, false,
     "\"mqtt\" is missing"},
    {"db_port_65535_is_taken", dbWithPort("65535"),
     [](const Config& c) { EXPECT_EQ(c.db.port, 65535); }, false, "\"mqtt\" is missing"},
    {"mqtt_port_70000_is_refused", mqttWithPort("70000"), previousMqttAfterBadPort, false,
     portRefused},
    {"mqtt_port_0_is_refused", mqttWithPort("0"), previousMqttAfterBadPort, false, portRefused},
    {"mqtt_port_65535_is_taken", mqttWithPort("65535"),
     [](const Config& c) {
       EXPECT_EQ(c.mqtt.port, 65535);
       // Shows that reading went on past the accepted port.
       EXPECT_EQ(c.mqtt.username, "u");
     },
     false, "\"database\" is missing"},
    {"threads_minus_1_are_refused", withThreads("-1"), previousThreads, false, threadsRefused},
    {"threads_minus_4_are_refused", withThreads("-4"), previousThreads, false, threadsRefused},
    {"threads_65_are_refused", withThreads("65"), previousThreads, false, threadsRefused},
    {"threads_2147483647_are_refused", withThreads("2147483647"), previousThreads, false,
     threadsRefused},
    // 0 as the console saves it (shown red); the scheduler runs one thread.
    {"threads_0_are_taken", withThreads("0"),
     [](const Config& c) { EXPECT_EQ(c.consolidacao.qtdeThreads, 0); }, false,
     "\"database\" is missing"},
    {"threads_64_are_taken", withThreads(R"("64")"),
     [](const Config& c) { EXPECT_EQ(c.consolidacao.qtdeThreads, 64); }, false,
     "\"database\" is missing"},
};

// `ConfigFixture` is already a gtest `Test`, so only the parameter interface is added;
// `TestWithParam` would bring in a second `Test` base.
class LoadingRules : public ConfigFixture, public ::testing::WithParamInterface<LoadCase> {};

// `expect` also runs after a load that raised, to check that nothing was changed by then. A row's
// `logged` text only has to occur somewhere, as one file can cause several messages, but a null
// `logged` requires an empty log.
TEST_P(LoadingRules, end_as_the_file_rules_say) {
  const LoadCase& tc = GetParam();
  writeFile(confFile_, tc.bytes);
  Config c;
  fillPrevious(c);
  if (tc.raisesInvalidCast)
    EXPECT_THROW(c.cfg.loadFromFile(confFile_), EInvalidCast);
  else
    EXPECT_NO_THROW(c.cfg.loadFromFile(confFile_));
  tc.expect(c);
  const std::string log = logText();
  if (tc.logged != nullptr)
    EXPECT_NE(log.find(tc.logged), std::string::npos) << log;
  else
    EXPECT_EQ(log, "");
  // Checked for every row, and it bites where the content holds "s3cret": as a password, as text
  // that is not JSON, or in place of a section. Log messages may therefore name a key but not
  // quote what the file holds.
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << "a password reached the log: " << log;
}

INSTANTIATE_TEST_SUITE_P(ConfFile, LoadingRules, ::testing::ValuesIn(loadCases),
                         testsupport::caseName);

}  // namespace
