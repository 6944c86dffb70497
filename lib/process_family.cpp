// The job's process family: see process_family.h.
#include "lib/process_family.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/procinfo.h"
#include "lib/slot_file.h"
#include "lib/spawn.h"
#include "lib/util.h"
#include "lib/wakeup.h"

// The pidfd calls have one number on every architecture that has them.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace {

double ticks_per_second() {
    static const double ticks = [] {
        long t = sysconf(_SC_CLK_TCK);
        return t > 0 ? (double)t : 100.0;
    }();
    return ticks;
}

// The ids in a children file ("12 34 56 ").
void parse_ids(const std::string& text, std::vector<int>& out) {
    const char* s = text.c_str();
    for (;;) {
        char* end;
        long v = strtol(s, &end, 10);
        if (end == s) break;
        if (v > 0 && v <= 0x7fffffffL) out.push_back((int)v);
        s = end;
    }
}

// Appends the children of every thread of pid (the children of a thread that
// forked them are listed under that thread). False when the kernel does not
// list children at all.
bool thread_children(int pid, int num_threads, std::vector<int>& out) {
    char path[320];
    std::string text;
    if (num_threads <= 1) {
        snprintf(path, sizeof path, "/proc/%d/task/%d/children", pid, pid);
        if (read_whole_file(-1, path, text)) {
            parse_ids(text, out);
            return true;
        }
        // A process that has just started a thread lists it under another tid.
    }
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR* dir = opendir(path);
    if (!dir) return errno == ENOENT;  // gone meanwhile
    bool listed = true;
    while (struct dirent* de = readdir(dir)) {
        if (de->d_name[0] < '0' || de->d_name[0] > '9') continue;
        snprintf(path, sizeof path, "/proc/%d/task/%s/children", pid, de->d_name);
        if (read_whole_file(-1, path, text)) {
            parse_ids(text, out);
        } else if (errno != ENOENT && errno != ESRCH) {
            listed = false;
        }
    }
    closedir(dir);
    return listed;
}

bool has_ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// The state of a live thread of a leader that shows Z (its main thread has
// ended while others run on); 'Z' when none is left.
char live_thread_state(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR* dir = opendir(path);
    if (!dir) return 'Z';
    char state = 'Z';
    while (struct dirent* de = readdir(dir)) {
        if (de->d_name[0] < '1' || de->d_name[0] > '9' || atoi(de->d_name) == pid) continue;
        char stat_path[320];
        snprintf(stat_path, sizeof stat_path, "/proc/%d/task/%s/stat", pid, de->d_name);
        std::string text;
        if (!read_whole_file(-1, stat_path, text)) continue;
        ProcStat st;
        if (parse_proc_stat_line(text.c_str(), st) && !has_ended(st.state)) {
            state = st.state;
            break;
        }
    }
    closedir(dir);
    return state;
}
bool is_stopped(char state) { return state == 'T' || state == 't'; }

// Whether the kernel has both pidfd calls (pidfd_send_signal 5.1, pidfd_open
// 5.3), tried once on this process's own pidfd; otherwise the errno of the
// call that failed. Made on first use, which C++ makes safe on any thread
// (signal_identity runs on the runtime's timer thread too). A failure that
// says nothing of the kernel (no descriptor free) counts as usable: each
// later call then falls back on its own.
struct PidfdProbe {
    bool usable = true;
    int err = 0;
};
const PidfdProbe& pidfd_probe() {
    static const PidfdProbe probe = [] {
        PidfdProbe p;
        int fd = (int)syscall(SYS_pidfd_open, (int)getpid(), 0);
        if (fd < 0) {
            p.err = errno;
        } else {
            if (syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) != 0) p.err = errno;
            close(fd);
        }
        // EPERM: a seccomp filter of a container refuses them.
        p.usable = p.err != ENOSYS && p.err != EPERM;
        return p;
    }();
    return probe;
}

// Every process of /proc, by id.
void scan_proc(std::map<int, ProcStat>& out) {
    out.clear();
    DIR* dir = opendir("/proc");
    if (!dir) return;
    while (struct dirent* de = readdir(dir)) {
        const char* n = de->d_name;
        if (*n < '1' || *n > '9') continue;
        char* end;
        long pid = strtol(n, &end, 10);
        if (*end || pid <= 0 || pid > 0x7fffffffL) continue;
        ProcStat st;
        if (read_proc_stat((int)pid, st)) out[(int)pid] = st;
    }
    closedir(dir);
}

std::string read_boot_id() {
    std::string id;
    if (!read_whole_file(-1, "/proc/sys/kernel/random/boot_id", id)) return "-";
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id.empty() || id.find(' ') != std::string::npos ? "-" : id;
}

// Read once: no process outlives the boot it started in, and the record is
// written at every task's start.
const std::string& boot_id() {
    static const std::string id = read_boot_id();
    return id;
}

}  // namespace

bool parse_proc_stat_line(const char* text, ProcStat& st) {
    int pid;
    const char* s;
    if (!split_proc_stat(text, pid, s)) return false;
    char* end;
    ProcStat p;
    p.pid = pid;
    p.state = *s++;
    // Fields 4 (ppid) to 24 (rss).
    unsigned long long f[25] = {0};
    for (int field = 4; field <= 24; field++) {
        errno = 0;
        long long v = strtoll(s, &end, 10);
        if (end == s || errno == ERANGE) return false;
        f[field] = v < 0 ? 0 : (unsigned long long)v;
        s = end;
    }
    if (f[4] > 0x7fffffffULL || f[6] > 0x7fffffffULL) return false;
    const double ticks = ticks_per_second();
    p.parent_pid = (int)f[4];
    p.session = (int)f[6];
    p.own_cpu = (double)(f[14] + f[15]) / ticks;
    p.waited_cpu = (double)(f[16] + f[17]) / ticks;
    p.num_threads = (int)std::min<unsigned long long>(f[20], 0x7fffffff);
    p.start_time = f[22];
    static const double page_size = [] {
        long ps = sysconf(_SC_PAGESIZE);
        return ps > 0 ? (double)ps : 4096.0;
    }();
    p.resident_bytes = (double)f[24] * page_size;
    st = p;
    return true;
}

bool process_ended(const ProcStat& st) { return has_ended(st.state) && st.num_threads <= 1; }

