#pragma once
// The configuration file: binds sections to their keys in one JSON object
// and reads and writes it.

#include <filesystem>
#include <string>
#include <vector>

#include "config/uFormData.h"

namespace config {

struct TFormDataCollectionItem {
  std::string jsonKey;
  TFormData* formData = nullptr;  // not owned

  // jsonKey, or the item class name when the key is empty.
  std::string displayName() const;
};

using TFormDataCollection = std::vector<TFormDataCollectionItem>;

class TCompoundFormData {
 public:
  std::filesystem::path filename;
  TFormDataCollection collection;

  // The file's object: one member per item with a key and a section, in
  // collection order.
  TJsonObject toJsonObj() const;

  // Writes filename (std::invalid_argument when it is empty) or file: the
  // compact JSON text and CR LF, UTF-8, mode 0600, replaced atomically.
  // Nothing is written when the collection is empty. Write failures raise.
  void saveToFile();
  void saveToFile(const std::filesystem::path& file);

  // Reads filename (std::invalid_argument when it is empty) or file. A
  // missing file or a text that is not JSON loads nothing; a JSON top level
  // that is not an object raises EInvalidCast. Each section is loaded on its
  // own: a missing or damaged section is logged and the next one is loaded.
  void loadFromFile();
  void loadFromFile(const std::filesystem::path& file);
  // The same on a file's text already read as UTF-8; file only names it in
  // the log lines and errors.
  void loadFromText(const std::string& text, const std::filesystem::path& file);

  // What the server does with filename when it starts: protectClearPasswords,
  // then warnWhenOpen for filename and the machine key.
  void protectSecrets();
  // Protects in filename every password of a bound section that is still in
  // the clear (written by hand): the file is replaced atomically, mode 0600,
  // everything else in it kept, and an info line says how many were
  // protected (never which, never their text). Returns that number. A file
  // that cannot be read, is not a JSON object or cannot be replaced is left
  // as it is, with an error line (0).
  int protectClearPasswords();
  // An error line when group or others may access file (secrets are kept
  // 0600); true when it was written. A missing file says nothing.
  static bool warnWhenOpen(const std::filesystem::path& file);
};

}  // namespace config
