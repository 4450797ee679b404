#pragma once
// Base of the configuration sections: each section resets itself to its
// defaults, turns itself into a JSON object and loads itself from one.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace config {

using TJsonObject = nlohmann::ordered_json;

// The top level of a configuration text is JSON but not an object.
class EInvalidCast : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TFormData {
 public:
  virtual ~TFormData() = default;

  // The section as a JSON object (members in file order).
  virtual TJsonObject toJsonObj() const = 0;
  // toJsonObj as compact JSON text.
  virtual std::string toJson() const;
  // Every field back to its default.
  virtual void reset() = 0;
  // Parses text and loads the object: text that is not JSON raises
  // std::runtime_error, JSON that is not an object raises EInvalidCast.
  virtual void loadFromJson(const std::string& text);
  void loadFromJson(const char* text) { loadFromJson(std::string(text)); }
  // Takes the fields from obj.
  virtual void loadFromJson(const TJsonObject& obj) = 0;

  // Keys of this section whose values are passwords (protected in the
  // file).
  virtual std::vector<std::string> passwordKeys() const { return {}; }

  // Plain password -> protected text stored in the file (empty stays empty).
  // Throws when the machine key cannot be read or created.
  static std::string encrypt(const std::string& plain);
  // Protected text -> plain password; any other text is returned unchanged.
  // A protected text that cannot be decrypted (another machine's key, damaged
  // text) is logged as an error and gives an empty password.
  static std::string decrypt(const std::string& text);

  // A file holding this section alone.
  void saveToFile(const std::filesystem::path& file) const;
  void loadFromFile(const std::filesystem::path& file);

  static TJsonObject jsonNumber(int value) { return TJsonObject(value); }
  static TJsonObject jsonString(const std::string& value) { return TJsonObject(value); }
  static TJsonObject jsonBool(bool value) { return TJsonObject(value); }

 protected:
  TFormData() = default;
  TFormData(const TFormData&) = default;
  TFormData& operator=(const TFormData&) = default;
};

// The protected text of a section's password that could not be decrypted
// when the section was loaded (another machine's key, a damaged or missing
// key). The section holds that password as empty; until another password is
// given, saving writes the text back as it was, so that the right machine
// key can still open it.
class TUnopenedPassword {
 public:
  // TFormData::decrypt(stored); keeps stored when it is a protected text
  // that cannot be decrypted, forgets any earlier one otherwise.
  std::string open(const std::string& stored);
  // The file's text for the password plain: the kept text while plain is
  // empty, TFormData::encrypt(plain) otherwise.
  std::string stored(const std::string& plain) const;
  // plain was given for the password: a non-empty one replaces the kept
  // text, an empty one (nothing typed) leaves it.
  void given(const std::string& plain);
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

// Readers shared by the sections. They throw std::runtime_error naming the
// key (never its value) when it is missing or unreadable.
namespace formdata {
const TJsonObject& member(const TJsonObject& obj, const char* key);
// A string as it is; a number or a Boolean as its JSON text.
std::string asText(const TJsonObject& value, const char* key);
// An integral JSON number or a text holding a decimal integer.
int asInteger(const TJsonObject& value, const char* key);
// asInteger, refused (std::runtime_error naming the key and the range) when
// outside lowest..highest.
int asIntegerIn(const TJsonObject& value, const char* key, int lowest, int highest);
bool asBoolean(const TJsonObject& value, const char* key);
// Compact JSON; invalid UTF-8 in texts is replaced rather than refused.
std::string compact(const TJsonObject& obj);
}  // namespace formdata

}  // namespace config
