/*
 * Moves the bound sections between memory and one JSON file, and encrypts passwords found in the
 * clear in that file. Saving gathers the sections into one object and replaces the file; loading
 * parses the text once and hands each section its own member. Password protection takes another
 * path: it edits the parsed file directly and never touches the values held by the sections.
 * Sections are reached through pointers that are not owned, so they must outlive these calls.
 */
#include "config/uCompoundFormData.h"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

#include "config/ConfigText.h"
#include "config/PasswordProtection.h"
#include "log/uRegisterLog.h"
#include "platform/File.h"

namespace config {

namespace fs = std::filesystem;

namespace {

const char* const saveTag = "[TCompoundFormData::saveToFile()]";
const char* const loadTag = "[TCompoundFormData::loadFromFile()]";
const char* const protectTag = "[TCompoundFormData::protectClearPasswords()]";

// Items that fail this test are skipped alike by saving, loading and password protection.
bool isBound(const TFormDataCollectionItem& item) {
  return !item.jsonKey.empty() && item.formData != nullptr;
}

// Standard exceptions from a section end here as a log line, so the loop in loadFromText goes on
// to the next item. What the section holds after a failure is up to its own loadFromJson.
void loadSection(const TJsonObject& top, const TFormDataCollectionItem& item,
                 const fs::path& file) {
  try {
    const auto it = top.find(item.jsonKey);
    if (it == top.end() || !it->is_object()) {
      LogError(std::string(loadTag) + file.string() + ": section \"" + item.jsonKey +
               "\" is missing or not an object; its settings were kept.");
      return;
    }
    item.formData->loadFromJson(*it);
  } catch (const std::exception& e) {
    LogError(std::string(loadTag) + file.string() + ": section \"" + item.jsonKey +
             "\" is damaged: " + e.what() + ".");
  }
}

}  // namespace

std::string TFormDataCollectionItem::displayName() const {
  return jsonKey.empty() ? "TFormDataCollectionItem" : jsonKey;
}

TJsonObject TCompoundFormData::toJsonObj() const {
  TJsonObject obj = TJsonObject::object();
  for (const TFormDataCollectionItem& item : collection)
    if (isBound(item)) obj[item.jsonKey] = item.formData->toJsonObj();
  return obj;
}

void TCompoundFormData::saveToFile() {
  if (filename.empty())
    throw std::invalid_argument(std::string(saveTag) +
                                "A propriedade \"filename\" precisa ser preenchida.");
  saveToFile(filename);
}

void TCompoundFormData::saveToFile(const fs::path& file) {
  // Without this return, an existing file would be replaced by an empty object.
  if (collection.empty()) return;
  // The whole text is built before the file is touched, so an exception from a section, such as a
  // password that cannot be encrypted, leaves the old file in place.
  const std::string text = formdata::compact(toJsonObj());
  if (text.empty()) return;
  platform::writeFileAtomically(file, text + "\r\n");
}

void TCompoundFormData::loadFromFile() {
  if (filename.empty())
    throw std::invalid_argument(std::string(loadTag) +
                                "A propriedade \"filename\" precisa ser preenchida.");
  loadFromFile(filename);
}

void TCompoundFormData::loadFromFile(const fs::path& file) {
  if (!fs::exists(file)) return;
  loadFromText(configtext::readText(file), file);
}

void TCompoundFormData::loadFromText(const std::string& text, const fs::path& file) {
  // The false argument turns off parse exceptions: bad text gives a discarded value, tested next.
  const TJsonObject top = TJsonObject::parse(text, nullptr, false);
  if (top.is_discarded()) {
    // The parser's own message may quote the file's text (and a password).
    LogError(std::string(loadTag) + file.string() + " is not valid JSON; nothing was loaded.");
    return;
  }
  if (!top.is_object())
    throw EInvalidCast(std::string(loadTag) + file.string() +
                       ": the top level is not a JSON object.");
  for (const TFormDataCollectionItem& item : collection)
    if (isBound(item)) loadSection(top, item, file);
}

void TCompoundFormData::protectSecrets() {
  protectClearPasswords();
  warnWhenOpen(filename);
  try {
    warnWhenOpen(passwordprotection::machineKeyFile());
  } catch (const std::exception& e) {
    LogError(std::string("[TCompoundFormData::protectSecrets()]") + e.what());
  }
}

// Works on the file's own JSON, so members that no section knows survive the rewrite, and the
// ordered object keeps their order.
int TCompoundFormData::protectClearPasswords() {
  try {
    if (filename.empty() || !fs::exists(filename)) return 0;
    TJsonObject top = TJsonObject::parse(configtext::readText(filename), nullptr, false);
    if (!top.is_object()) return 0;  // the load has said why
    int protectedCount = 0;
    for (const TFormDataCollectionItem& item : collection) {
      if (!isBound(item)) continue;
      const auto section = top.find(item.jsonKey);
      if (section == top.end() || !section->is_object()) continue;
      for (const std::string& key : item.formData->passwordKeys()) {
        const auto value = section->find(key);
        // A bare number or true/false is read as its text: protected as one.
        if (value == section->end() ||
            !(value->is_string() || value->is_number() || value->is_boolean()))
          continue;
        // An unquoted 1234 becomes the text "1234" before it is encrypted, the same text a section
        // reads through asText.
        const std::string text = formdata::asText(*value, key.c_str());
        // Skipping protected texts prevents a second encryption and makes a repeated run find
        // nothing to do.
        if (text.empty() || passwordprotection::isProtected(text)) continue;
        *value = TFormData::encrypt(text);
        ++protectedCount;
      }
    }
    if (protectedCount == 0) return 0;
    // The single write comes after all sections are done. If encrypting the second of two
    // passwords throws, the file still holds both as they were and the result is 0.
    platform::writeFileAtomically(filename, formdata::compact(top) + "\r\n", 0600);
    LogInfo(std::string(protectTag) + filename.string() + ": " + std::to_string(protectedCount) +
            (protectedCount == 1 ? " password was in the clear and is now protected."
                                 : " passwords were in the clear and are now protected."));
    return protectedCount;
  } catch (const std::exception& e) {
    LogError(std::string(protectTag) + filename.string() +
             ": passwords in the clear could not be protected: " + e.what());
    return 0;
  }
}

bool TCompoundFormData::warnWhenOpen(const fs::path& file) {
  struct stat st {};
  if (file.empty() || ::stat(file.c_str(), &st) != 0) return false;
  // Keeps the permission bits of group and others: 0640 leaves 040 and is reported, 0600 leaves 0.
  const mode_t open = st.st_mode & 077;
  if (open == 0) return false;
  char mode[8];
  // The mask limits the mode to four octal digits, which fit the buffer with their terminating
  // NUL.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  LogError(file.string() + " can be read or written by other users (mode " + mode +
           "); it holds secrets and should be 0600 (chmod 600).");
  return true;
}

}  // namespace config
