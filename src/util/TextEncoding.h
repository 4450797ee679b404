#pragma once
// Text read from files that may carry a byte-order mark: the configuration
// files and the pending summary files are written as UTF-8 by this server but
// may come from tools that write UTF-16, and configuration files written by
// older installations are in the Windows-1252 code page.

#include <string>
#include <string_view>

namespace util {

// The bytes as UTF-8 text: a UTF-8 byte-order mark is dropped, UTF-16 text
// (little or big endian, after its byte-order mark) is converted; anything
// else is taken as UTF-8 unchanged.
std::string textAsUtf8(std::string_view bytes);

// textAsUtf8, except that bytes without a byte-order mark that are not valid
// UTF-8 are taken as Windows-1252 and converted.
std::string codePageTextAsUtf8(std::string_view bytes);

// Windows-1252 bytes to UTF-8. The five bytes the code page leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the code points of the same value,
// as Windows itself converts them, so no byte is lost.
std::string windows1252ToUtf8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool isUtf8(std::string_view bytes);
// bytes with every ill-formed part (its maximal subpart, as Unicode
// recommends) replaced by U+FFFD.
std::string utf8WithReplacements(std::string_view bytes);

// UTF-16 bytes (without the byte-order mark) to UTF-8; unpaired surrogates
// and a trailing odd byte become U+FFFD.
std::string utf16ToUtf8(std::string_view bytes, bool bigEndian);

}  // namespace util
