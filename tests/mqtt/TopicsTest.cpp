// Payload layouts: batch parsing, text decoding, digest, command grammar,
// keep-alive reply and total-pulse topics.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "mqtt/uKovaMQTTTopics.h"
#include "support/CaseName.h"
#include "util/DateTime.h"

namespace {

using mqtt::Batch;

// One payload and the batch expected from it: a list of summaries, each a list of lines.
struct BatchCase {
  const char* name;
  std::string text;
  Batch expected;
};

class ParseBatchTable : public ::testing::TestWithParam<BatchCase> {};

// CR, LF and CRLF each end a line. Blank lines are dropped, a line holding only *** between
// optional blanks closes the summary, and summaries without lines are left out. So
// "A\nB\r***\r\nC" gives {A, B} and {C}.
TEST_P(ParseBatchTable, CutsTextIntoSummaries) {
  EXPECT_EQ(mqtt::parseBatch(GetParam().text), GetParam().expected);
}

// Lines that are kept are not trimmed: " S1|x" keeps its leading blank and "S1|y  " its trailing
// ones. The NUL case passes a length of 7 because a string built from the bare literal would stop
// at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Batches, ParseBatchTable,
    ::testing::Values(
        BatchCase{"CrLf", "A\r\nB\r\n***\r\nC", {{"A", "B"}, {"C"}}},
        BatchCase{"MixedBreaks", "A\nB\r***\r\nC", {{"A", "B"}, {"C"}}},
        BatchCase{"CrAloneAndTrailingBreak", "A\rB\n***\nC\r\n", {{"A", "B"}, {"C"}}},
        BatchCase{"Empty", "", {}},
        BatchCase{"OnlySeparatorsAndBlanks", "***\n\n***\r\n  \t\n***\r\r\n", {}},
        BatchCase{"OnlyLineBreaks", "\r\n\n\r", {}},
        BatchCase{"ControlCharactersAreBlank", "\x01\x02\t\n \x1f", {}},
        BatchCase{"SeparatorBetweenBlanksAndTabs", "A\n \t***\t \nB", {{"A"}, {"B"}}},
        BatchCase{"LeadingBlankIsKept", " S1|x\nS1|y  ", {{" S1|x", "S1|y  "}}},
        BatchCase{"LeadingTrailingRepeatedSeparators", "***\nA\n***\n***\nB\n***", {{"A"}, {"B"}}},
        BatchCase{"BlankLinesDoNotSplit", "A\n\n\n  \nB", {{"A", "B"}}},
        BatchCase{"FourStarsIsALine", "****\n***", {{"****"}}},
        BatchCase{"LineWithoutPipeIsStillALine", "no pipes here", {{"no pipes here"}}},
        BatchCase{"Example",
                  "S00123|2024-03-11T13:45:10.250Z|Estado|99|ACTIVE|600|1|IDLE\r\n"
                  "S00123|2024-03-11T13:45:10.250Z|Programa|12|O1001|0|0|O1001\r\n"
                  "***\r\n"
                  "S00123|2024-03-11T13:50:10.000Z|Estado|99|IDLE|300|1|ACTIVE",
                  {{"S00123|2024-03-11T13:45:10.250Z|Estado|99|ACTIVE|600|1|IDLE",
                    "S00123|2024-03-11T13:45:10.250Z|Programa|12|O1001|0|0|O1001"},
                   {"S00123|2024-03-11T13:50:10.000Z|Estado|99|IDLE|300|1|ACTIVE"}}},
        BatchCase{
            "NulBytesInsideALineAreKept", std::string("A\0B\n***", 7), {{std::string("A\0B", 3)}}}),
    testsupport::caseName);

