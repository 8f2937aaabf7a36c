/* Test-only LD_PRELOAD shim for emuboard, loaded before libumockdev-preload.
 *
 * - A GPIO line request must hand back a new file, which an emulated device
 *   cannot create. After a successful GPIO_GET_LINEHANDLE_IOCTL the shim
 *   opens the chip node again, binds that file to the request with
 *   emuboard's private ioctl, and returns it in the request's fd field.
 * - Device nodes listed in EMUBOARD_DENIED_NODES (colon-separated) refuse
 *   open() with EACCES, as a node without access rights does.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "../emuboard/gpio_protocol.h"

/* Test shim that replaces open, openat, their 64-bit and fortified forms, and ioctl, resolving
   each real function lazily with dlsym(RTLD_NEXT) and caching it in a per-function static. The
   open wrappers first reject paths from the denied list, then forward the path, flags and mode.
   ioctl always forwards first. Only after a successful line-handle request that carries an
   emulated token does it open the chip's node again, bind it with the private ioctl, and put the
   new descriptor in the request. */
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);

/* Entries must match the whole path in length and bytes. With list "/dev/a:/dev/gpiochip1" and
   path "/dev/gpiochip1", the first entry has 6 bytes against 14 and is skipped, and the second
   matches. Returns 0 when the variable is unset or the path is null. */
static int denied(const char *path) {
    const char *list = getenv("EMUBOARD_DENIED_NODES");
    size_t len;
    if (!list || !path) return 0;
    len = strlen(path);
    while (*list) {
        const char *end = strchr(list, ':');
        size_t n = end ? (size_t)(end - list) : strlen(list);
        if (n == len && strncmp(list, path, n) == 0) return 1;
        if (!end) break;
        list = end + 1;
    }
    return 0;
}

/* The third argument is read only when O_CREAT or the tmpfile bit is set, because only then does
   the caller pass one. In every other case 0 is forwarded as the mode. */
static mode_t mode_arg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

/* The denial check runs before the real symbol is resolved, so a denied open never reaches the
   next library and fails with EACCES. */
#define OPEN_WRAPPER(name)                                               \
    int name(const char *path, int flags, ...) {                         \
        static open_fn real;                                             \
        va_list ap;                                                      \
        mode_t mode;                                                     \
        va_start(ap, flags);                                             \
        mode = mode_arg(flags, ap);                                      \
        va_end(ap);                                                      \
        if (denied(path)) {                                              \
            errno = EACCES;                                              \
            return -1;                                                   \
        }                                                                \
        if (!real) real = (open_fn)dlsym(RTLD_NEXT, #name);              \
        return real(path, flags, mode);                                  \
    }

/* Only absolute paths are compared with the list. Relative paths are forwarded to the real
   function without the check. */
#define OPENAT_WRAPPER(name)                                             \
    int name(int dirfd, const char *path, int flags, ...) {              \
        static openat_fn real;                                           \
        va_list ap;                                                      \
        mode_t mode;                                                     \
        va_start(ap, flags);                                             \
        mode = mode_arg(flags, ap);                                      \
        va_end(ap);                                                      \
        if (path[0] == '/' && denied(path)) {                    \
            errno = EACCES;                                              \
            return -1;                                                   \
        }                                                                \
        if (!real) real = (openat_fn)dlsym(RTLD_NEXT, #name);            \
        return real(dirfd, path, flags, mode);                           \
    }

/* #name makes each wrapper look up its own next symbol, so open64 forwards to the next open64 and
   not to open. */
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

int __open_2(const char *path, int flags) { return open(path, flags); }
/* Both fortified entry points call the wrappers above, so the denied list applies to them as well. */
int __open64_2(const char *path, int flags) { return open64(path, flags); }

/* One pointer-sized argument is read whatever the request is, and it is passed through unchanged. */
int ioctl(int fd, unsigned long request, ...) {
    static ioctl_fn real;
    va_list ap;
    void *arg;
    int rc;
    va_start(ap, request);
    arg = va_arg(ap, void *);
    va_end(ap);
    if (!real) real = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    rc = real(fd, request, arg);
    if (rc == 0 && request == GPIO_GET_LINEHANDLE_IOCTL) {
        struct gpiohandle_request *req = arg;
        struct gpiochip_info info;
        char path[64];
        int handle;
        /* A descriptor below the token base is treated as a real kernel handle and returned
           untouched. */
        if (req->fd < EMUBOARD_GPIO_TOKEN_BASE) return rc; /* not an emulated chip */
        /* The chip name is read from the same descriptor, and the last byte is forced to zero so
           the name always ends within the buffer. */
        if (real(fd, GPIO_GET_CHIPINFO_IOCTL, &info) != 0) return -1;
        info.name[sizeof info.name - 1] = 0;
        snprintf(path, sizeof path, "/dev/%s", info.name);
        /* This open goes through the wrapper above, so a chip node on the denied list makes the
           request fail. */
        handle = open(path, O_RDWR | O_CLOEXEC);
        if (handle < 0) return -1;
        /* If binding fails, the new handle is closed with errno kept, and the call returns -1 even
           though the kernel-side request succeeded. */
        if (real(handle, EMUBOARD_GPIO_BIND_HANDLE, (unsigned long)req->fd) != 0) {
            int saved = errno;
            close(handle);
            errno = saved;
            return -1;
        }
        req->fd = handle;
    }
    return rc;
}
