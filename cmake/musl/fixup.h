/* Forced into every C++ compilation of the musl build: GCC's libstdc++
 * headers are configured for glibc, and assume a few of its extensions. */
#ifndef TARVISH_MUSL_FIXUP_H
#define TARVISH_MUSL_FIXUP_H

#include <bits/c++config.h>
#include <locale.h>

/* musl has none of the clock-taking pthread waits. */
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK

/* glibc's internal name for locale_t, which the locale headers take. */
typedef locale_t __locale_t;

#endif
