#pragma once
// Row identifiers for the summary and consolidation tables: 15 characters
// (or more, far in the future) of a 34-letter alphabet. The leading
// characters count the time since 1 April 2012 in base 34, so identifiers
// made later sort after earlier ones; random characters fill up the rest.
// The identifiers a process makes in the same instant after its first one
// count up from it: it never makes the same identifier twice.

#include <optional>
#include <string>
#include <string_view>

#include "util/DateTime.h"

namespace util {

// The digits 0-9 and the capital letters without W and Y, in digit order.
inline constexpr std::string_view kRowIdAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVXZ";
inline constexpr size_t kRowIdLength = 15;

// A new identifier for the local clock now (rowIdClock of the instant).
// Safe from any thread.
std::string NewRowId();

// The local date-time an identifier made at instant t counts: the local
// time, except where the clocks go back. Then it keeps growing, at half
// speed, for twice the step back, and meets the local time again at the end
// of that span: identifiers made in the repeated hour still sort after the
// ones made before it.
DateTime rowIdClock(UtcTime t);

// The clock an identifier counts (rowIdClock of the instant it was made),
// read back from its time part to the nearest millisecond; none for an
// identifier not made this way. Reads the nine-character time parts of
// identifiers made from 2017 to 2178.
std::optional<DateTime> rowIdTime(std::string_view id);

// The same for a given local date-time (the clock NewRowId reads), under the
// same lock and random source. A date-time before 1 April 2012 counts as
// that day (time part "0").
std::string NewRowIdAt(DateTime at);

}  // namespace util
