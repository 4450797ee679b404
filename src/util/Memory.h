#pragma once
// Memory the process no longer uses handed back to the system.

namespace util {

// Returns the free memory at the top of the heap and in whole free pages to
// the system (glibc's malloc_trim); nothing elsewhere. Costs a walk of the
// heap: call it after a large release, not on every one.
void giveMemoryBack();

}  // namespace util
