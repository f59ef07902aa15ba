// Copies from and to a caller's memory that fail, as a driver's copy from
// user space does, instead of faulting: an address the caller got wrong
// becomes EFAULT, never a crash inside an interposed call. libc alone, and
// no signal handler: the kernel checks the range.
#ifndef TARVISH_PRELOAD_USER_MEMORY_HPP
#define TARVISH_PRELOAD_USER_MEMORY_HPP

#include <cstddef>
#include <cstdint>

namespace preload {

// False when any byte of the range cannot be read or written; errno is kept.
bool copyFromUser(void *to, std::uintptr_t from, std::size_t n);
bool copyToUser(std::uintptr_t to, const void *from, std::size_t n);

} // namespace preload

#endif
