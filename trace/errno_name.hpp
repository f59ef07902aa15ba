// The names of errno values, as glibc's strerrorname_np gives them, by the
// target's own <errno.h>: the trace's lines read the same whatever the libc
// (musl has no such call). Numbers differ by processor; the names do not.
// Aliases (EWOULDBLOCK, ENOTSUP, EDEADLOCK) are left out, as glibc names
// their numbers by the first name, or (MIPS's EDEADLOCK, EINIT, EREMDEV) not.
#ifndef TARVISH_TRACE_ERRNO_NAME_HPP
#define TARVISH_TRACE_ERRNO_NAME_HPP

#include <cerrno>
#include <cstddef>
#include <cstdint>

#define TARVISH_ERRNO_NAMES(X) \
    X(EPERM) X(ENOENT) X(ESRCH) X(EINTR) X(EIO) X(ENXIO) X(E2BIG) X(ENOEXEC) X(EBADF) X(ECHILD) \
    X(EAGAIN) X(ENOMEM) X(EACCES) X(EFAULT) X(ENOTBLK) X(EBUSY) X(EEXIST) X(EXDEV) X(ENODEV) \
    X(ENOTDIR) X(EISDIR) X(EINVAL) X(ENFILE) X(EMFILE) X(ENOTTY) X(ETXTBSY) X(EFBIG) X(ENOSPC) \
    X(ESPIPE) X(EROFS) X(EMLINK) X(EPIPE) X(EDOM) X(ERANGE) X(EDEADLK) X(ENAMETOOLONG) X(ENOLCK) \
    X(ENOSYS) X(ENOTEMPTY) X(ELOOP) X(ENOMSG) X(EIDRM) X(ECHRNG) X(EL2NSYNC) X(EL3HLT) X(EL3RST) \
    X(ELNRNG) X(EUNATCH) X(ENOCSI) X(EL2HLT) X(EBADE) X(EBADR) X(EXFULL) X(ENOANO) X(EBADRQC) \
    X(EBADSLT) X(EBFONT) X(ENOSTR) X(ENODATA) X(ETIME) X(ENOSR) X(ENONET) X(ENOPKG) X(EREMOTE) \
    X(ENOLINK) X(EADV) X(ESRMNT) X(ECOMM) X(EPROTO) X(EMULTIHOP) X(EDOTDOT) X(EBADMSG) X(EOVERFLOW) \
    X(ENOTUNIQ) X(EBADFD) X(EREMCHG) X(ELIBACC) X(ELIBBAD) X(ELIBSCN) X(ELIBMAX) X(ELIBEXEC) \
    X(EILSEQ) X(ERESTART) X(ESTRPIPE) X(EUSERS) X(ENOTSOCK) X(EDESTADDRREQ) X(EMSGSIZE) \
    X(EPROTOTYPE) X(ENOPROTOOPT) X(EPROTONOSUPPORT) X(ESOCKTNOSUPPORT) X(EOPNOTSUPP) X(EPFNOSUPPORT) \
    X(EAFNOSUPPORT) X(EADDRINUSE) X(EADDRNOTAVAIL) X(ENETDOWN) X(ENETUNREACH) X(ENETRESET) \
    X(ECONNABORTED) X(ECONNRESET) X(ENOBUFS) X(EISCONN) X(ENOTCONN) X(ESHUTDOWN) X(ETOOMANYREFS) \
    X(ETIMEDOUT) X(ECONNREFUSED) X(EHOSTDOWN) X(EHOSTUNREACH) X(EALREADY) X(EINPROGRESS) X(ESTALE) \
    X(EUCLEAN) X(ENOTNAM) X(ENAVAIL) X(EISNAM) X(EREMOTEIO) X(EDQUOT) X(ENOMEDIUM) X(EMEDIUMTYPE) \
    X(ECANCELED) X(ENOKEY) X(EKEYEXPIRED) X(EKEYREVOKED) X(EKEYREJECTED) X(EOWNERDEAD) \
    X(ENOTRECOVERABLE) X(ERFKILL) X(EHWPOISON)

namespace trace {

namespace errnos {
#define TARVISH_ERRNO_NUMBER(name) name,
#define TARVISH_ERRNO_TEXT(name) #name "\0"
// The numbers, and the names one after another in the same order: no
// pointer to relocate, some 1.4 KB in all.
inline constexpr std::uint16_t numbers[] = {TARVISH_ERRNO_NAMES(TARVISH_ERRNO_NUMBER)};
inline constexpr char names[] = TARVISH_ERRNO_NAMES(TARVISH_ERRNO_TEXT);
#undef TARVISH_ERRNO_NUMBER
#undef TARVISH_ERRNO_TEXT

constexpr bool distinct()
{
    for (std::size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (numbers[i] == numbers[j])
                return false;
    return true;
}
static_assert(distinct(), "two names of one errno number: keep the one glibc gives");
} // namespace errnos

// Null for 0 and for a number no name has.
inline const char *errnoName(int error)
{
    const char *name = errnos::names;
    for (const std::uint16_t number : errnos::numbers) {
        if (number == error)
            return name;
        while (*name++ != '\0') {
        }
    }
    return nullptr;
}

} // namespace trace

#undef TARVISH_ERRNO_NAMES

#endif
