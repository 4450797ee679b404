#include "config/uCompoundFormData.h"

#include <stdexcept>

#include "config/ConfigText.h"
#include "log/uRegisterLog.h"
#include "platform/File.h"

namespace config {

namespace fs = std::filesystem;

namespace {

const char* const saveTag = "[TCompoundFormData::saveToFile()]";
const char* const loadTag = "[TCompoundFormData::loadFromFile()]";

bool isBound(const TFormDataCollectionItem& item) {
  return !item.jsonKey.empty() && item.formData != nullptr;
}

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
  if (collection.empty()) return;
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
  const std::string text = configtext::readText(file);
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

}  // namespace config
