#include "util/Memory.h"

// <malloc.h> also brings glibc's <features.h>, which defines __GLIBC__: the
// check below needs it included first, or the call is silently compiled out.
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace util {

void giveMemoryBack() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace util
