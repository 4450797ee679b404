#pragma once
// Small text helpers shared by every folder.

#include <string>
#include <string_view>

namespace util {

// The text without its leading and trailing blanks and control characters
// (every byte with a code up to 32); a view into the same characters.
std::string_view trim(std::string_view text);
// The same, at the end only (driver messages end with a line break; log
// lines do not).
std::string_view trimRight(std::string_view text);

// Equal when compared byte by byte with ASCII letters folded to one case.
bool equalsNoCase(std::string_view a, std::string_view b);

// Text taken from a payload made safe for a log line: every control
// character (codes below 32 and 127) written as \xNN, so that a NUL byte,
// a line break or a terminal escape from a sender never reaches the log
// file as such. Other bytes are kept.
std::string printable(std::string_view text);

}  // namespace util
