#pragma once
// Local wall-clock date-times with millisecond resolution: the one date-time
// type of the system. The database holds these values as `timestamp`
// without time zone.

#include <chrono>

namespace util {

using DateTime = std::chrono::local_time<std::chrono::milliseconds>;

}  // namespace util
