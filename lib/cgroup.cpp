// The job's cgroup: see cgroup.h.
#include "lib/cgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/util.h"

namespace {

// The value of `key` in a "key value" file (cgroup.events, cpu.stat).
bool keyed_value(const std::string& text, const char* key, unsigned long long& value) {
    size_t klen = strlen(key);
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        // The key must start the line and be followed by a space, so a longer key with the same
        // beginning does not match. In "populated 1\nfrozen 0\n", the key "frozen" fails on the
        // first line, then matches at offset 12 and gives 0. If nothing matches, value is left
        // alone.
        if (eol - at > klen && !text.compare(at, klen, key) && text[at + klen] == ' ') {
            value = strtoull(text.c_str() + at + klen + 1, nullptr, 10);
            return true;
        }
        at = eol + 1;
    }
    return false;
}

void parse_pids(const std::string& text, std::vector<int>& pids) {
    pids.clear();
    const char* s = text.c_str();
    for (;;) {
        char* end;
        long v = strtol(s, &end, 10);
        if (end == s) break;
        // The kernel lists a process outside the reader's PID namespace as 0; such entries are
        // dropped, as are numbers too large for an int.
        if (v > 0 && v <= 0x7fffffffL) pids.push_back((int)v);
        s = end;
    }
}

// Reads errno, so it must run before any cleanup call that could change it; create() calls it
// ahead of close and rmdir.
std::string system_text(const std::string& what) { return what + ": " + strerror(errno); }

}  // namespace

int find_cgroup2_mount(std::string& found, std::string& why) {
    std::string text;
    if (!read_whole_file(-1, "/proc/self/mountinfo", text)) {
        why = "/proc/self/mountinfo cannot be read";
        return ERR_NOT_FOUND;
    }
    // Fields: id parent major:minor root mount-point options... - type source super-options.
    std::string mount;
    for (size_t at = 0; at < text.size() && mount.empty();) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(at, eol - at);
        at = eol + 1;
        // The number of optional fields varies, so the type is found after the " - " separator
        // instead of by counting. A line such as "35 24 0:30 / /sys/fs/cgroup rw - cgroup2 cgroup2
        // rw" gives root "/" and point "/sys/fs/cgroup".
        size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        char root[1024], point[1024];
        if (sscanf(line.c_str(), "%*s %*s %*s %1023s %1023s", root, point) != 2) continue;
        // A mount of a subtree ("root" other than "/") would need the paths translated.
        if (strcmp(root, "/") != 0) continue;
        if (strchr(point, '\\')) continue;  // an escaped space or the like: not handled
        mount = point;
    }
    if (mount.empty()) {
        why = "no cgroup2 file system is mounted";
        return ERR_NOT_FOUND;
    }
    found = mount;
    return 0;
}

int find_own_cgroup(std::string& dir, std::string& why) {
    std::string mount;
    int r = find_cgroup2_mount(mount, why);
    if (r) return r;
    std::string text;
    if (!read_whole_file(-1, "/proc/self/cgroup", text)) {
        why = "/proc/self/cgroup cannot be read";
        return ERR_NOT_FOUND;
    }
    std::string own;
    bool found = false;
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        // The unified hierarchy has the line with id 0 and no controller names. "0::/user.slice/x"
        // under a mount at /sys/fs/cgroup becomes /sys/fs/cgroup/user.slice/x.
        if (!text.compare(at, 3, "0::")) {
            own = text.substr(at + 3, eol - at - 3);
            found = true;
            break;
        }
        at = eol + 1;
    }
    // The kernel appends " (deleted)" to the path of a cgroup that has been removed, and nothing
    // can be created under that.
    if (!found || own.empty() || own[0] != '/' || own.find(" (deleted)") != std::string::npos) {
        why = "/proc/self/cgroup names no cgroup of the unified hierarchy";
        return ERR_NOT_FOUND;
    }
    dir = own == "/" ? mount : mount + own;
    return 0;
}

