// A library to preload (LD_PRELOAD) into the programs a test runs, so that
// the test can step their wall clock back or forward in the middle of a run
// without setting the machine's: clock_gettime of CLOCK_REALTIME and
// CLOCK_REALTIME_COARSE, gettimeofday and time give the real wall clock plus
// an offset. Every other clock is left alone, and so is what the kernel
// measures itself (sleeps, timers, timeouts): what a step shows up is the
// programs' own arithmetic on wall-clock times.
//
// The offset, in seconds (say "-3600"), is the content of the file that
// ZELTA_CLOCK_SHIFT_FILE names; no variable, no file or no number is an
// offset of 0. The file is read again at most every 20 ms by the monotonic
// clock, so a step the test writes is seen within 20 ms by each process.
//
// Only system calls, no allocation and no stdio: the functions stay
// async-signal-safe and may be called from any thread.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define REREAD_NS 20000000LL

static atomic_llong offset_ns;
static atomic_llong next_read_ns;  // on the monotonic clock; 0 before the first read

static int real_clock(clockid_t id, struct timespec* ts) {
    return (int)syscall(SYS_clock_gettime, id, ts);
}

static long long ns_of(const struct timespec* ts) {
    return (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec;
}

// "[-+]digits[.digits]" in seconds, as nanoseconds; 0 for anything else.
static long long parse_seconds(const char* s) {
    while (*s == ' ' || *s == '\t') s++;
    int sign = 1;
    if (*s == '-' || *s == '+') sign = *s++ == '-' ? -1 : 1;
    long long whole = 0, frac = 0, scale = 1000000000LL;
    int digits = 0;
    for (; *s >= '0' && *s <= '9' && whole < 1000000000000LL; s++, digits++) {
        whole = whole * 10 + (*s - '0');
    }
    if (*s == '.') {
        for (s++; *s >= '0' && *s <= '9'; s++, digits++) {
            if (scale > 1) {
                scale /= 10;
                frac += (*s - '0') * scale;
            }
        }
    }
    if (digits == 0) return 0;
    return sign * (whole * 1000000000LL + frac);
}

static long long read_offset(void) {
    const char* path = getenv("ZELTA_CLOCK_SHIFT_FILE");
    if (!path) return 0;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[64];
    ssize_t n;
    while ((n = (ssize_t)syscall(SYS_read, fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    syscall(SYS_close, fd);
    if (n <= 0) return 0;
    text[n] = 0;
    return parse_seconds(text);
}

static long long offset(void) {
    int saved = errno;
    struct timespec now;
    if (real_clock(CLOCK_MONOTONIC, &now) == 0) {
        long long t = ns_of(&now);
        long long next = atomic_load(&next_read_ns);
        // One thread re-reads; the others go on with the offset before.
        if (t >= next && atomic_compare_exchange_strong(&next_read_ns, &next, t + REREAD_NS)) {
            atomic_store(&offset_ns, read_offset());
        }
    }
    errno = saved;
    return atomic_load(&offset_ns);
}

static void shifted(struct timespec* ts) {
    long long t = ns_of(ts) + offset();
    long long sec = t / 1000000000LL, nsec = t % 1000000000LL;
    if (nsec < 0) {
        nsec += 1000000000LL;
        sec--;
    }
    ts->tv_sec = (time_t)sec;
    ts->tv_nsec = (long)nsec;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    int r = real_clock(id, ts);
    if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) shifted(ts);
    return r;
}

// tv is never null: the C library declares it so.
int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
    if (tz) {
        struct timezone* z = (struct timezone*)tz;
        z->tz_minuteswest = 0;
        z->tz_dsttime = 0;
    }
    struct timespec ts;
    if (real_clock(CLOCK_REALTIME, &ts) != 0) return -1;
    shifted(&ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out) {
    struct timespec ts;
    if (real_clock(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
    shifted(&ts);
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}
