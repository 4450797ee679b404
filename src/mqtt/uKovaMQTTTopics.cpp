/*
 * Converts between MQTT payloads or topics and the values the server works with: text decoding,
 * summary batches, the keep-alive reply, reconsolidation commands and pulse totals. The functions
 * are independent of any connection and keep no state between calls except one compiled pattern. A
 * command passes two stages: the grammar splits it into groups, then parseCommandDateTime reads
 * the date groups character by character. Text that doesn't match yields no command, while a date
 * the reader can't follow throws.
 */
#include "mqtt/uKovaMQTTTopics.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "util/Digest.h"
#include "util/Regex.h"
#include "util/Text.h"
#include "util/TextEncoding.h"

namespace mqtt {

// --- Payload text ---------------------------------------------------------

std::string decodeUtf8(std::string_view bytes) { return util::utf8WithReplacements(bytes); }

std::string decodeUtf8(const Bytes& bytes) {
  return decodeUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string decodeAscii(const Bytes& bytes) {
  std::string text(bytes.size(), '?');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] < 0x80) text[i] = static_cast<char>(bytes[i]);
  return text;
}

// --- Summary batches ------------------------------------------------------

namespace {

void closeSummary(Batch& batch, Summary& current) {
  // Leading, repeated or trailing separators therefore add no empty summaries to the batch.
  if (current.empty()) return;
  batch.push_back(std::move(current));
  // A moved-from object's content is unspecified, so a fresh one is assigned before more lines are
  // added.
  current = Summary();
}

}  // namespace

// Splits at \n, \r or \r\n, skips blank lines and closes a summary at each "***" line.
// "a\r\nb\n***\n\nc" gives two summaries, {a, b} and {c}.
Batch parseBatch(std::string_view text) {
  Batch batch;
  Summary current;
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t end = pos;
    while (end < size && data[end] != '\n' && data[end] != '\r') ++end;
    const std::string_view line(data + pos, end - pos);
    // For a last line without a terminator this is size + 1, which the loop condition ends on as
    // well.
    pos = end + 1;
    if (end + 1 < size && data[end] == '\r' && data[end + 1] == '\n') ++pos;

    const std::string_view trimmed = util::trim(line);
    if (trimmed.empty()) continue;
    if (trimmed == "***") {
      closeSummary(batch, current);
      continue;
    }
    // The line is kept as received, surrounding blanks included; the trimmed form serves only the
    // two tests above.
    current.emplace_back(line);
  }
  // The last summary needs no closing "***".
  closeSummary(batch, current);
  return batch;
}

// Covers the text exactly as passed, so the same summaries with other line ends have another
// digest.
std::string batchDigest(std::string_view text) { return util::sha1Hex(text); }

std::string batchAckTopic(std::string_view topic) {
  std::string ack(topic);
  ack += kAckSuffix;
  return ack;
}

// --- Keep-alive -----------------------------------------------------------

std::string computerName() {
  const char* name = std::getenv("COMPUTERNAME");
  // An empty variable counts as unset and falls through to the host name.
  if (name && *name) return name;
  char host[HOST_NAME_MAX + 1] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
  // cut.
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

// Host "srv" and client "c1" give "srv:c1"; without a computer name the reply starts with the
// colon.
std::string keepAliveReply(std::string_view clientId) {
  std::string reply = computerName();
  reply += ':';
  reply += clientId;
  return reply;
}

// --- Reconsolidation command ----------------------------------------------

namespace {

// A cursor over the text: each step moves past what it accepts or throws, except skipOptional,
// which stays put when the character isn't there. It holds a view, so the text must outlive the
// reader.
class DateTimeReader {
 public:
  explicit DateTimeReader(std::string_view text) : text_(text) {}

  // Takes exactly count digits, leading zeros included: digits(3) on "045" returns 45.
  int digits(int count) {
    int value = 0;
    for (int k = 0; k < count; ++k) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') fail();
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }
  void expect(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) fail();
    ++pos_;
  }
  void skipOptional(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) ++pos_;
  }
  void expectEnd() {
    if (pos_ != text_.size()) fail();
  }

 private:
  [[noreturn]] void fail() const {
    throw std::invalid_argument("not a command date-time: " + std::string(text_));
  }
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// "2024-0305T101500.000Z" reads as 5 March 2024, 10:15:00.000. The first dash, the T, the point
// and the Z are required, the other marks optional. The reader checks digits, not ranges, so a
// month of 13 is passed on to makeDateTime.
util::DateTime parseCommandDateTime(std::string_view text) {
  // yyyy-mm[-]dd[-]Thh[:]nn[:]ss[:].zzzZ, as the grammar allows.
  DateTimeReader r(text);
  const int year = r.digits(4);
  r.expect('-');
  const int month = r.digits(2);
  r.skipOptional('-');
  const int day = r.digits(2);
  r.skipOptional('-');
  r.expect('T');
  const int hour = r.digits(2);
  r.skipOptional(':');
  const int minute = r.digits(2);
  r.skipOptional(':');
  const int second = r.digits(2);
  r.skipOptional(':');
  r.expect('.');
  const int ms = r.digits(3);
  r.expect('Z');
  r.expectEnd();
  return util::makeDateTime(year, month, day, hour, minute, second, ms);
}

std::optional<ReconsolidationCommand> parseReconsolidationCommand(std::string_view text,
                                                                  util::DateTime now) {
  // Compiled at the first call and reused by later ones.
  static const util::Regex grammar(kReconsolidationGrammar);
  const util::RegexMatch m = grammar.search(text);
  if (!m.success()) return std::nullopt;
  ReconsolidationCommand command;
  command.serial = m.group(1);
  command.instruction.nivel = m.group(2).at(0);
  command.instruction.dtInicial = parseCommandDateTime(m.group(3));
  // The end is optional in a command; without it the period runs up to the caller's now.
  command.instruction.dtFinal = m.hasGroup(4) ? parseCommandDateTime(m.group(4)) : now;
  return command;
}

// --- Total pulses ---------------------------------------------------------

std::string totalPulsesTopic(std::string_view serial, std::string_view suffix) {
  // The suffix is appended with no separator, so it must bring its own slash: serial 123 with "/X"
  // gives "/IoT/123/DADOS/TOTALPULSES/X".
  std::string topic = "/IoT/";
  topic += serial;
  topic += "/DADOS/TOTALPULSES";
  topic += suffix;
  return topic;
}

std::string totalPulsesPayload(std::int64_t figure) { return std::to_string(figure); }

}  // namespace mqtt
