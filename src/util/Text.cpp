/*
 * Trims, compares and escapes text byte by byte, without decoding it as UTF-8.
 */
#include "util/Text.h"

#include <cctype>

namespace util {
namespace {

// Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as blank without the
// cast.
bool isBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

std::string_view trimRight(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && isBlank(text[end - 1])) --end;
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  text = trimRight(text);
  std::size_t begin = 0;
  while (begin < text.size() && isBlank(text[begin])) ++begin;
  return text.substr(begin);
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is defined only for unsigned char values and EOF, so a negative char must not
    // reach it.
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string printable(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 32 && b != 127) {
      out += c;
      continue;
    }
    // A line feed comes out as \x0A.
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace util
