// The stack driver's device, for the library and for the layers that stand in for it.
#ifndef TARVISH_DEVICE_PATH_HPP
#define TARVISH_DEVICE_PATH_HPP

#define TARVISH_DEVICE_PATH "/dev/epon_stack_shell"

#endif
