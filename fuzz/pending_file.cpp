// Pending summary files as the queue reloads them: the order key of a
// name and the lines of a content, which must come back unchanged once
// written again.

#include <filesystem>

#include "FuzzSupport.h"
#include "ingest/ResumoFileStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::textOf(data, size);
  // The first line doubles as a file name.
  const std::string_view name = text.substr(0, std::min(text.find('\n'), text.size()));
  ingest::ResumoFileStore::fileOrderKey(std::filesystem::path(std::string(name)));

  const ingest::ResumoLines lines = ingest::ResumoFileStore::linesOfFile(std::string(text));
  for (const std::string& line : lines)
    fuzz::require(line.find_first_of("\r\n") == std::string::npos, "a line holds no line end");
  // Written and read again, the lines stay as they were, unless the first
  // one starts with what reads as a byte-order mark.
  const std::string written = ingest::ResumoFileStore::fileContent(lines);
  const bool startsWithMark = written.rfind("\xEF\xBB\xBF", 0) == 0 ||
                              written.rfind("\xFF\xFE", 0) == 0 ||
                              written.rfind("\xFE\xFF", 0) == 0;
  if (!startsWithMark)
    fuzz::require(ingest::ResumoFileStore::linesOfFile(written) == lines,
                  "lines written and read again are unchanged");
  return 0;
}
