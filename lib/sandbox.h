// Confining a task with Landlock: a task that asks for it may read and write
// its slot, read and execute the system's own files, its project and its
// program, and nothing else; it opens no TCP connection and signals no
// process outside its own (where the kernel's Landlock ABI has those parts).
//
// Landlock needs no privilege. The ruleset is built in the parent, before
// the fork (sandbox_build: paths are opened, rules added), so that the child
// only has to make two async-signal-safe system calls right before exec
// (sandbox_enforce). The restriction holds for the program and everything it
// starts, for good; processes outside it (the wrapper) can still signal it.
//
// Main thread only, except sandbox_enforce (any single-threaded child).
#ifndef ZELTA_LIB_SANDBOX_H
#define ZELTA_LIB_SANDBOX_H

#include <string>
#include <vector>

// What one task may reach beyond the system's own files.
struct SandboxRequest {
    std::string slot_dir;                 // absolute: read, write, create, remove, execute
    std::vector<std::string> read_exec;   // absolute: read and execute (project, program's dir)
    std::vector<std::string> extra_read;  // <sandbox_read>: read and execute; may be missing
    bool network = false;                 // TCP bind and connect stay allowed
};

// A ruleset ready to be enforced in a child.
struct SandboxRuleset {
    int fd = -1;                     // the ruleset (close-on-exec); -1: nothing to enforce
    int abi = 0;                     // the kernel's Landlock ABI, 0 when it has none
    std::vector<std::string> notes;  // run-log lines: paths of the request not granted
};

// Landlock's ABI version on this kernel, 0 when it is absent or disabled
// (then errno_out, when given, tells why). Asked once, then remembered.
int sandbox_abi(int* errno_out = nullptr);

// One run-log line (without a newline) on what this kernel's Landlock can
// restrict, e.g. "sandbox: Landlock ABI 2: truncation, TCP, device ioctls,
// abstract UNIX sockets and signals not restricted".
std::string sandbox_kernel_line();
// The same line for a given ABI (0: none, err telling why).
std::string sandbox_kernel_line(int abi, int err);

// Builds the ruleset for the request. 0 with rs.fd >= 0; 0 with rs.fd == -1
// when the kernel has no Landlock (the task then runs unconfined); a
// negative error code when the ruleset cannot be made (rs.notes says why).
int sandbox_build(const SandboxRequest& req, SandboxRuleset& rs);

// Closes the ruleset's descriptor (the child holds its own copy).
void sandbox_release(SandboxRuleset& rs);

// In the child, right before exec: no new privileges, then the ruleset is
// enforced on the calling thread and all it starts. 0, or the error number.
// Async-signal-safe.
int sandbox_enforce(int ruleset_fd);

// Why a <sandbox_read> value cannot be granted as it stands (a relative
// path, or the root, which would void the sandbox); null when it can.
const char* sandbox_read_refusal(const std::string& path);

#endif
