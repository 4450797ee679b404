/*
 * Checks the SHA-1 and MD5 helpers against known digests, running each input through both
 * functions.
 */
#include "util/Digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct DigestCase {
  std::string data;
  const char* sha1;
  const char* md5;
};

TEST(Digest, known_vectors_in_lowercase_hex) {
  // The last row passes its length of 3 explicitly: built from the bare literal, the string would
  // end at the zero byte and hash only "a".
  const std::vector<DigestCase> cases = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12",
       "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8",
       "70350f6027bce3713f6b76473084309b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(util::sha1Hex(c.data), c.sha1);
    EXPECT_EQ(util::md5Hex(c.data), c.md5);
  }
}

}  // namespace
