#include "lib/filesys.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>

#include "lib/descriptor_io.h"
#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/slot_file.h"
#include "lib/spawn.h"
#include "lib/util.h"

// How long renames and deletes keep retrying after the first failure.
static const double RETRY_SECONDS = 5.0;

// A uniform random fraction in [0, 1). Each thread has its own generator
// (rand() shares one across threads).
static double random_fraction() {
    thread_local unsigned seed = 0;
    if (seed == 0) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        seed = static_cast<unsigned>(ts.tv_nsec) ^ (static_cast<unsigned>(getpid()) << 16) ^
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(&seed));
        if (seed == 0) seed = 1;
    }
    return rand_r(&seed) / (RAND_MAX + 1.0);
}

FILE* zelta_fopen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    if (strchr(mode, 'r')) {
        struct stat st;
        if (stat(path, &st) != 0) return nullptr;
    }
    // "e" makes glibc open the descriptor close-on-exec atomically, so that a
    // fork on another thread cannot inherit it; the fcntl below covers other C
    // libraries. The mode is short; a longer one is passed through unchanged.
    char cloexec_mode[16];
    const char* open_mode = mode;
#ifdef __GLIBC__
    if (strlen(mode) + 2 <= sizeof cloexec_mode) {
        strcpy(cloexec_mode, mode);
        strcat(cloexec_mode, "e");
        open_mode = cloexec_mode;
    }
#else
    (void)cloexec_mode;
#endif
    FILE* f = fopen(path, open_mode);
    // Only an interrupted open is worth retrying. The error is taken from
    // fopen itself: errno after the pause would be the pause's own (a signal
    // cutting the pause short sets EINTR).
    for (int retry = 0; !f && errno == EINTR && retry < 5; retry++) {
        zelta_sleep(random_fraction());
        f = fopen(path, open_mode);
    }
    if (!f) return nullptr;
    fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
    return f;
}

int zelta_file_exists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 ? 1 : 0;
}

int is_symlink(const char* path) {
    struct stat st;
    return path && lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? 1 : 0;
}

// The first of the usual places of mv; found before the child is made, so
// that it only has to exec.
static const char* mv_path() {
    static const char* const candidates[] = {"/bin/mv", "/usr/bin/mv"};
    for (const char* p : candidates) {
        if (access(p, X_OK) == 0) return p;
    }
    return nullptr;
}

