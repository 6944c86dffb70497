// The process table and control of a process tree: see procinfo.h.
#include "lib/procinfo.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "lib/error_numbers.h"

void PROCINFO::clear() {
    pid = 0;
    parent_pid = 0;
    cpu_seconds = 0;
    start_time = 0;
    visited = false;
    children.clear();
}

namespace {

// Reads one line of `f` into `line`, without its line feed, keeping at most
// `max` characters and discarding the rest of a longer line. False at end of
// input with nothing read.
bool read_line(FILE* f, std::string& line, size_t max) {
    line.clear();
    int c;
    bool any = false;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (line.size() < max) line.push_back(static_cast<char>(c));
    }
    return any;
}

// Reads an integer the way scanf's %lld does: spaces, an optional sign,
// digits. Advances *s past it; false (and *s unchanged) when none is there.
// 64 bits on every platform: a 64-bit kernel shows a 32-bit program sizes
// in KiB past 2^31 (a sanitizer reserves 20 TiB of address space).
bool scan_long(const char** s, long long* value) {
    const char* p = *s;
    while (*p == ' ' || *p == '\t') p++;
    const char* digits = p;
    if (*digits == '+' || *digits == '-') digits++;
    if (*digits < '0' || *digits > '9') return false;
    char* end;
    errno = 0;
    long long v = strtoll(p, &end, 10);
    if (errno == ERANGE) return false;
    *value = v;
    *s = end;
    return true;
}

// One line of ps output: pid, ppid, rss, vsz, pagein, pri, minutes ":"
// seconds, spaces, command name. The first seven numbers must be there; the
// seconds may be missing (the minutes alone count). The command name is not
// kept: only the id, the parent's id and the CPU time are.
bool parse_ps_line(const char* line, PROCINFO& p) {
    long long v[7];
    const char* s = line;
    for (long long& x : v) {
        if (!scan_long(&s, &x)) return false;
    }
    if (v[0] < 0 || v[0] > 0x7fffffffL || v[1] < -0x7fffffffL - 1 || v[1] > 0x7fffffffL) {
        return false;
    }
    double seconds = 0;
    if (*s == ':') {
        s++;
        char* end;
        double x = strtod(s, &end);
        if (end != s) seconds = x;
    }
    p.pid = static_cast<int>(v[0]);
    p.parent_pid = static_cast<int>(v[1]);
    p.cpu_seconds = static_cast<double>(v[6]) * 60 + seconds;
    return true;
}

int read_ps_table(ProcMap& table) {
    FILE* f = popen(PROCINFO_PS_COMMAND, "r");
    if (!f) return ERR_FOPEN;
    int retval = procinfo_parse_ps_output(f, table);
    pclose(f);
    return retval;
}

double ticks_per_second() {
    static const double ticks = [] {
        long t = sysconf(_SC_CLK_TCK);
        return t > 0 ? static_cast<double>(t) : 100.0;
    }();
    return ticks;
}

