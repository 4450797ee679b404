#pragma once
// Statement text: `:name` placeholders, array parameter values and the
// identifiers that may be written into a statement.

#include <string>
#include <string_view>
#include <vector>

namespace db {

// A statement's text with `:name` placeholders turned into `$n`. Quoted text
// ('...', E'...', "..."), dollar-quoted literals ($$...$$, $tag$...$tag$),
// `::` casts and comments are left as they stand. A name used twice gets the
// same number; names[n-1] is the name of `$n`.
struct TranslatedSql {
  std::string text;
  std::vector<std::string> names;
};
TranslatedSql translateNamedParams(std::string_view sql);

// A list of texts as one PostgreSQL array value, to be bound as a parameter
// and used as `column = any(:list::text[])`.
std::string textArrayValue(const std::vector<std::string>& items);

// `name` is a plain SQL identifier: a letter or '_', then letters, digits
// or '_'.
bool isPlainIdentifier(std::string_view name);
// A plain identifier, or two joined by a dot (schema and table).
bool isPlainTableName(std::string_view name);

}  // namespace db
