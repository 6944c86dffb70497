#include "lib/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
constexpr uint64_t FS_REFER = 1ULL << 13;       // ABI 2
constexpr uint64_t FS_TRUNCATE = 1ULL << 14;    // ABI 3
constexpr uint64_t FS_IOCTL_DEV = 1ULL << 15;   // ABI 5
constexpr uint64_t FS_ABI1 = (1ULL << 13) - 1;  // execute ... make_sym

// Rights a rule on a file (not a directory) may carry.
constexpr uint64_t FS_FILE_RIGHTS =
    FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_TRUNCATE | FS_IOCTL_DEV;
constexpr uint64_t FS_READ_EXEC = FS_EXECUTE | FS_READ_FILE | FS_READ_DIR;
constexpr uint64_t FS_READ_ONLY = FS_READ_FILE | FS_READ_DIR;
constexpr uint64_t FS_DEVICE_RW = FS_READ_FILE | FS_WRITE_FILE | FS_TRUNCATE | FS_IOCTL_DEV;

constexpr uint64_t NET_BIND_TCP = 1ULL << 0;
constexpr uint64_t NET_CONNECT_TCP = 1ULL << 1;
constexpr uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;
constexpr uint64_t SCOPE_SIGNAL = 1ULL << 1;

// The file-system rights this code knows and the ABI has; later rights
// (the kernel may know more) are left unhandled, hence allowed.
uint64_t handled_fs(int abi) {
    uint64_t fs = FS_ABI1;
    if (abi >= 2) fs |= FS_REFER;
    if (abi >= 3) fs |= FS_TRUNCATE;
    if (abi >= 5) fs |= FS_IOCTL_DEV;
    return fs;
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

std::string sandbox_kernel_line() {
    int err = 0;
    int abi = sandbox_abi(&err);
    return sandbox_kernel_line(abi, err);
}

std::string sandbox_kernel_line(int abi, int err) {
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
    std::string line = "sandbox: Landlock ABI " + std::to_string(abi) + ": ";
    if (open_parts.empty())
        return line + "files, TCP, abstract UNIX sockets and signals restricted";
    for (size_t i = 0; i < open_parts.size(); i++) {
        if (i > 0) line += i + 1 == open_parts.size() ? " and " : ", ";
        line += open_parts[i];
    }
    line += " not restricted";
    if (abi < 2) line += "; links and renames across directories always refused";
    return line;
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
    rs.abi = sandbox_abi();
    if (rs.abi <= 0) return 0;

    RulesetAttr attr;
    memset(&attr, 0, sizeof attr);
    uint64_t fs = handled_fs(rs.abi);
    attr.handled_access_fs = fs;
    size_t size = sizeof(uint64_t);
    if (rs.abi >= 4) {
        size = 2 * sizeof(uint64_t);
        // Handled with no port rule: every TCP bind and connect is refused.
        if (!req.network) attr.handled_access_net = NET_BIND_TCP | NET_CONNECT_TCP;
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
    // Shared memory of MPI and Python's multiprocessing.
    add_path_rule(ruleset, "/dev/shm", fs, fs);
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
    return 0;
}

void sandbox_release(SandboxRuleset& rs) {
    if (rs.fd >= 0) close(rs.fd);
    rs.fd = -1;
}

int sandbox_enforce(int ruleset_fd) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (syscall(__NR_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
    return 0;
}
