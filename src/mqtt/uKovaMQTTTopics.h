#pragma once
// The topics and payload layouts the server exchanges with the collectors:
// keep-alive probe and reply, summary batches and their acknowledgements,
// reconsolidation commands and total-pulse figures.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/DateTime.h"

namespace mqtt {

using Bytes = std::vector<std::uint8_t>;

// --- Topics ---------------------------------------------------------------

inline constexpr std::string_view kTopicIsAlive = "/IoT/SRV/ISALIVE";
inline constexpr std::string_view kTopicIsAliveReply = "/IoT/SRV/ISALIVE/RC";
// Broker filter of the summary batches; the serial is the middle level.
inline constexpr std::string_view kTopicResumo = "/IoT/+/RESUMO";
// Recognises a batch topic; group 1 is the machine serial.
inline constexpr std::string_view kPatternResumo = "\\/IoT\\/(.+)\\/RESUMO";
inline constexpr std::string_view kTopicReconsolidar = "/IoT/RC/RECONSOLIDAR";
// Appended to a batch's topic to acknowledge it.
inline constexpr std::string_view kAckSuffix = "ACK";

// --- Payload text ---------------------------------------------------------

// UTF-8 text of payload bytes. Ill-formed sequences become U+FFFD, one per
// maximal ill-formed subpart, so the result is always well-formed UTF-8 and
// equals the bytes when they already are.
std::string decodeUtf8(std::string_view bytes);
std::string decodeUtf8(const Bytes& bytes);
// ASCII text of payload bytes; bytes above 127 become '?'.
std::string decodeAscii(const Bytes& bytes);

// --- Summary batches ------------------------------------------------------

// One summary: its lines, one per tag, each exactly as received.
using Summary = std::vector<std::string>;
using Batch = std::vector<Summary>;

// Cuts a batch text into summaries: lines end at CR LF, LF or CR; a line left
// empty after trimming characters with codes up to 32 is skipped; a line that
// trims to "***" ends the current summary; every other line is appended
// untrimmed; summaries without lines are dropped. Empty text gives an empty
// batch.
Batch parseBatch(std::string_view text);

// SHA-1 of the batch text as 40 lowercase hexadecimal digits.
std::string batchDigest(std::string_view text);

// The topic a batch received on `topic` is acknowledged on.
std::string batchAckTopic(std::string_view topic);

// --- Keep-alive -----------------------------------------------------------

// COMPUTERNAME when set, else the host name.
std::string computerName();
// computerName() + ":" + clientId.
std::string keepAliveReply(std::string_view clientId);

// --- Reconsolidation command ----------------------------------------------

inline constexpr std::string_view kReconsolidationGrammar =
    "^([\\d\\w]{6,10})\\|(H|D|S|M)\\|(\\d{4}-(?:\\d{2}-?){2}T(?:\\d{2}:?){3}\\.\\d{3}Z)"
    "(?:\\|(\\d{4}-(?:\\d{2}-?){2}T(?:\\d{2}:?){3}\\.\\d{3}Z))?$";

// What a command asks for; the consolidation scheduler gets it as its own
// request record.
struct ReconsolidationInstruction {
  // 'H' hour, 'D' day, 'S' week, 'M' month.
  char nivel = 'H';
  // Clock values as written in the command (no zone conversion).
  util::DateTime dtInicial{};
  util::DateTime dtFinal{};
};

struct ReconsolidationCommand {
  std::string serial;
  ReconsolidationInstruction instruction;
};

// Reads a command text (already decoded as ASCII). Text that does not match
// the grammar gives nullopt. A matching command whose date-time is not on
// the calendar (month 13, hour 25) throws std::invalid_argument. Without an
// end date-time, dtFinal is `now`.
std::optional<ReconsolidationCommand> parseReconsolidationCommand(std::string_view text,
                                                                  util::DateTime now);

// A date-time of the command grammar, clock value as written (no zone
// conversion). Throws std::invalid_argument for anything else.
util::DateTime parseCommandDateTime(std::string_view text);

// --- Total pulses ---------------------------------------------------------

inline constexpr std::array<std::string_view, 10> kTotalPulsesSuffixes = {
    "LASTHOUR",  "PASTHOUR",  "LAST24HOURS", "PAST24HOURS", "TODAY",
    "YESTERDAY", "LAST7DAYS", "PAST7DAYS",   "LAST28DAYS",  "PAST28DAYS"};

// "/IoT/<serial>/DADOS/TOTALPULSES<suffix>".
std::string totalPulsesTopic(std::string_view serial, std::string_view suffix);
// The figure as a plain decimal integer.
std::string totalPulsesPayload(std::int64_t figure);

}  // namespace mqtt