TEST(ParseBatch, HandlesAHugePayload) {
  std::string text;
  const int summaries = 20000;
  for (int s = 0; s < summaries; ++s) {
    for (int l = 0; l < 10; ++l) text += "S00123|2024-03-11T13:45:10.250Z|Tag|97|1|600|1|0\n";
    text += "***\n";
  }
  // Each line has 49 bytes, so a summary takes 10 * 49 + 4 = 494 and the whole text 9,880,000
  // bytes, above the 8,388,608 required here.
  ASSERT_GT(text.size(), 8u * 1024 * 1024);
  const Batch batch = mqtt::parseBatch(text);
  // The text ends with a separator, so an exact count also shows that no empty summary is added
  // after it.
  ASSERT_EQ(batch.size(), static_cast<size_t>(summaries));
  EXPECT_EQ(batch.back().size(), 10u);
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string text;
};

class DecodeUtf8Table : public ::testing::TestWithParam<DecodeCase> {};

// Each ill-formed stretch becomes one U+FFFD, where a stretch is the longest start of a valid
// sequence. F0 9F 98 could still have become a character, so it gives one mark; in E0 80 80 the
// second byte can never follow E0, so each of the three bytes gives its own.
TEST_P(DecodeUtf8Table, ReplacesEachIllFormedSubpart) {
  const std::string decoded = mqtt::decodeUtf8(std::string_view(GetParam().bytes));
  EXPECT_EQ(decoded, GetParam().text);
}

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Some literals are split because a \x escape takes in every hex digit after it: "\xA7" followed
// directly by "a" would be read as a single escape.
INSTANTIATE_TEST_SUITE_P(
    Bytes, DecodeUtf8Table,
    ::testing::Values(DecodeCase{"Ascii", "abc|1", "abc|1"},
                      DecodeCase{"WellFormed",
                                 "Pe\xC3\xA7"
                                 "a \xE2\x82\xAC \xF0\x9F\x98\x80",
                                 "Pe\xC3\xA7"
                                 "a \xE2\x82\xAC \xF0\x9F\x98\x80"},
                      DecodeCase{"StrayByte",
                                 "a\xFF"
                                 "b",
                                 "a" + R + "b"},
                      DecodeCase{"TruncatedAtEnd", "a\xC3", "a" + R},
                      DecodeCase{"TruncatedFourByte",
                                 "\xF0\x9F\x98"
                                 "x",
                                 R + "x"},
                      DecodeCase{"Overlong", "\xC0\xAF", R + R},
                      DecodeCase{"BadSecondByteOfE0", "\xE0\x80\x80", R + R + R},
                      DecodeCase{"Surrogate", "\xED\xA0\x80", R + R + R},
                      DecodeCase{"AboveMaximum", "\xF4\x90\x80\x80", R + R + R + R},
                      DecodeCase{"LoneContinuation",
                                 "\x80"
                                 "A",
                                 R + "A"}),
    testsupport::caseName);

// Replacement goes byte by byte, so the two bytes C3 A7 of one character become two question
// marks. 0x7F is 127, the last value kept.
TEST(DecodeAscii, TurnsBytesAbove127IntoQuestionMarks) {
  const mqtt::Bytes bytes = {'S', 0xC3, 0xA7, '|', 0x7F};
  EXPECT_EQ(mqtt::decodeAscii(bytes), "S??|\x7F");
}

