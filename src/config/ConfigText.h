#pragma once
// Reading the configuration files' text (platform::writeFileAtomically
// writes them).

#include <filesystem>
#include <string>
#include <string_view>

namespace config::configtext {

// The whole file as UTF-8: a UTF-8 byte-order mark is dropped, UTF-16 text
// (little or big endian, with its byte-order mark) is converted; any other
// text is taken as UTF-8 when it is valid UTF-8 and otherwise as the
// Windows-1252 text of an older installation. Throws std::system_error when
// it cannot be read.
std::string readText(const std::filesystem::path& file);

}  // namespace config::configtext
