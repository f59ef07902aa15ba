/*
 * Builds a BPF program that answers the listed system calls with an error and installs it on the
 * calling thread as a seccomp filter, allowing other calls and other architectures.
 */
#include "refuse.hpp"

#include <cstddef>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

namespace test {

namespace {

#if defined(__x86_64__)
constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr unsigned arch = AUDIT_ARCH_I386;
#else
constexpr unsigned arch = 0;
#endif

} // namespace

bool refuse(std::initializer_list<long> calls, int error)
{
    if (arch == 0)
        return false;
    constexpr auto ret = [](unsigned value) { return sock_filter BPF_STMT(BPF_RET | BPF_K, value); };
    // System call numbers mean something only within one architecture, so that is checked first; a
    // match jumps over the allow.
    std::vector<sock_filter> program{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        ret(SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (long call : calls) {
        // A match falls through to the error, anything else skips it to the next test.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
        program.push_back(ret(SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)));
    }
    program.push_back(ret(SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // An unprivileged thread may install a filter only after giving up new privileges.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

} // namespace test
