// Reading text that may be UTF-16, UTF-8 or an older installation's
// Windows-1252.

#include "util/TextEncoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(TextEncoding, text_without_a_byte_order_mark_is_utf8_when_valid_and_windows1252_otherwise) {
  struct {
    std::string bytes, utf8;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"produ\xC3\xA7\xC3\xA3o", "produ\xC3\xA7\xC3\xA3o"},  // UTF-8 stays
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},              // U+1F600 stays
      {"produ\xE7\xE3o", "produ\xC3\xA7\xC3\xA3o"},
      {"\x80\x8A\x9F\xA0\xFF", "\u20AC\u0160\u0178\u00A0\u00FF"},
      // The five bytes Windows-1252 leaves undefined keep their value.
      {"\x81\x8D\x8F\x90\x9D", "\u0081\u008D\u008F\u0090\u009D"},
      // Not UTF-8: overlong, a surrogate, above U+10FFFF, cut short.
      {"\xC0\xAF", "\u00C0\u00AF"},
      {"\xED\xA0\x80", "\u00ED\u00A0\u20AC"},
      {"\xF4\x90\x80\x80", "\u00F4\u0090\u20AC\u20AC"},
      {"a\xC3", "a\u00C3"},
      // A byte-order mark decides: the bytes after a UTF-8 one are kept.
      {"\xEF\xBB\xBF\xE7", "\xE7"},
      {"\xFF\xFE\xE7\x00"s, "\xC3\xA7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(util::codePageTextAsUtf8(c.bytes), c.utf8);
  }
}

}  // namespace
