#include "util/Memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace util {

void giveMemoryBack() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace util
