// Runs a command as if on an older Linux kernel, so that the wrapper's
// fallbacks can be tried on a new one:
//
//   old_kernel [--kernel X.Y] [--without LIST] [--describe] [--] COMMAND [ARGS...]
//
// System calls the chosen kernel did not have fail with ENOSYS (a seccomp
// filter, inherited by everything COMMAND starts), and before Linux 4.5 the
// cgroup v2 file system is unmounted in a private mount namespace (root only).
// --without adds single system calls by name (clone3, pidfd_open, landlock
// for its three calls, ...) or "cgroup2". --describe prints what is taken away
// and runs nothing.
//
// Presets worth naming (release month in brackets):
//   5.10 (Dec 2020, Debian 11): no Landlock (5.13), epoll_pwait2 (5.11) ...
//   5.4  (Nov 2019, Ubuntu 20.04): also no close_range (5.9), openat2 (5.6),
//        faccessat2 (5.8); clone3 fails with ENOSYS as a stand-in for the
//        missing CLONE_INTO_CGROUP (5.7)
//   4.19 (Oct 2018, Debian 10): also no clone3 or pidfd_open (5.3),
//        pidfd_send_signal (5.1), and on 32-bit the 64-bit time calls (5.1)
//   4.4  (Jan 2016, Ubuntu 16.04): also no statx (4.11), rseq (4.18),
//        copy_file_range (4.5) ..., and no cgroup v2 (4.5)
// What it cannot take away: files a newer kernel adds to a cgroup
// (cgroup.freeze 5.2, cgroup.kill 5.14) and /proc entries.
//
// The C library is not broken by it: glibc falls back from clone3 to clone
// (pthread_create, posix_spawn), from close_range to /proc/self/fd, from the
// 64-bit time calls and statx to the older ones, on ENOSYS exactly.
//
// Exit status: that of COMMAND, 2 for a bad command line, 3 when this host
// cannot provide what was asked (the reason on standard error), 127 when
// COMMAND cannot be executed.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Every architecture numbers the system calls added from Linux 5.1 on alike.
struct SharedCall {
    int nr;
    const char* name;
    int since;  // major * 100 + minor
};
const SharedCall shared_calls[] = {
    {424, "pidfd_send_signal", 501},
    {425, "io_uring_setup", 501},
    {426, "io_uring_enter", 501},
    {427, "io_uring_register", 501},
    {428, "open_tree", 502},
    {429, "move_mount", 502},
    {430, "fsopen", 502},
    {431, "fsconfig", 502},
    {432, "fsmount", 502},
    {433, "fspick", 502},
    {434, "pidfd_open", 503},
    {435, "clone3", 503},
    {436, "close_range", 509},
    {437, "openat2", 506},
    {438, "pidfd_getfd", 506},
    {439, "faccessat2", 508},
    {440, "process_madvise", 510},
    {441, "epoll_pwait2", 511},
    {442, "mount_setattr", 512},
    {443, "quotactl_fd", 514},
    {444, "landlock_create_ruleset", 513},
    {445, "landlock_add_rule", 513},
    {446, "landlock_restrict_self", 513},
    {447, "memfd_secret", 514},
    {448, "process_mrelease", 515},
    {449, "futex_waitv", 516},
    {450, "set_mempolicy_home_node", 517},
    {451, "cachestat", 605},
    {452, "fchmodat2", 606},
    {453, "map_shadow_stack", 606},
    {454, "futex_wake", 607},
    {455, "futex_wait", 607},
    {456, "futex_requeue", 607},
    {457, "statmount", 608},
    {458, "listmount", 608},
    {459, "lsm_get_self_attr", 608},
    {460, "lsm_set_self_attr", 608},
    {461, "lsm_list_modules", 608},
    {462, "mseal", 610},
};
constexpr int first_shared = 424;
constexpr int last_listed = 462;
constexpr int oldest_modelled = 404;
// Above every system call number; the ARM private calls (0x0f0000 on, set_tls
// among them) and the x32 bit lie beyond it and are never refused.
constexpr unsigned table_end = 0xffff;

// Where each architecture's own table stood. The filter covers all of them
// whatever this program was built for: an x86_64 kernel runs i386 programs
// and an aarch64 kernel arm ones.
struct Arch {
    unsigned audit;
    const char* name;
    unsigned after_4_4;  // first number added after Linux 4.4 (copy_file_range, 4.5)
    unsigned time64;     // first of the 64-bit time calls (and i386's direct IPC), 5.1; 0: none
    bool x32;            // x86_64: the x32 calls, numbered from 0x40000000, are filtered too
};
const Arch arches[] = {
    {AUDIT_ARCH_X86_64, "x86_64", 326, 0, true},
    {AUDIT_ARCH_I386, "i386", 377, 393, false},
    {AUDIT_ARCH_AARCH64, "aarch64", 285, 0, false},
    {AUDIT_ARCH_ARM, "arm", 391, 403, false},
};

