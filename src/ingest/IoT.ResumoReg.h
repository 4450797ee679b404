#pragma once
// One line of a machine summary cut into its fields, and the readers the
// persistence thread uses on summary text: field splitting, the summary's
// header (serial and date-time of its first line), the accumulated-time
// text.
//
// A summary line has eight "|"-separated fields: serial, date-time (ISO 8601
// in UTC), tag, tag identifier, value, accumulated seconds, state-changed
// flag, previous value. Fields past the eighth are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/DateTime.h"

namespace ingest {

struct TResumoReg {
  std::string sensorId;
  util::DateTime dataHora{};  // local time, milliseconds kept
  std::string tag;
  std::string tagId;
  std::string valor;
  std::string valorAnterior;
  std::string alterouEstado;
  int32_t tempoAcumulado = 0;

  // Fills the record from one summary line. Throws std::invalid_argument
  // when the line has fewer than eight fields, its date-time does not read
  // or its accumulated time is not a decimal 32-bit integer.
  void Split(std::string_view pRegistro);
};

// The fields of a line at every "|", empty ones kept ("a||" gives three).
std::vector<std::string_view> splitFields(std::string_view line);

// A summary date-time field (ISO 8601, UTC) as local time through the
// process's zone rules for that instant. Throws std::invalid_argument, also
// when the local year is outside 1..9999.
util::DateTime summaryLocalTime(std::string_view field);

// A decimal 32-bit integer with an optional sign and nothing else. Throws
// std::invalid_argument.
int32_t parseInt32(std::string_view text);

// Seconds as hours, minutes and seconds joined by ":", the hours with at
// least two digits: 3725 gives "01:02:05", 360000 gives "100:00:00". A
// negative duration gets a leading "-".
std::string accumulatedTimeText(int64_t seconds);

// Serial and date-time of a summary, from its first line.
struct ResumoHeader {
  std::string serial;       // field 1 exactly as written
  util::DateTime dataHora;  // field 2 in local time, cut to whole seconds
  util::UtcTime instante;   // the same instant in UTC, cut to whole seconds
};
// nullopt when the summary has no line, the first line has fewer than two
// fields or its field 2 is no date-time (or one outside years 1..9999 in
// local time).
std::optional<ResumoHeader> readHeader(const std::vector<std::string>& resumo);

// The number (from 1) of the first line holding a NUL byte, which no text
// column takes; nullopt when there is none.
std::optional<std::size_t> lineWithNul(const std::vector<std::string>& resumo);

// At most `limit` characters of text, marked when cut, control characters
// written as \xNN: payload text fit for an error message.
std::string excerpt(std::string_view text, std::size_t limit = 120);

}  // namespace ingest
