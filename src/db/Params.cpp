/*
 * Values sit in a list searched front to back; set replaces a match in place, so setting Id and
 * then ID leaves one entry, still spelled Id, holding the second value.
 */
#include "db/Params.h"

#include "db/ConnectionImpl.h"

namespace db {

Params::Params(std::initializer_list<std::pair<std::string, Value>> values) {
  for (const auto& [name, v] : values) set(name, v);
}

Params& Params::set(const std::string& name, Value v) {
  for (auto& [n, value] : values_) {
    if (detail::equalsNoCase(n, name)) {
      value = std::move(v);
      return *this;
    }
  }
  values_.emplace_back(name, std::move(v));
  return *this;
}

const Value* Params::find(std::string_view name) const {
  for (const auto& [n, value] : values_)
    if (detail::equalsNoCase(n, name)) return &value;
  return nullptr;
}

}  // namespace db
