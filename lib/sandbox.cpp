#include "lib/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/spawn.h"

// Debian 12's headers (Linux 6.1) know Landlock's first two ABIs only; the
// rest of the interface, as the kernel defines it.
#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif
#ifndef __NR_landlock_add_rule
#define __NR_landlock_add_rule 445
#endif
#ifndef __NR_landlock_restrict_self
#define __NR_landlock_restrict_self 446
#endif
#ifndef LANDLOCK_CREATE_RULESET_VERSION
#define LANDLOCK_CREATE_RULESET_VERSION (1U << 0)
#endif
#ifndef PR_SET_NO_NEW_PRIVS
#define PR_SET_NO_NEW_PRIVS 38
#endif
#ifndef PR_CAP_AMBIENT
#define PR_CAP_AMBIENT 47
#define PR_CAP_AMBIENT_CLEAR_ALL 4
#endif

namespace {

// The kernel's structures, in full: the system header's ruleset attribute
// lacks the fields of later ABIs.
struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;  // ABI 4
    uint64_t scoped;              // ABI 6
};

struct __attribute__((packed)) PathBeneathAttr {
    uint64_t allowed_access;
    int32_t parent_fd;
};

constexpr int RULE_PATH_BENEATH = 1;

constexpr uint64_t FS_EXECUTE = 1ULL << 0;
constexpr uint64_t FS_WRITE_FILE = 1ULL << 1;
constexpr uint64_t FS_READ_FILE = 1ULL << 2;
constexpr uint64_t FS_READ_DIR = 1ULL << 3;
constexpr uint64_t FS_REFER = 1ULL << 13;      // ABI 2
constexpr uint64_t FS_TRUNCATE = 1ULL << 14;   // ABI 3
constexpr uint64_t FS_IOCTL_DEV = 1ULL << 15;  // ABI 5
// Connecting a stream socket to, or sending a datagram to, a pathname UNIX
// socket (probed: see sandbox_later_rights). Binding one is MAKE_SOCK.
constexpr uint64_t FS_CONNECT_UNIX = 1ULL << 16;
constexpr uint64_t FS_ABI1 = (1ULL << 13) - 1;  // execute ... make_sym

// Rights a rule on a file (not a directory) may carry.
constexpr uint64_t FS_FILE_RIGHTS =
    FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_TRUNCATE | FS_IOCTL_DEV;
constexpr uint64_t FS_READ_EXEC = FS_EXECUTE | FS_READ_FILE | FS_READ_DIR;
constexpr uint64_t FS_READ_ONLY = FS_READ_FILE | FS_READ_DIR;
constexpr uint64_t FS_DEVICE_RW = FS_READ_FILE | FS_WRITE_FILE | FS_TRUNCATE | FS_IOCTL_DEV;

constexpr uint64_t NET_BIND_TCP = 1ULL << 0;
constexpr uint64_t NET_CONNECT_TCP = 1ULL << 1;
// Binding a UDP socket, also the kernel's implicit bind at the first connect
// or send; connecting one, or sending to an address (probed).
constexpr uint64_t NET_BIND_UDP = 1ULL << 2;
constexpr uint64_t NET_CONNECT_UDP = 1ULL << 3;
constexpr uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;
constexpr uint64_t SCOPE_SIGNAL = 1ULL << 1;

// The file-system rights this code knows and the kernel has; rights the
// code does not know (the kernel may have more) are left unhandled, hence
// allowed.
uint64_t handled_fs(int abi, unsigned later) {
    uint64_t fs = FS_ABI1;
    if (abi >= 2) fs |= FS_REFER;
    if (abi >= 3) fs |= FS_TRUNCATE;
    if (abi >= 5) fs |= FS_IOCTL_DEV;
    if (later & SANDBOX_PATHNAME_UNIX) fs |= FS_CONNECT_UNIX;
    return fs;
}

// Whether the kernel takes a ruleset that handles these rights.
bool kernel_accepts(const RulesetAttr& attr, size_t size) {
    long fd = syscall(__NR_landlock_create_ruleset, &attr, size, 0);
    if (fd < 0) return false;
    close((int)fd);
    return true;
}

// The system's own files: read and execute; what is missing is skipped.
const char* const SYSTEM_READ_EXEC[] = {"/usr", "/bin", "/sbin", "/etc", "/opt"};
const char* const SYSTEM_READ_ONLY[] = {"/proc", "/sys"};
const char* const DEVICES_RW[] = {"/dev/null", "/dev/zero", "/dev/tty"};
const char* const DEVICES_READ[] = {"/dev/random", "/dev/urandom"};

