/*
 * Resolves a relative name in two stages: split_name rejects bad names from the text alone, then
 * slot_open_parent walks the directories, each opened relative to the one before. What follows
 * works on the last component through the parent's descriptor, so renaming or swapping a directory
 * on the path afterwards cannot redirect it. Reading and appending share open_regular, which
 * checks the file's type by name before the open and again on the descriptor after it;
 * slot_create_new instead removes the name and creates it exclusively. Failures pass through
 * refused or open_failure, which fill in why and choose between the two error codes.
 */
#include "lib/slot_file.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"

int open_retrying(int dir_fd, const char* name, int flags, mode_t mode) {
    int fd;
    do {
        fd = openat(dir_fd, name, flags | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void clear_nonblocking(int fd) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first;
    // otherwise O_APPEND would be lost on a file opened for appending.
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

namespace {

// The text must complete the sentence "NAME is ..." that log_slot_damaged prints, hence phrases
// such as "a directory".
int refused(std::string& why, const std::string& what) {
    why = what;
    return ERR_SLOT_FILE;
}

// Why an open that did not follow a link failed, as a result.
int open_failure(int err, std::string& why) {
    if (err == ELOOP) return refused(why, "a symbolic link");
    // ENXIO comes from opening a socket, or from opening a FIFO for writing with O_NONBLOCK while
    // nobody reads it.
    if (err == ENXIO) return refused(why, "a FIFO or socket");
    if (err == EISDIR) return refused(why, "a directory");
    why = strerror(err);
    // strerror may change errno, and callers read it after ERR_FOPEN, so it is put back.
    errno = err;
    return ERR_FOPEN;
}

// The name's components, checked: not empty, not absolute, no "..".
bool split_name(const char* name, std::string& dirs, std::string& leaf, std::string& why) {
    if (!name || !*name) {
        why = "an empty name";
        return false;
    }
    if (name[0] == '/') {
        why = "an absolute path, outside the slot";
        return false;
    }
    std::string n(name);
    size_t at = 0;
    while (at <= n.size()) {
        size_t slash = n.find('/', at);
        if (slash == std::string::npos) slash = n.size();
        // Only a whole component counts: "x/../y" is refused when at is 2 and slash is 4, while
        // "a..b" passes.
        if (n.compare(at, slash - at, "..") == 0 && slash - at == 2) {
            why = "a path through \"..\", which may leave the slot";
            return false;
        }
        at = slash + 1;
    }
    size_t last = n.find_last_of('/');
    if (last == n.size() - 1) {
        why = "a name that ends with \"/\"";
        return false;
    }
    // "a/b/c" gives dirs "a/b" and leaf "c"; a plain "c" gives empty dirs, so the walk in
    // slot_open_parent has no steps.
    dirs = last == std::string::npos ? "" : n.substr(0, last);
    leaf = last == std::string::npos ? n : n.substr(last + 1);
    return true;
}

// Asks the descriptor, not the name, so the answer holds for the file actually opened even if the
// name was given to another one meanwhile.
int check_regular(int fd, bool single_link, std::string& why) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = strerror(errno);
        return ERR_FOPEN;
    }
    if (!S_ISREG(st.st_mode)) return refused(why, slot_file_kind(st));
    if (single_link && st.st_nlink > 1) {
        return refused(
            why, "a file with " + std::to_string((unsigned long long)st.st_nlink) + " hard links");
    }
    return 0;
}

}  // namespace

const char* slot_file_kind(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISREG(st.st_mode)) return "a regular file";
    return "not a regular file";
}

int slot_open_parent(int dir_fd, const char* name, int& parent_fd, std::string& leaf,
                     std::string& why) {
    parent_fd = -1;
    std::string dirs;
    if (!split_name(name, dirs, leaf, why)) return ERR_SLOT_FILE;
    // A descriptor of its own for the starting directory lets the loop close cur at each step
    // without ever closing the caller's dir_fd.
    int cur = open_retrying(dir_fd, ".", O_RDONLY | O_DIRECTORY, 0);
    if (cur < 0) return open_failure(errno, why);
    size_t at = 0;
    while (at < dirs.size()) {
        size_t slash = dirs.find('/', at);
        if (slash == std::string::npos) slash = dirs.size();
        std::string part = dirs.substr(at, slash - at);
        at = slash + 1;
        // Doubled slashes and "." components stay in the same directory: "a//./b" walks only
        // through "a".
        if (part.empty() || part == ".") continue;
        int next = open_retrying(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
        // Saved before close, which may overwrite errno.
        int err = errno;
        close(cur);
        if (next < 0) {
            // With O_DIRECTORY and O_NOFOLLOW together, a symbolic link may be reported as either
            // error, and a plain file gives ENOTDIR, so both get the same refusal.
            if (err == ELOOP || err == ENOTDIR) {
                return refused(why,
                               "a path through " + part + ", which is not a directory of the slot");
            }
            return open_failure(err, why);
        }
        cur = next;
    }
    parent_fd = cur;
    return 0;
}

int slot_lstat(int dir_fd, const char* name, struct stat& st, std::string& why) {
    int parent;
    std::string leaf;
    int r = slot_open_parent(dir_fd, name, parent, leaf, why);
    if (r) return r;
    // A link as the last component is not refused here: st describes the link itself, and the
    // caller has to look at st_mode.
    r = fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : open_failure(errno, why);
    close(parent);
    return r;
}

namespace {

// Opens a regular file of the slot with `flags` (O_NOFOLLOW and O_NONBLOCK
// added, taken off again once it is open): what slot_open_read and
// slot_open_append share. single_link refuses a file with other hard links.
int open_regular(int dir_fd, const char* name, int flags, mode_t mode, bool single_link, int& fd,
                 std::string& why) {
    fd = -1;
    int parent;
    std::string leaf;
    int r = slot_open_parent(dir_fd, name, parent, leaf, why);
    if (r) return r;
    // Looked at before the open: opening a device may act on it.
    struct stat st;
    // A failed lookup is not an error yet: for an append the missing file is created by the open
    // below, and for a read that open reports the failure.
    if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        close(parent);
        return refused(why, slot_file_kind(st));
    }
    // The name may have changed since the lookup. O_NOFOLLOW stops a link put there, and
    // O_NONBLOCK keeps a FIFO from holding the open until check_regular can refuse it.
    int f = open_retrying(parent, leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK, mode);
    int err = errno;
    close(parent);
    if (f < 0) return open_failure(err, why);
    r = check_regular(f, single_link, why);
    if (r) {
        close(f);
        return r;
    }
    clear_nonblocking(f);
    fd = f;
    return 0;
}

int open_for_reading(int dir_fd, const char* name, bool single_link, int& fd, std::string& why) {
    return open_regular(dir_fd, name, O_RDONLY, 0, single_link, fd, why);
}

}  // namespace

