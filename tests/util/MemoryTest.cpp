// Memory handed back to the system is gone from the process's resident set.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "util/Memory.h"

namespace {

// Kilobytes resident (VmRSS).
long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string field;
  while (status >> field) {
    long kb = 0;
    if (field == "VmRSS:" && status >> kb) return kb;
  }
  return -1;
}

TEST(Memory, freed_blocks_below_a_live_one_go_back_to_the_system) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#else
  // 64 MB of small blocks, as a burst of parsed summaries leaves them, and
  // a live block above them: the heap cannot shrink from its top by itself.
  constexpr std::size_t kBlocks = std::size_t{64} * 1024, kSize = 1000;
  std::vector<std::unique_ptr<char[]> > blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::make_unique<char[]>(kSize));
    std::memset(blocks.back().get(), 1, kSize);
  }
  const auto live = std::make_unique<char[]>(kSize);
  blocks.clear();
  blocks.shrink_to_fit();

  const long before = residentKb();
  util::giveMemoryBack();
  const long after = residentKb();
  ASSERT_GT(before, 0);
  EXPECT_LT(after, before - 32L * 1024)
      << "resident " << before << " kB before, " << after << " kB after";
  EXPECT_NE(live[0], 1);  // keeps the block (and its place) alive until here
#endif
}

}  // namespace