// Runs mv directly, with the names as separate arguments: no shell sees them.
// "--" keeps a name beginning with "-" from being read as an option.
static bool run_mv(const char* old_name, const char* new_name) {
    const char* mv = mv_path();
    if (!mv) return false;
    const char* argv[] = {"mv", "--", old_name, new_name, nullptr};
    SpawnPlan plan;
    plan.path = mv;
    plan.argv = const_cast<char* const*>(argv);
    plan.mask = SpawnMask::none;
    pid_t child;
    if (spawn_process(plan, child)) return false;
    int status;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Makes the attempt, and after a failure makes it again after random pauses
// of up to 2 s until RETRY_SECONDS have passed. True once it succeeds.
template <typename ATTEMPT>
static bool retry_with_pauses(ATTEMPT attempt) {
    if (attempt()) return true;
    double start = monotonic_seconds();
    do {
        zelta_sleep(2 * random_fraction());
        if (attempt()) return true;
    } while (monotonic_seconds() - start < RETRY_SECONDS);
    return false;
}

int zelta_rename(const char* old_name, const char* new_name) {
    if (!old_name || !new_name) return ERR_RENAME;
    bool moved = retry_with_pauses(
        [&] { return rename(old_name, new_name) == 0 || run_mv(old_name, new_name); });
    return moved ? 0 : ERR_RENAME;
}

int zelta_delete_file(const char* path) {
    if (!path) return ERR_UNLINK;
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    return retry_with_pauses([&] { return unlink(path) == 0; }) ? 0 : ERR_UNLINK;
}

int zelta_copy(const char* src, const char* dst) {
    if (!src || !dst) return ERR_FOPEN;
    FILE* in = zelta_fopen(src, "rb");
    if (!in) return ERR_FOPEN;
    // Opening dst for writing truncates it: copying a file onto itself would
    // empty it.
    struct stat in_st, out_st;
    if (fstat(fileno(in), &in_st) == 0 && stat(dst, &out_st) == 0 &&
        in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
        fclose(in);
        return 0;
    }
    FILE* out = zelta_fopen(dst, "wb");
    if (!out) {
        fclose(in);
        return ERR_FOPEN;
    }
    int retval = 0;
    static const size_t BLOCK = 65536;
    char* buf = new char[BLOCK];
    for (;;) {
        size_t n = fread(buf, 1, BLOCK, in);
        if (n == 0) {
            // A read error must not pass for the end of the file.
            if (ferror(in)) retval = ERR_FWRITE;
            break;
        }
        if (fwrite(buf, 1, n, out) != n) {
            retval = ERR_FWRITE;
            break;
        }
    }
    delete[] buf;

    // Owner, group and mode of src itself, not of a link target; best effort.
    // A symbolic link's own mode (0777 on Linux) would make the copy writable
    // by everyone, so a link gives the mode of the file whose data was copied.
    struct stat st;
    if (lstat(src, &st) == 0) {
        mode_t mode = st.st_mode;
        if (S_ISLNK(st.st_mode)) mode = in_st.st_mode;
        if (fchown(fileno(out), st.st_uid, st.st_gid) != 0) {
            // not the owner: keep ours
        }
        fchmod(fileno(out), mode & 07777);
    }
    fclose(in);
    // Data still buffered is written by fclose; a failure there is a short write.
    if (fclose(out) != 0 && retval == 0) retval = ERR_FWRITE;
    return retval;
}

namespace {

// fsync, again after an interrupted call.
int fsync_retrying(int fd) {
    int r;
    do {
        r = fsync(fd);
    } while (r != 0 && errno == EINTR);
    return r;
}

// Closes fd keeping errno, for the failure paths.
void close_keeping_errno(int fd) {
    int cause = errno;
    close(fd);
    errno = cause;
}

}  // namespace

int write_file_atomically(const char* path, const char* temp_path, const void* data, size_t n,
                          mode_t mode, std::string* why, bool durable) {
    std::string unused;
    std::string& reason = why ? *why : unused;
    reason.clear();
    if (!path || !temp_path || (!data && n > 0)) {
        errno = EINVAL;
        return ERR_NULL;
    }
    int dir, temp_dir;
    std::string leaf, temp_leaf;
    int r = open_path_parent(path, dir, leaf, reason);
    if (r) return r;
    r = open_path_parent(temp_path, temp_dir, temp_leaf, reason);
    if (r) {
        close_keeping_errno(dir);
        return r;
    }
    int fd;
    r = slot_create_new(temp_dir, temp_leaf.c_str(), mode, fd, reason);
    if (r == 0) {
        bool written = write_all(fd, data, n) && (!durable || fsync_retrying(fd) == 0);
        int cause = errno;
        // A failing close may report a write the file system deferred; the
        // descriptor is released either way and is not closed again.
        if (close(fd) != 0 && written) {
            written = false;
            cause = errno;
        }
        if (!written) {
            r = ERR_WRITE;
        } else if (renameat(temp_dir, temp_leaf.c_str(), dir, leaf.c_str()) != 0) {
            r = ERR_RENAME;
            cause = errno;
        }
        if (r) {
            unlinkat(temp_dir, temp_leaf.c_str(), 0);
            reason = strerror(cause);
        } else if (durable) {
            fsync_retrying(dir);
        }
        errno = cause;
    }
    close_keeping_errno(temp_dir);
    close_keeping_errno(dir);
    return r;
}

void relative_to_absolute(const char* relname, char* path) {
    if (!getcwd(path, 1024)) {
        path[0] = 0;
        return;
    }
    if (relname && *relname) {
        size_t len = strlen(path);
        snprintf(path + len, 1024 - len, "/%s", relname);
    }
}

std::string absolute_path(const std::string& path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf)) return buf;
    if (!path.empty() && path[0] == '/') return path;
    if (getcwd(buf, sizeof buf)) return std::string(buf) + "/" + path;
    return path;
}

DirHandle dir_open(const char* path) { return path ? opendir(path) : nullptr; }

int dir_scan(char* name, DirHandle dir, int len) {
    if (!dir) return ERR_NO_MORE_ENTRIES;
    while (struct dirent* de = readdir(dir)) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
        if (name && len > 0) {
            strncpy(name, de->d_name, len - 1);
            name[len - 1] = 0;
        }
        return 0;
    }
    return ERR_NO_MORE_ENTRIES;
}

void dir_close(DirHandle dir) {
    if (dir) closedir(dir);
}

DirScanner::DirScanner(const std::string& path) : dirp(opendir(path.c_str())) {}

DirScanner::~DirScanner() {
    if (dirp) closedir(dirp);
}

