// Confining a task: a task that asks for it may read and write its slot,
// read and execute the system's own files, its project and its program, and
// nothing else; it opens no TCP connection, sends no UDP datagram, reaches no
// UNIX socket outside its slot and signals no process outside its own (where
// the kernel's Landlock ABI has those parts). It cannot reach the client's
// control channel (namespaces of its own, where the system lets the wrapper
// make them) and runs without capabilities, also when the wrapper is root.
//
// Landlock needs no privilege. Everything is prepared in the parent, before
// the fork (sandbox_build: paths opened, rules added, the namespaces' steps
// written out), so that the child only makes async-signal-safe system calls
// right before exec (sandbox_confine). The restriction holds for the program
// and everything it starts, for good; processes outside it (the wrapper) can
// still signal it.
//
// Main thread only, except sandbox_confine and sandbox_enforce (any
// single-threaded child).
#ifndef ZELTA_LIB_SANDBOX_H
#define ZELTA_LIB_SANDBOX_H

#include <sys/types.h>

#include <string>
#include <vector>

// What one task may reach beyond the system's own files.
struct SandboxRequest {
    std::string slot_dir;                 // absolute: read, write, create, remove, execute,
                                          // connect to UNIX sockets
    std::vector<std::string> read_exec;   // absolute: read and execute (project, program's dir)
    std::vector<std::string> extra_read;  // <sandbox_read>: read and execute; may be missing
    bool network = false;                 // TCP and UDP stay allowed
    // Absolute paths of regular files the task must neither read nor write
    // (the client's control channel): covered by /dev/null in the task's
    // own mount namespace. A missing one is skipped.
    std::vector<std::string> hidden;
};

// A file covered in the child; dev, ino and type (S_IFMT bits) are what
// the path named when the plan was made, so that a link or another file
// put in its place meanwhile is not covered.
struct SandboxHiddenFile {
    const char* path;
    dev_t dev;
    ino_t ino;
    mode_t type;
};

// The child's steps, in this order: namespaces of its own (unshare_flags;
// with a user namespace, its uid and gid mapped to themselves), the mounts
// made slaves and the hidden files covered; no capabilities (the bounding
// set up to last_cap, the ambient set, then effective, permitted and
// inheritable); no new privileges and the Landlock ruleset. Plain data the
// child only reads.
struct SandboxConfinement {
    int unshare_flags = 0;          // 0: the wrapper's namespaces
    const char* uid_map = nullptr;  // with CLONE_NEWUSER: "UID UID 1\n"
    const char* gid_map = nullptr;  // and "GID GID 1\n"
    const SandboxHiddenFile* hidden = nullptr;
    size_t hidden_count = 0;
    int last_cap = -1;  // drop every capability 0..last_cap; -1: keep them
    int ruleset_fd = -1;
};

// What sandbox_build made. The confinement points into this record, which
// must therefore stay where it is (it cannot be copied) until the child has
// been created.
struct SandboxRuleset {
    int fd = -1;                     // the ruleset (close-on-exec); -1: nothing to enforce
    int abi = 0;                     // the kernel's Landlock ABI, 0 when it has none
    std::vector<std::string> notes;  // run-log lines: paths of the request not granted
    SandboxConfinement confinement;  // for SpawnPlan::sandbox
    std::string uid_map, gid_map;
    std::vector<std::string> hidden_paths;
    std::vector<SandboxHiddenFile> hidden;

    SandboxRuleset() = default;
    SandboxRuleset(const SandboxRuleset&) = delete;
    SandboxRuleset& operator=(const SandboxRuleset&) = delete;
};

// Landlock's ABI version on this kernel, 0 when it is absent or disabled
// (then errno_out, when given, tells why). Asked once, then remembered.
int sandbox_abi(int* errno_out = nullptr);

// Rights of later ABIs this code handles where the running kernel accepts
// them (create_ruleset refuses a bit it does not know with EINVAL); found
// once, then remembered.
constexpr unsigned SANDBOX_PATHNAME_UNIX = 1u << 0;  // connecting to pathname UNIX sockets
constexpr unsigned SANDBOX_UDP = 1u << 1;            // binding, connecting and sending UDP
unsigned sandbox_later_rights();

// One run-log line (without a newline) on what this kernel's Landlock can
// restrict, e.g. "sandbox: Landlock ABI 2: truncation, TCP, device ioctls,
// abstract UNIX sockets, signals, UDP and pathname UNIX sockets not
// restricted".
std::string sandbox_kernel_line();
// The same line for a given ABI (0: none, err telling why) and the later
// rights it has (SANDBOX_PATHNAME_UNIX, SANDBOX_UDP).
std::string sandbox_kernel_line(int abi, int err, unsigned later_rights = 0);

// Whether confined tasks get namespaces of their own (mount and IPC, in a
// user namespace of their own unless the wrapper may make them itself),
// where the control channel is hidden from them: 0, or the error of the
// step that failed (why, when given, then names it). Tried once by a child
// that takes the steps, then remembered.
int sandbox_namespaces(std::string* why = nullptr);
// The run-log line for that: "" when the namespaces are there, else what a
// confined task can then reach.
std::string sandbox_namespace_line();
// The same line for a failed step's text and error.
std::string sandbox_namespace_line(const std::string& why, int err);

// Builds the confinement for the request. 0 with rs.fd >= 0; 0 with rs.fd
// == -1 when the kernel has no Landlock (the task then runs unconfined);
// a negative error code when the ruleset cannot be made (rs.notes says
// why).
int sandbox_build(const SandboxRequest& req, SandboxRuleset& rs);

// Closes the ruleset's descriptor (the child holds its own copy).
void sandbox_release(SandboxRuleset& rs);

// In the child, right before exec: the confinement's steps. 0, or the
// error number, with step set to the words for the step that failed (e.g.
// "enforce the Landlock ruleset"). Async-signal-safe; not in a child that
// shares the caller's memory (a user namespace needs a process of its own).
int sandbox_confine(const SandboxConfinement& c, const char** step);

// No new privileges, then the ruleset enforced on the calling thread and
// all it starts: the last of sandbox_confine's steps. 0, or the error
// number. Async-signal-safe.
int sandbox_enforce(int ruleset_fd);

// Why a <sandbox_read> value cannot be granted as it stands (a relative
// path, or the root, which would void the sandbox); null when it can.
const char* sandbox_read_refusal(const std::string& path);

#endif
