#pragma once
// Text read from files that may carry a byte-order mark: the configuration
// files and the pending summary files are written as UTF-8 by this server but
// may come from tools that write UTF-16.

#include <string>
#include <string_view>

namespace util {

// The bytes as UTF-8 text: a UTF-8 byte-order mark is dropped, UTF-16 text
// (little or big endian, after its byte-order mark) is converted; anything
// else is taken as UTF-8 unchanged.
std::string textAsUtf8(std::string_view bytes);

// UTF-16 bytes (without the byte-order mark) to UTF-8; unpaired surrogates
// and a trailing odd byte become U+FFFD.
std::string utf16ToUtf8(std::string_view bytes, bool bigEndian);

}  // namespace util
