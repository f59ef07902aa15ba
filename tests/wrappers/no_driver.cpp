// The interposer linked in with no driver attached:
// an open of the device fails with ENOENT, as a missing device node makes
// it fail, whatever errno was before. Prints "ret=-1 errno=ENOENT".
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>

int main()
{
    errno = EAGAIN;
    const int fd = ::open("/dev/epon_stack_shell", O_RDWR);
    const int error = errno;
    const char *name = strerrorname_np(error);
    std::printf("ret=%d errno=%s\n", fd, name ? name : "?");
    return 0;
}