struct Range {
    unsigned lo, hi;
};

struct Model {
    int version = 0;        // 0: the running kernel's tables
    std::set<int> without;  // shared numbers refused by name
    bool hide_cgroup2 = false;
    std::vector<std::string> refused;  // names, for --describe
};

const SharedCall* find_shared(const std::string& name) {
    for (const SharedCall& c : shared_calls) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

bool parse_version(const char* text, int& version) {
    int major, minor;
    char end;
    if (sscanf(text, "%d.%d%c", &major, &minor, &end) != 2 || major < 1 || minor < 0 ||
        minor > 99) {
        return false;
    }
    version = major * 100 + minor;
    return true;
}

// The shared numbers the model refuses, as ranges.
std::vector<Range> shared_ranges(const Model& m) {
    std::vector<Range> out;
    auto refuse = [&out](unsigned nr, unsigned hi) {
        if (!out.empty() && out.back().hi + 1 == nr) {
            out.back().hi = hi;
        } else {
            out.push_back({nr, hi});
        }
    };
    for (const SharedCall& c : shared_calls) {
        if ((m.version && c.since > m.version) || m.without.count(c.nr)) refuse(c.nr, c.nr);
    }
    if (m.version) refuse(last_listed + 1, table_end);
    return out;
}

std::vector<Range> arch_ranges(const Model& m, const Arch& a) {
    std::vector<Range> out;
    if (m.version && m.version < 405) {
        out.push_back({a.after_4_4, first_shared - 1});
    } else if (m.version && m.version < 501 && a.time64) {
        out.push_back({a.time64, first_shared - 1});
    }
    for (const Range& r : shared_ranges(m)) {
        if (!out.empty() && out.back().hi + 1 == r.lo) {
            out.back().hi = r.hi;
        } else {
            out.push_back(r);
        }
    }
    return out;
}

sock_filter stmt(unsigned short code, unsigned k) { return BPF_STMT(code, k); }
sock_filter jump(unsigned short code, unsigned k, unsigned char jt, unsigned char jf) {
    return BPF_JUMP(code, k, jt, jf);
}

// One architecture's part: the number refused with ENOSYS when in a range,
// else allowed. Jumps are relative, so the part is made on its own.
std::vector<sock_filter> arch_part(const Model& m, const Arch& a) {
    const unsigned enosys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
    std::vector<sock_filter> p;
    p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (a.x32) {
        // An x32 call: the same numbers with bit 30 set; its own calls from
        // 512 on (older ones) pass.
        p.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, 0x40000000, 0, 3));
        p.push_back(stmt(BPF_ALU | BPF_AND | BPF_K, ~0x40000000U));
        p.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, 512, 0, 1));
        p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    for (const Range& r : arch_ranges(m, a)) {
        if (r.lo == r.hi) {
            p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, r.lo, 0, 1));
        } else {
            p.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, r.lo, 0, 2));
            p.push_back(jump(BPF_JMP | BPF_JGT | BPF_K, r.hi, 1, 0));
        }
        p.push_back(stmt(BPF_RET | BPF_K, enosys));
    }
    p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return p;
}

std::vector<sock_filter> whole_filter(const Model& m) {
    std::vector<sock_filter> f;
    f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    for (const Arch& a : arches) {
        std::vector<sock_filter> part = arch_part(m, a);
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, a.audit, 0, (unsigned char)part.size()));
        f.insert(f.end(), part.begin(), part.end());
        // The next test needs the architecture again.
        f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    }
    f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return f;
}

// The cgroup2 mount points in this mount namespace.
std::vector<std::string> cgroup2_mounts() {
    std::vector<std::string> points;
    FILE* f = fopen("/proc/self/mountinfo", "re");
    if (!f) return points;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        const char* dash = strstr(line, " - ");
        char point[1024];
        if (dash && !strncmp(dash + 3, "cgroup2 ", 8) &&
            sscanf(line, "%*s %*s %*s %*s %1023s", point) == 1) {
            points.push_back(point);
        }
    }
    fclose(f);
    return points;
}

int hide_cgroup2(std::string& why) {
    if (unshare(CLONE_NEWNS) != 0) {
        why = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        return -1;
    }
    // Private, so that the unmount stays in this namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("mount --make-rprivate /: ") + strerror(errno);
        return -1;
    }
    for (int round = 0; round < 16; round++) {
        std::vector<std::string> points = cgroup2_mounts();
        if (points.empty()) return 0;
        for (const std::string& p : points) {
            if (umount2(p.c_str(), MNT_DETACH) != 0) {
                why = "umount " + p + ": " + strerror(errno);
                return -1;
            }
        }
    }
    why = "cgroup2 mounts keep appearing";
    return -1;
}

