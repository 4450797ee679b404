// `:name` placeholders to `$n`, leaving every kind of quoted or commented
// text of PostgreSQL's dialect untouched.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "db/DbError.h"
#include "db/SqlText.h"
#include "util/Text.h"

namespace db {
namespace {

bool isIdentStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalpha(u) || c == '_' || u >= 0x80;
}

// '$' is allowed after the first character, as in PostgreSQL names; the tag and placeholder scans
// exclude it again because there it ends the word.
bool isIdentChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || u >= 0x80 || c == '$';
}

// Scans the statement once from left to right; pos_ is the next unread byte and out_ holds what
// was written for everything before it. Each step must consume at least one byte, or run() would
// never end. One object serves one statement, since run() moves its result out.
class Translator {
 public:
  explicit Translator(std::string_view sql) : sql_(sql) { out_.text.reserve(sql.size() + 16); }

  TranslatedSql run() {
    while (pos_ < sql_.size()) step();
    return std::move(out_);
  }

 private:
  char at(std::size_t i) const { return i < sql_.size() ? sql_[i] : '\0'; }
  bool afterIdentChar() const { return pos_ > 0 && isIdentChar(sql_[pos_ - 1]); }

  void step() {
    const char c = sql_[pos_];
    if (c == '\'') return copyQuoted('\'', isEscapeStringPrefix());
    if (c == '"') return copyQuoted('"', false);
    if (c == '-' && at(pos_ + 1) == '-') return copyLineComment();
    if (c == '/' && at(pos_ + 1) == '*') return copyBlockComment();
    // Inside a name such as a$b$c the '$' belongs to the name and must not open a literal. When
    // copyDollarQuoted declines it has moved nothing, so the '$' is copied alone.
    if (c == '$' && !afterIdentChar() && copyDollarQuoted()) return;
    if (c == ':') return handleColon();
    copy(1);
  }

  void copy(std::size_t n) {
    out_.text.append(sql_.substr(pos_, n));
    pos_ += n;
  }

  // E'...' (or e'...'): backslash escapes apply inside.
  bool isEscapeStringPrefix() const {
    if (pos_ == 0) return false;
    const char p = sql_[pos_ - 1];
    if (p != 'E' && p != 'e') return false;
    // The E must stand alone: in type'...' it merely ends a longer word, and a backslash there is
    // ordinary.
    return pos_ < 2 || !isIdentChar(sql_[pos_ - 2]);
  }

  // '...' or "..." with doubled quotes; an unterminated one runs to the end.
  void copyQuoted(char quote, bool backslashEscapes) {
    std::size_t i = pos_ + 1;
    while (i < sql_.size()) {
      if (backslashEscapes && sql_[i] == '\\') {
        i += 2;
        continue;
      }
      if (sql_[i] == quote) {
        if (at(i + 1) == quote) {
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      ++i;
    }
    // A backslash as the last byte puts i one past the end, so it is cut back to the length.
    copy(std::min(i, sql_.size()) - pos_);
  }

  void copyLineComment() {
    const auto end = sql_.find('\n', pos_);
    copy(end == std::string_view::npos ? sql_.size() - pos_ : end - pos_);
  }

  // Block comments nest in PostgreSQL.
  void copyBlockComment() {
    std::size_t i = pos_ + 2;
    int depth = 1;
    while (i < sql_.size() && depth > 0) {
      if (sql_[i] == '/' && at(i + 1) == '*') {
        ++depth;
        i += 2;
      } else if (sql_[i] == '*' && at(i + 1) == '/') {
        --depth;
        i += 2;
      } else {
        ++i;
      }
    }
    copy(std::min(i, sql_.size()) - pos_);
  }

  // $$...$$ or $tag$...$tag$. False when the '$' opens no such literal
  // (a positional `$1`, for instance).
  bool copyDollarQuoted() {
    std::size_t i = pos_ + 1;
    if (i < sql_.size() && isIdentStart(sql_[i])) {
      ++i;
      while (i < sql_.size() && isIdentChar(sql_[i]) && sql_[i] != '$') ++i;
    }
    if (at(i) != '$') return false;
    // The tag includes both dollar signs, so $a$ is closed only by $a$ and a $$ inside it is plain
    // text.
    const std::string_view tag = sql_.substr(pos_, i - pos_ + 1);
    const auto close = sql_.find(tag, i + 1);
    const std::size_t end = close == std::string_view::npos ? sql_.size() : close + tag.size();
    copy(end - pos_);
    return true;
  }

  void handleColon() {
    if (at(pos_ + 1) == ':') return copy(2);  // a cast
    // Covers array slices such as [1:2] and the := operator, where the colon is kept.
    if (!isIdentStart(at(pos_ + 1))) return copy(1);
    std::size_t i = pos_ + 1;
    while (i < sql_.size() && isIdentChar(sql_[i]) && sql_[i] != '$') ++i;
    const std::string name(sql_.substr(pos_ + 1, i - pos_ - 1));
    out_.text += '$';
    out_.text += std::to_string(numberOf(name));
    pos_ = i;
  }

  // The placeholders :id, :ID and :day give $1, $1 and $2 with names {id, day}: the first spelling
  // is kept, and its index plus one is the number.
  std::size_t numberOf(const std::string& name) {
    for (std::size_t k = 0; k < out_.names.size(); ++k)
      if (util::equalsNoCase(out_.names[k], name)) return k + 1;
    out_.names.push_back(name);
    return out_.names.size();
  }

  std::string_view sql_;
  std::size_t pos_ = 0;
  TranslatedSql out_;
};

}  // namespace

TranslatedSql translateNamedParams(std::string_view sql) { return Translator(sql).run(); }

// Every item is quoted, so an empty text, a comma, a brace or the word NULL stays a plain element;
// a"b becomes "a\"b", and an empty list gives {}.
std::string textArrayValue(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i ? ",\"" : "\"";
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

bool isPlainIdentifier(std::string_view name) {
  if (name.empty()) return false;
  const auto first = static_cast<unsigned char>(name[0]);
  if (!std::isalpha(first) && name[0] != '_') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

bool isPlainTableName(std::string_view name) {
  const auto dot = name.find('.');
  // Splits at the first dot only: a.b.c leaves b.c, whose dot fails the identifier test, and an
  // empty half fails too.
  if (dot == std::string_view::npos) return isPlainIdentifier(name);
  return isPlainIdentifier(name.substr(0, dot)) && isPlainIdentifier(name.substr(dot + 1));
}

}  // namespace db
