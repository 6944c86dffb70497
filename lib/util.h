// Wall-clock and monotonic time, sleeping, number checks and numbers in the C locale.
// Nothing here keeps state but the C locale object, made once; every function
// may be called from any thread.
#ifndef ZELTA_LIB_UTIL_H
#define ZELTA_LIB_UTIL_H

#include <locale.h>

// Current wall-clock time in seconds since the epoch, microsecond resolution:
// for times that are shown or stored. It jumps when the clock is set, so an
// interval or a deadline is measured with monotonic_seconds().
double dtime();

// Sleeps for about `seconds` (negative or NaN counts as 0) on the monotonic
// clock, resuming after interruptions by signals. It stops once 0.01 s or
// less remains. Blocks only the calling thread.
void zelta_sleep(double seconds);

// Seconds on the monotonic clock, which a change of the wall clock does not
// move: for deadlines and intervals within one run.
double monotonic_seconds();

// Sleeps `seconds` whole, resumed after signals (the runtime's interval timer
// interrupts the main thread ten times a second).
void sleep_through_signals(double seconds);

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

#endif