// The same slot directory gives the same name in every run, with or without a trailing slash;
// create() relies on this to find a leftover cgroup. "/data/slots/3/" becomes "zelta_3_" and 16
// hex digits.
std::string cgroup_name_for_slot(const std::string& slot_dir) {
    std::string path = slot_dir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string name = "zelta_";
    // The readable part is cut to 40 bytes, so the whole name has at most 63. Slots that look
    // alike after the cut or the replacements are told apart by the hash of the full path.
    for (char c : last.substr(0, 40)) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_';
        name += plain ? c : '_';
    }
    // FNV-1a, 64 bits.
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned char c : path) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char hex[24];
    snprintf(hex, sizeof hex, "_%016llx", h);
    return name + hex;
}

// Returns the number of processes listed before the kill, or ERR_NOT_FOUND if the directory cannot
// be opened. Success of the final rmdir is not reported; create() learns of it from its second
// mkdir.
int kill_cgroup_dir(const std::string& dir, double timeout_s) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ERR_NOT_FOUND;
    std::string text;
    std::vector<int> pids;
    if (read_whole_file(fd, "cgroup.procs", text)) parse_pids(text, pids);
    int killed = (int)pids.size();
    int kfd = openat(fd, "cgroup.kill", O_WRONLY | O_CLOEXEC);
    if (kfd >= 0) {
        ssize_t w;
        do {
            w = write(kfd, "1", 1);
        } while (w < 0 && errno == EINTR);
        close(kfd);
    }
    const double deadline = monotonic_seconds() + timeout_s;
    unsigned long long populated = 1;
    // The kill takes effect after the write returns, and rmdir refuses a cgroup that still has
    // live processes. The wait ends when the cgroup is empty, its state cannot be read or the time
    // is up.
    while (read_whole_file(fd, "cgroup.events", text) &&
           keyed_value(text, "populated", populated) && populated &&
           monotonic_seconds() < deadline) {
        sleep_through_signals(0.002);
    }
    close(fd);
    rmdir(dir.c_str());
    return killed;
}

// Closes the descriptors only; the cgroup itself stays until remove() is called.
Cgroup::~Cgroup() {
    if (cpu_stat_fd_ >= 0) close(cpu_stat_fd_);
    if (procs_fd_ >= 0) close(procs_fd_);
    if (dir_fd_ >= 0) close(dir_fd_);
}

// fd is one of the cached descriptors: the first call opens it, and later ones read again from
// offset 0, which yields current contents without reopening. text may hold a partial read after a
// failure.
bool Cgroup::pread_file(int& fd, const char* name, std::string& text) const {
    if (dir_fd_ < 0) return false;
    if (fd < 0) fd = openat(dir_fd_, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buf[4096];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buf, (size_t)n);
        at += n;
    }
    return true;
}

int Cgroup::create(const std::string& parent, const std::string& name, std::string& why) {
    // An object that already holds a cgroup keeps it, whatever parent and name are passed.
    if (dir_fd_ >= 0) return 0;
    std::string path = parent + "/" + name;
    if (mkdir(path.c_str(), 0755) != 0) {
        if (errno != EEXIST) {
            why = system_text("mkdir " + path);
            return ERR_OPEN;
        }
        // This slot's, left by a run that could not remove it.
        kill_cgroup_dir(path, 5.0);
        if (mkdir(path.c_str(), 0755) != 0) {
            why = system_text("mkdir " + path);
            return ERR_OPEN;
        }
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        why = system_text("open " + path);
        rmdir(path.c_str());
        return ERR_OPEN;
    }
    // What the family needs of it; a kernel without cgroup.kill (before
    // 5.14) or without freezing (before 5.2) is not used.
    for (const char* file : {"cgroup.procs", "cgroup.freeze", "cgroup.kill"}) {
        if (faccessat(fd, file, W_OK, 0) != 0) {
            why = system_text(path + "/" + file);
            close(fd);
            rmdir(path.c_str());
            return ERR_OPEN;
        }
    }
    // The members are set only after every check has passed, so a failed create() leaves the
    // object without a cgroup and ready for another try.
    path_ = path;
    dir_fd_ = fd;
    frozen_ = false;
    return 0;
}

