#pragma once
// Reading and writing the configuration files' text.

#include <filesystem>
#include <string>
#include <string_view>

namespace configtext {

// The whole file as UTF-8: a UTF-8 byte-order mark is dropped, UTF-16 text
// (little or big endian, with its byte-order mark) is converted; any other
// text is taken as UTF-8. Throws std::system_error when it cannot be read.
std::string readText(const std::filesystem::path& file);

// Replaces file with content so that a crash leaves either the old or the
// new file: a temporary file beside it (mode 0600) is written, synced and
// renamed into place, then the folder is synced. Throws std::system_error.
void writeFileAtomically(const std::filesystem::path& file, std::string_view content);

}  // namespace configtext
