// `:name` placeholders become `$n`; everything quoted, commented or cast
// stays exactly as written.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/Database.h"

namespace {

// Runs db::translateNamedParams over a table of statements and checks both results: the rewritten
// text and the list of names. The list gives the order in which values must be bound, since the
// name at index k belongs to `$k+1`. Each row of the table becomes a test of its own, and no
// database is needed.
struct Case {
  const char* what;
  const char* sql;
  const char* expected;
  std::vector<std::string> names;
};

// Numbers are given at a name's first appearance and reused after that: `:data`, `:id`, `:data`
// become $1, $2, $1 with the names data and id. The first spelling is the one kept, so `:Sensor`
// and `:SENSOR` yield just Sensor. A `$1` already in the text is neither renumbered nor counted,
// so it can coincide with the number given to a name. Unterminated literals are passed through
// without an error.
const Case kCases[] = {
    {"plain names in order",
     "select * from resumo where sensorid = :sensor and data >= :data",
     "select * from resumo where sensorid = $1 and data >= $2",
     {"sensor", "data"}},
    {"a name used twice keeps its number",
     "delete from t where a >= :data or b = :id or c < :data",
     "delete from t where a >= $1 or b = $2 or c < $1",
     {"data", "id"}},
    {"names match without regard to case",
     "where x = :Sensor and y = :SENSOR",
     "where x = $1 and y = $1",
     {"Sensor"}},
    {"names end at punctuation", "values(:a,:b_2)::text", "values($1,$2)::text", {"a", "b_2"}},
    {"casts are not placeholders",
     "order by tagmtconnectid::integer asc, :x::bigint",
     "order by tagmtconnectid::integer asc, $1::bigint",
     {"x"}},
    {"string literals with doubled quotes",
     "select 'it''s :no', :yes, ''':no'''",
     "select 'it''s :no', $1, ''':no'''",
     {"yes"}},
    {"escape strings with backslashes",
     R"(select E'a\' :no', e'\\', :yes)",
     R"(select E'a\' :no', e'\\', $1)",
     {"yes"}},
    {"quoted identifiers",
     R"(select "odd "":no"" name" from t where :yes)",
     R"(select "odd "":no"" name" from t where $1)",
     {"yes"}},
    {"dollar-quoted literals",
     "where id in ($$97$$, $$:no$$) and t = :yes",
     "where id in ($$97$$, $$:no$$) and t = $1",
     {"yes"}},
    {"tagged dollar quotes hold other dollars",
     "select $fn$ :no $$ ' $fn$, :yes",
     "select $fn$ :no $$ ' $fn$, $1",
     {"yes"}},
    {"date_trunc with a dollar literal",
     "date_trunc($$month$$, data) = :primeiroDiaMes",
     "date_trunc($$month$$, data) = $1",
     {"primeiroDiaMes"}},
    {"line comments", "select 1 -- :no 'x\n, :yes", "select 1 -- :no 'x\n, $1", {"yes"}},
    {"nested block comments", "/* a /* :no */ :no */ :yes", "/* a /* :no */ :no */ $1", {"yes"}},
    {"positional parameters and dollars inside identifiers",
     "select a$b$ :x, $1",
     "select a$b$ $1, $1",
     {"x"}},
    {"colons that start no name", "f(a := 1), arr[1:2], : x", "f(a := 1), arr[1:2], : x", {}},
    {"an unterminated literal runs to the end", "select ':no", "select ':no", {}},
    {"an unterminated dollar literal runs to the end", "select $$ :no", "select $$ :no", {}},
    {"a tab inside a statement",
     "select \tvalor from c1 where sensor = :sensor",
     "select \tvalor from c1 where sensor = $1",
     {"sensor"}},
};

class PlaceholderTranslation : public ::testing::TestWithParam<Case> {};

// The description is added to both checks because the generated test names carry only an index,
// which would not tell which rule broke.
TEST_P(PlaceholderTranslation, TurnsNamesIntoNumbersAndLeavesTheRest) {
  const Case& c = GetParam();
  const auto t = db::translateNamedParams(c.sql);
  EXPECT_EQ(t.text, c.expected) << c.what;
  EXPECT_EQ(t.names, c.names) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaceholderTranslation, ::testing::ValuesIn(kCases));

}  // namespace