int slot_open_read(int dir_fd, const char* name, int& fd, std::string& why) {
    return open_for_reading(dir_fd, name, false, fd, why);
}

int slot_read_file(int dir_fd, const char* name, std::string& out, size_t max_bytes,
                   std::string& why, bool single_link) {
    out.clear();
    int fd;
    int r = open_for_reading(dir_fd, name, single_link, fd, why);
    if (r) return r;
    struct stat st;
    // Refuses a file already too large before reading any of it; the loop below keeps the bound by
    // itself if the size changes or fstat fails.
    if (fstat(fd, &st) == 0 && (unsigned long long)st.st_size > max_bytes) {
        close(fd);
        return refused(why, "larger than " + std::to_string(max_bytes) + " bytes");
    }
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            why = strerror(err);
            errno = err;
            return ERR_FOPEN;
        }
        if (n == 0) break;
        // Checked before appending, so out never exceeds max_bytes. With a limit of 10000, a first
        // read of 8192 bytes fits, and a second of 1809 makes 10001 and is refused.
        if (out.size() + (size_t)n > max_bytes) {
            // It grew while it was read.
            close(fd);
            out.clear();
            return refused(why, "larger than " + std::to_string(max_bytes) + " bytes");
        }
        out.append(buf, (size_t)n);
    }
    close(fd);
    return 0;
}

int slot_open_append(int dir_fd, const char* name, mode_t mode, int& fd, std::string& why) {
    // Requires a single link because appended bytes would show up under every other name of the
    // same file.
    return open_regular(dir_fd, name, O_WRONLY | O_APPEND | O_CREAT, mode, true, fd, why);
}

int slot_create_new(int dir_fd, const char* name, mode_t mode, int& fd, std::string& why) {
    fd = -1;
    int parent;
    std::string leaf;
    int r = slot_open_parent(dir_fd, name, parent, leaf, why);
    if (r) return r;
    // Another process may recreate the name between the removal and the open, which then fails
    // with EEXIST; three rounds bound the retries. Any other error ends the loop at once.
    for (int attempt = 0; attempt < 3; attempt++) {
        struct stat st;
        if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode)) {
                close(parent);
                return refused(why, "a directory");
            }
            // The result is not checked: if the name is still there, O_EXCL makes the open fail
            // with EEXIST rather than use the old file.
            unlinkat(parent, leaf.c_str(), 0);
        }
        int f = open_retrying(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (f >= 0) {
            close(parent);
            fd = f;
            return 0;
        }
        if (errno != EEXIST) break;
    }
    int err = errno;
    close(parent);
    return open_failure(err, why);
}

int open_path_parent(const char* path, int& parent_fd, std::string& leaf, std::string& why) {
    parent_fd = -1;
    // A null path also goes this way and is refused by split_name as an empty name.
    if (!path || path[0] != '/') return slot_open_parent(AT_FDCWD, path, parent_fd, leaf, why);
    const char* slash = strrchr(path, '/');
    leaf = slash + 1;
    if (leaf.empty() || leaf == "." || leaf == "..") {
        why = "a path that names no file";
        return ERR_SLOT_FILE;
    }
    // "/a/b" opens "/a" with leaf "b"; for "/b" the part before the slash is empty, so the root is
    // named explicitly.
    std::string dir = slash == path ? "/" : std::string(path, (size_t)(slash - path));
    // No O_NOFOLLOW here, unlike in slot_open_parent: links in an absolute directory part are
    // followed.
    int d = open_retrying(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (d < 0) {
        int err = errno;
        why = strerror(err);
        errno = err;
        return ERR_FOPEN;
    }
    parent_fd = d;
    return 0;
}

void log_slot_damaged(const char* name, const std::string& why) {
    zelta_log_plain("slot damaged: %s is %s; nothing is read or written through it", name,
                    why.c_str());
}
