/*
 * Cuts the text of machine summaries into typed fields and reads their header. TResumoReg::Split
 * goes through splitFields, then summaryLocalTime for the second field and parseInt32 for the
 * sixth; readHeader makes the same cut but answers nullopt where Split throws. Both turn UTC into
 * local time and apply the same year limits through storable. Nothing is kept between calls, and
 * payload text passes through excerpt before it enters an error message.
 */
#include "ingest/IoT.ResumoReg.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "util/Text.h"

namespace ingest {

namespace {

// Local date-times the database and the calendar helpers take: years 1 to
// 9999. Year 0001 in UTC can fall in year 0 west of Greenwich.
bool storable(util::DateTime local) {
  const int year = util::parts(local).year;
  return year >= 1 && year <= 9999;
}

}  // namespace

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = line.find('|', start);
    if (bar == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
}

util::DateTime summaryLocalTime(std::string_view field) {
  util::UtcTime utc;
  try {
    utc = util::parseIso8601Utc(field);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("not a date-time: \"" + excerpt(field) + "\"");
  }
  const util::DateTime local = util::utcToLocal(utc);
  if (!storable(local))
    throw std::invalid_argument("date-time out of range: \"" + excerpt(field) + "\"");
  return local;
}

int32_t parseInt32(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  if (pos == text.size()) throw std::invalid_argument("not an integer: \"" + excerpt(text) + "\"");
  int64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9')
      throw std::invalid_argument("not an integer: \"" + excerpt(text) + "\"");
    value = value * 10 + (c - '0');
    // The limit is one above the int32 maximum, so that "-2147483648" still parses; without the
    // minus, the check after the loop rejects that value. Testing at every digit keeps the 64-bit
    // value far from overflow however long the text is.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1)
      throw std::invalid_argument("integer out of range: \"" + excerpt(text) + "\"");
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max())
    throw std::invalid_argument("integer out of range: \"" + excerpt(text) + "\"");
  return static_cast<int32_t>(value);
}

std::string accumulatedTimeText(int64_t seconds) {
  const bool negative = seconds < 0;
  // Negated as unsigned, so that the lowest int64 value has a magnitude too. -3725 becomes 3725
  // and prints as "-01:02:05".
  const uint64_t total = negative ? 0 - static_cast<uint64_t>(seconds) : seconds;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%02llu:%02llu:%02llu", negative ? "-" : "",
                static_cast<unsigned long long>(total / 3600),
                static_cast<unsigned long long>(total % 3600 / 60),
                static_cast<unsigned long long>(total % 60));
  return buf;
}

std::optional<ResumoHeader> readHeader(const std::vector<std::string>& resumo) {
  if (resumo.empty()) return std::nullopt;
  const auto fields = splitFields(resumo.front());
  if (fields.size() < 2) return std::nullopt;
  const auto parsed = util::tryParseIso8601(fields[1]);
  if (!parsed) return std::nullopt;
  // The offset is subtracted to reach UTC: 10:00 with +02:00 is 08:00. A text without an offset
  // counts as UTC already.
  const util::UtcTime utc{parsed->clock.time_since_epoch() -
                          parsed->offset.value_or(std::chrono::minutes{0})};
  const util::DateTime local = util::utcToLocal(utc);
  if (!storable(local)) return std::nullopt;
  return ResumoHeader{std::string(fields[0]), std::chrono::floor<std::chrono::seconds>(local),
                      std::chrono::floor<std::chrono::seconds>(utc)};
}

std::string excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return util::printable(text);
  // Steps back while the byte at the cut is a continuation byte: with limit 4 and a two-byte
  // character at indexes 3 and 4, the cut moves to 3 and the character is dropped whole.
  std::size_t cut = limit;
  // Never cut a UTF-8 sequence in two.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return util::printable(text.substr(0, cut)) + "...";
}

std::optional<std::size_t> lineWithNul(const std::vector<std::string>& resumo) {
  for (std::size_t i = 0; i < resumo.size(); ++i)
    if (resumo[i].find('\0') != std::string::npos) return i + 1;
  return std::nullopt;
}

void TResumoReg::Split(std::string_view pRegistro) {
  // The views point into pRegistro and are copied into the members one after another, so a throw
  // from the date-time or the integer leaves earlier members already overwritten.
  const auto fields = ingest::splitFields(pRegistro);
  if (fields.size() < 8)
    throw std::invalid_argument("summary line with " + std::to_string(fields.size()) +
                                " fields, 8 expected: \"" + ingest::excerpt(pRegistro) + "\"");
  sensorId = fields[0];
  dataHora = ingest::summaryLocalTime(fields[1]);
  tag = fields[2];
  tagId = fields[3];
  valor = fields[4];
  tempoAcumulado = ingest::parseInt32(fields[5]);
  alterouEstado = fields[6];
  valorAnterior = fields[7];
}

}  // namespace ingest
