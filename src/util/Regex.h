#pragma once
// Regular expressions (PCRE2, 8-bit code units) for topic patterns, the
// command grammar and request paths. A Regex is immutable once built and may
// be used from several threads at once; every search gets its own match data.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The outcome of one search: whether it matched and the text of every group
// (group 0 is the whole match). A group that took no part in the match is
// absent.
class RegexMatch {
 public:
  bool success() const { return success_; }
  // Number of groups including group 0; 0 when there was no match.
  std::size_t groupCount() const { return groups_.size(); }
  bool hasGroup(std::size_t index) const {
    return index < groups_.size() && groups_[index].has_value();
  }
  // The group's text, or "" when the group is absent.
  std::string group(std::size_t index) const {
    return hasGroup(index) ? *groups_[index] : std::string();
  }

 private:
  friend class Regex;
  bool success_ = false;
  std::vector<std::optional<std::string>> groups_;
};

class Regex {
 public:
  struct Options {
    bool caseless = false;
    bool utf = false;            // the subject is UTF-8 text, not bytes
    bool dollarEndOnly = false;  // "$" does not match before a final newline
  };

  // Throws std::invalid_argument when the pattern does not compile.
  explicit Regex(std::string_view pattern) : Regex(pattern, Options{}) {}
  Regex(std::string_view pattern, Options options);

  const std::string& pattern() const { return pattern_; }

  // Searches subject for the first match (not anchored unless the pattern
  // itself is). With the utf option a subject that is not valid UTF-8
  // matches nothing: paths and topics come from outside. Throws
  // std::runtime_error when the engine gives up (match limit reached).
  RegexMatch search(std::string_view subject) const;

 private:
  struct Code;
  std::string pattern_;
  std::shared_ptr<const Code> code_;
};

}  // namespace util
