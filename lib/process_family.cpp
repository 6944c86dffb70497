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
#include <atomic>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/procinfo.h"
#include "lib/spawn.h"

// The pidfd calls have one number on every architecture that has them.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace {

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sleeps `seconds`, resumed after signals: the runtime's interval timer
// interrupts the main thread ten times a second.
void pause_for(double seconds) {
    struct timespec left;
    left.tv_sec = (time_t)seconds;
    left.tv_nsec = (long)((seconds - (double)left.tv_sec) * 1e9);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

double ticks_per_second() {
    static const double ticks = [] {
        long t = sysconf(_SC_CLK_TCK);
        return t > 0 ? (double)t : 100.0;
    }();
    return ticks;
}

// Reads the whole file at path into out; false when it cannot be opened.
bool read_text(const char* path, std::string& out) {
    out.clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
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
        out.append(buf, (size_t)n);
    }
    close(fd);
    return true;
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
        if (read_text(path, text)) {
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
        if (read_text(path, text)) {
            parse_ids(text, out);
        } else if (errno != ENOENT && errno != ESRCH) {
            listed = false;
        }
    }
    closedir(dir);
    return listed;
}

bool has_ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }
bool is_stopped(char state) { return state == 'T' || state == 't'; }

// -1 not known yet, 0 no, 1 yes. Atomic: signal_identity may run on any
// thread (the runtime's timer thread suspends descendants through it).
std::atomic<int> pidfds_work{-1};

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
    if (!read_text("/proc/sys/kernel/random/boot_id", id)) return "-";
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id.empty() || id.find(' ') != std::string::npos ? "-" : id;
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
    // Fields 4 (ppid) to 22 (starttime).
    unsigned long long f[23] = {0};
    for (int field = 4; field <= 22; field++) {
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
    st = p;
    return true;
}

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
    if (pidfds_work == 0) return -1;
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        pidfds_work = 1;
    } else if (errno == ENOSYS || errno == EPERM) {
        pidfds_work = 0;
    }
    return fd;
}

}  // namespace

int signal_identity(const ProcessIdentity& id, int sig) {
    if (id.pid <= 0) return ERR_INVALID_PARAM;
    int fd = -1;
    if (pidfds_work != 0) {
        fd = (int)syscall(SYS_pidfd_open, id.pid, 0);
        if (fd < 0) {
            if (errno == ESRCH) return ERR_NOT_FOUND;
            if (errno == ENOSYS || errno == EPERM) pidfds_work = 0;
            // EMFILE and the like: the start-time check alone.
        } else {
            pidfds_work = 1;
        }
    }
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

int kill_sessions(const std::vector<FamilySession>& sessions, double timeout_s) {
    if (sessions.empty()) return 0;
    const int self = (int)getpid();
    const int own_session = (int)getsid(0);
    std::set<ProcessIdentity> signalled;
    const double deadline = now_seconds() + timeout_s;
    int clear_scans = 0;
    std::map<int, ProcStat> table;
    for (;;) {
        // A session whose id names a process other than its leader has gone:
        // the id was free for reuse, so no process of the old session is left.
        scan_proc(table);
        std::set<int> standing;
        for (const FamilySession& s : sessions) {
            if (s.sid <= 1 || s.sid == own_session) continue;
            auto leader = table.find(s.sid);
            if (leader == table.end() ||
                (s.leader_start != 0 && leader->second.start_time == s.leader_start)) {
                standing.insert(s.sid);
            }
        }
        int found = 0;
        for (auto& entry : table) {
            const ProcStat& st = entry.second;
            if (st.pid == self || has_ended(st.state) || !standing.count(st.session)) continue;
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
        if (now_seconds() >= deadline) break;
        pause_for(found ? 0.01 : 0.005);
    }
    return (int)signalled.size();
}

int write_family_record(const std::string& path, const std::vector<FamilySession>& sessions) {
    std::string text = "boot " + read_boot_id() + "\n";
    for (const FamilySession& s : sessions) {
        char line[64];
        snprintf(line, sizeof line, "session %d %llu\n", s.sid, s.leader_start);
        text += line;
    }
    // Through a temporary file and a rename: a wrapper killed meanwhile
    // leaves the old record or the new one, never a torn one.
    std::string temp = path + ".temp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ERR_FOPEN;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            unlink(temp.c_str());
            return ERR_WRITE;
        }
        done += (size_t)n;
    }
    if (close(fd) != 0) {
        unlink(temp.c_str());
        return ERR_WRITE;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return ERR_RENAME;
    }
    return 0;
}

