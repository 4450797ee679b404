/*
 * Converts bytes in UTF-8, UTF-16 or Windows-1252 to UTF-8 strings. A byte-order mark decides
 * first; without one, codePageTextAsUtf8 tests for well-formed UTF-8 and falls back to the code
 * page. Both converters write their output through appendUtf8. The check and the repair of UTF-8
 * both step through the input with wellFormedLength, so they agree on what is ill-formed. No
 * function keeps state between calls.
 */
#include "util/TextEncoding.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

namespace {

// cp must be a code point up to 0x10FFFF and no surrogate; neither is checked here, so callers
// replace surrogates first. Each trailing byte carries six bits: 0x20AC gives 0xE2, 0x82, 0xAC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t replacementChar = 0xFFFD;

constexpr std::string_view utf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view utf16LeBom = "\xFF\xFE";
constexpr std::string_view utf16BeBom = "\xFE\xFF";

bool hasByteOrderMark(std::string_view bytes) {
  return bytes.starts_with(utf8Bom) || bytes.starts_with(utf16LeBom) ||
         bytes.starts_with(utf16BeBom);
}

// Code points of the Windows-1252 bytes 0x80..0x9F; 0 where the code page
// defines none.
constexpr uint16_t windows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

}  // namespace

std::string utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t k) -> uint32_t {
    const auto a = static_cast<unsigned char>(bytes[2 * k]);
    const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  std::string out;
  out.reserve(bytes.size());
  for (size_t k = 0; k < units; ++k) {
    const uint32_t u = unit(k);
    // The bound on k + 1 keeps unit() inside the bytes; a high surrogate in the last unit falls
    // through to the replacement below.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const uint32_t low = unit(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each surrogate holds ten bits of the value above 0x10000: 0xD83D 0xDE00 gives 0x10000 +
        // 0xF400 + 0x200 = 0x1F600.
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    // Only the unpaired unit is used up, so the unit after it is still decoded on its own.
    appendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? replacementChar : u);
  }
  if (bytes.size() % 2 != 0) appendUtf8(out, replacementChar);
  return out;
}

std::string windows1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // Outside 0x80..0x9F a byte equals its code point, so 0 serves both for those bytes and for
    // the gaps in the table.
    const uint32_t mapped = (b >= 0x80 && b <= 0x9F) ? windows1252High[b - 0x80] : 0;
    appendUtf8(out, mapped != 0 ? mapped : b);
  }
  return out;
}

namespace {

bool inRange(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

// Length of the well-formed sequence starting at bytes[pos], or 0 with
// `consumed` set to the length of its maximal ill-formed subpart.
std::size_t wellFormedLength(std::string_view bytes, std::size_t pos, std::size_t& consumed) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(pos);
  // Even a bad lead byte counts as one consumed byte, which keeps the loop in utf8WithReplacements
  // advancing.
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (inRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (inRange(lead, 0xE0, 0xEF)) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (inRange(lead, 0xF0, 0xF4)) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;  // 0xC0 and 0xC1 only start overlong forms
  }
  // consumed grows only after a byte is accepted, so the offending byte is left to start the next
  // sequence. For 0xE2 0x82 0x41 it ends at 2, and 0x41 is then read as "A".
  for (std::size_t k = 1; k < length; ++k) {
    if (pos + k >= bytes.size()) return 0;
    const unsigned char c = at(pos + k);
    const bool ok = k == 1 ? inRange(c, low, high) : inRange(c, 0x80, 0xBF);
    if (!ok) return 0;
    consumed = k + 1;
  }
  return length;
}

}  // namespace

bool isUtf8(std::string_view bytes) {
  std::size_t pos = 0, consumed = 0;
  // Empty input never enters the loop and counts as valid.
  while (pos < bytes.size()) {
    const std::size_t length = wellFormedLength(bytes, pos, consumed);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string utf8WithReplacements(std::string_view bytes) {
  if (isUtf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() + 16);
  std::size_t pos = 0, consumed = 0;
  while (pos < bytes.size()) {
    const std::size_t length = wellFormedLength(bytes, pos, consumed);
    if (length == 0) {
      // One U+FFFD stands for the whole subpart: a sequence cut off after two good bytes gives
      // one, while 0xE0 0x80 0x80 gives three, as 0x80 is refused after 0xE0 and cannot lead.
      appendUtf8(text, replacementChar);
      pos += consumed;
    } else {
      text.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return text;
}

std::string textAsUtf8(std::string_view bytes) {
  if (bytes.starts_with(utf8Bom)) return std::string(bytes.substr(utf8Bom.size()));
  if (bytes.starts_with(utf16LeBom)) return utf16ToUtf8(bytes.substr(utf16LeBom.size()), false);
  if (bytes.starts_with(utf16BeBom)) return utf16ToUtf8(bytes.substr(utf16BeBom.size()), true);
  return std::string(bytes);
}

std::string codePageTextAsUtf8(std::string_view bytes) {
  // The mark must be tested before validity: 0xFF and 0xFE never occur in UTF-8, so marked UTF-16
  // would otherwise be converted as Windows-1252. A lone 0xE9 fails both tests and becomes 0xC3
  // 0xA9.
  if (hasByteOrderMark(bytes) || isUtf8(bytes)) return textAsUtf8(bytes);
  return windows1252ToUtf8(bytes);
}

}  // namespace util
