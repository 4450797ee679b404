#pragma once
// Statement text: `:name` placeholders and array parameter values.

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

}  // namespace db
