#include "lib/util.h"

#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cmath>

locale_t c_locale() {
    // A function-local static is initialised once, even when threads race.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return c;
}

double strtod_c(const char* s, char** end) {
    locale_t c = c_locale();
    return c ? strtod_l(s, end, c) : strtod(s, end);
}

CLocaleScope::CLocaleScope() : saved_((locale_t)0) {
    locale_t c = c_locale();
    if (c) saved_ = uselocale(c);
}

CLocaleScope::~CLocaleScope() {
    if (saved_) uselocale(saved_);
}

double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

void zelta_sleep(double seconds) {
    if (!(seconds > 0)) seconds = 0;  // also NaN
    // Keeps sleep()'s unsigned argument in range; a sleep this long never ends anyway.
    if (seconds > 1e9) seconds = 1e9;
    // Measured on the monotonic clock: a step of the wall clock would
    // otherwise stretch the sleep by the step (an hour back, an hour's sleep).
    double end = monotonic_seconds() + seconds - 0.01;
    double remaining = seconds;
    do {
        if (remaining >= 1) {
            sleep(static_cast<unsigned>(remaining));
        } else {
            usleep(static_cast<useconds_t>(std::fmod(remaining * 1e6, 1e6)));
        }
        // A signal cuts sleep() and usleep() short; go on with what is left.
        remaining = end - monotonic_seconds();
    } while (remaining > 0);
}

bool zelta_is_finite(double x) { return std::isfinite(x); }

double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void sleep_through_signals(double seconds) {
    struct timespec left;
    left.tv_sec = (time_t)seconds;
    left.tv_nsec = (long)((seconds - (double)left.tv_sec) * 1e9);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
