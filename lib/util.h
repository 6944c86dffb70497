// Wall-clock time, sleeping, number checks, numbers in the C locale, and
// starting, probing and killing auxiliary child processes. Nothing here keeps
// state but the C locale object, made once; every function may be called from
// any thread.
#ifndef ZELTA_LIB_UTIL_H
#define ZELTA_LIB_UTIL_H

#include <locale.h>

// Current wall-clock time in seconds since the epoch, microsecond resolution.
double dtime();

// Sleeps for about `seconds` (negative or NaN counts as 0), resuming after
// interruptions by signals. It stops once 0.01 s or less remains. Blocks only
// the calling thread.
void zelta_sleep(double seconds);

// True when x is neither infinite nor NaN.
bool zelta_is_finite(double x);

// Every number in the system's files and messages is written with a decimal
// point, so it is read and written in the C locale whatever LC_NUMERIC the
// process (an application linking the runtime) has chosen.
//
// The C locale object, made on the first call (thread-safe) and kept for the
// life of the process; (locale_t)0 if it could not be made.
locale_t c_locale();
// strtod in the C locale.
double strtod_c(const char* s, char** end);
// Makes the calling thread format and scan numbers in the C locale (the printf
// and scanf families) until the end of the scope; other threads keep theirs.
class CLocaleScope {
   public:
    CLocaleScope();
    ~CLocaleScope();
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

   private:
    locale_t saved_;  // the thread's locale before, (locale_t)0 when unchanged
};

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
