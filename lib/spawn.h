// Creating child processes: the one path by which the system starts a
// program (a task, a daemon, the graphics program, mv, the crash report's
// tools) or copies itself (the runtime's monitor, the job family's guard).
//
// The discipline is written here once. The caller prepares everything the
// child needs (paths, argument and environment vectors, messages) before the
// fork, because the child of a threaded process may only make
// async-signal-safe calls: another thread may have held a lock (malloc's,
// stdio's) at the moment of the fork. Every signal is blocked across the
// fork, so no handler of the parent runs in the child; the child sets every
// signal's disposition to the default (what the parent ignores included:
// an ignored signal survives exec) before it sets its own mask. The child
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
    // end. Such a child changes nothing in the shared memory: exec resets
    // the handlers, the ignored signals are reset in the kernel alone, and
    // the program keeps every signal blocked, whatever mask says.
    void* stack = nullptr;
    size_t stack_size = 0;
    // An O_DIRECTORY descriptor of a cgroup v2 directory the child starts in:
    // it is a member before it can fork, and when spawn_process returns. -1:
    // the caller's cgroup. Not with a stack. The child writes itself into the
    // cgroup's cgroup.procs as its first step; when the kernel refuses that
    // (or the file cannot be opened), spawn_process returns ERR_FORK with
    // errno as the kernel set it and no child exists. A copy of the caller
    // (see spawn_process) starts in the cgroup through clone3 with
    // CLONE_INTO_CGROUP, with the same result; where clone3 is missing
    // (ENOSYS: before 5.3, or a container's seccomp filter) it joins by the
    // write, and if that fails it writes "can't join the cgroup: REASON" to
    // its standard error and ends with exec_failure_status rather than run
    // outside the cgroup.
    int cgroup_fd = -1;
};

constexpr int SPAWN_STATUS_ERRNO = -1;

// Starts the plan's program. 0 with the child's id in pid, or ERR_FORK when
// no process could be created (errno then tells why; pid is left alone).
// What goes wrong in the child after that shows in its exit status.
//
// Without a stack of the caller's, the child runs in the caller's memory
// on a stack this unit keeps for it, as with a stack, and the caller is held
// until the exec; it does reset every disposition and set the plan's mask,
// which changes nothing in the shared memory. No page of the caller is
// copied. While another thread's start holds that stack, and in a build with
// a sanitizer (whose own records in memory must not change under the
// caller), the child is a copy of the process instead (fork, or clone3 into
// the cgroup). Safe to call from any thread, the runtime's small-stacked
// timer thread included.
int spawn_process(const SpawnPlan& plan, pid_t& pid);

// Every signal's disposition back to SIG_DFL, ignored ones included: an
// ignored signal stays ignored across exec, and a handler of the caller has
// no business in a copy that runs on without it. Async-signal-safe; call it
// with every signal blocked (between fork and exec, say), so that no handler
// runs halfway.
void reset_signal_dispositions();

// fork() for a child that goes on running this program (the runtime's
// monitor, the family's guard): every signal is
// blocked across the fork and each side gets the caller's mask back. Returns
// what fork returns, with fork's errno on failure.
pid_t fork_process();

// The system's text for an error number, untranslated and without
// allocating, so that a child may use it between fork and exec.
const char* plain_error_text(int err);

#endif
