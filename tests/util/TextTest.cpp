// The text helpers every folder shares.

#include "util/Text.h"

#include <gtest/gtest.h>

#include <string>

#include "util/DateTime.h"

namespace {

// The bytes of UTF-8 letters are negative where char is signed, so a plain comparison with the
// blank would cut them off as control characters. The last row guards against that.
TEST(Text, trim_drops_blanks_and_control_characters_at_both_ends_only) {
  struct {
    std::string text, trimmed, trimmedRight;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {"  a b  ", "a b", "  a b"},
      {"\x01x\x1f", "x", "\x01x"},
      {"message\r\n", "message", "message"},
      {"a\nb", "a\nb", "a\nb"},
      {"\xc3\xa7\xc3\xa3o ", "\xc3\xa7\xc3\xa3o", "\xc3\xa7\xc3\xa3o"},  // UTF-8 bytes stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(util::trim(c.text), c.trimmed);
    EXPECT_EQ(util::trimRight(c.text), c.trimmedRight);
  }
}

// The second bytes of the two accented letters, 87 and A7, differ only in the bit that separates
// "A" from "a": folding every byte instead of letters alone would make them equal.
TEST(Text, equals_no_case_folds_ascii_letters_only) {
  EXPECT_TRUE(util::equalsNoCase("User_Name", "user_name"));
  EXPECT_TRUE(util::equalsNoCase("", ""));
  EXPECT_FALSE(util::equalsNoCase("Port", "Ports"));
  EXPECT_FALSE(util::equalsNoCase("a_b", "a-b"));
  EXPECT_FALSE(util::equalsNoCase("\xc3\x87", "\xc3\xa7"));  // Ç and ç are not ASCII
}

TEST(Text, printable_writes_control_characters_as_hex_and_keeps_the_rest) {
  // The zero byte needs both the length of 6 and the split literal, since "\0123" in one piece
  // would be read as the octal escape \012 followed by "3".
  const struct {
    std::string text, logged;
  } cases[] = {
      {"S00123", "S00123"},
      {std::string("S0\0"
                   "123",
                   6),
       "S0\\x00123"},
      {"a\r\nb\tc", "a\\x0D\\x0Ab\\x09c"},
      {"\x1b[31mred\x7f", "\\x1B[31mred\\x7F"},
      {"A\xc3\x87\xff|x", "A\xc3\x87\xff|x"},  // bytes from 128 up are kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::printable(c.text), c.logged) << c.logged;
}

// The suffix is dropped, not applied: +03 and -03:30 give the same time.
TEST(SqlTimestampText, a_zone_suffix_is_skipped_only_when_asked) {
  const auto t = util::makeDateTime(2024, 3, 11, 10, 0, 0, 500);
  for (const char* text : {"2024-03-11 10:00:00.5+03", "2024-03-11 10:00:00.5-03:30",
                           "2024-03-11 10:00:00.500+05:30:15"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(util::tryParseSqlText(text, /*ignoreZone=*/true), t);
    EXPECT_EQ(util::tryParseSqlText(text), std::nullopt);
  }
  // Even when a zone may be skipped it must be well formed: a sign followed by digits, directly
  // after the time.
  for (const char* bad :
       {"2024-03-11 10:00:00+", "2024-03-11 10:00:00 +03", "2024-03-11 10:00:00+x"})
    EXPECT_EQ(util::tryParseSqlText(bad, true), std::nullopt) << bad;
  EXPECT_EQ(util::tryParseSqlText(util::toSqlText(t)), t);
}

}  // namespace
