// The one private request between the GPIO shim and emuboard: after a line
// request, the shim opens the chip node again and binds that new file to
// the request with this ioctl (argument: the token the request returned in
// its fd field). Value ioctls on the new file then reach the request.
#pragma once

#include <linux/ioctl.h>

#define EMUBOARD_GPIO_BIND_HANDLE _IO(0xB4, 0xE0)
#define EMUBOARD_GPIO_TOKEN_BASE 0x40000000
