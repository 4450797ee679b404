// Summary lines as the persistence thread reads them: the fields of every
// line, the summary's header, the first line holding a NUL byte and the
// excerpt quoted in error lines.

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "FuzzSupport.h"
#include "ingest/IoT.ResumoReg.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight-saving changes, so that local times can fall in
  // their gaps.
  ::setenv("TZ", "America/Sao_Paulo", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> lines = fuzz::linesOf(fuzz::textOf(data, size));
  for (const std::string& line : lines) {
    ingest::TResumoReg reg;
    try {
      reg.Split(line);
      fuzz::require(ingest::splitFields(line).size() >= 8, "a read line has eight fields");
      const std::string time = ingest::accumulatedTimeText(reg.tempoAcumulado);
      fuzz::require(time.size() >= 8, "accumulated time has hours, minutes and seconds");
    } catch (const std::invalid_argument&) {
    }
    const std::string quoted = ingest::excerpt(line);
    for (const char c : quoted)
      fuzz::require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f,
                    "an excerpt holds no control character");
  }
  if (const auto header = ingest::readHeader(lines)) {
    fuzz::require(header->serial == ingest::splitFields(lines.front()).front(),
                  "the header's serial is the first field");
  }
  if (const auto nul = ingest::lineWithNul(lines)) {
    fuzz::require(
        *nul >= 1 && *nul <= lines.size() && lines[*nul - 1].find('\0') != std::string::npos,
        "the line named holds a NUL byte");
  }
  return 0;
}
