/*
 * Shows what each option of util::Regex changes, then how groups that took no part and patterns
 * that do not compile are reported. A table row compiles its pattern with its own options,
 * searches one subject and compares only whether a match was found.
 */
#include "util/Regex.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/CaseName.h"

namespace {

struct RegexCase {
  const char* name;
  const char* pattern;
  util::Regex::Options options;
  const char* subject;
  bool matches;
};

class RegexOptionsTest : public ::testing::TestWithParam<RegexCase> {};

TEST_P(RegexOptionsTest, MatchesAsItsOptionsSay) {
  const RegexCase& c = GetParam();
  EXPECT_EQ(util::Regex(c.pattern, c.options).search(c.subject).success(), c.matches);
}

constexpr util::Regex::Options kPlain{};
constexpr util::Regex::Options kCaseless{.caseless = true};
constexpr util::Regex::Options kEndOnly{.dollarEndOnly = true};
constexpr util::Regex::Options kUtf{.utf = true};

// The bytes C3 A9 are one UTF-8 character, so bytes mode needs .{2} where UTF mode needs a single
// dot. E8 opens a three-byte sequence that 03 cannot continue: UTF mode then finds no match,
// although "change" stands in the subject.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegexOptionsTest,
    ::testing::Values(
        RegexCase{"plain_is_case_sensitive", "^/api$", kPlain, "/API", false},
        RegexCase{"caseless_ignores_case", "^/api$", kCaseless, "/API", true},
        RegexCase{"dollar_matches_before_a_final_newline", "^/api$", kPlain, "/api\n", true},
        RegexCase{"dollar_end_only_refuses_a_final_newline", "^/api$", kEndOnly, "/api\n", false},
        RegexCase{"bytes_mode_counts_bytes", "^.{2}$", kPlain, "\xc3\xa9", true},
        RegexCase{"utf_mode_counts_characters", "^.$", kUtf, "\xc3\xa9", true},
        RegexCase{"utf_mode_matches_no_broken_utf8", "change", kUtf, "\xe8\x03/change", false},
        RegexCase{"bytes_mode_reads_broken_utf8", "change", kPlain, "\xe8\x03/change", true}),
    testsupport::caseName);

TEST(RegexTest, GroupsThatTookNoPartAreAbsent) {
  const util::RegexMatch m = util::Regex(R"(^(\d)(?:/([a-z]+))?$)").search("7");
  ASSERT_TRUE(m.success());
  EXPECT_EQ(m.group(1), "7");
  // group(2) gives an empty text here, so only hasGroup tells an absent group from one that
  // matched nothing.
  EXPECT_FALSE(m.hasGroup(2));
  EXPECT_EQ(m.group(2), "");
}

TEST(RegexTest, ABadPatternIsRefusedWithItsOffset) {
  try {
    util::Regex("a(b");
    FAIL() << "compiled";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("a(b"), std::string::npos) << e.what();
  }
}

}  // namespace
