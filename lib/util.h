// Wall-clock time, sleeping, number checks, and starting, probing and killing
// auxiliary child processes. Nothing here keeps state; every function may be
// called from any thread.
#ifndef ZELTA_LIB_UTIL_H
#define ZELTA_LIB_UTIL_H

// Current wall-clock time in seconds since the epoch, microsecond resolution.
double dtime();

// Sleeps for about `seconds` (negative or NaN counts as 0), resuming after
// interruptions by signals. It stops once 0.01 s or less remains. Blocks only
// the calling thread.
void zelta_sleep(double seconds);

// True when x is neither infinite nor NaN.
bool zelta_is_finite(double x);

// True while pid is a child of the caller that has not ended. A child found to
// have ended is reaped by this call, so a later wait on it fails.
bool process_exists(int pid);

// Sends SIGKILL to pid; returns the result of kill(). A pid of 0 or below
// (which kill() would take as a process group or every process) is refused
// with -1 and errno ESRCH.
int kill_program(int pid);

// Starts `file` with the null-terminated `argv` as a child process, in `dir`
// when it is not null (argc is not used). When `wait` is nonzero it sleeps 3 s
// and fails if the child has already ended by then. Returns 0 with the child's
// id in `pid`, or -1 (no child could be created, or it ended within the 3 s)
// with `pid` unchanged. The child ends with status 1 when `dir` cannot be
// entered, and with errno as status (after "execv: <error>") when execv fails.
int run_program(const char* dir, const char* file, int argc, char* const* argv, double wait,
                int& pid);

#endif
