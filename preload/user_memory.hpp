// Copies from and to a caller's memory that fail, as a driver's copy from
// user space does, instead of faulting: an address the caller got wrong
// becomes EFAULT, never a crash inside an interposed call. libc alone, and
// no signal handler: the kernel checks the range.
#ifndef TARVISH_PRELOAD_USER_MEMORY_HPP
#define TARVISH_PRELOAD_USER_MEMORY_HPP

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace preload {

// False when any byte of the range cannot be read or written; errno is kept.
bool copyFromUser(void *to, std::uintptr_t from, std::size_t n);
bool copyToUser(std::uintptr_t to, const void *from, std::size_t n);

// One range of a vectored copy from a caller's memory.
struct FromUser {
    void *to;
    std::uintptr_t from;
    std::size_t n;
};
// The ranges in order, in one system call where the kernel copies; returns
// how many of the first ones were copied whole (`count`: all of them).
// errno is kept.
std::size_t copyFromUser(const FromUser *ranges, std::size_t count);

// One range of a vectored copy into a caller's memory; the same in turn.
struct ToUser {
    std::uintptr_t to;
    const void *from;
    std::size_t n;
};
std::size_t copyToUser(const ToUser *ranges, std::size_t count);

// This process's id, asked of the kernel once and again in a child that
// fork() made: a system call less per copy and per line.
pid_t processId();

} // namespace preload

#endif
