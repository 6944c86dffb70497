// Creating child processes: the one path by which the system starts a
// program (a task, a daemon, the graphics program, mv, the crash report's
// tools) or copies itself (the runtime's monitor, the job family's guard).
//
// The discipline is written here once. The caller prepares everything the
// child needs (paths, argument and environment vectors, messages) before the
// fork, because the child of a threaded process may only make
// async-signal-safe calls: another thread may have held a lock (malloc's,
// stdio's) at the moment of the fork. Every signal is blocked across the
// fork, so no handler of the parent runs in the child; the child resets the
// parent's handlers to their defaults before it sets its own mask. The child
// ends with _exit, never running the parent's exit handlers.
#ifndef ZELTA_LIB_SPAWN_H
#define ZELTA_LIB_SPAWN_H

#include <stddef.h>
#include <sys/types.h>

struct SandboxConfinement;

// Where one standard stream of the child comes from. Left as it is when
// neither fd nor path is set, nor refused.
struct SpawnStream {
    int fd = -1;                 // made the stream with dup2 when >= 0 (its number is kept
                                 // open across exec even when it is the stream's own)
    const char* path = nullptr;  // else opened with flags (mode 0666) as the stream
    int flags = 0;
    // The caller could not open the stream (a file it refused or did not
    // find): the child fails as it would if path could not be opened.
    bool refused = false;
    const char* failure_text = nullptr;  // to standard error when path cannot be opened, or
                                         // the stream is refused
};

// The signal mask the program starts with.
enum class SpawnMask {
    caller,  // the caller's mask at the time of the call
    none,    // nothing blocked
    all,     // everything blocked, as it is across the fork
};

// Everything a child needs. The plan and all it points to must stay valid
// until spawn_process returns; nothing in it is changed.
struct SpawnPlan {
    const char* path = nullptr;              // the executable, run with execve
    char* const* argv = nullptr;             // null-terminated
    char* const* envp = nullptr;             // null-terminated; null: the caller's environment
    SpawnStream streams[3];                  // standard input, output and error, set up in the
                                             // order output, input, error
    int open_failure_status = 1;             // exit status when a stream's path cannot be opened
    const char* dir = nullptr;               // entered before exec when set
    const char* dir_failure_text = nullptr;  // to standard error when it cannot be entered
    int dir_failure_status = 1;
    // Written to standard error, followed by the system's text for the error
    // and a newline, when exec fails; nothing when null.
    const char* exec_failure_label = nullptr;
    int exec_failure_status = 127;  // SPAWN_STATUS_ERRNO: the error number itself
    SpawnMask mask = SpawnMask::caller;
    bool die_with_parent = false;    // killed when the caller ends; ends at once when it
                                     // has ended already (Linux)
    bool new_session = false;        // a session (and process group) of its own
    bool new_process_group = false;  // a process group of its own in the caller's session
    bool lowest_priority = false;    // scheduling priority 19
    // A confinement (lib/sandbox.h: namespaces, capabilities dropped, the
    // Landlock ruleset) taken right before exec, after the streams and the
    // directory; when a step fails the child writes sandbox_failure_text,
    // the step's words ("enforce the Landlock ruleset"), ": " and the
    // system's text, and ends with sandbox_failure_status. Null: none. Not
    // with a stack.
    const SandboxConfinement* sandbox = nullptr;
    const char* sandbox_failure_text = nullptr;
    int sandbox_failure_status = 1;
    // Every descriptor from 3 up is closed as the last step before exec, so
    // that the program inherits none the caller did not mark close-on-exec
    // (its own, or one the caller inherited: a client's open file).
    bool close_descriptors = false;
    // With a stack, the child runs on it in this process's memory until it
    // executes the program (clone with CLONE_VM | CLONE_VFORK, as posix_spawn
    // does): no fork handlers run and no lock is needed, so a crash handler
    // can start a program. The caller is held until the exec or the child's
    // end. Such a child changes nothing in the shared memory: it resets no
    // handler (exec does) and the program keeps every signal blocked,
    // whatever mask says.
    void* stack = nullptr;
    size_t stack_size = 0;
    // An O_DIRECTORY descriptor of a cgroup v2 directory the child starts in
    // (clone3 with CLONE_INTO_CGROUP: it is a member from its first instant,
    // before it can fork). -1: the caller's cgroup. Not with a stack. When
    // the kernel refuses the cgroup, spawn_process returns ERR_FORK with
    // errno as clone3 set it and no child exists. Where clone3 is missing
    // (ENOSYS: before 5.3, or a container's seccomp filter), the child writes
    // itself into the cgroup's cgroup.procs as its first step, still before
    // it can fork; if that write fails, it writes "can't join the cgroup:
    // REASON" to its standard error and ends with exec_failure_status rather
    // than run outside the cgroup.
    int cgroup_fd = -1;
};

constexpr int SPAWN_STATUS_ERRNO = -1;

// Starts the plan's program. 0 with the child's id in pid, or ERR_FORK when
// no process could be created (errno then tells why; pid is left alone).
// What goes wrong in the child after that shows in its exit status.
int spawn_process(const SpawnPlan& plan, pid_t& pid);

// fork() for a child that goes on running this program (the runtime's
// monitor, the family's guard): every signal is
// blocked across the fork and each side gets the caller's mask back. Returns
// what fork returns, with fork's errno on failure.
pid_t fork_process();

// The system's text for an error number, untranslated and without
// allocating, so that a child may use it between fork and exec.
const char* plain_error_text(int err);

#endif
