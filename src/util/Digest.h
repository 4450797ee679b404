#pragma once
// Message digests as lowercase hexadecimal text.

#include <string>
#include <string_view>

namespace util {

// Throw std::runtime_error when the crypto library fails.
std::string sha1Hex(std::string_view data);
std::string md5Hex(std::string_view data);

}  // namespace util
