// Linked with the C++ runtime linked in statically: its default terminate
// handler names the escaping exception's type through the demangler, some
// 50 KiB of the tool's size on the device. No exception leaves the tool's
// entry (it catches them all), so a terminate is a fault: one line and abort,
// as the runtime's handler would end.
#include <cstdio>
#include <cstdlib>

namespace __gnu_cxx {
void __verbose_terminate_handler()
{
    std::fputs("tarvishctl: terminate called\n", stderr);
    std::abort();
}
} // namespace __gnu_cxx