// Adds a rule for path with the rights it may carry. 0, or the errno of
// the open or of the rule.
int add_path_rule(int ruleset, const std::string& path, uint64_t allowed, uint64_t handled) {
    int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    if (!S_ISDIR(st.st_mode)) allowed &= FS_FILE_RIGHTS;
    PathBeneathAttr attr;
    attr.allowed_access = allowed & handled;
    attr.parent_fd = fd;
    int err = 0;
    if (attr.allowed_access != 0 &&
        syscall(__NR_landlock_add_rule, ruleset, RULE_PATH_BENEATH, &attr, 0) != 0) {
        err = errno;
    }
    close(fd);
    return err;
}

// "/lib", "/lib32", "/lib64", "/libx32": whatever the root holds of them.
std::vector<std::string> library_dirs() {
    std::vector<std::string> out;
    DirHandle d = dir_open("/");
    if (!d) return out;
    char name[256];
    while (dir_scan(name, d, sizeof name) == 0) {
        if (strncmp(name, "lib", 3) == 0) out.push_back(std::string("/") + name);
    }
    dir_close(d);
    return out;
}

// The path with ".", ".." and repeated slashes taken out, as text (the path
// need not exist).
std::string lexically_normal(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(at, slash - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// Writes text whole to a file of /proc/self. 0, or the error number.
// Async-signal-safe.
int write_proc_file(const char* path, const char* text) {
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    size_t len = strlen(text);
    ssize_t w;
    do {
        w = write(fd, text, len);
    } while (w < 0 && errno == EINTR);
    int err = w == (ssize_t)len ? 0 : (w < 0 ? errno : EIO);
    close(fd);
    return err;
}

// "/proc/self/fd/N" into buf (at least 32 bytes), without the C library's
// formatting, which is not async-signal-safe.
void fd_path(int fd, char* buf) {
    static const char prefix[] = "/proc/self/fd/";
    memcpy(buf, prefix, sizeof prefix - 1);
    char digits[12];
    int n = 0;
    unsigned v = (unsigned)fd;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v && n < (int)sizeof digits);
    char* out = buf + sizeof prefix - 1;
    while (n > 0) *out++ = digits[--n];
    *out = '\0';
}

// Covers the file with /dev/null in the caller's mount namespace, if the
// path still names the file it named when the plan was made. The mount goes
// through a descriptor opened without following a link, so that a link put
// in the file's place covers nothing elsewhere. 0, or the error number.
int cover_with_dev_null(const SandboxHiddenFile& h) {
    int fd;
    do {
        fd = open(h.path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (st.st_dev != h.dev || st.st_ino != h.ino || (st.st_mode & S_IFMT) != h.type) {
        err = ESTALE;  // replaced since the plan was made
    } else {
        char path[32];
        fd_path(fd, path);
        if (mount("/dev/null", path, nullptr, MS_BIND, nullptr) != 0) err = errno;
    }
    close(fd);
    return err;
}

// The highest capability number this kernel knows; 63 (the most the
// interface can carry) when it does not say: the drop then stops at the
// first number the kernel refuses as unknown.
int last_capability() {
    std::string text;
    if (read_whole_file(-1, "/proc/sys/kernel/cap_last_cap", text)) {
        int v = atoi(text.c_str());
        if (v > 0 && v < 64) return v;
    }
    return 63;
}

// The namespaces a confined task gets where the probe found them, and the
// maps of its user namespace; made once.
struct NamespacePlan {
    bool probed = false;
    int flags = 0;  // 0: none (err and step say why)
    int err = 0;
    std::string step;
    std::string uid_map, gid_map;
};

NamespacePlan& namespace_plan() {
    static NamespacePlan plan;
    return plan;
}

// Takes the steps of a confinement in a child of its own (a copy of this
// process that only makes system calls) and tells how far they got: 0, or
// the error with step set.
int try_in_child(const SandboxConfinement& c, std::string& step) {
    int result[2] = {-1, -1};
    if (pipe2(result, O_CLOEXEC) != 0) {
        step = "make a pipe to the probe";
        return errno;
    }
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t child = fork();
    int fork_err = errno;
    if (child == 0) {
        // Every signal stays blocked: the parent's handlers must not run here.
        close(result[0]);
        const char* failed = "";
        int err = sandbox_confine(c, &failed);
        struct {
            int err;
            char step[60];
        } report;
        memset(&report, 0, sizeof report);
        report.err = err;
        strncpy(report.step, failed, sizeof report.step - 1);
        ssize_t w;
        do {
            w = write(result[1], &report, sizeof report);
        } while (w < 0 && errno == EINTR);
        _exit(0);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(result[1]);
    if (child < 0) {
        close(result[0]);
        step = "start the probe";
        return fork_err;
    }
    struct {
        int err;
        char step[60];
    } report;
    memset(&report, 0, sizeof report);
    ssize_t got;
    do {
        got = read(result[0], &report, sizeof report);
    } while (got < 0 && errno == EINTR);
    close(result[0]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got != (ssize_t)sizeof report) {
        step = "probe the namespaces";
        return EIO;
    }
    report.step[sizeof report.step - 1] = '\0';
    step = report.step;
    return report.err;
}

// Tries the namespaces once: mount and IPC as they are where the wrapper may
// make them (root), else inside a user namespace of the task's own, each
// with the mounts made slaves and /dev/null covered with itself.
void probe_namespaces(NamespacePlan& plan) {
    plan.probed = true;
    plan.uid_map = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1\n";
    plan.gid_map = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1\n";
    struct stat st;
    if (stat("/dev/null", &st) != 0 || !S_ISCHR(st.st_mode)) {
        plan.err = ENODEV;
        plan.step = "find /dev/null";
        return;
    }
    // The probe covers /dev/null with itself, in its own mount namespace.
    SandboxHiddenFile probe_file{"/dev/null", st.st_dev, st.st_ino, st.st_mode & S_IFMT};
    std::vector<int> tries;
    if (geteuid() == 0) tries.push_back(CLONE_NEWNS | CLONE_NEWIPC);
    tries.push_back(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC);
    for (int flags : tries) {
        SandboxConfinement c;
        c.unshare_flags = flags;
        c.hidden = &probe_file;
        c.hidden_count = 1;
        if (flags & CLONE_NEWUSER) {
            c.uid_map = plan.uid_map.c_str();
            c.gid_map = plan.gid_map.c_str();
        }
        plan.err = try_in_child(c, plan.step);
        if (plan.err == 0) {
            plan.flags = flags;
            return;
        }
    }
}

}  // namespace

int sandbox_abi(int* errno_out) {
    static int abi = -1;
    static int abi_errno = 0;
    if (abi < 0) {
        long v = syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
        abi_errno = v < 0 ? errno : 0;
        abi = v < 0 ? 0 : (int)v;
    }
    if (errno_out) *errno_out = abi_errno;
    return abi;
}

unsigned sandbox_later_rights() {
    static int later = -1;
    if (later < 0) {
        later = 0;
        int abi = sandbox_abi();
        RulesetAttr attr;
        memset(&attr, 0, sizeof attr);
        attr.handled_access_fs = FS_CONNECT_UNIX;
        if (abi >= 1 && kernel_accepts(attr, sizeof(uint64_t))) later |= SANDBOX_PATHNAME_UNIX;
        memset(&attr, 0, sizeof attr);
        attr.handled_access_net = NET_BIND_UDP | NET_CONNECT_UDP;
        if (abi >= 4 && kernel_accepts(attr, 2 * sizeof(uint64_t))) later |= SANDBOX_UDP;
    }
    return (unsigned)later;
}

std::string sandbox_kernel_line() {
    int err = 0;
    int abi = sandbox_abi(&err);
    return sandbox_kernel_line(abi, err, sandbox_later_rights());
}

std::string sandbox_kernel_line(int abi, int err, unsigned later_rights) {
    if (abi <= 0) {
        return std::string("sandbox: no Landlock in this kernel (") + plain_error_text(err) +
               "): sandboxed tasks run unconfined";
    }
    std::vector<const char*> open_parts;
    if (abi < 3) open_parts.push_back("truncation");
    if (abi < 4) open_parts.push_back("TCP");
    if (abi < 5) open_parts.push_back("device ioctls");
    if (abi < 6) {
        open_parts.push_back("abstract UNIX sockets");
        open_parts.push_back("signals");
    }
    if (!(later_rights & SANDBOX_UDP)) open_parts.push_back("UDP");
    if (!(later_rights & SANDBOX_PATHNAME_UNIX)) open_parts.push_back("pathname UNIX sockets");
    std::string line = "sandbox: Landlock ABI " + std::to_string(abi) + ": ";
    if (open_parts.empty()) {
        return line +
               "files, TCP, UDP, pathname UNIX sockets, abstract UNIX sockets and signals "
               "restricted";
    }
    for (size_t i = 0; i < open_parts.size(); i++) {
        if (i > 0) line += i + 1 == open_parts.size() ? " and " : ", ";
        line += open_parts[i];
    }
    line += " not restricted";
    if (abi < 2) line += "; links and renames across directories always refused";
    return line;
}

int sandbox_namespaces(std::string* why) {
    NamespacePlan& plan = namespace_plan();
    if (!plan.probed) probe_namespaces(plan);
    if (why) *why = plan.step;
    return plan.err;
}

std::string sandbox_namespace_line() {
    if (sandbox_abi() <= 0) return "";  // no task is confined: the kernel's line says so
    std::string why;
    int err = sandbox_namespaces(&why);
    return err ? sandbox_namespace_line(why, err) : std::string();
}

std::string sandbox_namespace_line(const std::string& why, int err) {
    return "sandbox: control channel reachable by confined tasks: no namespaces of their own "
           "(can't " +
           why + ": " + plain_error_text(err) +
           "); a task can read the client's requests and swallow them";
}

const char* sandbox_read_refusal(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        return "not an absolute path: it would be read relative to wherever the task runs";
    }
    if (lexically_normal(path) == "/") return "the whole file system: it would void the sandbox";
    return nullptr;
}

int sandbox_build(const SandboxRequest& req, SandboxRuleset& rs) {
    rs.fd = -1;
    rs.confinement = SandboxConfinement();
    rs.abi = sandbox_abi();
    if (rs.abi <= 0) return 0;

    unsigned later = sandbox_later_rights();
    RulesetAttr attr;
    memset(&attr, 0, sizeof attr);
    uint64_t fs = handled_fs(rs.abi, later);
    attr.handled_access_fs = fs;
    size_t size = sizeof(uint64_t);
    if (rs.abi >= 4) {
        size = 2 * sizeof(uint64_t);
        // Handled with no port rule: every bind and connect is refused, and
        // with UDP every datagram sent (the implicit bind, then the send).
        if (!req.network) {
            attr.handled_access_net = NET_BIND_TCP | NET_CONNECT_TCP;
            if (later & SANDBOX_UDP) attr.handled_access_net |= NET_BIND_UDP | NET_CONNECT_UDP;
        }
    }
    if (rs.abi >= 6) {
        size = sizeof(RulesetAttr);
        attr.scoped = SCOPE_ABSTRACT_UNIX_SOCKET | SCOPE_SIGNAL;
    }
    int ruleset = (int)syscall(__NR_landlock_create_ruleset, &attr, size, 0);
    if (ruleset < 0) {
        rs.notes.push_back(std::string("sandbox: can't create a Landlock ruleset: ") +
                           plain_error_text(errno));
        return ERR_INVALID_PARAM;
    }

    // The slot is the task's own: without it the task cannot run at all.
    // It is the one place where the task may connect to UNIX sockets (its
    // own processes'): the volunteer's agents and buses are elsewhere.
    int err = add_path_rule(ruleset, req.slot_dir, fs, fs);
    if (err) {
        rs.notes.push_back("sandbox: can't grant the slot directory " + req.slot_dir + ": " +
                           plain_error_text(err));
        close(ruleset);
        return ERR_INVALID_PARAM;
    }
    for (const char* p : SYSTEM_READ_EXEC) add_path_rule(ruleset, p, FS_READ_EXEC, fs);
    for (const std::string& p : library_dirs()) add_path_rule(ruleset, p, FS_READ_EXEC, fs);
    for (const char* p : SYSTEM_READ_ONLY) add_path_rule(ruleset, p, FS_READ_ONLY, fs);
    for (const char* p : DEVICES_RW) add_path_rule(ruleset, p, FS_DEVICE_RW, fs);
    for (const char* p : DEVICES_READ) add_path_rule(ruleset, p, FS_READ_FILE | FS_IOCTL_DEV, fs);
    // Shared memory of MPI and Python's multiprocessing: their files, not
    // their sockets (which are in TMPDIR, in the slot).
    add_path_rule(ruleset, "/dev/shm", fs & ~FS_CONNECT_UNIX, fs);
    for (const std::string& p : req.read_exec) {
        err = add_path_rule(ruleset, p, FS_READ_EXEC, fs);
        if (err) {
            rs.notes.push_back("sandbox: can't grant " + p +
                               " (read and execute): " + plain_error_text(err));
        }
    }
    for (const std::string& p : req.extra_read) {
        // A link to the root would void the sandbox as much as "/" itself.
        char real[PATH_MAX];
        const char* refusal = sandbox_read_refusal(p);
        if (!refusal && realpath(p.c_str(), real) && strcmp(real, "/") == 0) {
            refusal = "it leads to the whole file system, which would void the sandbox";
        }
        if (refusal) {
            rs.notes.push_back("sandbox: <sandbox_read> " + p + " refused: " + refusal);
            continue;
        }
        err = add_path_rule(ruleset, p, FS_READ_EXEC, fs);
        if (err) {
            rs.notes.push_back("sandbox: <sandbox_read> " + p +
                               " not granted: " + plain_error_text(err));
        }
    }
    rs.fd = ruleset;
    rs.confinement.ruleset_fd = ruleset;
    rs.confinement.last_cap = last_capability();

    // Namespaces of the task's own, where the control channel is covered.
    NamespacePlan& ns = namespace_plan();
    if (!ns.probed) probe_namespaces(ns);
    if (ns.flags) {
        rs.confinement.unshare_flags = ns.flags;
        if (ns.flags & CLONE_NEWUSER) {
            rs.uid_map = ns.uid_map;
            rs.gid_map = ns.gid_map;
            rs.confinement.uid_map = rs.uid_map.c_str();
            rs.confinement.gid_map = rs.gid_map.c_str();
        }
        rs.hidden_paths.clear();
        rs.hidden.clear();
        for (const std::string& p : req.hidden) {
            struct stat st;
            if (lstat(p.c_str(), &st) != 0) continue;  // not made (yet): nothing to cover
            if (!S_ISREG(st.st_mode)) {
                rs.notes.push_back("sandbox: " + p + " is not a regular file: not covered");
                continue;
            }
            rs.hidden_paths.push_back(p);
            rs.hidden.push_back({nullptr, st.st_dev, st.st_ino, S_IFREG});
        }
        for (size_t i = 0; i < rs.hidden.size(); i++)
            rs.hidden[i].path = rs.hidden_paths[i].c_str();
        rs.confinement.hidden = rs.hidden.data();
        rs.confinement.hidden_count = rs.hidden.size();
    }
    return 0;
}

void sandbox_release(SandboxRuleset& rs) {
    if (rs.fd >= 0) close(rs.fd);
    rs.fd = -1;
    rs.confinement.ruleset_fd = -1;
}

int sandbox_confine(const SandboxConfinement& c, const char** step) {
    const char* ignored;
    if (!step) step = &ignored;
    if (c.unshare_flags) {
        *step = "make the task's namespaces";
        if (unshare(c.unshare_flags) != 0) return errno;
        if (c.uid_map && c.gid_map) {
            // An unprivileged process may map only its own ids, and its
            // group only once setgroups is denied.
            *step = "map the task's user and group";
            int err = write_proc_file("/proc/self/setgroups", "deny");
            if (!err) err = write_proc_file("/proc/self/uid_map", c.uid_map);
            if (!err) err = write_proc_file("/proc/self/gid_map", c.gid_map);
            if (err) return err;
        }
        // Slaves: the host's mounts still reach the task, and nothing it
        // mounts here (the covers) reaches back to the host.
        *step = "make the task's mounts slaves";
        if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return errno;
        *step = "cover the control channel";
        for (size_t i = 0; i < c.hidden_count; i++) {
            int err = cover_with_dev_null(c.hidden[i]);
            if (err) return err;
        }
    }
    if (c.last_cap >= 0) {
        *step = "drop the task's capabilities";
        for (int cap = 0; cap <= c.last_cap; cap++) {
            if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
            // EINVAL: past the kernel's last. EPERM: this process may not
            // lower the bounding set (no CAP_SETPCAP), and with no new
            // privileges exec gives nothing beyond the permitted set, which
            // goes to nothing below.
            if (errno == EINVAL || errno == EPERM) break;
            return errno;
        }
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
            return errno;  // EINVAL: a kernel before 4.3, which has no ambient set
        }
        struct {
            uint32_t version;
            int pid;
        } header = {0x20080522, 0};  // _LINUX_CAPABILITY_VERSION_3
        struct {
            uint32_t effective, permitted, inheritable;
        } none[2];
        memset(none, 0, sizeof none);
        if (syscall(SYS_capset, &header, none) != 0) return errno;
    }
    if (c.ruleset_fd >= 0) {
        *step = "enforce the Landlock ruleset";
        int err = sandbox_enforce(c.ruleset_fd);
        if (err) return err;
    }
    *step = "";
    return 0;
}

int sandbox_enforce(int ruleset_fd) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (syscall(__NR_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
    return 0;
}