bool read_proc_stat(int pid, ProcStat& st) {
    if (pid <= 0) return false;
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A command name is at most 64 bytes; the fields up to starttime fit.
    char text[1024];
    size_t used = 0;
    while (used < sizeof text - 1) {
        ssize_t n = read(fd, text + used, sizeof text - 1 - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        used += (size_t)n;
    }
    close(fd);
    text[used] = 0;
    return used > 0 && parse_proc_stat_line(text, st);
}

std::vector<std::string> kernel_fallback_lines() {
    std::vector<std::string> lines;
    const PidfdProbe& p = pidfd_probe();
    if (!p.usable) {
        lines.push_back(std::string("process family: no pidfds in this kernel (") +
                        plain_error_text(p.err) +
                        "): each signal goes to a process id right after a check of its start "
                        "time");
    }
    // Nothing to close above the highest descriptor: 0 (or EINVAL) where the
    // call exists.
    if (syscall(SYS_close_range, ~0U, ~0U, 0U) != 0 && (errno == ENOSYS || errno == EPERM)) {
        lines.push_back(std::string("process family: no close_range in this kernel (") +
                        plain_error_text(errno) +
                        "): the guard closes the descriptors it inherits one by one");
    }
    if (!kernel_lists_children()) {
        lines.push_back(
            "process family: the kernel lists no children in /proc/PID/task/TID/children: "
            "each look for the job's processes reads every process in /proc");
    }
    return lines;
}

bool kernel_lists_children() {
    static const bool listed = [] {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/task/%d/children", (int)getpid(), (int)getpid());
        return access(path, R_OK) == 0;
    }();
    return listed;
}

namespace {

// A pidfd for pid, or -1 where the kernel has none (or no descriptor is free).
int open_pidfd(int pid) {
    if (!pidfd_probe().usable) {
        errno = ENOSYS;
        return -1;
    }
    return (int)syscall(SYS_pidfd_open, pid, 0);
}

}  // namespace

int signal_identity(const ProcessIdentity& id, int sig) {
    if (id.pid <= 0) return ERR_INVALID_PARAM;
    // Without a pidfd (none in the kernel, EMFILE and the like): the
    // start-time check alone.
    int fd = open_pidfd(id.pid);
    if (fd < 0 && errno == ESRCH) return ERR_NOT_FOUND;
    // Checked after the pidfd is open: if the start time still matches, the
    // pidfd holds the very process the identity names.
    ProcStat st;
    if (!read_proc_stat(id.pid, st) || st.start_time != id.start_time) {
        if (fd >= 0) close(fd);
        return ERR_NOT_FOUND;
    }
    int r;
    if (fd >= 0) {
        r = (int)syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
        int e = errno;
        close(fd);
        errno = e;
    } else {
        r = kill(id.pid, sig);
    }
    return r == 0 ? 0 : ERR_NOT_FOUND;
}

int kill_sessions(const std::vector<FamilySession>& sessions, double timeout_s,
                  const std::vector<RecordedMember>* proof, std::vector<int>* left_alone) {
    if (sessions.empty()) return 0;
    std::set<int> proven;  // leaderless sessions a live recorded member proves
    const int self = (int)getpid();
    const int own_session = (int)getsid(0);
    std::set<ProcessIdentity> signalled;
    const double deadline = monotonic_seconds() + timeout_s;
    int clear_scans = 0;
    std::map<int, ProcStat> table;
    for (bool first_scan = true;; first_scan = false) {
        // A session whose id names a process other than its leader has gone:
        // the id was free for reuse, so no process of the old session is left.
        scan_proc(table);
        std::set<int> standing;
        for (const FamilySession& s : sessions) {
            if (s.sid <= 1 || s.sid == own_session) continue;
            auto leader = table.find(s.sid);
            // The recorded leader itself, a zombie not yet reaped included.
            bool leader_there = leader != table.end() && s.leader_start != 0 &&
                                leader->second.start_time == s.leader_start;
            if (leader_there || (!proof && leader == table.end())) {
                standing.insert(s.sid);
                continue;
            }
            if (!proof || leader != table.end()) continue;  // the id is another process's
            if (!proven.count(s.sid)) {
                for (const RecordedMember& m : *proof) {
                    auto p = table.find(m.id.pid);
                    if (m.sid == s.sid && p != table.end() && p->second.session == s.sid &&
                        p->second.start_time == m.id.start_time && !process_ended(p->second)) {
                        proven.insert(s.sid);
                        break;
                    }
                }
            }
            if (proven.count(s.sid)) {
                standing.insert(s.sid);
            } else if (left_alone && first_scan) {
                // Named once, on the first scan, when processes are in it.
                for (auto& e : table) {
                    if (e.second.session == s.sid && !process_ended(e.second)) {
                        left_alone->push_back(s.sid);
                        break;
                    }
                }
            }
        }
        int found = 0;
        for (auto& entry : table) {
            const ProcStat& st = entry.second;
            if (st.pid == self || process_ended(st) || !standing.count(st.session)) continue;
            ProcessIdentity id{st.pid, st.start_time};
            if (signal_identity(id, SIGKILL) == 0) {
                signalled.insert(id);
                found++;
            }
        }
        if (found == 0) {
            // Twice: a process re-parented during a scan may be missed by it.
            if (++clear_scans >= 2) break;
        } else {
            clear_scans = 0;
        }
        if (monotonic_seconds() >= deadline) break;
        sleep_through_signals(found ? 0.01 : 0.005);
    }
    return (int)signalled.size();
}

namespace {

std::string family_record_text(const FamilyRecord& record) {
    std::string text = "boot " + boot_id() + "\n";
    // A path with a line break could not be read back; such a cgroup is not recorded.
    if (!record.cgroup.empty() && record.cgroup.find('\n') == std::string::npos) {
        text += "cgroup " + record.cgroup + "\n";
    }
    for (const FamilySession& s : record.sessions) {
        char line[64];
        snprintf(line, sizeof line, "session %d %llu\n", s.sid, s.leader_start);
        text += line;
    }
    for (const RecordedMember& m : record.members) {
        char line[96];
        snprintf(line, sizeof line, "member %d %d %llu\n", m.sid, m.id.pid, m.id.start_time);
        text += line;
    }
    return text;
}

}  // namespace

int write_family_record(const std::string& path, const FamilyRecord& record) {
    const std::string text = family_record_text(record);
    // Through a temporary file and a rename: a wrapper killed meanwhile
    // leaves the old record or the new one, never a torn one.
    // The temporary name is created new: a link a task left there is
    // replaced, never written through. No flush to the disk: the record
    // names what to end after a crash of the wrapper, and after a power loss
    // nothing of the job runs, so it costs no disk wait at every task.
    std::string temp = path + ".temp";
    return write_file_atomically(path.c_str(), temp.c_str(), text.data(), text.size(), 0644,
                                 nullptr, false);
}

namespace {

#ifndef SYS_renameat2
#define SYS_renameat2 316
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

bool pwrite_whole(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = pwrite(fd, text.data() + done, text.size() - done, (off_t)done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return ftruncate(fd, (off_t)text.size()) == 0;
}

// True when fd is the file under `leaf` and has no other name.
bool sole_file_under(int fd, int dir, const std::string& leaf) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && held.st_nlink == 1 &&
           fstatat(dir, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

// The record is replaced at every change of the family, at least once per
// task. A new file renamed over the old one (write_file_atomically) costs
// little on tmpfs, but on ext4 the rename writes the new file's data out
// and frees the old file (a discard where the file system is mounted so):
// 1 to 2 ms each time on a virtual disk. Here two files of the record's own
// take turns: the new text goes into the spare one, under the temporary
// name, and the two trade names in one step (RENAME_EXCHANGE), some 20 us;
// a wrapper killed at any moment leaves the old record or the new one under
// the name. Nothing is written through a name: the spare is created new and
// then held, so a link a task puts under either name is never followed.
// After each trade the record's name must hold the file just written, with
// no other name; when it does not (a task moved files in the slot), or the
// file system cannot trade names, the text goes into a file made new and
// renamed over whatever has the name, as write_file_atomically does.
int ProcessFamily::RecordFile::write(const std::string& to, const std::string& text) {
    if (to != path) {
        close();
        path = to;
    }
    std::string why;
    if (dir < 0) {
        int r = open_path_parent(path.c_str(), dir, leaf, why);
        if (r) return r;
        temp_leaf = leaf + ".temp";
    }
    // The spare is written only while it is the file under the temporary
    // name, and has no other.
    if (spare >= 0 && !sole_file_under(spare, dir, temp_leaf)) {
        ::close(spare);
        spare = -1;
    }
    for (bool trade = current >= 0 && exchange;; trade = false) {
        if (spare < 0) {
            int r = slot_create_new(dir, temp_leaf.c_str(), 0644, spare, why);
            if (r) return r;
        }
        // On a failure the spare keeps its name, and is written again next time.
        if (!pwrite_whole(spare, text)) return ERR_WRITE;
        if (trade) {
            if (syscall(SYS_renameat2, dir, temp_leaf.c_str(), dir, leaf.c_str(),
                        RENAME_EXCHANGE) == 0) {
                std::swap(current, spare);
                if (sole_file_under(current, dir, leaf)) return 0;
                // Not the file just written under the record's name: both
                // are let go, and the record is made anew.
                for (int* fd : {&current, &spare}) {
                    ::close(*fd);
                    *fd = -1;
                }
                continue;
            }
            // EINVAL: a file system that cannot trade names. ENOENT: the
            // record's name was removed, and the rename below gives it again.
            if (errno == EINVAL || errno == ENOSYS || errno == EPERM) exchange = false;
        }
        if (renameat(dir, temp_leaf.c_str(), dir, leaf.c_str()) != 0) {
            int e = errno;
            ::close(spare);
            spare = -1;
            unlinkat(dir, temp_leaf.c_str(), 0);
            errno = e;
            return ERR_RENAME;
        }
        if (current >= 0) ::close(current);
        current = spare;
        spare = -1;
        return 0;
    }
}

void ProcessFamily::RecordFile::close() {
    for (int* fd : {&dir, &current, &spare}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    path.clear();
    exchange = true;
}

int read_family_record(const std::string& path, FamilyRecord& record, std::string* why) {
    record = FamilyRecord();
    std::string text, unused;
    std::string& reason = why ? *why : unused;
    reason.clear();
    // A record linked to /dev/zero would grow the reader without end, and a
    // FIFO would hold it: only a regular file of one link, as written, is read.
    int dir;
    std::string leaf;
    int r = open_path_parent(path.c_str(), dir, leaf, reason);
    if (r == 0) {
        r = slot_read_file(dir, leaf.c_str(), text, SLOT_RECORD_MAX_BYTES, reason, true);
        close(dir);
    }
    if (r) return r == ERR_SLOT_FILE ? r : ERR_FOPEN;
    const std::string& boot = boot_id();
    size_t at = 0;
    bool this_boot = false;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) break;  // a line without its end is not trusted
        std::string line = text.substr(at, eol - at);
        at = eol + 1;
        char word[16];
        char id[64];
        int sid, pid;
        unsigned long long start;
        if (sscanf(line.c_str(), "%15s %63s", word, id) == 2 && !strcmp(word, "boot")) {
            this_boot = boot == "-" || !strcmp(id, "-") || boot == id;
        } else if (!line.compare(0, 8, "cgroup /")) {
            record.cgroup = line.substr(7);
        } else if (sscanf(line.c_str(), "session %d %llu", &sid, &start) == 2 && sid > 1) {
            record.sessions.push_back({sid, start});
        } else if (sscanf(line.c_str(), "member %d %d %llu", &sid, &pid, &start) == 3 && sid > 1 &&
                   pid > 1) {
            record.members.push_back({sid, {pid, start}});
        }
    }
    if (!this_boot) record = FamilyRecord();
    return 0;
}

int end_earlier_family(const std::string& path, const std::string& cgroup_name) {
    FamilyRecord record;
    if (read_family_record(path, record)) return 0;
    int ended = 0;
    if (!record.cgroup.empty()) {
        size_t slash = record.cgroup.rfind('/');
        std::string name = slash == std::string::npos ? "" : record.cgroup.substr(slash + 1);
        if (!cgroup_name.empty() && name == cgroup_name) {
            int n = kill_cgroup_dir(record.cgroup, 5.0);
            if (n > 0) ended += n;
        } else {
            zelta_log("the record names the cgroup %s, which is not this slot's: left alone",
                      record.cgroup.c_str());
        }
    }
    std::vector<int> left_alone;
    ended += kill_sessions(record.sessions, 5.0, &record.members, &left_alone);
    for (int sid : left_alone) {
        zelta_log(
            "session %d of an earlier run has lost its leader and no recorded member of it is "
            "alive: its processes cannot be told from an unrelated session's and are left "
            "alone",
            sid);
    }
    unlink(path.c_str());
    return ended;
}

double descendants_resident_bytes(int root) {
    std::vector<int> todo, ids;
    ProcStat rs;
    if (!read_proc_stat(root, rs)) return 0;
    thread_children(root, rs.num_threads, todo);
    std::set<int> seen;
    double sum = 0;
    while (!todo.empty()) {
        int pid = todo.back();
        todo.pop_back();
        ProcStat st;
        if (!seen.insert(pid).second || !read_proc_stat(pid, st) || process_ended(st)) continue;
        std::string comm;
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/comm", pid);
        if (read_whole_file(-1, path, comm) && comm == "zelta_guard\n") continue;
        sum += st.resident_bytes;
        ids.clear();
        thread_children(pid, st.num_threads, ids);
        todo.insert(todo.end(), ids.begin(), ids.end());
    }
    return sum;
}

// --- The guard --------------------------------------------------------------

namespace {

// Every descriptor from `first` on: by close_range (5.9), else those
// /proc/self/fd lists, else every number below the descriptor limit (a limit
// of millions takes a while, but /proc is seldom missing).
void close_descriptors_from(int first) {
    if (syscall(SYS_close_range, (unsigned)first, ~0U, 0U) == 0) return;
    if (DIR* dir = opendir("/proc/self/fd")) {
        std::vector<int> open;
        const int own = dirfd(dir);
        while (struct dirent* de = readdir(dir)) {
            int fd = atoi(de->d_name);
            if (de->d_name[0] >= '0' && de->d_name[0] <= '9' && fd >= first && fd != own) {
                open.push_back(fd);
            }
        }
        closedir(dir);
        for (int fd : open) close(fd);
        return;
    }
    struct rlimit rl;
    int limit = 4096;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        limit = (int)std::min<rlim_t>(rl.rlim_cur, 1 << 24);
    }
    for (int fd = first; fd < limit; fd++) close(fd);
}

// The guard's life: a copy of the wrapper made while it had one thread, so
// ordinary library calls are safe here. It never returns.
[[noreturn]] void run_guard(int fd, const std::string& slot_dir) {
    setsid();  // out of the wrapper's process group: a kill of that group spares it
#ifdef __linux__
    prctl(PR_SET_NAME, "zelta_guard", 0, 0, 0);
#endif
    // The wrapper's handlers write to its wake-up pipe, whose number the
    // guard closes below and may open again as another file: none of them
    // runs here (fork_process keeps every signal blocked until now).
    reset_signal_dispositions();
    signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    if (fd != 3) {
        dup2(fd, 3);
        fd = 3;
    }
    // Nothing else of the wrapper's stays open here (a lock, a pipe a test
    // reads to its end), and no directory is held: the slot may be removed or
    // its file system unmounted once the wrapper has gone.
    close_descriptors_from(4);
    if (chdir("/") != 0) {
        // stays where it is; it opens nothing by a relative name
    }

    std::vector<FamilySession> sessions;
    std::string cgroup;
    std::string pending;
    char buf[512];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the wrapper has gone
        pending.append(buf, (size_t)n);
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            if (pending[0] == 'E') _exit(0);  // the family has gone before the wrapper
            if (pending[0] == 'C') {
                cgroup = pending.substr(2, eol - 2);
                if (cgroup.empty() || cgroup[0] != '/') cgroup.clear();
            }
            int sid;
            unsigned long long start;
            if (sscanf(pending.c_str(), "S %d %llu", &sid, &start) == 2 && sid > 1) {
                sessions.push_back({sid, start});
            }
            pending.erase(0, eol + 1);
        }
    }
    // The cgroup first: cgroup.kill leaves its members no moment to fork or
    // to leave, whatever they do.
    int ended = 0;
    if (!cgroup.empty()) {
        int n = kill_cgroup_dir(cgroup, 5.0);
        if (n > 0) ended += n;
    }
    ended += kill_sessions(sessions, 5.0);
    // Written whenever the job had started, even when nothing was left to
    // kill: a task's own process dies with the wrapper (it asked the kernel
    // for that), so a job of one process (a JVM, an OpenMP program) has
    // often gone before the guard looks.
    if ((!sessions.empty() || !cgroup.empty()) && !slot_dir.empty()) {
        std::string path = slot_dir + "/stderr.txt";
        int err = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (err >= 0) {
            zelta_log_fd(err, "guard: the wrapper has gone; killed %d processes of its job", ended);
            close(err);
        }
    }
    _exit(0);
}

}  // namespace

