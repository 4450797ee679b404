/*
 * Checks how the settings' passwords travel between memory, the JSON settings file and the log.
 * Saving turns each section's plain password into a text that starts with pp::marker, and loading
 * turns it back with the key in machine.key under the data folder. That key file is shared state:
 * the first non-empty encryption creates it and later ones reuse it, so several tests create, swap
 * or remove it before the step they examine. When a protected text cannot be opened, the section
 * gets an empty password and the log a line. Further tests cover protecting clear passwords in
 * place, file modes, and keeping protected texts whose key is lost.
 */
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <set>
#include <thread>
#include <vector>

#include "ConfigTestSupport.h"
#include "config/PasswordProtection.h"
#include "config/uConsolidacaoCfgForm.h"
#include "config/uDBCfgForm.h"
#include "config/uMQTTCfgForm.h"
#include "support/CaseName.h"

namespace fs = std::filesystem;
using namespace configtest;
namespace pp = config::passwordprotection;

namespace {

using Passwords = ConfigFixture;

// A fresh random key on each call, 32 bytes like the machine's own, so a text protected under it
// cannot be opened with the key in machine.key.
std::string otherKey() {
  std::string key(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32);
  return key;
}

TEST_F(Passwords, survive_save_and_load_and_never_appear_in_the_file) {
  Config original;
  original.db.password = "db-Secret-1";
  original.mqtt.password = "mq-Secret-2";
  original.cfg.saveToFile(confFile_);

  const std::string text = readFile(confFile_);
  // Both sample passwords contain "Secret", so one search covers the two sections.
  EXPECT_EQ(text.find("Secret"), std::string::npos) << text;
  const auto json = TJsonObject::parse(text);
  EXPECT_TRUE(pp::isProtected(json["database"]["password"].get<std::string>()));
  EXPECT_TRUE(pp::isProtected(json["mqtt"]["password"].get<std::string>()));

  // A second Config, so that the values compared below come from the file and not from memory.
  Config loaded;
  loaded.cfg.loadFromFile(confFile_);
  EXPECT_EQ(loaded.db.password, "db-Secret-1");
  EXPECT_EQ(loaded.mqtt.password, "mq-Secret-2");
  // An empty log means the round trip raised neither a decryption error nor a warning about file
  // modes.
  EXPECT_EQ(logText(), "");
}

TEST_F(Passwords, machine_key_is_created_once_with_mode_0600) {
  const fs::path keyFile = platform::dataFolder() / "machine.key";
  // The key is made on first use; setting up the fixture must not have created it.
  EXPECT_FALSE(fs::exists(keyFile));
  const std::string first = TFormData::encrypt("x");
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Read before the second encryption, so that a key rewritten by it would show as a difference.
  const std::string key = readFile(keyFile);
  const std::string second = TFormData::encrypt("x");
  EXPECT_EQ(readFile(keyFile), key);
  EXPECT_NE(first, second) << "each protection uses a fresh nonce";
  EXPECT_EQ(TFormData::decrypt(first), "x");
  EXPECT_EQ(TFormData::decrypt(second), "x");
}

TEST_F(Passwords, racing_creators_end_with_one_key) {
  const fs::path keyFile = platform::dataFolder() / "machine.key";
  // Sized before the threads start and not resized afterwards: each thread writes its own element,
  // which needs no lock.
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (auto& key : keys) threads.emplace_back([&] { key = pp::loadOrCreateKey(keyFile); });
  for (auto& t : threads) t.join();
  // The set folds equal keys together, so size 1 means all eight callers got the same one, whoever
  // created the file.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
  // The key handed out must also be the one on disk; a text protected with any other could not be
  // opened after a restart.
  EXPECT_EQ(keys[0], readFile(keyFile));
  for (const auto& entry : fs::directory_iterator(keyFile.parent_path()))
    EXPECT_EQ(entry.path().filename(), "machine.key") << "temporary key file left behind";
}

TEST_F(Passwords, plain_password_in_the_file_is_read_as_it_is_and_protected_at_next_save) {
  writeFile(confFile_,
            R"({"database":{"server":"s","database":"d","username":"u","password":"plain-pw",)"
            R"("port":5432}})");
  Config c;
  c.cfg.loadFromFile(confFile_);
  // A text without the marker is taken as the password itself, not as a damaged protected one.
  EXPECT_EQ(c.db.password, "plain-pw");
  c.cfg.saveToFile(confFile_);
  EXPECT_EQ(readFile(confFile_).find("plain-pw"), std::string::npos);
  // Reading it back shows that the save protected the password and did not just drop it.
  Config again;
  again.cfg.loadFromFile(confFile_);
  EXPECT_EQ(again.db.password, "plain-pw");
}

TEST_F(Passwords, clear_passwords_in_the_file_are_protected_in_place_and_read_back) {
  const std::string original =
      R"({"extra":[1,2],"database":{"server":"s","database":"d","username":"u",)"
      R"("password":"db-cl3ar","port":5432,"timeout":30},"mqtt":{"broker_hostname":"b",)"
      R"("port":1883,"username":"u","password":"mq-cl3ar","client_id":"c",)"
      R"("auto_reconnect":true,"auto_reconnect_interval":5,"use_ssl":false},)"
      R"("consolidacao":{"qtde_threads":2}})";
  writeFile(confFile_, original);
  // Starts open to others, so the 0600 checked below can come only from the replacement of the
  // file.
  fs::permissions(confFile_, fs::perms(0644));
  Config c;
  c.cfg.filename = confFile_;
  // The result counts the passwords protected: one in database and one in mqtt make 2.
  EXPECT_EQ(c.cfg.protectClearPasswords(), 2);

  const std::string text = readFile(confFile_);
  EXPECT_EQ(text.find("cl3ar"), std::string::npos) << text;
  const auto file = TJsonObject::parse(text);
  EXPECT_TRUE(pp::isProtected(file["database"]["password"].get<std::string>()));
  EXPECT_TRUE(pp::isProtected(file["mqtt"]["password"].get<std::string>()));
  // Everything else as it was, unknown keys included.
  auto unprotected = file;
  // With the two clear passwords put back, the parsed documents must be equal. Comparing values
  // and not text leaves spacing and key order free to change.
  unprotected["database"]["password"] = "db-cl3ar";
  unprotected["mqtt"]["password"] = "mq-cl3ar";
  EXPECT_EQ(unprotected, TJsonObject::parse(original));
  struct stat st {};
  ASSERT_EQ(::stat(confFile_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without an argument the load uses cfg.filename, set above.
  c.cfg.loadFromFile();
  EXPECT_EQ(c.db.password, "db-cl3ar");
  EXPECT_EQ(c.mqtt.password, "mq-cl3ar");
  const std::string log = logText();
  EXPECT_NE(log.find("2 passwords were in the clear and are now protected"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("cl3ar"), std::string::npos) << log;

  // Nothing left in the clear: the file is not touched again.
  EXPECT_EQ(c.cfg.protectClearPasswords(), 0);
  // Each protection uses a fresh nonce, so protecting again would have changed the text even for
  // the same passwords.
  EXPECT_EQ(readFile(confFile_), text);
}

// The settings read a bare number or true/false as its text, so such a
// password is one in the clear too.
TEST_F(Passwords, a_password_written_without_quotes_is_protected_as_its_text) {
  // First the bare JSON token, then the password expected after loading: the number 12.5 becomes a
  // protected string in the file and loads as the text "12.5".
  const std::pair<std::string, std::string> cases[] = {
      {"1234", "1234"}, {"12.5", "12.5"}, {"true", "true"}};
  for (const auto& [written, text] : cases) {
    writeFile(confFile_, R"({"mqtt":{"broker_hostname":"b","port":1883,"username":"u",)"
                         R"("client_id":"c","auto_reconnect":true,"auto_reconnect_interval":5,)"
                         R"("use_ssl":false,"password":)" +
                             written + "}}");
    Config c;
    c.cfg.filename = confFile_;
    EXPECT_EQ(c.cfg.protectClearPasswords(), 1) << written;
    const auto file = TJsonObject::parse(readFile(confFile_));
    // Stops here if the value is still a number or a boolean, since get<std::string>() would throw
    // on it.
    ASSERT_TRUE(file["mqtt"]["password"].is_string()) << written;
    EXPECT_TRUE(pp::isProtected(file["mqtt"]["password"].get<std::string>())) << written;
    c.cfg.loadFromFile();
    EXPECT_EQ(c.mqtt.password, text);
  }
}

TEST_F(Passwords, files_without_clear_passwords_are_left_as_they_are) {
  // In turn: an empty and a null password, a section that is not an object, a document that is an
  // array, and text that is not JSON. None of them has a password to protect, and none may be
  // rewritten.
  const std::string cases[] = {
      R"({"database":{"password":""},"mqtt":{"password":null}})",
      R"({"database":"s3cret"})",
      R"(["password","s3cret"])",
      "password=s3cret",
  };
  for (const std::string& text : cases) {
    writeFile(confFile_, text);
    Config c;
    c.cfg.filename = confFile_;
    EXPECT_EQ(c.cfg.protectClearPasswords(), 0) << text;
    EXPECT_EQ(readFile(confFile_), text);
  }
  Config missing;
  missing.cfg.filename = dir_.path() / "missing.json";
  EXPECT_EQ(missing.cfg.protectClearPasswords(), 0);
  // Looking for passwords must not create the settings file.
  EXPECT_FALSE(fs::exists(missing.cfg.filename));
  EXPECT_EQ(logText().find("s3cret"), std::string::npos);
}

TEST_F(Passwords, a_file_that_cannot_be_replaced_keeps_its_text_with_an_error_line) {
  // A name so long that no temporary file can be made beside it.
  const fs::path file = dir_.path() / (std::string(250, 'c') + ".json");
  // 250 letters plus ".json" make 255 characters, the usual limit for a name on Linux: this file
  // can be written, but one with anything added to its name cannot.
  writeFile(file, R"({"database":{"password":"s3cret"}})");
  Config c;
  c.cfg.filename = file;
  // A password whose protected text did not reach the file is not counted.
  EXPECT_EQ(c.cfg.protectClearPasswords(), 0);
  EXPECT_EQ(readFile(file), R"({"database":{"password":"s3cret"}})");
  const std::string log = logText();
  EXPECT_NE(log.find("could not be protected"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

struct ModeCase {
  const char* name;
  fs::perms mode;
  bool warned;
};

class SecretFileModes : public ConfigFixture, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SecretFileModes, open_to_others_is_logged) {
  const ModeCase& tc = GetParam();
  Config c;
  c.cfg.filename = confFile_;
  // With no password inside there is nothing to protect, so the file is not replaced and keeps the
  // mode under test.
  writeFile(confFile_, "{}");
  fs::permissions(confFile_, tc.mode);
  // The key file has to exist before its mode can be changed.
  pp::loadOrCreateKey(pp::machineKeyFile());
  fs::permissions(pp::machineKeyFile(), tc.mode);
  EXPECT_EQ(TCompoundFormData::warnWhenOpen(confFile_), tc.warned);
  // The call above was given just the settings file; this one has to report the key file as well.
  c.cfg.protectSecrets();
  const std::string log = logText();
  for (const fs::path& file : {confFile_, pp::machineKeyFile()}) {
    const std::string line = file.string() + " can be read or written by other users";
    // Compared with tc.warned, so the closed modes also prove that no line is written.
    EXPECT_EQ(log.find(line) != std::string::npos, tc.warned) << log;
  }
}

// One permission bit for group or others is enough, even write alone (0620); the owner's bits do
// not matter.
const ModeCase modeCases[] = {
    {"owner_read_write", fs::perms(0600), false}, {"owner_read_only", fs::perms(0400), false},
    {"group_read", fs::perms(0640), true},        {"others_read", fs::perms(0604), true},
    {"group_write_only", fs::perms(0620), true},  {"all_read", fs::perms(0644), true},
};

INSTANTIATE_TEST_SUITE_P(Passwords, SecretFileModes, ::testing::ValuesIn(modeCases),
                         testsupport::caseName);

TEST_F(Passwords, a_missing_file_draws_no_warning) {
  EXPECT_FALSE(TCompoundFormData::warnWhenOpen(dir_.path() / "missing.json"));
  EXPECT_FALSE(TCompoundFormData::warnWhenOpen({}));
}

TEST_F(Passwords, empty_password_stays_empty_both_ways) {
  EXPECT_EQ(TFormData::encrypt(""), "");
  EXPECT_EQ(TFormData::decrypt(""), "");
  // An empty password is handled without a key, so neither direction creates one.
  EXPECT_FALSE(fs::exists(platform::dataFolder() / "machine.key"));
}

// storedPassword is a function because the table is built before any test runs, while encrypt()
// needs the data folder and key of the running test.
struct UnreadableCase {
  const char* name;
  std::function<std::string()> storedPassword;
};

const UnreadableCase unreadableCases[] = {
    {"another_machines_key", [] { return pp::protect("s3cret", otherKey()); }},
    {"damaged_base64", [] { return std::string(pp::marker) + "%%%%"; }},
    {"truncated", [] { return std::string(pp::marker) + "AAAA"; }},
    {"tampered_ciphertext",
     [] {
       std::string text = TFormData::encrypt("s3cret");
       // One character past the marker is swapped for another base64 letter: 'A' becomes 'B',
       // anything else 'A'. The text therefore always changes but stays well formed, and the
       // damage has to be noticed when decrypting.
       char& c = text[pp::marker.size() + 20];
       c = c == 'A' ? 'B' : 'A';
       return text;
     }},
};

class UnreadablePassword : public ConfigFixture,
                           public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadablePassword, loads_as_empty_with_an_error_line) {
  // Without a key in place the load would end in the "no machine key" case tested at the end, not
  // in the error line expected here.
  pp::loadOrCreateKey(platform::dataFolder() / "machine.key");
  const std::string stored = GetParam().storedPassword();
  TJsonObject file = TJsonObject::object();
  file["database"] = {
      {"server", "s"}, {"database", "d"}, {"username", "u"}, {"password", stored}, {"port", 5432}};
  writeFile(confFile_, file.dump());

  Config c;
  EXPECT_NO_THROW(c.cfg.loadFromFile(confFile_));
  EXPECT_EQ(c.db.password, "");
  // An unreadable password must not stop the rest of its section from loading.
  EXPECT_EQ(c.db.server, "s");
  EXPECT_EQ(c.db.port, 5432);
  const std::string log = logText();
  EXPECT_NE(log.find("[ERROR] [TFormData::decrypt()]A protected password could not be decrypted"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Passwords, UnreadablePassword, ::testing::ValuesIn(unreadableCases),
                         testsupport::caseName);

// The machine key of the file's passwords gone or changed since they were
// saved: the console shows no password, and a save that types none must not
// lose the protected texts the right key still opens.
struct LostKeyCase {
  const char* name;
  std::function<void(const fs::path& keyFile)> change;
};

// Both changes happen after the save, so the stored texts belong to a key that is no longer in the
// file.
const LostKeyCase lostKeyCases[] = {
    {"another_valid_key", [](const fs::path& keyFile) { writeFile(keyFile, otherKey()); }},
    {"key_removed", [](const fs::path& keyFile) { fs::remove(keyFile); }},
};

class LostMachineKey : public ConfigFixture, public ::testing::WithParamInterface<LostKeyCase> {};

TEST_P(LostMachineKey, a_save_without_a_typed_password_keeps_the_protected_texts) {
  Config original;
  original.db.password = "db-s3cret";
  original.mqtt.password = "mq-s3cret";
  original.cfg.saveToFile(confFile_);
  const auto savedFile = TJsonObject::parse(readFile(confFile_));
  const std::string dbStored = savedFile["database"]["password"].get<std::string>();
  const std::string mqttStored = savedFile["mqtt"]["password"].get<std::string>();
  GetParam().change(pp::machineKeyFile());

  // The console's save: the frames filled from the loaded sections, one
  // field changed, validated back into the sections, the file written.
  Config c;
  c.cfg.loadFromFile(confFile_);
  EXPECT_EQ(c.db.password, "");
  EXPECT_EQ(c.mqtt.password, "");
  TDBCfgForm dbForm;
  TMQTTCfgForm mqttForm;
  TConsolidacaoCfgForm consolidacaoForm;
  dbForm.setFormData(&c.db);
  mqttForm.setFormData(&c.mqtt);
  consolidacaoForm.setFormData(&c.consolidacao);
  // ASSERT_TRUE inside a lambda leaves just the lambda: when validation fails, nothing is saved
  // but the test goes on to the checks after the call.
  const auto save = [&] {
    ASSERT_TRUE(dbForm.Validate() && mqttForm.Validate() && consolidacaoForm.Validate());
    c.cfg.saveToFile(confFile_);
  };
  dbForm.FillFields();
  mqttForm.FillFields();
  consolidacaoForm.FillFields();
  // The field is as empty as if the user had cleared it, so the save has to tell a password that
  // could not be read from one removed on purpose.
  EXPECT_EQ(dbForm.edtPassword.Text(), "");
  consolidacaoForm.edtQtdeThreads.setText("7");
  save();
  auto file = TJsonObject::parse(readFile(confFile_));
  // The changed number proves that the file was written again, so the passwords were carried over
  // and not simply left untouched.
  EXPECT_EQ(file["consolidacao"]["qtde_threads"], 7);
  EXPECT_EQ(file["database"]["password"], dbStored);
  EXPECT_EQ(file["mqtt"]["password"], mqttStored);

  // Loaded again (as the console does after saving), saved again: still kept.
  c.cfg.loadFromFile(confFile_);
  // The frames are not filled again: they still hold the empty passwords and the 7 from before.
  save();
  file = TJsonObject::parse(readFile(confFile_));
  EXPECT_EQ(file["database"]["password"], dbStored);
  EXPECT_EQ(file["mqtt"]["password"], mqttStored);

  // A typed password replaces the kept text.
  dbForm.edtPassword.setText("db-n3w");
  mqttForm.edtPassword.setText("mq-n3w");
  save();
  file = TJsonObject::parse(readFile(confFile_));
  const std::string dbNew = file["database"]["password"].get<std::string>();
  const std::string mqttNew = file["mqtt"]["password"].get<std::string>();
  EXPECT_NE(dbNew, dbStored);
  EXPECT_NE(mqttNew, mqttStored);
  // New passwords are protected with the key now in place; where the key was removed, one must
  // have been created by this save at the latest.
  EXPECT_EQ(TFormData::decrypt(dbNew), "db-n3w");
  EXPECT_EQ(TFormData::decrypt(mqttNew), "mq-n3w");

  // And the kept text is gone for good: emptying the field now saves none.
  dbForm.edtPassword.setText("");
  save();
  file = TJsonObject::parse(readFile(confFile_));
  EXPECT_EQ(file["database"]["password"], "");
  // The mqtt field still holds the typed password, so clearing the database one affects that
  // section alone.
  EXPECT_EQ(TFormData::decrypt(file["mqtt"]["password"].get<std::string>()), "mq-n3w");
  EXPECT_EQ(logText().find("s3cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Passwords, LostMachineKey, ::testing::ValuesIn(lostKeyCases),
                         testsupport::caseName);

TEST_F(Passwords, protected_text_without_machine_key_loads_as_empty) {
  // protect() is given its key directly, so the text exists while the data folder has no
  // machine.key, and decrypt() has to report that instead of failing on a wrong key.
  const std::string stored = pp::protect("s3cret", otherKey());
  EXPECT_EQ(TFormData::decrypt(stored), "");
  EXPECT_NE(logText().find("no machine key"), std::string::npos);
}

}  // namespace