std::string version_text(int v) { return std::to_string(v / 100) + "." + std::to_string(v % 100); }

// One line: the calls the wrapper and the C library would miss by name, the
// rest counted.
void describe(const Model& m) {
    static const std::set<std::string> named = {"pidfd_send_signal",
                                                "pidfd_open",
                                                "clone3",
                                                "close_range",
                                                "openat2",
                                                "faccessat2",
                                                "landlock_create_ruleset",
                                                "landlock_add_rule",
                                                "landlock_restrict_self"};
    std::vector<std::string> names;
    int others = 0;
    for (const SharedCall& c : shared_calls) {
        if (!(m.version && c.since > m.version) && !m.without.count(c.nr)) continue;
        if (named.count(c.name)) {
            names.push_back(c.name);
        } else {
            others++;
        }
    }
    std::string line = m.version ? "kernel " + version_text(m.version) : "this kernel";
    line += ": ENOSYS for ";
    if (names.empty() && !others) line += "nothing";
    for (size_t i = 0; i < names.size(); i++) line += (i ? ", " : "") + names[i];
    if (others) line += (names.empty() ? "" : ", ") + std::to_string(others) + " other calls";
    if (m.version) line += " and later ones";
    if (m.version && m.version < 405) {
        line += "; each architecture's calls after 4.4 (statx, rseq, copy_file_range ...)";
    } else if (m.version && m.version < 501) {
        line += "; the 32-bit architectures' 64-bit time calls";
    }
    line += m.hide_cgroup2 ? "; no cgroup v2" : "; cgroup v2 as the host has it";
    printf("%s\n", line.c_str());
}

int usage() {
    fprintf(stderr,
            "usage: old_kernel [--kernel X.Y] [--without LIST] [--describe] [--] COMMAND "
            "[ARGS...]\n"
            "  LIST: comma-separated system calls (clone3, pidfd_open, pidfd_send_signal,\n"
            "        close_range, ...), landlock (its three calls) or cgroup2\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Model m;
    bool only_describe = false;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (a == "--describe") {
            only_describe = true;
        } else if (a == "--kernel" && i + 1 < argc) {
            if (!parse_version(argv[++i], m.version) || m.version < oldest_modelled) {
                fprintf(stderr, "old_kernel: --kernel %s: give a release from 4.4 on\n", argv[i]);
                return 2;
            }
        } else if (a == "--without" && i + 1 < argc) {
            std::string list = argv[++i];
            for (size_t at = 0; at <= list.size();) {
                size_t comma = list.find(',', at);
                if (comma == std::string::npos) comma = list.size();
                std::string name = list.substr(at, comma - at);
                at = comma + 1;
                if (name.empty()) continue;
                if (name == "cgroup2") {
                    m.hide_cgroup2 = true;
                } else if (name == "landlock") {
                    for (int nr : {444, 445, 446}) m.without.insert(nr);
                } else if (const SharedCall* c = find_shared(name)) {
                    m.without.insert(c->nr);
                } else {
                    fprintf(stderr, "old_kernel: --without: unknown name %s\n", name.c_str());
                    return 2;
                }
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return usage();
        } else {
            break;
        }
    }
    // Before 5.7 clone3 cannot start a child in a cgroup; the filter cannot
    // read clone3's flags, so the whole call goes (as for glibc on 5.2).
    if (m.version && m.version < 507) m.without.insert(435);
    if (m.version && m.version < 405) m.hide_cgroup2 = true;
    if (only_describe) {
        describe(m);
        return 0;
    }
    if (i >= argc) return usage();

    if (m.hide_cgroup2) {
        std::string why;
        if (hide_cgroup2(why) != 0) {
            fprintf(stderr, "old_kernel: can't hide cgroup v2: %s\n", why.c_str());
            return 3;
        }
    }
    std::vector<sock_filter> filter = whole_filter(m);
    sock_fprog prog;
    prog.len = (unsigned short)filter.size();
    prog.filter = filter.data();
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        fprintf(stderr, "old_kernel: PR_SET_NO_NEW_PRIVS: %s\n", strerror(errno));
        return 3;
    }
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
        fprintf(stderr, "old_kernel: can't install the seccomp filter: %s\n", strerror(errno));
        return 3;
    }
    execvp(argv[i], argv + i);
    fprintf(stderr, "old_kernel: can't execute %s: %s\n", argv[i], strerror(errno));
    return 127;
}
