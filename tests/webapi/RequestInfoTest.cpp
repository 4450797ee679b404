/*
 * Checks how TRequestInfo turns a web request into version, keys, query, filters, level and
 * period, and how the result is copied and moved to a user's time zone. Most tests are tables: a
 * case struct holds input and expected values, one parameterised test compares them, and
 * readRequest builds the object with a frozen clock so that relative periods have fixed results.
 * Serials are read before the period and the period before the level, so a failure in the period
 * leaves the level unread. fixDates is a separate step that changes an already read object in
 * place.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/CaseName.h"
#include "support/ScopedTimeZone.h"
#include "util/DateTime.h"
#include "webapi/webapi.ds.requestInfo.h"

namespace webapi {
namespace {

using util::DateTime;
using util::makeDateTime;
using Strings = std::vector<std::string>;

// The lambda holds its own copy of t, so it stays usable after this function has returned.
TNowFunc fixedClock(DateTime t) {
  return [t] { return t; };
}

// A login name and password go with every request built here; they become the keys only when the
// path carries none. The default time has seconds and milliseconds, so a period that must start at
// midnight shows whether they were dropped. No master keys are given.
TRequestInfo readRequest(const std::string& path, const Strings& fields = {},
                         DateTime now = makeDateTime(2024, 3, 12, 14, 25, 30, 500)) {
  return TRequestInfo(TWebRequest{path, fields, "authuser", "authpass"}, {}, fixedClock(now));
}

// --- paths -------------------------------------------------------------------

struct PathCase {
  const char* name;
  std::string path;
  Strings fields;
  // When this is false, the test compares just the empty checksum and query and ignores the
  // columns that follow.
  bool valid;
  int version;
  std::string userKey;
  std::string apiKey;
  std::string query;
};

class RequestPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RequestPath, is_read_into_version_keys_and_query) {
  const auto& c = GetParam();
  const TRequestInfo info = readRequest(c.path, c.fields);
  ASSERT_EQ(info.IsValid(), c.valid);
  if (!c.valid) {
    EXPECT_EQ(info.Checksum(), "");
    EXPECT_EQ(info.Query(), "");
    return;
  }
  EXPECT_EQ(info.Version(), c.version);
  EXPECT_EQ(info.UserKey(), c.userKey);
  EXPECT_EQ(info.ApiKey(), c.apiKey);
  EXPECT_EQ(info.Query(), c.query);
  // An MD5 digest written in hex has 32 characters. RequestChecksum compares the exact values.
  EXPECT_EQ(info.Checksum().size(), 32u);
}

// The number of parts after the version decides their meaning: with none or one the keys come from
// the login, two are the keys, three are the keys and the query. So /api/v2/consolidated holds a
// query, while /api/v3/abc123/key456 holds keys and gets the default query info. Letter case is
// ignored when matching, but keys and query keep the case they came in. The rejected rows mark the
// limits: a version of one digit, no dash in a key, no digit in a query and no line break at the
// end.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestPath,
    ::testing::Values(
        PathCase{"keys_in_path",
                 "/api/v1/abc123/key456/consolidated",
                 {},
                 true,
                 1,
                 "abc123",
                 "key456",
                 "consolidated"},
        PathCase{"keys_in_path_trailing_slash",
                 "/api/v1/abc123/key456/",
                 {},
                 true,
                 1,
                 "abc123",
                 "key456",
                 "info"},
        PathCase{"keys_in_path_no_query",
                 "/api/v3/abc123/key456",
                 {},
                 true,
                 3,
                 "abc123",
                 "key456",
                 "info"},
        PathCase{
            "letter_case_ignored", "/API/V1/ABC/Def/Totals", {}, true, 1, "ABC", "Def", "Totals"},
        PathCase{"basic_auth", "/api/v2", {}, true, 2, "authuser", "authpass", "info"},
        PathCase{
            "basic_auth_trailing_slash", "/api/v2/", {}, true, 2, "authuser", "authpass", "info"},
        PathCase{"basic_auth_with_query",
                 "/api/v2/consolidated",
                 {},
                 true,
                 2,
                 "authuser",
                 "authpass",
                 "consolidated"},
        PathCase{"two_digit_version", "/api/v12/abc/def", {}, false, 0, "", "", ""},
        PathCase{"key_with_dash", "/api/v1/ab-c/def", {}, false, 0, "", "", ""},
        PathCase{"query_with_digit", "/api/v1/abc/def/info2", {}, false, 0, "", "", ""},
        PathCase{"other_root", "/web/v1/abc/def", {}, false, 0, "", "", ""},
        PathCase{"trailing_newline", "/api/v1/abc/def\n", {}, false, 0, "", "", ""},
        PathCase{"broken_utf8", "/\xe8\x03i/v1/abc/def/consolidated", {}, false, 0, "", "", ""},
        PathCase{"empty", "", {}, false, 0, "", "", ""}),
    testsupport::caseName);

// The same two lines in swapped order give another digest, so it has to be built from the lines as
// received. This matters because duplicates are resolved in sorted order: sorting the lines before
// taking the digest would change it. The first check covers a path without parameter lines.
TEST(RequestChecksum, is_md5_of_path_and_parameter_lines_in_received_order) {
  EXPECT_EQ(readRequest("/api/v2").Checksum(), "7d16bee20797966e91fb655452e62bd7");
  const std::string path = "/api/v1/abc123/key456/consolidated";
  EXPECT_EQ(readRequest(path, {"hourly", "serial=S1,S2"}).Checksum(),
            "ff831a0712e469340b1dca0debd172b5");
  EXPECT_EQ(readRequest(path, {"serial=S1,S2", "hourly"}).Checksum(),
            "6b95160d7a0b829615eeed2457cdf7e0");
}

TEST(RequestInfoEmpty, has_every_field_empty_false_or_zero) {
  const TRequestInfo info;
  EXPECT_FALSE(info.IsValid());
  EXPECT_EQ(info.Version(), 0);
  EXPECT_EQ(info.UserKey(), "");
  EXPECT_EQ(info.ApiKey(), "");
  EXPECT_EQ(info.Query(), "");
  EXPECT_EQ(info.Checksum(), "");
  EXPECT_TRUE(info.FilterSerials().empty());
  EXPECT_TRUE(info.FilterTag().empty());
  EXPECT_FALSE(info.SummaryChangedOnly());
  // DateTime{} means that no time is set. A valid request without a period has the same value in
  // both times, so it does not tell the two apart; IsValid does.
  EXPECT_EQ(info.StartTime(), DateTime{});
  EXPECT_EQ(info.EndTime(), DateTime{});
  EXPECT_EQ(info.ConsolidatedType(), TConsolidatedType::ctUnknown);
  EXPECT_FALSE(info.isDateModifierApplied());
  EXPECT_FALSE(info.IsMasterAccess());
}

// --- parameters --------------------------------------------------------------

struct ParamCase {
  const char* name;
  std::string path;
  Strings fields;
  Strings serials;
  Strings tags;
  bool changedOnly;
  // ctUnknown does not prove that no level word was sent: hourly on a summary query gives it as
  // well.
  TConsolidatedType type;
};

class RequestParameters : public ::testing::TestWithParam<ParamCase> {};

TEST_P(RequestParameters, give_filters_flags_and_level) {
  const auto& c = GetParam();
  const TRequestInfo info = readRequest(c.path, c.fields);
  // All rows must be valid requests, so a line that matches no known parameter, such as
  // changedonly=1, is passed over and does not reject the request.
  ASSERT_TRUE(info.IsValid());
  EXPECT_EQ(info.FilterSerials(), c.serials);
  EXPECT_EQ(info.FilterTag(), c.tags);
  EXPECT_EQ(info.SummaryChangedOnly(), c.changedOnly);
  EXPECT_EQ(info.ConsolidatedType(), c.type);
}

// The lower-case spelling of the query matters. CONSOLIDATED is still a valid path, but its level
// word is not read.
const std::string kConsolidated = "/api/v1/abc123/key456/consolidated";

// Hourly beats daily although daily comes first both in the request and in sorted order, so the
// level follows a fixed priority. Names ignore case, and values are split at commas: TagId=97,98
// gives two tags. An empty value gives an empty list, not a list with one empty string. Duplicates
// are not merged: of serial=S2 and serial=S1 the second sorts first, so the filter is S1 alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestParameters,
    ::testing::Values(
        ParamCase{"hourly_with_serials",
                  kConsolidated,
                  {"hourly", "serial=S1,S2"},
                  {"S1", "S2"},
                  {},
                  false,
                  TConsolidatedType::ctHour},
        ParamCase{"daily", kConsolidated, {"daily"}, {}, {}, false, TConsolidatedType::ctDay},
        ParamCase{"weekly", kConsolidated, {"weekly"}, {}, {}, false, TConsolidatedType::ctWeek},
        ParamCase{"monthly", kConsolidated, {"monthly"}, {}, {}, false, TConsolidatedType::ctMonth},
        ParamCase{"hourly_wins_over_daily",
                  kConsolidated,
                  {"daily", "hourly"},
                  {},
                  {},
                  false,
                  TConsolidatedType::ctHour},
        ParamCase{"no_level_word",
                  kConsolidated,
                  {"changedonly"},
                  {},
                  {},
                  true,
                  TConsolidatedType::ctUnknown},
        ParamCase{"query_in_capitals_gets_no_level",
                  "/api/v1/abc123/key456/CONSOLIDATED",
                  {"hourly"},
                  {},
                  {},
                  false,
                  TConsolidatedType::ctUnknown},
        ParamCase{"level_only_for_consolidated",
                  "/api/v1/abc123/key456/summary",
                  {"hourly"},
                  {},
                  {},
                  false,
                  TConsolidatedType::ctUnknown},
        ParamCase{"names_ignore_case",
                  kConsolidated,
                  {"SERIAL=S9", "TagId=97,98", "HOURLY"},
                  {"S9"},
                  {"97", "98"},
                  false,
                  TConsolidatedType::ctHour},
        ParamCase{"changedonly_must_be_the_whole_line",
                  kConsolidated,
                  {"changedonly=1"},
                  {},
                  {},
                  false,
                  TConsolidatedType::ctUnknown},
        ParamCase{"empty_serial_value_gives_no_filter",
                  kConsolidated,
                  {"serial="},
                  {},
                  {},
                  false,
                  TConsolidatedType::ctUnknown},
        ParamCase{"first_of_sorted_duplicates_wins",
                  kConsolidated,
                  {"serial=S2", "serial=S1"},
                  {"S1"},
                  {},
                  false,
                  TConsolidatedType::ctUnknown}),
    testsupport::caseName);

// --- period ------------------------------------------------------------------

struct PeriodCase {
  const char* name;
  Strings fields;
  DateTime now;
  bool valid;
  // Only period words set a modifier. dmNone therefore covers both a request without a period and
  // one with an explicit start_time and end_time, and fixDates leaves such a request unshifted.
  TDateModifier modifier;
  DateTime start;
  // A whole-day period ends at 23:59:59.999 of its last day, not at the next midnight. The
  // hour-based ones end at now.
  DateTime end;
};

class RequestPeriod : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(RequestPeriod, is_taken_from_the_first_applicable_parameter) {
  const auto& c = GetParam();
  const TRequestInfo info = readRequest(kConsolidated, c.fields, c.now);
  EXPECT_EQ(info.IsValid(), c.valid);
  // The period of a rejected request is not compared here, because part of it may already be
  // filled; RequestPeriodFailure covers that.
  if (!c.valid) return;
  EXPECT_EQ(info.DateModifier(), c.modifier);
  EXPECT_EQ(info.StartTime(), c.start);
  EXPECT_EQ(info.EndTime(), c.end);
}

// One moment shows both kinds of period: lasthour keeps the seconds and starts at 13:25:30.500,
// while today drops the time of day and starts at midnight.
const DateTime kNow = makeDateTime(2024, 3, 12, 14, 25, 30, 500);

// An explicit start_time beats today, and today beats lasthour, wherever they stand in the
// request. last7days ends with yesterday and starts seven days before it, 4 March to 11 March, and
// the rows at midnight and at the end of the day show that the time of now has no effect.
// last28days goes back from 11 March to 12 February across the leap day. Explicit times are turned
// into UTC: 10:00 at -03:00 is 13:00, 22:00 at +05:30 is 16:30, and no zone means UTC. Extra
// fraction digits are cut, so .1234 becomes 123 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestPeriod,
    ::testing::Values(
        PeriodCase{"today",
                   {"today"},
                   kNow,
                   true,
                   TDateModifier::dmToday,
                   makeDateTime(2024, 3, 12),
                   makeDateTime(2024, 3, 12, 23, 59, 59, 999)},
        PeriodCase{"yesterday",
                   {"yesterday"},
                   kNow,
                   true,
                   TDateModifier::dmYesterday,
                   makeDateTime(2024, 3, 11),
                   makeDateTime(2024, 3, 11, 23, 59, 59, 999)},
        PeriodCase{"lasthour",
                   {"lasthour"},
                   kNow,
                   true,
                   TDateModifier::dmLastHour,
                   makeDateTime(2024, 3, 12, 13, 25, 30, 500),
                   kNow},
        PeriodCase{"last24hours",
                   {"last24hours"},
                   kNow,
                   true,
                   TDateModifier::dmLast24Hours,
                   makeDateTime(2024, 3, 11, 14, 25, 30, 500),
                   kNow},
        PeriodCase{"last7days",
                   {"last7days"},
                   kNow,
                   true,
                   TDateModifier::dmLast7Days,
                   makeDateTime(2024, 3, 4),
                   makeDateTime(2024, 3, 11, 23, 59, 59, 999)},
        PeriodCase{"last7days_at_midnight",
                   {"last7days"},
                   makeDateTime(2024, 3, 12),
                   true,
                   TDateModifier::dmLast7Days,
                   makeDateTime(2024, 3, 4),
                   makeDateTime(2024, 3, 11, 23, 59, 59, 999)},
        PeriodCase{"last7days_at_end_of_day",
                   {"last7days"},
                   makeDateTime(2024, 3, 12, 23, 59, 59, 999),
                   true,
                   TDateModifier::dmLast7Days,
                   makeDateTime(2024, 3, 4),
                   makeDateTime(2024, 3, 11, 23, 59, 59, 999)},
        PeriodCase{"last28days",
                   {"last28days"},
                   kNow,
                   true,
                   TDateModifier::dmLast28Days,
                   makeDateTime(2024, 2, 12),
                   makeDateTime(2024, 3, 11, 23, 59, 59, 999)},
        PeriodCase{"no_period_word",
                   {"hourly"},
                   kNow,
                   true,
                   TDateModifier::dmNone,
                   DateTime{},
                   DateTime{}},
        PeriodCase{"start_and_end_time_in_utc",
                   {"start_time=2024-03-11T10:00:00-03:00", "end_time=2024-03-11T12:30:00.250Z"},
                   kNow,
                   true,
                   TDateModifier::dmNone,
                   makeDateTime(2024, 3, 11, 13),
                   makeDateTime(2024, 3, 11, 12, 30, 0, 250)},
        PeriodCase{"start_time_wins_over_today",
                   {"today", "start_time=2024-03-01", "end_time=2024-03-02"},
                   kNow,
                   true,
                   TDateModifier::dmNone,
                   makeDateTime(2024, 3, 1),
                   makeDateTime(2024, 3, 2)},
        PeriodCase{"today_wins_over_lasthour",
                   {"lasthour", "today"},
                   kNow,
                   true,
                   TDateModifier::dmToday,
                   makeDateTime(2024, 3, 12),
                   makeDateTime(2024, 3, 12, 23, 59, 59, 999)},
        PeriodCase{"impossible_date",
                   {"start_time=2024-02-30", "end_time=2024-03-02"},
                   kNow,
                   false,
                   TDateModifier::dmNone,
                   {},
                   {}},
        PeriodCase{"start_time_without_end_time",
                   {"start_time=2024-03-11T10:00:00Z"},
                   kNow,
                   false,
                   TDateModifier::dmNone,
                   {},
                   {}},
        PeriodCase{"start_time_without_zone_is_utc",
                   {"start_time=2024-03-11T10:15:20.1234", "end_time=2024-03-11T22:00:00+05:30"},
                   kNow,
                   true,
                   TDateModifier::dmNone,
                   makeDateTime(2024, 3, 11, 10, 15, 20, 123),
                   makeDateTime(2024, 3, 11, 16, 30)},
        PeriodCase{"unreadable_start_time",
                   {"start_time=yesterday", "end_time=2024-03-11"},
                   kNow,
                   false,
                   TDateModifier::dmNone,
                   {},
                   {}}),
    testsupport::caseName);

// The missing end_time makes the request invalid, but reading is not undone: the serial filter and
// the start time stay filled. Code that uses a request must therefore ask IsValid and not conclude
// from filled fields that the request was accepted.
TEST(RequestPeriodFailure, keeps_what_was_read_before_it) {
  const TRequestInfo info =
      readRequest(kConsolidated, {"serial=S1", "start_time=2024-03-11T10:00:00Z", "hourly"});
  EXPECT_FALSE(info.IsValid());
  EXPECT_EQ(info.FilterSerials(), Strings{"S1"});
  EXPECT_EQ(info.StartTime(), makeDateTime(2024, 3, 11, 10));
  // The path and the word hourly would give ctHour. It stays unknown because the level is read
  // after the period, where reading stopped.
  EXPECT_EQ(info.ConsolidatedType(), TConsolidatedType::ctUnknown);
}

// --- state, master access ----------------------------------------------------

TEST(RequestInfoState, round_trip_keeps_every_field_and_the_date_modifier) {
  // The parameters give the fields compared below values that differ from an empty object, so a
  // field lost on the way through the state shows up.
  const TRequestInfo original =
      readRequest(kConsolidated, {"weekly", "serial=S1", "tagid=97", "changedonly", "last7days"});
  const TRequestInfoState state = original.Clone();
  // The state holds the modifier as a plain number, the value of the enum member. Renumbering
  // TDateModifier would change the meaning of states that were already written.
  EXPECT_EQ(state.dateTimeModifier, static_cast<int>(TDateModifier::dmLast7Days));
  const TRequestInfo copy(state);
  EXPECT_EQ(copy.Version(), original.Version());
  EXPECT_EQ(copy.UserKey(), original.UserKey());
  EXPECT_EQ(copy.ApiKey(), original.ApiKey());
  EXPECT_EQ(copy.Query(), original.Query());
  EXPECT_EQ(copy.Checksum(), original.Checksum());
  EXPECT_EQ(copy.IsValid(), original.IsValid());
  EXPECT_EQ(copy.FilterSerials(), original.FilterSerials());
  EXPECT_EQ(copy.FilterTag(), original.FilterTag());
  EXPECT_EQ(copy.SummaryChangedOnly(), original.SummaryChangedOnly());
  EXPECT_EQ(copy.StartTime(), original.StartTime());
  EXPECT_EQ(copy.EndTime(), original.EndTime());
  // The last two checks use fixed values instead of the original's, so they also fail if both
  // objects hold the same wrong one.
  EXPECT_EQ(copy.ConsolidatedType(), TConsolidatedType::ctWeek);
  EXPECT_EQ(copy.DateModifier(), TDateModifier::dmLast7Days);
}

// The state carries plain integers, which can hold numbers that no enum member has. One value
// above the range and one below it must become ctUnknown and dmNone instead of being cast into an
// undefined member.
TEST(RequestInfoState, out_of_range_positions_fall_back_to_neutral_members) {
  TRequestInfoState state;
  state.ConsolidatedType = 42;
  state.dateTimeModifier = -1;
  const TRequestInfo info(state);
  EXPECT_EQ(info.ConsolidatedType(), TConsolidatedType::ctUnknown);
  EXPECT_EQ(info.DateModifier(), TDateModifier::dmNone);
}

// A single matching key is not enough, and a server without master keys grants no master access.
// The comparison respects letter case, unlike the matching of the path: the same user key in
// capitals fails.
TEST(RequestMasterAccess, needs_both_master_keys_set_and_equal) {
  const TWebRequest request{"/api/v1/0123456789abcdef012/0123456789abcdef01234", {}, "", ""};
  const TMasterKeys master{"0123456789abcdef012", "0123456789abcdef01234"};
  EXPECT_TRUE(TRequestInfo(request, master).IsMasterAccess());
  EXPECT_FALSE(TRequestInfo(request).IsMasterAccess()) << "this server has no master keys";
  EXPECT_FALSE(TRequestInfo(request, TMasterKeys{"0123456789abcdef012", ""}).IsMasterAccess());
  EXPECT_FALSE(
      TRequestInfo(request, TMasterKeys{"0123456789ABCDEF012", master.ApiKey}).IsMasterAccess());
}

// The state does not bring master access back, even when the original had it, while the rest, such
// as the date modifier, survives. A request restored from a state is thus treated like an ordinary
// one and its keys have to be checked again.
TEST(RequestMasterAccess, is_lost_through_a_state_copy) {
  const TWebRequest request{"/api/v1/0123456789abcdef012/0123456789abcdef01234", {"today"}, "", ""};
  const TRequestInfo master(request, {"0123456789abcdef012", "0123456789abcdef01234"});
  ASSERT_TRUE(master.IsMasterAccess());
  const TRequestInfo copy(master.Clone());
  EXPECT_FALSE(copy.IsMasterAccess());
  EXPECT_EQ(copy.DateModifier(), TDateModifier::dmToday);
}

// --- fixDates ----------------------------------------------------------------

struct FixCase {
  const char* name;
  Strings fields;
  // Hours and signed minutes are added together, so {6, -30} is 5 h 30 min and {-3, -30} is minus
  // 3 h 30 min.
  TTimezoneOffset offset;
  // Compared with the user's offset in minutes: {6, -30} is 6 * 60 - 30 = 330. Equal values mean
  // that nothing is shifted.
  int serverOffsetMinutes;
  DateTime start;
  DateTime end;
};

class RequestFixDates : public ::testing::TestWithParam<FixCase> {};

// Late enough that five hours more lead into the next day, 03:10 on 13 March, while three hours
// less stay on the 12th at 19:10.
const DateTime kLateNow = makeDateTime(2024, 3, 12, 22, 10);

TEST_P(RequestFixDates, shifts_the_period_to_the_user_zone) {
  const auto& c = GetParam();
  TRequestInfo info = readRequest(kConsolidated, c.fields, kLateNow);
  // The server offset is passed explicitly, so these rows do not depend on the zone the test
  // process runs in.
  info.fixDates(c.offset, c.serverOffsetMinutes);
  EXPECT_EQ(info.StartTime(), c.start);
  EXPECT_EQ(info.EndTime(), c.end);
}

// Hour-based periods move by the exact offset: lasthour starts at 21:10, and with -3 hours at
// 18:10. Day-based periods move by whole days and only if the user's date differs: at +5 hours it
// is already the 13th, so today becomes 13 March and yesterday 12 March, both still from midnight
// to 23:59:59.999. At -3 hours the date is the same and today stays. A period given by start_time
// and end_time is not touched, whatever the offset.
INSTANTIATE_TEST_SUITE_P(Cases, RequestFixDates,
                         ::testing::Values(FixCase{"no_modifier_is_left_alone",
                                                   {"start_time=2024-03-11T10:00:00Z",
                                                    "end_time=2024-03-11T12:00:00Z"},
                                                   {-3, 0},
                                                   0,
                                                   makeDateTime(2024, 3, 11, 10),
                                                   makeDateTime(2024, 3, 11, 12)},
                                           FixCase{"same_zone_as_server_is_left_alone",
                                                   {"lasthour"},
                                                   {6, -30},
                                                   330,
                                                   makeDateTime(2024, 3, 12, 21, 10),
                                                   kLateNow},
                                           FixCase{"lasthour_is_shifted",
                                                   {"lasthour"},
                                                   {-3, 0},
                                                   0,
                                                   makeDateTime(2024, 3, 12, 18, 10),
                                                   makeDateTime(2024, 3, 12, 19, 10)},
                                           FixCase{"fractional_offset_is_shifted",
                                                   {"last24hours"},
                                                   {-3, -30},
                                                   0,
                                                   makeDateTime(2024, 3, 11, 18, 40),
                                                   makeDateTime(2024, 3, 12, 18, 40)},
                                           FixCase{"today_moves_to_the_user_day",
                                                   {"today"},
                                                   {5, 0},
                                                   0,
                                                   makeDateTime(2024, 3, 13),
                                                   makeDateTime(2024, 3, 13, 23, 59, 59, 999)},
                                           FixCase{"yesterday_moves_to_the_user_day",
                                                   {"yesterday"},
                                                   {5, 0},
                                                   0,
                                                   makeDateTime(2024, 3, 12),
                                                   makeDateTime(2024, 3, 12, 23, 59, 59, 999)},
                                           FixCase{"today_stays_when_user_day_is_the_same",
                                                   {"today"},
                                                   {-3, 0},
                                                   0,
                                                   makeDateTime(2024, 3, 12),
                                                   makeDateTime(2024, 3, 12, 23, 59, 59, 999)}),
                         testsupport::caseName);

class RequestFixDatesInProcessZone : public ::testing::Test {
 protected:
  // As a member it is set before the test body runs and lasts until the fixture is destroyed, so
  // both fixDates calls see the same zone.
  testsupport::ScopedTimeZone zone_{"Asia/Kolkata"};  // +05:30, no daylight saving
};

TEST_F(RequestFixDatesInProcessZone, compares_with_the_server_offset_of_the_process_zone) {
  TRequestInfo sameZone = readRequest(kConsolidated, {"lasthour"}, kLateNow);
  // Without a second argument fixDates takes the server offset from the process zone, here 330
  // minutes. {6, -30} is the same offset, so the period keeps its start at 21:10.
  sameZone.fixDates({6, -30});
  EXPECT_EQ(sameZone.StartTime(), makeDateTime(2024, 3, 12, 21, 10));

  TRequestInfo otherZone = readRequest(kConsolidated, {"lasthour"}, kLateNow);
  otherZone.fixDates({5, 0});
  // 300 minutes differ from 330, so the period is shifted, and by the user's full five hours:
  // 21:10 becomes 02:10 on the next day. The server offset decides whether to shift, not how far.
  EXPECT_EQ(otherZone.StartTime(), makeDateTime(2024, 3, 13, 2, 10));
}

}  // namespace
}  // namespace webapi
