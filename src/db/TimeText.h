#pragma once
// Date-time text as the server reads and writes it, and the process's zone
// as a session TimeZone value.

#include <string>
#include <string_view>

#include "util/DateTime.h"

namespace db::detail {

// Text form of a timestamp parameter: 'YYYY-MM-DD HH:MM:SS.mmm'.
std::string formatTimestamp(util::DateTime t);
// Reads 'YYYY-MM-DD[ HH:MM[:SS[.ffffff]]][+-zone]' ignoring any zone part;
// DbError when the text is not a date-time.
util::DateTime parseTimestamp(std::string_view text);
// The zone the process runs in, as a PostgreSQL TimeZone value: TZ (a
// leading ':' dropped, zoneinfo paths reduced to their zone name, POSIX
// strings passed as they are), else the zone the /etc/localtime link names,
// else /etc/timezone, else "UTC".
std::string processTimeZoneName();
// The process zone's current offset as a fixed POSIX spec ("<+0130>-01:30").
std::string processFixedOffsetZone();

}  // namespace db::detail
