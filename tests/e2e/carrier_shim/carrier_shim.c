/* Test-only preload shim: a pseudo-terminal has no modem lines, so TIOCMGET on the
 * descriptor of the terminal named by TRV_CARRIER_TTY is answered from the control file
 * TRV_CARRIER_FILE ('1' carrier on, anything else off). Every other ioctl goes on to the
 * C library unchanged. It is never linked into a program, only preloaded by a test. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

static int is_the_tty(int fd) {
    const char* want = getenv("TRV_CARRIER_TTY");
    if (!want || !*want) return 0;
    char link[64], path[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    return strcmp(path, want) == 0;
}

static int carrier_on(void) {
    const char* file = getenv("TRV_CARRIER_FILE");
    if (!file) return 0;
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    close(fd);
    return n == 1 && c == '1';
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (request == TIOCMGET && arg && is_the_tty(fd)) {
        const int saved = errno;
        *(int*)arg = TIOCM_DSR | TIOCM_CTS | (carrier_on() ? TIOCM_CAR : 0);
        errno = saved;
        return 0;
    }
    static ioctl_fn next;
    if (!next) next = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, request, arg);
}
