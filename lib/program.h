// Auxiliary programs: starting one as a child process, probing it and
// killing it (the runtime's graphics programs). Every function may be called
// from any thread; none keeps state. A program is started through
// spawn_process (lib/spawn.h), the one path by which the system starts one.
#ifndef ZELTA_LIB_PROGRAM_H
#define ZELTA_LIB_PROGRAM_H

// Starts `file` with the null-terminated `argv` as a child process, in `dir`
// when it is not null (argc is not used). When `wait` is nonzero it sleeps 3 s
// and fails if the child has already ended by then. Returns 0 with the child's
// id in `pid`, or -1 (no child could be created, or it ended within the 3 s)
// with `pid` unchanged. The child ends with status 1 when `dir` cannot be
// entered, and with errno as status (after "execv: <error>") when execv fails.
int run_program(const char* dir, const char* file, int argc, char* const* argv, double wait,
                int& pid);

// True while pid is a child of the caller that has not ended. A child found to
// have ended is reaped by this call, so a later wait on it fails and its id
// must not be signalled again: it may already belong to another process.
// False for any process that is not the caller's child.
bool child_running_or_reap(int pid);

// Sends SIGKILL to pid; returns the result of kill(). A pid of 0 or below
// (which kill() would take as a process group or every process) is refused
// with -1 and errno ESRCH. Only for a child the caller has not reaped: until
// it is reaped its id cannot pass to another process.
int kill_program(int pid);

#endif
