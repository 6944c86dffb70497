// Initializes diagnostics in the current directory (standard error goes to
// "stderr.txt"), then misbehaves as its argument says:
//   segv     writes through a pointer into the unmapped first page
//   wait     writes "ready" and waits for a signal from outside
//   pipe     raises SIGPIPE, then writes "still running" and exits 0
//   stdio    faults inside fprintf
//   storm    a second thread sends SIGSEGV to the main thread without pause
//   thread   faults on a thread with a 32 KB stack, like the runtime's timer thread
//   malloc   corrupts the heap so that free() aborts while holding malloc's lock
//            (with a second thread running, so that malloc does lock)
//   alarm    runs a 10 ms interval timer with its own SIGALRM handler, as the
//            runtime does, and faults while a tick is pending (blocked)
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "lib/diagnostics.h"

// The address goes through a volatile copy: a compiler that propagates the
// callers' constant into this function would warn of a write out of bounds.
__attribute__((noinline)) void crash_here_on_purpose(volatile int* p) {
    volatile int* volatile target = p;
    *target = 1;
}

__attribute__((noinline)) void wait_for_signal_on_purpose() {
    FILE* f = fopen("ready", "w");
    if (f) fclose(f);
    for (;;) pause();
}

__attribute__((noinline)) void crash_inside_stdio() {
    const char* volatile bad = reinterpret_cast<const char*>(16);
    fprintf(stderr, "text: %s\n", bad);
}

static long main_thread;

static void* send_sigsegv_without_pause(void*) {
    for (;;) syscall(SYS_tgkill, getpid(), main_thread, SIGSEGV);
    return nullptr;
}

__attribute__((noinline)) void* crash_on_small_stack(void*) {
    crash_here_on_purpose(reinterpret_cast<volatile int*>(16));
    return nullptr;
}

static void on_tick(int) {}

__attribute__((noinline)) void crash_with_a_tick_pending() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_tick;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    sigset_t alrm;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alrm, nullptr);
    struct itimerval every = {{0, 10000}, {0, 10000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    for (;;) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGALRM)) break;
        usleep(1000);
    }
    crash_here_on_purpose(reinterpret_cast<volatile int*>(16));
}

static void* idle(void*) {
    for (;;) pause();
    return nullptr;
}

__attribute__((noinline)) void crash_inside_malloc() {
    pthread_t t;
    pthread_create(&t, nullptr, idle, nullptr);
    // A block too big for the per-thread cache is freed under the arena's
    // lock; with the size field of the next chunk cleared, free() aborts
    // while holding that lock.
    // Volatile stores: the compiler may drop plain ones to memory about to be freed.
    volatile size_t size = 5000;
    volatile char* p = static_cast<char*>(malloc(size));
    for (size_t i = 0; i < 8; i++) p[size + i] = 0;
    free(const_cast<char*>(p));
}

int main(int argc, char** argv) {
    const char* what = argc > 1 ? argv[1] : "";
    int rc = zelta_init_diagnostics(ZELTA_DIAG_DEFAULTS);
    if (rc) return 2;
    if (!strcmp(what, "segv")) {
        // Not null: the undefined-behaviour checker would stop at a null store first.
        crash_here_on_purpose(reinterpret_cast<volatile int*>(16));
    }
    if (!strcmp(what, "wait")) wait_for_signal_on_purpose();
    if (!strcmp(what, "storm")) {
        main_thread = syscall(SYS_gettid);
        pthread_t t;
        pthread_create(&t, nullptr, send_sigsegv_without_pause, nullptr);
        for (;;) pause();
    }
    if (!strcmp(what, "thread")) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 32768);
        pthread_t t;
        if (pthread_create(&t, &attr, crash_on_small_stack, nullptr) != 0) return 4;
        for (;;) pause();
    }
    if (!strcmp(what, "stdio")) crash_inside_stdio();
    if (!strcmp(what, "malloc")) crash_inside_malloc();
    if (!strcmp(what, "alarm")) crash_with_a_tick_pending();
    if (!strcmp(what, "pipe")) {
        raise(SIGPIPE);
        fputs("still running\n", stderr);
        return 0;
    }
    return 3;
}
