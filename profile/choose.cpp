// Which profile applies. Apart from the reader, so that a test can build it
// with an installed default of its own.
#include <cstdlib>
#include <sys/stat.h>

#include "profile.hpp"

#ifndef TARVISH_PROFILE_DEFAULT
#error "TARVISH_PROFILE_DEFAULT: the installed default's path, from profile/CMakeLists.txt"
#endif

namespace profile {

const char *installedDefault()
{
    return TARVISH_PROFILE_DEFAULT;
}

const char *choose(const char *given)
{
    if (given && *given)
        return given;
    // Not taken from the environment of a set-user-ID program's caller.
    if (const char *named = secure_getenv("TARVISH_PROFILE"); named && *named)
        return named;
    struct stat st;
    return stat(installedDefault(), &st) == 0 ? installedDefault() : nullptr;
}

} // namespace profile