// The 20 bytes of the hash become 40 hex digits. Empty text is valid input and has a digest of its
// own.
TEST(BatchDigest, IsLowercaseHexSha1OfTheText) {
  EXPECT_EQ(mqtt::batchDigest("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(mqtt::batchDigest(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// The suffix is joined without a slash, so the last topic level changes to RESUMOACK and a
// subscription to /IoT/+/RESUMO does not receive the acknowledgements.
TEST(BatchAckTopic, AppendsAckToTheBatchTopic) {
  EXPECT_EQ(mqtt::batchAckTopic("/IoT/S00123/RESUMO"), "/IoT/S00123/RESUMOACK");
}

// The tests below change COMPUTERNAME for the whole process, so the fixture saves it before each
// one and puts it back afterwards.
class KeepAliveReply : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("COMPUTERNAME");
    // Copied into a string because the pointer from getenv may no longer be valid after the test
    // calls setenv.
    if (v) saved_ = v;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("COMPUTERNAME", saved_->c_str(), 1);
    else
      ::unsetenv("COMPUTERNAME");
  }
  // Empty when the variable was not set, which differs from being set to an empty string: TearDown
  // then removes it and does not write a blank value.
  std::optional<std::string> saved_;
};

TEST_F(KeepAliveReply, IsComputerNameColonClientId) {
  ::setenv("COMPUTERNAME", "SRVPLANTA", 1);
  EXPECT_EQ(mqtt::keepAliveReply("consolidador01"), "SRVPLANTA:consolidador01");
}

TEST_F(KeepAliveReply, FallsBackToTheHostName) {
  ::unsetenv("COMPUTERNAME");
  // Zero-filled and passed one byte short, so the last byte stays zero and the name is terminated
  // even if gethostname cuts it off.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(mqtt::keepAliveReply("abc"), std::string(host) + ":abc");
}

// --- Reconsolidation command ---

const util::DateTime kNow = util::makeDateTime(2024, 6, 1, 12, 30, 0, 5);

// One command text and what should be read from it. The defaults let the rejected rows stop after
// matches, since the other fields are not compared for them.
struct CommandCase {
  const char* name;
  std::string text;
  bool matches;
  std::string serial = {};
  char nivel = 0;
  util::DateTime start = {};
  util::DateTime end = {};
};

class ReconsolidationTable : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ReconsolidationTable, ReadsOrIgnoresTheCommand) {
  const auto& c = GetParam();
  // The current time is passed in, so a command without an end date can be checked against the
  // fixed kNow.
  const auto command = mqtt::parseReconsolidationCommand(c.text, kNow);
  // Has to be an ASSERT: it leaves the test on a mismatch, so the lines below dereference the
  // command only when there is one.
  ASSERT_EQ(command.has_value(), c.matches);
  if (!c.matches) return;
  EXPECT_EQ(command->serial, c.serial);
  EXPECT_EQ(command->instruction.nivel, c.nivel);
  EXPECT_EQ(command->instruction.dtInicial, c.start);
  EXPECT_EQ(command->instruction.dtFinal, c.end);
}

using util::makeDateTime;

// The serial has 6 to 10 characters, with underscore allowed and hyphen not; the level is D, H, M
// or S in upper case. Milliseconds and the Z are required in both dates, but some hyphens and
// colons may be missing: 2024-0301T100000.000Z reads as 1 March 2024, 10:00. One final line break
// is accepted, a leading blank or trailing pipe is not.
INSTANTIATE_TEST_SUITE_P(
    Commands, ReconsolidationTable,
    ::testing::Values(
        CommandCase{"DaysWithEnd", "S00123|D|2024-03-01T00:00:00.000Z|2024-03-05T00:00:00.000Z",
                    true, "S00123", 'D', makeDateTime(2024, 3, 1), makeDateTime(2024, 3, 5)},
        CommandCase{"HourWithoutEndEndsNow", "S00123|H|2024-03-01T10:00:00.000Z", true, "S00123",
                    'H', makeDateTime(2024, 3, 1, 10), kNow},
        CommandCase{"ClockValueKeptAsWritten", "MAQ_0001|S|2024-03-11T23:59:58.999Z", true,
                    "MAQ_0001", 'S', makeDateTime(2024, 3, 11, 23, 59, 58, 999), kNow},
        CommandCase{"CompactFormsTheGrammarAllows", "S00123|M|2024-0301T100000.000Z", true,
                    "S00123", 'M', makeDateTime(2024, 3, 1, 10), kNow},
        CommandCase{"TenCharacterSerial", "ABCDEFGHIJ|H|2024-03-01T10:00:00.000Z", true,
                    "ABCDEFGHIJ", 'H', makeDateTime(2024, 3, 1, 10), kNow},
        CommandCase{"FinalLineBreakTolerated", "S00123|H|2024-03-01T10:00:00.000Z\n", true,
                    "S00123", 'H', makeDateTime(2024, 3, 1, 10), kNow},
        CommandCase{"FiveCharacterSerial", "S0012|H|2024-03-01T10:00:00.000Z", false},
        CommandCase{"ElevenCharacterSerial", "ABCDEFGHIJK|H|2024-03-01T10:00:00.000Z", false},
        CommandCase{"OtherLevelLetter", "S00123|X|2024-03-01T10:00:00.000Z", false},
        CommandCase{"LowercaseLevel", "S00123|h|2024-03-01T10:00:00.000Z", false},
        CommandCase{"NoMilliseconds", "S00123|H|2024-03-01T10:00:00Z", false},
        CommandCase{"NoZ", "S00123|H|2024-03-01T10:00:00.000", false},
        CommandCase{"TrailingPipe", "S00123|H|2024-03-01T10:00:00.000Z|", false},
        CommandCase{"LeadingBlank", " S00123|H|2024-03-01T10:00:00.000Z", false},
        CommandCase{"EndWithoutMilliseconds",
                    "S00123|D|2024-03-01T00:00:00.000Z|2024-03-05T00:00:00Z", false},
        CommandCase{"HyphenInSerial", "S-0123|H|2024-03-01T10:00:00.000Z", false},
        CommandCase{"NonAsciiBecameQuestionMark", "S0?123|H|2024-03-01T10:00:00.000Z", false},
        CommandCase{"Empty", "", false}),
    testsupport::caseName);

