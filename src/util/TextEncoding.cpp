#include "util/TextEncoding.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace util {

namespace {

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
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const uint32_t low = unit(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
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
    const uint32_t mapped = (b >= 0x80 && b <= 0x9F) ? windows1252High[b - 0x80] : 0;
    appendUtf8(out, mapped != 0 ? mapped : b);
  }
  return out;
}

bool isUtf8(std::string_view bytes) {
  size_t k = 0;
  while (k < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[k]);
    if (lead < 0x80) {
      ++k;
      continue;
    }
    // 0xC0 and 0xC1 only start overlong forms, 0xF5.. only code points
    // above U+10FFFF.
    if (lead < 0xC2 || lead > 0xF4) return false;
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    constexpr uint32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
    uint32_t cp = lead & (0x7Fu >> length);
    if (bytes.size() - k < length) return false;
    for (size_t j = 1; j < length; ++j) {
      const auto next = static_cast<unsigned char>(bytes[k + j]);
      if ((next & 0xC0) != 0x80) return false;
      cp = cp << 6 | (next & 0x3F);
    }
    if (cp < lowest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    k += length;
  }
  return true;
}

std::string textAsUtf8(std::string_view bytes) {
  if (bytes.starts_with(utf8Bom)) return std::string(bytes.substr(utf8Bom.size()));
  if (bytes.starts_with(utf16LeBom)) return utf16ToUtf8(bytes.substr(utf16LeBom.size()), false);
  if (bytes.starts_with(utf16BeBom)) return utf16ToUtf8(bytes.substr(utf16BeBom.size()), true);
  return std::string(bytes);
}

std::string codePageTextAsUtf8(std::string_view bytes) {
  if (hasByteOrderMark(bytes) || isUtf8(bytes)) return textAsUtf8(bytes);
  return windows1252ToUtf8(bytes);
}

}  // namespace util
