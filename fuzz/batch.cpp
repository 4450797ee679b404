// Summary batches as they arrive: payload bytes decoded as UTF-8, cut into
// summaries and hashed.

#include "FuzzSupport.h"
#include "mqtt/uKovaMQTTTopics.h"

// Runs arbitrary bytes through decoding, then hands the decoded text, not the raw bytes, to both
// parser and digest; the first broken property aborts the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::textOf(data, size);
  const std::string text = mqtt::decodeUtf8(bytes);
  fuzz::require(fuzz::isWellFormedUtf8(text), "decoded text is well-formed UTF-8");
  fuzz::require(mqtt::decodeUtf8(text) == text, "decoding well-formed text keeps it");
  // Malformed bytes such as a lone 0xFF may be changed, so equality is asked of well-formed input
  // only.
  if (fuzz::isWellFormedUtf8(bytes)) fuzz::require(text == bytes, "well-formed bytes unchanged");

  const mqtt::Batch batch = mqtt::parseBatch(text);
  for (const mqtt::Summary& summary : batch) {
    fuzz::require(!summary.empty(), "no summary without lines");
    for (const std::string& line : summary)
      fuzz::require(line.find_first_of("\r\n") == std::string::npos, "a line holds no line end");
  }
  // SHA-1 gives 20 bytes, so 40 digits at two a byte, leading zeros kept.
  const std::string digest = mqtt::batchDigest(text);
  fuzz::require(
      digest.size() == 40 && digest.find_first_not_of("0123456789abcdef") == std::string::npos,
      "digest is 40 lowercase hexadecimal digits");
  return 0;
}