bool DirScanner::scan(std::string& name) {
    if (!dirp) return false;
    while (struct dirent* de = readdir(dirp)) {
        if (de->d_name[0] == '.') continue;
        name = de->d_name;
        return true;
    }
    return false;
}

FILE_LOCK::FILE_LOCK() : fd(-1), locked(false) {}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0) close(fd);
}

namespace {

// Opens the lock file for FILE_LOCK::lock: a regular file of one link,
// reached through no link; whatever else has its name is removed first. -1
// when it cannot be had.
int open_lock_file(const char* filename) {
    int dir;
    std::string leaf, why;
    if (open_path_parent(filename, dir, leaf, why)) return -1;
    int fd = -1;
    // A few rounds: the name may change between the look and the open.
    for (int attempt = 0; attempt < 3 && fd < 0; attempt++) {
        struct stat st;
        if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (!S_ISREG(st.st_mode) || st.st_nlink > 1)) {
            if (S_ISDIR(st.st_mode)) break;
            zelta_log("lock file %s is %s: removed, and the lock file made anew", filename,
                      S_ISREG(st.st_mode) ? "a file with other hard links" : slot_file_kind(st));
            if (unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) break;
        }
        int f;
        do {
            f = openat(dir, leaf.c_str(),
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0664);
        } while (f < 0 && errno == EINTR);
        if (f < 0) {
            if (errno == ELOOP || errno == ENXIO) continue;  // a link or FIFO put there meanwhile
            break;
        }
        struct stat now;
        if (fstat(f, &now) == 0 && S_ISREG(now.st_mode) && now.st_nlink == 1) {
            int fl = fcntl(f, F_GETFL);
            if (fl >= 0) fcntl(f, F_SETFL, fl & ~O_NONBLOCK);
            fd = f;
        } else {
            close(f);
        }
    }
    close_keeping_errno(dir);
    return fd;
}

}  // namespace

int FILE_LOCK::lock(const char* filename) {
    if (fd == -1) {
        if (!filename) return ERR_OPEN;
        fd = open_lock_file(filename);
        if (fd < 0) {
            fd = -1;
            return ERR_OPEN;
        }
    }
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file
    if (fcntl(fd, F_SETLK, &fl) != 0) return ERR_FLOCK;
    // The holder deletes the file as it lets go: a lock then taken on the
    // descriptor opened before is a lock on a file no longer in the slot,
    // beside which a third process may lock the new one. Only the file that
    // has the name counts; the next attempt opens that.
    struct stat held, named;
    if (!filename || fstat(fd, &held) != 0 || held.st_nlink == 0 ||
        fstatat(AT_FDCWD, filename, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        close(fd);
        fd = -1;
        return ERR_FLOCK;
    }
    locked = true;
    return 0;
}

int FILE_LOCK::unlock(const char* filename) {
    if (fd >= 0) close(fd);
    fd = -1;
    if (filename) zelta_delete_file(filename);
    locked = false;
    return 0;
}

namespace {

void add_disk_usage(int dir_fd, dev_t dev, std::set<std::pair<dev_t, ino_t>>& linked, double& bytes,
                    int depth) {
    DIR* dir = fdopendir(dir_fd);
    if (!dir) {
        close(dir_fd);
        return;
    }
    while (struct dirent* de = readdir(dir)) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
        struct stat st;
        if (fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (st.st_dev != dev) continue;
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 &&
            !linked.insert({st.st_dev, st.st_ino}).second) {
            continue;
        }
        bytes += (double)st.st_blocks * 512.0;
        // Deeper than any real slot: a guard against a loop the kernel allows nowhere.
        if (S_ISDIR(st.st_mode) && depth < 256) {
            int sub =
                openat(dirfd(dir), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) add_disk_usage(sub, dev, linked, bytes, depth + 1);
        }
    }
    closedir(dir);
}

}  // namespace

bool read_whole_file(int dir_fd, const char* path, std::string& out, size_t max_bytes) {
    out.clear();
    int fd;
    do {
        fd = openat(dir_fd >= 0 ? dir_fd : AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        if (n == 0) break;
        if (out.size() + (size_t)n > max_bytes) {
            close(fd);
            return false;
        }
        out.append(buf, (size_t)n);
    }
    close(fd);
    return true;
}

int dir_disk_usage(const char* dir, double& bytes) {
    bytes = 0;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ERR_OPEN;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return ERR_OPEN;
    }
    std::set<std::pair<dev_t, ino_t>> linked;
    add_disk_usage(fd, st.st_dev, linked, bytes, 0);
    return 0;
}