ProcessFamily::ProcessFamily()
    : discovery_(kernel_lists_children() ? FAMILY_WALK : FAMILY_SCAN),
      root_((int)getpid()),
      root_session_((int)getsid(0)) {
    // A quarter of the descriptors at most; members beyond it are signalled
    // after a start-time check alone.
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        pidfd_limit_ = std::min<size_t>(4096, (size_t)rl.rlim_cur / 4);
    }
}

ProcessFamily::~ProcessFamily() {
    if (guard_fd_ >= 0) close(guard_fd_);
    for (auto& p : pidfds_) close(p.second);
    for (auto& k : kept_) close(k.second.second);
}

bool ProcessFamily::read_kept(const std::string& path, int pid, std::string& text) {
    auto it = kept_.find(path);
    if (it == kept_.end()) {
        if (kept_.size() >= pidfd_limit_) return read_whole_file(-1, path.c_str(), text);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        it = kept_.insert({path, {pid, fd}}).first;
    }
    text.clear();
    char buf[4096];
    for (off_t at = 0;;) {
        ssize_t n = pread(it->second.second, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Its process has gone; the id may be another's by now.
            int e = errno;
            close(it->second.second);
            kept_.erase(it);
            errno = e;
            return false;
        }
        if (n == 0) return true;
        text.append(buf, (size_t)n);
        at += n;
    }
}

