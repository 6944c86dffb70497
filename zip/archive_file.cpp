// Creating the file that an archive is written to.
#include "zip/archive_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "lib/error_numbers.h"

int create_new_archive_file(const char* path, int* fd) {
    if (unlink(path) != 0 && errno != ENOENT) return ERR_UNLINK;
    // O_EXCL fails on any name that reappeared meanwhile, a link included.
    int f = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (f < 0) return ERR_FOPEN;
    *fd = f;
    return 0;
}
