/*
 * Hashes bytes in one OpenSSL call and spells the digest as lowercase hexadecimal; the public
 * functions differ only in the algorithm they hand to the shared helper.
 */
#include "util/Digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace util {

namespace {

std::string digestHex(const EVP_MD* algorithm, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, algorithm, nullptr) != 1)
    throw std::runtime_error("message digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first: the byte 0x3f becomes "3", then "f".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

}  // namespace

std::string sha1Hex(std::string_view data) { return digestHex(EVP_sha1(), data); }

std::string md5Hex(std::string_view data) { return digestHex(EVP_md5(), data); }

}  // namespace util
