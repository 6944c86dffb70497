/*
 * Turns signals into bytes on a pipe, so that a wait in poll ends early. wakeup_install opens the
 * pipe before it sets the handler; from then on wakeup_notify writes a byte, and wakeup_wait polls
 * for it against a fixed deadline, then empties the pipe. The stop signal is kept apart in an
 * atomic, so emptying the pipe does not lose it.
 */
#include "lib/wakeup.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cmath>

#include "lib/error_numbers.h"
#include "lib/util.h"

namespace {

// Written once by wakeup_install before any other thread exists, then only read.
int pipe_read = -1;
int pipe_write = -1;
// Set by the handlers, read by the main thread.
std::atomic<int> stop_signal{0};

void on_child(int) { wakeup_notify(); }

int make_pipe() {
    int fds[2];
    // Non-blocking at both ends: drain() ends when the pipe is empty, and a handler cannot hang on
    // a full one.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return ERR_OPEN;
    pipe_read = fds[0];
    pipe_write = fds[1];
    return 0;
}

void drain() {
    char buf[64];
    while (read(pipe_read, buf, sizeof buf) > 0) {
    }
}

}  // namespace

int wakeup_install() {
    if (pipe_read >= 0) return 0;
    int r = make_pipe();
    if (r) return r;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_child;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (sigaction(SIGCHLD, &sa, nullptr) != 0) return ERR_INVALID_PARAM;
    return 0;
}

void wakeup_notify() {
    if (pipe_write < 0) return;
    // A handler may run between a failed call and the interrupted code's look at errno.
    int saved = errno;
    char b = 1;
    // A full pipe already holds a wake-up: the byte is not needed.
    ssize_t n = write(pipe_write, &b, 1);
    (void)n;
    errno = saved;
}

void wakeup_request_stop(int sig) {
    int none = 0;
    // Stored before the wake-up, and only over 0: SIGINT followed by SIGTERM stays SIGINT.
    stop_signal.compare_exchange_strong(none, sig, std::memory_order_relaxed);
    wakeup_notify();
}

int wakeup_stop_signal() { return stop_signal.load(std::memory_order_relaxed); }

int wakeup_fd() { return pipe_read; }

const char* stop_signal_name(int sig) {
    switch (sig) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default: {
            static char other[32];
            snprintf(other, sizeof other, "signal %d", sig);
            return other;
        }
    }
}

bool wakeup_wait(double seconds, int fd) {
    if (!(seconds > 0)) seconds = 0;
    if (pipe_read < 0 && fd < 0) {
        sleep_through_signals(seconds);
        return false;
    }
    const double until = monotonic_seconds() + seconds;
    struct pollfd p[2];
    int n = 0;
    if (pipe_read >= 0) p[n++] = {pipe_read, POLLIN, 0};
    if (fd >= 0) p[n++] = {fd, POLLIN, 0};
    bool cut_short = false;
    for (;;) {
        double left = until - monotonic_seconds();
        if (left <= 0) break;
        // Rounded up: 0.4 ms left polls for 1 ms, where 0 would spin until the deadline.
        int ms = (int)std::ceil(left * 1000);
        int r = poll(p, (nfds_t)n, ms);
        if (r > 0) {
            cut_short = true;
            break;
        }
        // EINTR: the runtime's interval timer, ten times a second.
        if (r < 0 && errno != EINTR) {
            // Sleeping out the rest keeps a caller's loop from spinning when poll keeps failing.
            sleep_through_signals(left);
            break;
        }
    }
    // Signals that arrived together merge into one wake-up, so it does not tell how many children
    // ended.
    if (pipe_read >= 0) drain();
    return cut_short;
}