bool ProcessFamily::read_member_stat(int pid, ProcStat& st) {
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    std::string text;
    return read_kept(path, pid, text) && parse_proc_stat_line(text.c_str(), st);
}

void ProcessFamily::forget_kept(const std::set<int>& keep) {
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (keep.count(it->second.first)) {
            ++it;
        } else {
            close(it->second.second);
            it = kept_.erase(it);
        }
    }
}

int ProcessFamily::start_guard() {
    if (guard_pid_ > 0) return 0;
    update_root();
    char cwd[4096];
    std::string slot_dir = getcwd(cwd, sizeof cwd) ? cwd : "";
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return ERR_FORK;
    pid_t p = fork_process();
    if (p < 0) {
        close(sv[0]);
        close(sv[1]);
        return ERR_FORK;
    }
    if (p == 0) {
        close(sv[0]);
        run_guard(sv[1], slot_dir);
    }
    close(sv[1]);
    guard_fd_ = sv[0];
    guard_pid_ = p;
    exclude(p);
    // What was known before the guard existed.
    if (cgroup_.is_open()) tell_guard_text("C " + cgroup_.path() + "\n");
    for (const FamilySession& s : sessions_) tell_guard(s);
    return 0;
}

void ProcessFamily::stop_guard() {
    if (guard_pid_ <= 0) return;
    if (guard_fd_ >= 0) {
        ssize_t w;
        do {
            w = send(guard_fd_, "E\n", 2, MSG_NOSIGNAL);
        } while (w < 0 && errno == EINTR);
        close(guard_fd_);
        guard_fd_ = -1;
    }
    // Reaped here, so that no zombie is left for init.
    const double deadline = monotonic_seconds() + 1;
    for (;;) {
        pid_t r = waitpid(guard_pid_, nullptr, WNOHANG);
        if (r == guard_pid_ || (r < 0 && errno != EINTR) || monotonic_seconds() >= deadline) break;
        sleep_through_signals(0.001);
    }
    guard_pid_ = 0;
}

