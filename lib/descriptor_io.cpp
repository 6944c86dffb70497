/*
 * Repeats write() on the unsent rest of a buffer until none is left or an error ends it.
 */
#include "lib/descriptor_io.h"

#include <errno.h>
#include <unistd.h>

bool write_all(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write of 3 from 10 bytes leaves n at 7.
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
