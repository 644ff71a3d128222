/* Test-only preload shim: holds the program in its start, after the dynamic loader and
 * before the program's own constructors and main, until the test says go. With
 * TRV_START_HOLD_DIR set it creates "started" there, then waits (up to 10 s) for "go"
 * to appear, so a test can send a signal at a known moment of the start. It is never
 * linked into a program, only preloaded by a test. */
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

static void path_in(char* out, size_t cap, const char* dir, const char* name) {
    size_t n = strlen(dir);
    if (n + strlen(name) + 2 > cap) {
        out[0] = 0;
        return;
    }
    memcpy(out, dir, n);
    out[n++] = '/';
    strcpy(out + n, name);
}

__attribute__((constructor)) static void hold_at_start(void) {
    const char* dir = getenv("TRV_START_HOLD_DIR");
    if (!dir || !*dir) return;
    char started[512], go[512];
    path_in(started, sizeof started, dir, "started");
    path_in(go, sizeof go, dir, "go");
    if (!started[0] || !go[0]) return;
    const int fd = open(started, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    for (int i = 0; i < 10000 && access(go, F_OK) != 0; ++i) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, NULL);
    }
}