// These texts have the right shape but name impossible dates, such as 29 February in 2023, which
// is not a leap year. They throw where a badly shaped text gives an empty result, so callers have
// to handle both outcomes. The last one has a valid start, which shows that the end date is
// checked too.
TEST(Reconsolidation, DateTimesOffTheCalendarThrow) {
  for (const char* text : {"S00123|H|2024-13-01T10:00:00.000Z", "S00123|H|2024-03-01T25:00:00.000Z",
                           "S00123|D|2023-02-29T00:00:00.000Z",
                           "S00123|D|2024-03-01T00:00:00.000Z|2024-03-32T00:00:00.000Z"}) {
    EXPECT_THROW(mqtt::parseReconsolidationCommand(text, kNow), std::invalid_argument) << text;
  }
}

// --- Total pulses ---

TEST(TotalPulses, TopicHoldsSerialAndSuffix) {
  EXPECT_EQ(mqtt::totalPulsesTopic("S00123", "LASTHOUR"), "/IoT/S00123/DADOS/TOTALPULSESLASTHOUR");
}

// The order is compared as well as the names, so code that pairs totals with suffixes by position
// depends on this list.
TEST(TotalPulses, SuffixesComeInPublishingOrder) {
  const std::vector<std::string_view> expected = {
      "LASTHOUR",  "PASTHOUR",  "LAST24HOURS", "PAST24HOURS", "TODAY",
      "YESTERDAY", "LAST7DAYS", "PAST7DAYS",   "LAST28DAYS",  "PAST28DAYS"};
  EXPECT_EQ(std::vector<std::string_view>(mqtt::kTotalPulsesSuffixes.begin(),
                                          mqtt::kTotalPulsesSuffixes.end()),
            expected);
}

TEST(TotalPulses, PayloadIsAPlainDecimalInteger) {
  EXPECT_EQ(mqtt::totalPulsesPayload(1342), "1342");
  EXPECT_EQ(mqtt::totalPulsesPayload(0), "0");
  EXPECT_EQ(mqtt::totalPulsesPayload(-17), "-17");
  // The largest 64-bit value must come out digit for digit, which rules out a narrower integer or
  // a floating-point step on the way.
  EXPECT_EQ(mqtt::totalPulsesPayload(INT64_MAX), "9223372036854775807");
}

}  // namespace
