/*
 * Reads a libpq result as typed values. Each getter first goes through cell(), which checks the
 * indexes against the result's size, then converts the server's text form of the value. Text that
 * does not convert ends in notConvertible() or in the date-time parser's own error. A Result built
 * without a pg_result counts no rows and no columns, so the range check stops a read before libpq
 * gets a null pointer.
 */
#include "db/Result.h"

#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "db/ConnectionImpl.h"
#include "db/TimeText.h"

namespace db {

namespace {

[[noreturn]] void notConvertible(const char* text, const char* what) {
  throw DbError(std::string("value '") + text + "' is not " + what);
}

// With saturate, an integer beyond the 64-bit range reads as the nearest
// bound instead of an error.
int64_t parseInteger(const char* text, bool saturate = false) {
  // The end pointer must reach the end of the text: "12abc" stops at 'a', fails here and again as
  // a double, and raises.
  const std::string_view s(text);
  int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
  // On overflow from_chars leaves v alone but still passes all the digits, so the sign picks the
  // bound. Without saturate, "9223372036854775808" goes on to the double branch and fails its
  // range test.
  if (saturate && r.ec == std::errc::result_out_of_range && r.ptr == s.data() + s.size())
    return s[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  // PostgreSQL writes booleans as t and f.
  if (s == "t") return 1;
  if (s == "f") return 0;
  // A numeric or floating value read as an integer rounds half to even.
  double d = 0;
  const auto rd = std::from_chars(s.data(), s.data() + s.size(), d);
  if (rd.ec == std::errc() && rd.ptr == s.data() + s.size() && std::isfinite(d)) {
    // With the default rounding mode "2.5" gives 2 and "3.5" gives 4.
    const double rounded = std::nearbyint(d);
    // The bounds are -2^63, which fits an int64_t, and 2^63, which does not, hence >= on one side
    // and < on the other.
    if (rounded >= -9.2233720368547758e18 && rounded < 9.2233720368547758e18)
      return static_cast<int64_t>(rounded);
  }
  notConvertible(text, "an integer");
}

}  // namespace

Result::Result() = default;

Result::Result(std::shared_ptr<pg_result> res) : res_(std::move(res)) {}

int Result::rowCount() const { return res_ ? PQntuples(res_.get()) : 0; }

int Result::columnCount() const { return res_ ? PQnfields(res_.get()) : 0; }

bool Result::hasColumn(std::string_view name) const {
  for (int c = 0; c < columnCount(); ++c)
    if (detail::equalsNoCase(PQfname(res_.get(), c), name)) return true;
  return false;
}

int Result::column(std::string_view name) const {
  // An exact match wins over a case-insensitive one, so "Id" and "id" in one result can both be
  // read. Among equal names the first column is taken.
  for (int c = 0; c < columnCount(); ++c)
    if (PQfname(res_.get(), c) == name) return c;
  for (int c = 0; c < columnCount(); ++c)
    if (detail::equalsNoCase(PQfname(res_.get(), c), name)) return c;
  throw DbError("result has no column named \"" + std::string(name) + "\"");
}

std::string Result::columnName(int col) const {
  if (col < 0 || col >= columnCount())
    throw DbError("column " + std::to_string(col) + " is out of range");
  return PQfname(res_.get(), col);
}

int64_t Result::affectedRows() const {
  if (!res_) return 0;
  // libpq gives the count as text, empty when the command has none; v then stays 0.
  const char* n = PQcmdTuples(res_.get());
  int64_t v = 0;
  std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

const char* Result::cell(int row, int col) const {
  if (row < 0 || row >= rowCount() || col < 0 || col >= columnCount())
    throw DbError("cell (" + std::to_string(row) + ", " + std::to_string(col) +
                  ") is out of range");
  // The text belongs to the pg_result and lasts as long as it does. For NULL libpq gives an empty
  // string.
  return PQgetvalue(res_.get(), row, col);
}

bool Result::isNull(int row, int col) const {
  // Called for its range check alone.
  cell(row, col);
  return PQgetisnull(res_.get(), row, col) != 0;
}

std::string Result::getString(int row, int col) const { return cell(row, col); }

int32_t Result::getInt(int row, int col) const {
  if (isNull(row, col)) return 0;
  // Read at 64 bits first, so "3000000000" raises an error instead of wrapping.
  const int64_t v = parseInteger(cell(row, col));
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    notConvertible(cell(row, col), "a 32-bit integer");
  return static_cast<int32_t>(v);
}

int64_t Result::getInt64(int row, int col) const {
  if (isNull(row, col)) return 0;
  return parseInteger(cell(row, col));
}

int64_t Result::getSaturatedInt64(int row, int col) const {
  if (isNull(row, col)) return 0;
  return parseInteger(cell(row, col), true);
}

double Result::getDouble(int row, int col) const {
  if (isNull(row, col)) return 0.0;
  const std::string_view s(cell(row, col));
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Also refuses a number beyond the range of a double.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) notConvertible(s.data(), "a number");
  return v;
}

util::DateTime Result::getDateTime(int row, int col) const {
  if (isNull(row, col)) return util::DateTime{};
  return detail::parseTimestamp(cell(row, col));
}

}  // namespace db