bool ProcessFamily::tell_guard_text(const std::string& line) {
    if (guard_fd_ < 0) return false;
    ssize_t w;
    do {
        w = send(guard_fd_, line.data(), line.size(), MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    if (w != (ssize_t)line.size()) {
        // The guard has gone: the record still protects a restart.
        close(guard_fd_);
        guard_fd_ = -1;
        return false;
    }
    return true;
}

void ProcessFamily::tell_guard(const FamilySession& s) {
    if (guard_fd_ < 0 || told_.count(s)) return;
    char line[64];
    snprintf(line, sizeof line, "S %d %llu\n", s.sid, s.leader_start);
    if (tell_guard_text(line)) told_.insert(s);
}

int ProcessFamily::open_cgroup(const std::string& slot_dir, std::string& why) {
    if (cgroup_.is_open()) return 0;
    std::string own;
    int r = find_own_cgroup(own, why);
    if (r) return r;
    r = cgroup_.create(own, cgroup_name_for_slot(slot_dir), why);
    if (r) return r;
    cgroup_members_ = true;
    tell_guard_text("C " + cgroup_.path() + "\n");
    write_record();
    return 0;
}

int ProcessFamily::spawn(SpawnPlan plan, pid_t& pid) {
    plan.cgroup_fd = uses_cgroup() && !plan.stack ? cgroup_.dir_fd() : -1;
    int r = spawn_process(plan, pid);
    if (r && plan.cgroup_fd >= 0 && errno != EAGAIN && errno != ENOMEM && errno != EMFILE &&
        errno != ENFILE) {
        // The cgroup cannot be joined (one that no longer takes processes,
        // a domain beside a threaded one, or got a controller that forbids
        // them; clone3 of a kernel before 5.7): the walk from now on. The
        // cgroup stays recorded for the guard and is removed once the family
        // has gone.
        zelta_log("process family: the cgroup %s cannot be joined (%s); the walk from now on",
                  cgroup_.path().c_str(), plain_error_text(errno));
        cgroup_members_ = false;
        plan.cgroup_fd = -1;
        r = spawn_process(plan, pid);
    }
    if (r == 0) add_root(pid);
    return r;
}

bool ProcessFamily::root_has_ended(int pid) const {
    if (statuses_.count(pid)) return true;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    int r;
    do {
        r = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    // ECHILD: no child of that id is left to wait for; the caller's wait
    // says what became of it.
    return r == 0 ? info.si_pid == pid : errno == ECHILD;
}

int ProcessFamily::root_pidfd(int pid) const {
    auto r = roots_.find(pid);
    if (r == roots_.end()) return -1;
    auto fd = pidfds_.find(r->second);
    return fd == pidfds_.end() ? -1 : fd->second;
}

bool ProcessFamily::sleep_watching(double seconds, int watch_pid, double step) {
    const double start = monotonic_seconds();
    const double until = start + (seconds > 0 ? seconds : 0);
    double next_walk = start + step;
    for (;;) {
        if (wakeup_stop_signal() != 0) return true;
        if (watch_pid > 0 && root_has_ended(watch_pid)) return true;
        const double now = monotonic_seconds();
        const double left = until - now;
        if (left <= 0) return false;
        // A cgroup holds every member whatever it does: nothing to watch.
        const bool walking = changed_ && !uses_cgroup() && discovery_ == FAMILY_WALK;
        // Looked up at each turn: a walk may have let a pidfd go.
        const int fd = watch_pid > 0 ? root_pidfd(watch_pid) : -1;
        wakeup_wait(walking ? std::min(left, std::max(next_walk - now, 0.0)) : left, fd);
        if (!walking) continue;
        const double after = monotonic_seconds();
        if (after < next_walk) continue;  // woken early: orphans ending, say
        next_walk = after + step;
        if (until - after > step / 2) refresh();
    }
}

void ProcessFamily::update_root() {
    // Taken afresh: a forked copy of the process (a test's child) is a root of its own.
    int pid = (int)getpid();
    if (pid != root_) root_session_ = (int)getsid(0);
    root_ = pid;
}

void ProcessFamily::add_root(int pid) {
    if (pid <= 0) return;
    update_root();
    ProcStat st;
    ProcessIdentity id{pid, 0};
    if (read_proc_stat(pid, st)) id.start_time = st.start_time;
    roots_[pid] = id;
    hold_pidfd(id, root_);
    statuses_.erase(pid);
    FamilyMember m;
    m.id = id;
    m.parent_pid = root_;
    m.session = pid;
    m.state = 'R';
    members_.push_back(m);
    note_sessions();
}

const FamilyMember* ProcessFamily::find_member(int pid) const {
    for (const FamilyMember& m : members_) {
        if (m.id.pid == pid) return &m;
    }
    return nullptr;
}

size_t ProcessFamily::live_count() const {
    size_t n = 0;
    for (const FamilyMember& m : members_) {
        if (!has_ended(m.state)) n++;
    }
    return n;
}

// The member that a /proc stat record of pid describes.
static FamilyMember member_from(int pid, const ProcStat& st) {
    FamilyMember m;
    m.id = {pid, st.start_time};
    m.parent_pid = st.parent_pid;
    m.session = st.session;
    m.state = st.state;
    // A leader whose main thread has ended is alive while its other threads run.
    if (has_ended(st.state) && st.num_threads > 1) m.state = live_thread_state(pid);
    m.own_cpu = st.own_cpu;
    m.waited_cpu = st.waited_cpu;
    m.resident_bytes = st.resident_bytes;
    return m;
}

void ProcessFamily::walk(std::vector<FamilyMember>& out) {
    out.clear();
    std::vector<std::pair<int, int>> queue;  // (pid, the parent that listed it)
    std::vector<int> ids;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", root_, root_);
    std::string text;
    if (!read_kept(path, root_, text)) {
        scan(out);
        return;
    }
    parse_ids(text, ids);
    for (int id : ids) {
        if (!excluded_.count(id)) queue.push_back({id, root_});
    }
    std::set<int> seen;
    for (size_t i = 0; i < queue.size(); i++) {
        int pid = queue[i].first;
        if (!seen.insert(pid).second) continue;
        ProcStat st;
        if (!read_member_stat(pid, st)) continue;  // ended and reaped meanwhile
        // Listed by one process, read as another's child: the id was reused
        // in between (a process re-parented to the root is still ours).
        if (st.parent_pid != queue[i].second && st.parent_pid != root_) continue;
        if (!hold_pidfd({pid, st.start_time}, queue[i].second)) continue;
        out.push_back(member_from(pid, st));
        if (has_ended(out.back().state)) continue;
        ids.clear();
        snprintf(path, sizeof path, "/proc/%d/task/%d/children", pid, pid);
        if (st.num_threads <= 1 && read_kept(path, pid, text)) {
            parse_ids(text, ids);
        } else {
            thread_children(pid, st.num_threads, ids);
        }
        for (int id : ids) queue.push_back({id, pid});
    }
}

void ProcessFamily::scan(std::vector<FamilyMember>& out) {
    out.clear();
    std::map<int, ProcStat> table;
    scan_proc(table);
    std::map<int, std::vector<int>> children;
    for (auto& e : table) children[e.second.parent_pid].push_back(e.first);
    std::vector<int> queue;
    for (int c : children[root_]) {
        if (!excluded_.count(c)) queue.push_back(c);
    }
    std::set<int> seen;
    for (size_t i = 0; i < queue.size(); i++) {
        int pid = queue[i];
        if (!seen.insert(pid).second) continue;
        const ProcStat& st = table[pid];
        if (!hold_pidfd({pid, st.start_time}, st.parent_pid)) continue;
        out.push_back(member_from(pid, st));
        auto c = children.find(pid);
        if (c != children.end()) queue.insert(queue.end(), c->second.begin(), c->second.end());
    }
}

void ProcessFamily::members_from_cgroup(std::vector<FamilyMember>& out) {
    out.clear();
    std::vector<int> pids;
    if (!cgroup_.processes(pids)) return;
    for (int pid : pids) {
        ProcStat st;
        if (!read_member_stat(pid, st)) continue;
        out.push_back(member_from(pid, st));
    }
}

void ProcessFamily::refresh() {
    update_root();
    std::set<ProcessIdentity> before;
    for (const FamilyMember& m : members_) before.insert(m.id);
    if (uses_cgroup()) {
        members_from_cgroup(members_);
    } else if (discovery_ == FAMILY_WALK) {
        walk(members_);
    } else {
        scan(members_);
    }
    last_refresh_ = monotonic_seconds();
    changed_ = false;
    resident_now_ = 0;
    for (const FamilyMember& m : members_) {
        if (!before.count(m.id)) changed_ = true;
        if (!has_ended(m.state)) resident_now_ += m.resident_bytes;
    }
    if (resident_now_ > peak_resident_) peak_resident_ = resident_now_;
    // The pidfds of processes this walk did not find: they have ended.
    std::set<ProcessIdentity> found;
    std::set<int> found_pids{root_};
    for (const FamilyMember& m : members_) {
        found.insert(m.id);
        found_pids.insert(m.id.pid);
    }
    for (auto& r : roots_) found.insert(r.second);
    forget_kept(found_pids);
    for (auto it = pidfds_.begin(); it != pidfds_.end();) {
        if (found.count(it->first)) {
            ++it;
        } else {
            close(it->second);
            it = pidfds_.erase(it);
        }
    }
    note_sessions();
}

bool ProcessFamily::hold_pidfd(const ProcessIdentity& id, int parent) {
    if (pidfds_.count(id) || pidfds_.size() >= pidfd_limit_) return true;
    int fd = open_pidfd(id.pid);
    if (fd < 0) return errno != ESRCH;
    // Read again with the pidfd open: if the process is still the one the
    // walk found (same start time, same parent or adopted by the root), the
    // pidfd holds it, and no later reuse of its id can be hit through it.
    ProcStat st;
    if (!read_proc_stat(id.pid, st) || st.start_time != id.start_time ||
        (st.parent_pid != parent && st.parent_pid != root_)) {
        close(fd);
        return false;
    }
    pidfds_[id] = fd;
    return true;
}

int ProcessFamily::signal_member(const ProcessIdentity& id, int sig) {
    auto it = pidfds_.find(id);
    if (it == pidfds_.end()) return signal_identity(id, sig);
    if (syscall(SYS_pidfd_send_signal, it->second, sig, nullptr, 0) == 0) return 0;
    // Gone. A process that took its id within the same clock tick would have
    // the same identity: the next walk opens a pidfd of its own for it.
    close(it->second);
    pidfds_.erase(it);
    return ERR_NOT_FOUND;
}

void ProcessFamily::note_sessions() {
    std::set<FamilySession> now;
    std::map<int, FamilySession> known;
    for (const FamilySession& s : sessions_) known[s.sid] = s;
    // A task's process is its session's leader from its first instant (its
    // child side calls setsid before anything else runs).
    for (auto& r : roots_) {
        FamilySession s{r.first, r.second.start_time};
        now.insert(s);
        known[s.sid] = s;
    }
    for (const FamilyMember& m : members_) {
        int sid = m.session;
        // The root's own session is never the family's: a child between its
        // fork and its setsid is still in it, and so is the client.
        if (sid <= 1 || sid == root_session_ || excluded_.count(sid)) continue;
        auto k = known.find(sid);
        if (k != known.end()) {
            now.insert(k->second);
            continue;
        }
        FamilySession s{sid, 0};
        const FamilyMember* leader = find_member(sid);
        ProcStat st;
        if (leader) {
            s.leader_start = leader->id.start_time;
        } else if (read_proc_stat(sid, st) && st.session == sid) {
            // While the session has members its id is no other process's.
            s.leader_start = st.start_time;
        }
        known[sid] = s;
        now.insert(s);
    }
    sessions_ = now;
    for (const FamilySession& s : sessions_) tell_guard(s);
    // The oldest members of each session, for a restart to prove a session
    // whose leader has gone is still this one; the oldest change least often.
    std::map<int, std::vector<const FamilyMember*>> by_session;
    for (const FamilyMember& m : members_) {
        if (!has_ended(m.state) && m.session != m.id.pid) by_session[m.session].push_back(&m);
    }
    recorded_.clear();
    for (auto& e : by_session) {
        if (!known.count(e.first) || !now.count(known[e.first])) continue;
        std::vector<const FamilyMember*>& list = e.second;
        std::sort(list.begin(), list.end(), [](const FamilyMember* a, const FamilyMember* b) {
            return a->id.start_time != b->id.start_time ? a->id.start_time < b->id.start_time
                                                        : a->id.pid < b->id.pid;
        });
        for (size_t i = 0; i < list.size() && i < FAMILY_RECORD_MEMBERS; i++) {
            recorded_.insert({e.first, list[i]->id});
        }
    }
    write_record();
}

void ProcessFamily::write_record() {
    if (record_path_.empty() && trusted_record_path_.empty()) return;
    if (!record_written_ && sessions_.empty() && recorded_.empty() && cgroup_.path().empty()) {
        return;
    }
    if (record_written_ && cgroup_.path() == written_cgroup_ &&
        std::includes(written_.begin(), written_.end(), sessions_.begin(), sessions_.end())) {
        // Only sessions that have gone: the record stays as it is until
        // something appears (at the next task's start, say). A session or a
        // member that has gone is harmless there: a restart ends a session
        // only while its recorded leader, or a recorded member, is alive with
        // the recorded start time.
        // Members alone: at most once a second (a fork storm changes them at
        // every walk).
        if (std::includes(written_members_.begin(), written_members_.end(), recorded_.begin(),
                          recorded_.end()) ||
            monotonic_seconds() - record_time_ < 1.0) {
            return;
        }
    }
    FamilyRecord record;
    record.cgroup = cgroup_.path();
    record.sessions.assign(sessions_.begin(), sessions_.end());
    record.members.assign(recorded_.begin(), recorded_.end());
    // The slot's copy may be refused (a task put a directory in its place):
    // with a trusted copy, that one's write is what counts.
    const std::string text = family_record_text(record);
    int r = 0;
    if (!trusted_record_path_.empty()) r = record_files_[0].write(trusted_record_path_, text);
    if (!record_path_.empty()) {
        int slot_r = record_files_[1].write(record_path_, text);
        if (trusted_record_path_.empty()) r = slot_r;
    }
    if (r == 0) {
        record_written_ = true;
        written_ = sessions_;
        written_members_ = recorded_;
        written_cgroup_ = cgroup_.path();
        record_time_ = monotonic_seconds();
    }
}

void ProcessFamily::reap() {
    update_root();
    // One look first: most polls find no child that has ended.
    siginfo_t info;
    memset(&info, 0, sizeof info);
    int peek;
    do {
        peek = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    } while (peek < 0 && errno == EINTR);
    if ((peek == 0 && info.si_pid == 0) || (peek < 0 && errno == ECHILD)) return;
    std::vector<int> children;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", root_, root_);
    std::string text;
    if (read_whole_file(-1, path, text)) {
        parse_ids(text, children);
    } else {
        for (auto& r : roots_) children.push_back(r.first);
        for (const FamilyMember& m : members_) {
            if (m.parent_pid == root_) children.push_back(m.id.pid);
        }
    }
    for (int pid : children) {
        if (excluded_.count(pid)) continue;
        int status = 0;
        struct rusage ru;
        pid_t r;
        do {
            r = wait4(pid, &status, WNOHANG, &ru);
        } while (r < 0 && errno == EINTR);
        if (r != pid) continue;
        reaped_cpu_ += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                       ru.ru_stime.tv_usec / 1e6;
        if (roots_.erase(pid)) statuses_[pid] = status;
        for (FamilyMember& m : members_) {
            if (m.id.pid == pid) m.state = 'X';
        }
        // Its rusage holds the descendants it waited for, which the last
        // walk may still list as running: the next figure walks afresh, or
        // their CPU would count twice (the poll that sees a task's end comes
        // at once, before the next walk would have dropped them).
        last_refresh_ = -1;
    }
}

bool ProcessFamily::take_status(int pid, int& status) const {
    auto s = statuses_.find(pid);
    if (s == statuses_.end()) return false;
    status = s->second;
    return true;
}

int ProcessFamily::signal(int pid, int sig) {
    auto r = roots_.find(pid);
    if (r != roots_.end()) return signal_member(r->second, sig);
    if (statuses_.count(pid)) return ERR_NOT_FOUND;  // reaped: its id may be another's now
    const FamilyMember* m = find_member(pid);
    if (!m) return ERR_NOT_FOUND;
    return signal_member(m->id, sig);
}

int ProcessFamily::signal_cgroup_members(int sig, std::set<ProcessIdentity>* once) {
    std::vector<int> pids;
    if (!cgroup_.processes(pids)) return 0;
    int sent = 0;
    for (int pid : pids) {
        ProcStat st;
        if (!read_proc_stat(pid, st)) continue;
        ProcessIdentity id{pid, st.start_time};
        if (once && once->count(id)) continue;
        // Listed by the cgroup and the same process once its pidfd is open:
        // a process that left the cgroup after the listing is still the job's
        // (only a member can have been listed), and the start time rules out
        // an id reused in between.
        if (signal_member(id, sig) == 0) {
            // A stopped process holds SIGTERM pending until it is continued.
            if (sig == SIGTERM) signal_member(id, SIGCONT);
            sent++;
            if (once) once->insert(id);
        }
    }
    return sent;
}

int ProcessFamily::stop_all(double timeout_s) {
    if (uses_cgroup()) {
        if (cgroup_.set_frozen(true, timeout_s) == 0) {
            refresh();
            return (int)live_count();
        }
        zelta_log(
            "process family: the cgroup %s did not freeze within %.1f s; stopping its "
            "processes with SIGSTOP",
            cgroup_.path().c_str(), timeout_s);
        cgroup_.set_frozen(false, 0.5);
    }
    const double deadline = monotonic_seconds() + timeout_s;
    for (;;) {
        refresh();
        int running = stop_running_members();
        if (running == 0 || monotonic_seconds() >= deadline) break;
        sleep_through_signals(0.002);
    }
    int stopped = 0;
    for (const FamilyMember& m : members_) stopped += is_stopped(m.state);
    return stopped;
}

int ProcessFamily::stop_running_members() {
    int stopped = 0;
    for (const FamilyMember& m : members_) {
        if (is_stopped(m.state) || has_ended(m.state)) continue;
        if (signal_member(m.id, SIGSTOP) == 0) stopped++;
    }
    return stopped;
}

int ProcessFamily::stop_stragglers() {
    if (uses_cgroup() && cgroup_.frozen()) return 0;
    return stop_running_members();
}

int ProcessFamily::continue_all(double timeout_s) {
    if (uses_cgroup() && cgroup_.frozen()) {
        if (cgroup_.set_frozen(false, timeout_s) != 0) {
            zelta_log("process family: the cgroup %s did not thaw within %.1f s",
                      cgroup_.path().c_str(), timeout_s);
        }
        refresh();
        return (int)live_count();
    }
    const double deadline = monotonic_seconds() + timeout_s;
    int continued = 0;
    for (;;) {
        refresh();
        int stopped = 0;
        for (const FamilyMember& m : members_) {
            if (m.state != 'T') continue;
            if (signal_member(m.id, SIGCONT) == 0) stopped++;
        }
        continued += stopped;
        if (stopped == 0 || monotonic_seconds() >= deadline) break;
        sleep_through_signals(0.002);
    }
    return continued;
}

int ProcessFamily::end(int pid, const FamilyEndTimes& times) {
    last_terminated_ = 0;
    last_killed_ = 0;
    // A handler for SIGTERM (a program that saves its state) runs only
    // once the cgroup is thawed.
    if (cgroup_.frozen()) cgroup_.set_frozen(false, 1.0);
    reap();
    if (pid > 0 && roots_.count(pid)) {
        // A stopped process holds SIGTERM pending until it is continued.
        signal(pid, SIGTERM);
        signal(pid, SIGCONT);
        last_terminated_++;
        const double deadline = monotonic_seconds() + times.own_wait;
        for (;;) {
            reap();
            if (!roots_.count(pid) || monotonic_seconds() >= deadline) break;
            sleep_through_signals(0.01);
        }
    }
    std::set<ProcessIdentity> terminated, killed;
    const double start = monotonic_seconds();
    const double kill_at = start + times.grace;
    const double give_up = kill_at + times.kill_wait;
    int empty_walks = 0;
    for (;;) {
        reap();
        refresh();
        std::vector<const FamilyMember*> live;
        for (const FamilyMember& m : members_) {
            if (!has_ended(m.state)) live.push_back(&m);
        }
        if (live.empty()) {
            // Twice: a process re-parented to the root during a walk can be
            // missed by that walk.
            if (++empty_walks >= 2) break;
            sleep_through_signals(0.002);
            continue;
        }
        empty_walks = 0;
        const double t = monotonic_seconds();
        bool cgroup_killed = false;
        if (uses_cgroup() && t >= kill_at && cgroup_.kill_all() == 0) {
            // The end at once, forks in flight included.
            cgroup_killed = true;
            for (const FamilyMember* m : live) {
                if (killed.insert(m->id).second) last_killed_++;
            }
        }
        if (t >= give_up) {
            zelta_log("%d processes of the job are still alive %.0f s after SIGKILL",
                      (int)live.size(), times.kill_wait);
            return (int)live.size();
        }
        if (uses_cgroup() && t < kill_at) {
            // The cgroup's list holds every member, those of no walk's tree too.
            last_terminated_ += signal_cgroup_members(SIGTERM, &terminated);
        }
        for (const FamilyMember* m : live) {
            if (cgroup_killed) break;
            if (t < kill_at) {
                if (!terminated.insert(m->id).second) continue;
                signal_member(m->id, SIGTERM);
                signal_member(m->id, SIGCONT);
                last_terminated_++;
            } else {
                signal_member(m->id, SIGKILL);
                if (killed.insert(m->id).second) last_killed_++;
            }
        }
        sleep_through_signals(0.01);
    }
    reap();
    return 0;
}

double ProcessFamily::cpu_seconds() {
    // One membership read per poll: the driver's poll has just walked.
    if (last_refresh_ < 0 || monotonic_seconds() - last_refresh_ > 0.05) refresh();
    double sum = reaped_cpu_;
    double usage = 0;
    if (cgroup_.is_open() && cgroup_.cpu_seconds(usage) && cgroup_members_) {
        sum = usage;
    } else {
        // A member reaped since the last walk ('X') is in reaped_cpu_ already.
        for (const FamilyMember& m : members_) {
            if (m.state != 'X') sum += m.own_cpu + m.waited_cpu;
        }
        // Members that were started in the cgroup before it could no longer be joined.
        if (cgroup_.is_open()) sum = std::max(sum, usage);
    }
    if (sum > peak_cpu_) peak_cpu_ = sum;
    sample_usage(peak_cpu_);
    return peak_cpu_;
}

void ProcessFamily::sample_usage(double cpu) {
    const double t = monotonic_seconds();
    if (first_sample_time_ < 0) {
        first_sample_time_ = t;
        first_sample_cpu_ = cpu;
    }
    // The family's end falls within the interval whose sample finds it
    // empty: it counts for as long as its CPU would have taken at the rate
    // of the interval before, so the wait for the poll that notices the end
    // is not taken for idle cores.
    const bool live = live_count() > 0;
    if (live) {
        busy_end_time_ = -1;
    } else if (last_live_ && last_sample_time_ >= 0 && busy_end_time_ < 0) {
        double dt = t - last_sample_time_;
        double busy = last_rate_ > 0 ? std::min(dt, (cpu - last_sample_cpu_) / last_rate_) : dt;
        busy_end_time_ = last_sample_time_ + busy;
        busy_end_cpu_ = cpu;
    }
    if (last_sample_time_ >= 0 && t > last_sample_time_ && live) {
        last_rate_ = (cpu - last_sample_cpu_) / (t - last_sample_time_);
    }
    last_live_ = live;
    last_sample_time_ = t;
    last_sample_cpu_ = cpu;
    // The window: the samples of the last ~3 s (three polls), at least 1.5 s long.
    window_.push_back({t, cpu});
    while (window_.size() > 2 && t - window_[1].first >= 3.0) window_.erase(window_.begin());
    double span = t - window_.front().first;
    if (span >= 1.5) {
        double cores = (cpu - window_.front().second) / span;
        if (cores > peak_cores_) peak_cores_ = cores;
    }
    double peak = 0;
    if (cgroup_.is_open() && cgroup_.memory_peak(peak) && peak > peak_resident_) {
        peak_resident_ = peak;
    }
}

FamilyUsage ProcessFamily::usage() const {
    FamilyUsage u;
    double end = busy_end_time_ >= 0 ? busy_end_time_ : last_sample_time_;
    double end_cpu = busy_end_time_ >= 0 ? busy_end_cpu_ : last_sample_cpu_;
    double span = end - first_sample_time_;
    if (span > 0) u.average_cores = (end_cpu - first_sample_cpu_) / span;
    // A run shorter than the window: its average is all there is.
    u.peak_cores = std::max(peak_cores_, u.average_cores);
    u.peak_memory = peak_resident_;
    return u;
}

void ProcessFamily::remove_record() {
    if (cgroup_.is_open() && !cgroup_.populated()) {
        std::string why;
        if (cgroup_.remove(why) != 0) zelta_log("process family: %s", why.c_str());
    }
    for (RecordFile& f : record_files_) f.close();
    for (const std::string* path : {&record_path_, &trusted_record_path_}) {
        if (path->empty()) continue;
        unlink(path->c_str());
        unlink((*path + ".temp").c_str());
    }
    written_.clear();
    written_members_.clear();
    record_written_ = false;
}
