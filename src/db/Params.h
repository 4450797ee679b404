#pragma once
// Values bound to a statement's `:name` placeholders.
//
// Strings and NULL go untyped (the server infers the type from the context,
// as for a quoted literal); integers go as int4/int8, doubles as float8 and
// date-times as `timestamp` (without zone) in the text form
// 'YYYY-MM-DD HH:MM:SS.mmm'. Parameter names are matched without regard to
// case. Those types go with Connection::exec only: a prepared statement
// (PreparedStatement, pipelines) is planned before any value is bound, so
// each of its placeholders takes the type the server infers from the
// statement, text where nothing says otherwise; cast it (`:n::bigint`)
// where the context does not tell.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/DateTime.h"

namespace db {

using Value =
    std::variant<std::monostate /*NULL*/, std::string, int32_t, int64_t, double, util::DateTime>;

// Named parameter values (names without the colon, case-insensitive).
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<std::pair<std::string, Value>> values);
  // Sets or replaces a value; chainable.
  Params& set(const std::string& name, Value v);
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // nullptr when the name has no value.
  const Value* find(std::string_view name) const;
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

 private:
  std::vector<std::pair<std::string, Value>> values_;
};

}  // namespace db
