// Reconsolidation commands as they arrive: payload bytes decoded as ASCII
// and read against the command grammar.

#include <stdexcept>

#include "FuzzSupport.h"
#include "mqtt/uKovaMQTTTopics.h"

// Decodes the bytes once, then gives the text to the command parser and separately to the date
// parser, which thus also sees text that is no command.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const mqtt::Bytes payload(data, data + size);
  const std::string text = mqtt::decodeAscii(payload);
  fuzz::require(text.size() == size, "one character a byte");
  // A fixed time keeps a failing input reproducible.
  const util::DateTime now = util::makeDateTime(2024, 3, 10, 12, 30);
  try {
    // An empty result or std::invalid_argument is an accepted refusal; other exceptions escape and
    // end the run.
    if (const auto command = mqtt::parseReconsolidationCommand(text, now)) {
      const char level = command->instruction.nivel;
      fuzz::require(level == 'H' || level == 'D' || level == 'S' || level == 'M', "a known level");
      fuzz::require(command->serial.size() >= 6 && command->serial.size() <= 10,
                    "a serial of 6 to 10 characters");
    }
  } catch (const std::invalid_argument&) {
  }
  try {
    mqtt::parseCommandDateTime(text);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
