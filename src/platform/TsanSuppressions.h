#pragma once
// Included by exactly one source file of each program (its main, or the
// tests' TsanSuppressions.cpp); in a ThreadSanitizer build it gives the
// runtime the program's suppressions.
//
// glibc's tzset() frees and duplicates its copy of TZ on every call while TZ
// is unset, under a lock internal to the C library that ThreadSanitizer
// cannot see; the database layer calls tzset() whenever a connection opens,
// so two workers opening at once look like a race inside tzset_internal.
// Only that frame is suppressed.

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:tzset_internal\n"; }
#endif
