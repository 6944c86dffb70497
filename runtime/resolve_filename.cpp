#include "runtime/resolve_filename.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "lib/parse.h"
#include "lib/slot_file.h"

namespace {

const char SOFT_LINK_TAG[] = "<soft_link>";

// Room for the first line: at most 511 characters of it count.
constexpr size_t LINE_SIZE = 512;

// The first line of the open file fd (from its start, whatever its offset),
// terminated; false when nothing could be read.
bool first_line(int fd, char (&line)[LINE_SIZE]) {
    ssize_t n;
    do {
        n = pread(fd, line, LINE_SIZE - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    line[n] = 0;
    if (char* eol = static_cast<char*>(memchr(line, '\n', (size_t)n))) eol[1] = 0;
    return true;
}

// The first line of logical when it is a regular file that can be read. A
// symbolic link is used as its name, so it is not followed; the open never
// waits (a FIFO), and anything but a regular file (a device) is not read.
bool read_first_line(const char* logical, char (&line)[LINE_SIZE]) {
    int fd = open_retrying(AT_FDCWD, logical, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) return false;
    struct stat st;
    bool got = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && first_line(fd, line);
    close(fd);
    return got;
}

// Opens path (below dir_fd when relative) as it stands, links followed: a
// name job.xml gave, or the target of a soft link the job made itself. The
// open does not wait for a FIFO's other end.
int open_as_given(int dir_fd, const std::string& path, bool output, int& fd, std::string& why) {
    int flags = (output ? O_WRONLY | O_CREAT | O_APPEND : O_RDONLY) | O_NONBLOCK;
    int f = open_retrying(dir_fd, path.c_str(), flags, 0666);
    if (f < 0) {
        why = strerror(errno);
        return ERR_FOPEN;
    }
    clear_nonblocking(f);
    fd = f;
    return 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the open directory dir is top or lies below it. Its parents are
// walked from the directory itself, not from a path, so no link swapped in
// on the way can change which directory is judged.
bool directory_inside(int dir, const struct stat& top) {
    int cur = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    bool inside = false;
    // Deeper than any path the kernel resolves (PATH_MAX / 2).
    for (int depth = 0; cur >= 0 && depth < 2048; depth++) {
        struct stat st, up_st;
        if (fstat(cur, &st) != 0) break;
        if (same_file(st, top)) {
            inside = true;
            break;
        }
        int up = open_retrying(cur, "..", O_PATH | O_DIRECTORY, 0);
        if (up < 0 || fstat(up, &up_st) != 0 || same_file(up_st, st)) {
            if (up >= 0) close(up);
            break;  // the root, or a directory that cannot be walked from
        }
        close(cur);
        cur = up;
    }
    if (cur >= 0) close(cur);
    return inside;
}

int refused(std::string& why, const std::string& what) {
    why = what;
    return ERR_SLOT_FILE;
}

// Opens a soft link's target only when its directory lies inside within.
int open_target_within(int dir_fd, const std::string& target, bool output, const char* within,
                       int& fd, std::string& why) {
    const std::string named = "a soft-link file naming " + target;
    if (!*within) return refused(why, named + ", not followed without a project directory");
    struct stat top;
    if (stat(within, &top) != 0 || !S_ISDIR(top.st_mode)) {
        return refused(
            why, named + ", and the project directory " + std::string(within) + " cannot be found");
    }
    size_t slash = target.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") {
        return refused(why, named + ", which names no file");
    }
    int d = open_retrying(dir_fd, dir.c_str(), O_PATH | O_DIRECTORY, 0);
    if (d < 0) {
        why = strerror(errno);
        return ERR_FOPEN;
    }
    if (!directory_inside(d, top)) {
        close(d);
        return refused(why, named + ", outside the project directory");
    }
    int r = output ? slot_open_append(d, leaf.c_str(), 0666, fd, why)
                   : slot_open_read(d, leaf.c_str(), fd, why);
    close(d);
    if (r == ERR_SLOT_FILE) why = named + ", which is " + why;
    return r;
}

}  // namespace

int zelta_resolve_filename(const char* logical, char* physical, int len) {
    if (!logical) return ERR_NULL;
    if (!physical || len <= 0) return 0;
    strncpy(physical, logical, len - 1);
    physical[len - 1] = 0;
    char line[LINE_SIZE];
    if (!read_first_line(logical, line)) return 0;
    parse_str(line, SOFT_LINK_TAG, physical, len);  // leaves physical alone when absent
    return 0;
}

int zelta_resolve_filename_s(const char* logical, std::string& physical) {
    if (!logical) return ERR_NULL;
    physical = logical;
    char line[LINE_SIZE];
    if (!read_first_line(logical, line)) return 0;
    parse_str(line, SOFT_LINK_TAG, physical);
    return 0;
}

int zelta_open_logical_file(int dir_fd, const char* name, bool output, const char* within, int& fd,
                            std::string& physical, std::string& why) {
    fd = -1;
    why.clear();
    physical = name ? name : "";
    if (physical.empty()) return refused(why, "an empty name");
    if (name[0] == '/') return open_as_given(dir_fd, physical, output, fd, why);
    int f;
    int r = slot_open_read(dir_fd, name, f, why);
    if (r == ERR_SLOT_FILE) return r;
    if (r == 0) {
        char line[LINE_SIZE];
        bool soft_link = first_line(f, line) && parse_str(line, SOFT_LINK_TAG, physical);
        if (soft_link) {
            close(f);
            return within ? open_target_within(dir_fd, physical, output, within, fd, why)
                          : open_as_given(dir_fd, physical, output, fd, why);
        }
        if (!output) {
            fd = f;
            return 0;
        }
        close(f);
    } else if (!output) {
        return r;
    }
    // A file that is missing, write-only, or plain: opened (or created) for
    // appending, which checks it again, since it may have changed meanwhile.
    return slot_open_append(dir_fd, name, 0666, fd, why);
}
