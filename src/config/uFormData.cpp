/*
 * Converts configuration values between JSON and C++ types, and encrypts and decrypts the
 * passwords among them. The readers in formdata throw an error naming the key, which a section's
 * loader can handle or pass on. Encryption may create the machine key, while decryption only reads
 * an existing one. TUnopenedPassword carries a text that failed to decrypt from loading to the
 * next save.
 */
#include "config/uFormData.h"

#include <charconv>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include "config/ConfigText.h"
#include "config/PasswordProtection.h"
#include "log/uRegisterLog.h"
#include "platform/File.h"

namespace config {

namespace fs = std::filesystem;

namespace formdata {

namespace {
[[noreturn]] void damaged(const char* key, const char* problem) {
  throw std::runtime_error(std::string("key \"") + key + "\" " + problem);
}
}  // namespace

const TJsonObject& member(const TJsonObject& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) damaged(key, "is missing");
  return *it;
}

std::string asText(const TJsonObject& value, const char* key) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump();
  damaged(key, "is not a text");
}

int asInteger(const TJsonObject& value, const char* key) {
  constexpr int64_t lowest = std::numeric_limits<int>::min();
  constexpr int64_t highest = std::numeric_limits<int>::max();
  // Unsigned values are tested first because is_number_integer is true for them too, and reading
  // 18446744073709551615 as int64_t would give -1, which passes the range test.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(highest)) damaged(key, "is out of range");
    return static_cast<int>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    if (n < lowest || n > highest) damaged(key, "is out of range");
    return static_cast<int>(n);
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    int n = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars accepts a minus sign but no plus, so "+5" is read from its digit. In "+-5"
    // the plus stays and the text is refused.
    if (last - first > 1 && *first == '+' && first[1] != '-') ++first;
    const auto [end, ec] = std::from_chars(first, last, n);
    // The whole text must be consumed: "80a" stops at the letter and is refused, as is a number
    // too large for int.
    if (ec == std::errc() && end == last && first != last) return n;
  }
  damaged(key, "is not an integer");
}

int asIntegerIn(const TJsonObject& value, const char* key, int lowest, int highest) {
  const int n = asInteger(value, key);
  if (n < lowest || n > highest)
    damaged(key,
            ("is out of range " + std::to_string(lowest) + ".." + std::to_string(highest)).c_str());
  return n;
}

bool asBoolean(const TJsonObject& value, const char* key) {
  if (!value.is_boolean()) damaged(key, "is not true or false");
  return value.get<bool>();
}

std::string compact(const TJsonObject& obj) {
  // An indent of -1 puts everything on one line. With the default error handler, dump would throw
  // on invalid UTF-8.
  return obj.dump(-1, ' ', false, TJsonObject::error_handler_t::replace);
}

}  // namespace formdata

std::string TFormData::toJson() const { return formdata::compact(toJsonObj()); }

void TFormData::loadFromJson(const std::string& text) {
  const TJsonObject parsed = TJsonObject::parse(text, nullptr, false);
  if (parsed.is_discarded()) throw std::runtime_error("the text is not JSON");
  if (!parsed.is_object()) throw EInvalidCast("the JSON text is not an object");
  loadFromJson(parsed);
}

std::string TFormData::encrypt(const std::string& plain) {
  // Returning early means an empty password neither needs nor creates a machine key.
  if (plain.empty()) return {};
  const std::string key = passwordprotection::loadOrCreateKey(passwordprotection::machineKeyFile());
  return passwordprotection::protect(plain, key);
}

namespace {

// The plain password of text, or nothing (logged) when text is protected and
// cannot be decrypted.
std::optional<std::string> decrypted(const std::string& text) {
  if (!passwordprotection::isProtected(text)) return text;
  try {
    // Uses loadKey rather than loadOrCreateKey, since a newly made key could not open a text
    // protected with an earlier one.
    const std::string key = passwordprotection::loadKey(passwordprotection::machineKeyFile());
    return passwordprotection::unprotect(text, key);
  } catch (const std::exception& e) {
    LogError(std::string("[TFormData::decrypt()]A protected password could not be decrypted (") +
             e.what() + "); the password is left empty.");
    return std::nullopt;
  }
}

}  // namespace

std::string TFormData::decrypt(const std::string& text) {
  return decrypted(text).value_or(std::string());
}

std::string TUnopenedPassword::open(const std::string& stored) {
  std::optional<std::string> plain = decrypted(stored);
  // The empty optional tells a failed decryption from a password that is really empty, and only
  // the failure keeps the stored text.
  text_ = plain ? std::string() : stored;
  return std::move(plain).value_or(std::string());
}

std::string TUnopenedPassword::stored(const std::string& plain) const {
  // A non-empty password wins even while a text is still kept, because a section's password field
  // can be set without calling given.
  if (plain.empty() && !text_.empty()) return text_;
  return TFormData::encrypt(plain);
}

void TUnopenedPassword::given(const std::string& plain) {
  if (!plain.empty()) text_.clear();
}

void TFormData::saveToFile(const fs::path& file) const {
  platform::writeFileAtomically(file, toJson() + "\r\n");
}

void TFormData::loadFromFile(const fs::path& file) {
  if (!fs::exists(file)) return;
  loadFromJson(configtext::readText(file));
}

}  // namespace config