bool Cgroup::read_file(const char* name, std::string& text) const {
    return dir_fd_ >= 0 && read_whole_file(dir_fd_, name, text);
}

int Cgroup::write_file(const char* name, const char* text) const {
    if (dir_fd_ < 0) return ERR_WRITE;
    int fd = openat(dir_fd_, name, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return ERR_WRITE;
    size_t len = strlen(text);
    ssize_t w;
    do {
        // A control file takes one write as one complete command, so a short write counts as
        // failure and the rest is not sent.
        w = write(fd, text, len);
    } while (w < 0 && errno == EINTR);
    close(fd);
    return w == (ssize_t)len ? 0 : ERR_WRITE;
}

int Cgroup::set_frozen(bool frozen, double timeout_s) {
    if (write_file("cgroup.freeze", frozen ? "1" : "0")) return ERR_WRITE;
    // Recorded before the kernel confirms it, so that remove() also thaws a cgroup whose freezing
    // timed out.
    frozen_ = frozen;
    const double deadline = monotonic_seconds() + timeout_s;
    std::string text;
    for (;;) {
        unsigned long long state = 0;
        if (!read_file("cgroup.events", text) || !keyed_value(text, "frozen", state)) {
            return ERR_WRITE;
        }
        // Freezing is finished only when cgroup.events says so. The state is tested before the
        // deadline, so even a timeout of 0 gets one look.
        if ((state != 0) == frozen) return 0;
        if (monotonic_seconds() >= deadline) return ERR_WRITE;
        sleep_through_signals(0.001);
    }
}

// Only requests the kill and does not wait; populated() shows when the processes are gone.
int Cgroup::kill_all() { return write_file("cgroup.kill", "1"); }

// False means either that the cgroup is empty or that its state could not be read.
bool Cgroup::populated() const {
    std::string text;
    unsigned long long v = 0;
    return read_file("cgroup.events", text) && keyed_value(text, "populated", v) && v != 0;
}

bool Cgroup::processes(std::vector<int>& pids) const {
    std::string text;
    if (!pread_file(procs_fd_, "cgroup.procs", text)) return false;
    parse_pids(text, pids);
    return true;
}

bool Cgroup::cpu_seconds(double& seconds) const {
    std::string text;
    unsigned long long usec = 0;
    if (!pread_file(cpu_stat_fd_, "cpu.stat", text) || !keyed_value(text, "usage_usec", usec)) {
        return false;
    }
    // The counter is in microseconds: 2500000 gives 2.5.
    seconds = (double)usec / 1e6;
    return true;
}

bool Cgroup::memory_peak(double& bytes) const {
    std::string text;
    // Once the file has been found missing, later calls return at once without trying to open it.
    if (no_memory_peak_) return false;
    if (!read_file("memory.peak", text) || text.empty()) {
        no_memory_peak_ = errno == ENOENT;
        return false;
    }
    bytes = (double)strtoull(text.c_str(), nullptr, 10);
    return true;
}

int Cgroup::remove(std::string& why) {
    if (dir_fd_ < 0) return 0;
    // Thawed first, so that processes still present are not left frozen if rmdir fails. The result
    // is ignored and the removal is tried anyway.
    if (frozen_) set_frozen(false, 0.5);
    // A directory that is already gone counts as removed. After any other failure the path and
    // descriptors are kept, so remove() can be called again.
    if (rmdir(path_.c_str()) != 0 && errno != ENOENT) {
        why = system_text("rmdir " + path_);
        return ERR_UNLINK;
    }
    // The cached descriptors belong to the removed cgroup; resetting them makes pread_file open
    // the new files after another create().
    for (int* fd : {&cpu_stat_fd_, &procs_fd_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    close(dir_fd_);
    dir_fd_ = -1;
    path_.clear();
    return 0;
}