int read_family_record(const std::string& path, std::vector<FamilySession>& sessions) {
    sessions.clear();
    std::string text;
    if (!read_text(path.c_str(), text)) return ERR_FOPEN;
    const std::string boot = read_boot_id();
    size_t at = 0;
    bool this_boot = false;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) break;  // a line without its end is not trusted
        std::string line = text.substr(at, eol - at);
        at = eol + 1;
        char word[16];
        char id[64];
        int sid;
        unsigned long long start;
        if (sscanf(line.c_str(), "%15s %63s", word, id) == 2 && !strcmp(word, "boot")) {
            this_boot = boot == "-" || !strcmp(id, "-") || boot == id;
        } else if (sscanf(line.c_str(), "session %d %llu", &sid, &start) == 2 && sid > 1) {
            sessions.push_back({sid, start});
        }
    }
    if (!this_boot) sessions.clear();
    return 0;
}

int end_earlier_family(const std::string& path) {
    std::vector<FamilySession> sessions;
    if (read_family_record(path, sessions)) return 0;
    int ended = kill_sessions(sessions, 5.0);
    unlink(path.c_str());
    return ended;
}

// --- The guard --------------------------------------------------------------

namespace {

// The guard's life: a copy of the wrapper made while it had one thread, so
// ordinary library calls are safe here. It never returns.
[[noreturn]] void run_guard(int fd, const std::string& slot_dir) {
    setsid();  // out of the wrapper's process group: a kill of that group spares it
#ifdef __linux__
    prctl(PR_SET_NAME, "zelta_guard", 0, 0, 0);
#endif
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_IGN);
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
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
        for (int i = 4; i < 4096; i++) close(i);
    if (chdir("/") != 0) {
        // stays where it is; it opens nothing by a relative name
    }

