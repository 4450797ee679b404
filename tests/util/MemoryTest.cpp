// Memory handed back to the system is gone from the process's resident set.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "util/Memory.h"

namespace {

// A sanitizer replaces the C library's allocator: its heap is not the one
// given back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

// Where the live block is published, so that it cannot be optimised away.
char* volatile liveBlock = nullptr;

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
  if (kSanitizedAllocator) GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
  // 64 MB of small blocks, as a burst of parsed summaries leaves them, and
  // a live block above them: the heap cannot shrink from its top by itself.
  constexpr std::size_t kBlocks = std::size_t{64} * 1024, kSize = 1000;
  using Block = std::unique_ptr<char[]>;
  std::vector<Block> blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::make_unique<char[]>(kSize));
    std::memset(blocks.back().get(), 1, kSize);
  }
  const auto live = std::make_unique<char[]>(kSize);
  liveBlock = live.get();
  blocks.clear();
  blocks.shrink_to_fit();

  const long before = residentKb();
  util::giveMemoryBack();
  const long after = residentKb();
  ASSERT_GT(before, 0);
  EXPECT_LT(after, before - 32L * 1024)
      << "resident " << before << " kB before, " << after << " kB after";
}

}  // namespace