// Reads the small file at `path` (relative to dir_fd) into buf, NUL-terminated
// and cut to the buffer. False when it cannot be opened or read (the process
// has gone).
bool read_small_file(int dir_fd, const char* path, char* buf, size_t size) {
    int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t used = 0;
    while (used < size - 1) {
        ssize_t n = read(fd, buf + used, size - 1 - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    buf[used] = 0;
    return used > 0;
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

int read_proc_table(ProcMap& table) {
    DIR* dir = opendir("/proc");
    if (!dir) return ERR_FOPEN;
    const double ticks = ticks_per_second();
    char path[64];
    // The fields up to cstime fit easily: the command name is at most 16
    // bytes on Linux, and a cut-off tail only loses later fields.
    char text[1024];
    struct dirent* de;
    while ((de = readdir(dir)) != nullptr) {
        if (!all_digits(de->d_name) || strlen(de->d_name) > 10) continue;
        snprintf(path, sizeof path, "%s/stat", de->d_name);
        if (!read_small_file(dirfd(dir), path, text, sizeof text)) continue;  // gone meanwhile
        PROCINFO p;
        if (!parse_proc_stat(text, ticks, p)) continue;
        table.emplace(p.pid, p);
    }
    closedir(dir);
    return 0;
}

bool listed(const std::vector<int>& list, int pid) {
    return std::find(list.begin(), list.end(), pid) != list.end();
}

}  // namespace

ProcinfoSource procinfo_source() {
    static const ProcinfoSource source =
        access("/proc/self/stat", R_OK) == 0 ? PROCINFO_SOURCE_PROC : PROCINFO_SOURCE_PS;
    return source;
}

int procinfo_setup(ProcMap& table) { return procinfo_setup(table, procinfo_source()); }

int procinfo_setup(ProcMap& table, ProcinfoSource source) {
    int retval = source == PROCINFO_SOURCE_PROC ? read_proc_table(table) : read_ps_table(table);
    if (retval) return retval;
    find_children(table);
    return 0;
}

int procinfo_parse_ps_output(FILE* f, ProcMap& table) {
    int c;
    do {
        c = getc(f);
        if (c == EOF) return ERR_READ_LINE;
    } while (c != '\n');

    std::string line;
    // Long enough for the numeric columns and a 255-character command name.
    while (read_line(f, line, 1024)) {
        PROCINFO p;
        if (!parse_ps_line(line.c_str(), p)) break;
        table.emplace(p.pid, p);  // keeps the first entry of an id
    }
    return 0;
}

bool split_proc_stat(const char* text, int& pid, const char*& fields) {
    const char* open_paren = strchr(text, '(');
    const char* close_paren = strrchr(text, ')');
    if (!open_paren || !close_paren || close_paren < open_paren) return false;
    char* end;
    errno = 0;
    long id = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || id <= 0 || id > 0x7fffffffL) return false;
    const char* s = close_paren + 1;
    while (*s == ' ') s++;
    if (!*s) return false;
    pid = static_cast<int>(id);
    fields = s;
    return true;
}

bool parse_proc_stat(const char* text, double ticks_per_second, PROCINFO& p) {
    int pid;
    const char* s;
    if (!split_proc_stat(text, pid, s)) return false;
    // After the name: field 3 (state), then 4 (ppid) ... 14 (utime),
    // 15 (stime), 16 (cutime), 17 (cstime). The last two hold the ended
    // children it has waited for, whose own entries are gone: without them
    // a busy child that ends between two samples would never be counted.
    // Field 22 is the start time.
    char* end;
    s++;  // the state letter
    long ppid = 0;
    unsigned long long ticks = 0;
    for (int field = 4; field <= 17; field++) {
        errno = 0;
        if (field == 4) {
            ppid = strtol(s, &end, 10);
        } else if (field >= 14) {
            // cutime and cstime are signed in the kernel's format, never negative in practice.
            long long t = strtoll(s, &end, 10);
            if (t > 0) ticks += static_cast<unsigned long long>(t);
        } else {
            strtoull(s, &end, 10);
        }
        if (end == s || errno == ERANGE) return false;
        s = end;
    }
    if (ppid < 0 || ppid > 0x7fffffffL) return false;
    unsigned long long start_time = 0;
    for (int field = 18; field <= 22; field++) {
        errno = 0;
        unsigned long long v = strtoull(s, &end, 10);
        if (end == s || errno == ERANGE) break;
        if (field == 22) start_time = v;
        s = end;
    }
    p.clear();
    p.pid = pid;
    p.parent_pid = static_cast<int>(ppid);
    p.cpu_seconds = static_cast<double>(ticks) / ticks_per_second;
    p.start_time = start_time;
    return true;
}

void find_children(ProcMap& table) {
    for (auto& entry : table) {
        auto parent = table.find(entry.second.parent_pid);
        if (parent == table.end() || parent->first == entry.first) continue;
        parent->second.children.push_back(entry.first);
    }
}

double process_tree_cpu_time(int pid) {
    ProcMap table;
    if (procinfo_setup(table)) return 0;
    PROCINFO total;
    total.pid = pid;
    procinfo_app(total, nullptr, table, nullptr);
    return total.cpu_seconds;
}

void procinfo_app(PROCINFO& total, std::vector<int>* pids, ProcMap& table, const char* name) {
    (void)name;
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->first != total.pid && !(pids && listed(*pids, it->first))) continue;
        // A listed process that is a descendant of an earlier one is counted once.
        if (it->second.visited) continue;
        total.cpu_seconds += it->second.cpu_seconds;
        it->second.visited = true;
        add_child_totals(total, table, it);
    }
}

// The walk keeps its own stack so that a deep chain of processes cannot
// exhaust the thread's stack.
void add_child_totals(PROCINFO& total, ProcMap& table, ProcMap::iterator entry) {
    struct Frame {
        ProcMap::iterator entry;
        size_t next;
    };
    std::vector<Frame> stack{{entry, 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        const std::vector<int>& children = top.entry->second.children;
        if (top.next >= children.size()) {
            stack.pop_back();
            continue;
        }
        auto child = table.find(children[top.next++]);
        if (child == table.end()) continue;
        if (child->second.visited) {
            top.next = children.size();  // the remaining children are not walked
            continue;
        }
        total.cpu_seconds += child->second.cpu_seconds;
        child->second.visited = true;
        stack.push_back({child, 0});  // invalidates `top`
    }
}

void get_descendants(int pid, std::vector<int>& list) {
    list.clear();
    ProcMap table;
    if (procinfo_setup(table)) return;
    list_descendants(table, pid, list);
}

void list_descendants(ProcMap& table, int pid, std::vector<int>& list) {
    list.clear();
    auto root = table.find(pid);
    if (root == table.end()) return;
    root->second.visited = true;
    struct Frame {
        ProcMap::iterator entry;
        size_t next;
    };
    std::vector<Frame> stack{{root, 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        const std::vector<int>& children = top.entry->second.children;
        if (top.next >= children.size()) {
            stack.pop_back();
            continue;
        }
        int id = children[top.next++];
        list.push_back(id);
        auto child = table.find(id);
        if (child == table.end() || child->second.visited) continue;
        child->second.visited = true;
        stack.push_back({child, 0});  // invalidates `top`
    }
}

int suspend_or_resume_process(int pid, bool resume) {
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    return kill(pid, resume ? SIGCONT : SIGSTOP);
}

bool any_process_exists(std::vector<int>& list) {
    for (int pid : list) {
        if (pid <= 0) continue;  // waitpid would take it for a process group
        int status;
        if (waitpid(pid, &status, WNOHANG) >= 0) return true;
    }
    return false;
}

bool become_subreaper() {
#ifdef __linux__
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) return true;
#endif
    return false;
}