    std::vector<FamilySession> sessions;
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
            int sid;
            unsigned long long start;
            if (sscanf(pending.c_str(), "S %d %llu", &sid, &start) == 2 && sid > 1) {
                sessions.push_back({sid, start});
            }
            pending.erase(0, eol + 1);
        }
    }
    int ended = kill_sessions(sessions, 5.0);
    if (ended > 0 && !slot_dir.empty()) {
        std::string path = slot_dir + "/stderr.txt";
        int err = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (err >= 0) {
            zelta_log_fd(err, "guard: the wrapper has gone; killed %d processes of its job\n",
                         ended);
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
    // Sessions known before the guard existed.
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
    const double deadline = now_seconds() + 1;
    for (;;) {
        pid_t r = waitpid(guard_pid_, nullptr, WNOHANG);
        if (r == guard_pid_ || (r < 0 && errno != EINTR) || now_seconds() >= deadline) break;
        pause_for(0.001);
    }
    guard_pid_ = 0;
}

void ProcessFamily::tell_guard(const FamilySession& s) {
    if (guard_fd_ < 0 || told_.count(s)) return;
    char line[64];
    int n = snprintf(line, sizeof line, "S %d %llu\n", s.sid, s.leader_start);
    ssize_t w;
    do {
        w = send(guard_fd_, line, (size_t)n, MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    if (w != n) {
        // The guard has gone: the record still protects a restart.
        close(guard_fd_);
        guard_fd_ = -1;
        return;
    }
    told_.insert(s);
}

void ProcessFamily::update_root() {
    // Taken afresh: a forked copy of the process (a test's child) is a root of its own.
    root_ = (int)getpid();
    root_session_ = (int)getsid(0);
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
    m.own_cpu = st.own_cpu;
    m.waited_cpu = st.waited_cpu;
    return m;
}

void ProcessFamily::walk(std::vector<FamilyMember>& out) {
    out.clear();
    std::vector<std::pair<int, int>> queue;  // (pid, the parent that listed it)
    std::vector<int> ids;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", root_, root_);
    std::string text;
    if (!read_text(path, text)) {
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
        if (!read_proc_stat(pid, st)) continue;  // ended and reaped meanwhile
        // Listed by one process, read as another's child: the id was reused
        // in between (a process re-parented to the root is still ours).
        if (st.parent_pid != queue[i].second && st.parent_pid != root_) continue;
        if (!hold_pidfd({pid, st.start_time}, queue[i].second)) continue;
        out.push_back(member_from(pid, st));
        if (has_ended(st.state)) continue;
        ids.clear();
        thread_children(pid, st.num_threads, ids);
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

void ProcessFamily::refresh() {
    update_root();
    if (discovery_ == FAMILY_WALK) {
        walk(members_);
    } else {
        scan(members_);
    }
    // The pidfds of processes this walk did not find: they have ended.
    std::set<ProcessIdentity> found;
    for (const FamilyMember& m : members_) found.insert(m.id);
    for (auto& r : roots_) found.insert(r.second);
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
    if (!record_path_.empty() && sessions_ != written_) {
        std::vector<FamilySession> list(sessions_.begin(), sessions_.end());
        if (write_family_record(record_path_, list) == 0) written_ = sessions_;
    }
}

void ProcessFamily::reap() {
    update_root();
    std::vector<int> children;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", root_, root_);
    std::string text;
    if (read_text(path, text)) {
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

int ProcessFamily::stop_all(double timeout_s) {
    const double deadline = now_seconds() + timeout_s;
    for (;;) {
        refresh();
        int running = 0;
        for (const FamilyMember& m : members_) {
            if (is_stopped(m.state) || has_ended(m.state)) continue;
            if (signal_member(m.id, SIGSTOP) == 0) running++;
        }
        if (running == 0 || now_seconds() >= deadline) break;
        pause_for(0.002);
    }
    int stopped = 0;
    for (const FamilyMember& m : members_) stopped += is_stopped(m.state);
    return stopped;
}

int ProcessFamily::continue_all(double timeout_s) {
    const double deadline = now_seconds() + timeout_s;
    int continued = 0;
    for (;;) {
        refresh();
        int stopped = 0;
        for (const FamilyMember& m : members_) {
            if (m.state != 'T') continue;
            if (signal_member(m.id, SIGCONT) == 0) stopped++;
        }
        continued += stopped;
        if (stopped == 0 || now_seconds() >= deadline) break;
        pause_for(0.002);
    }
    return continued;
}

int ProcessFamily::end(int pid, const FamilyEndTimes& times) {
    last_terminated_ = 0;
    last_killed_ = 0;
    reap();
    if (pid > 0 && roots_.count(pid)) {
        // A stopped process holds SIGTERM pending until it is continued.
        signal(pid, SIGTERM);
        signal(pid, SIGCONT);
        last_terminated_++;
        const double deadline = now_seconds() + times.own_wait;
        for (;;) {
            reap();
            if (!roots_.count(pid) || now_seconds() >= deadline) break;
            pause_for(0.01);
        }
    }
    std::set<ProcessIdentity> terminated, killed;
    const double start = now_seconds();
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
            pause_for(0.002);
            continue;
        }
        empty_walks = 0;
        const double t = now_seconds();
        if (t >= give_up) {
            zelta_log("%d processes of the job are still alive %.0f s after SIGKILL\n",
                      (int)live.size(), times.kill_wait);
            return (int)live.size();
        }
        for (const FamilyMember* m : live) {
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
        pause_for(0.01);
    }
    reap();
    return 0;
}

double ProcessFamily::cpu_seconds() {
    refresh();
    double sum = reaped_cpu_;
    for (const FamilyMember& m : members_) sum += m.own_cpu + m.waited_cpu;
    if (sum > peak_cpu_) peak_cpu_ = sum;
    return peak_cpu_;
}

void ProcessFamily::remove_record() {
    if (record_path_.empty()) return;
    unlink(record_path_.c_str());
    unlink((record_path_ + ".temp").c_str());
    written_.clear();
}
