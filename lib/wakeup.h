// What cuts the main thread's waits short: a child of the process that ends
// (SIGCHLD) and a stop signal to the wrapper (SIGTERM, SIGINT), each seen at
// once instead of at the end of the wait.
//
// One pipe per process: the signal handlers write a byte into it, and a wait
// polls its read end (beside a pidfd, when the waiter has one). A signal
// that arrives before the wait begins leaves its byte in the pipe, so no
// wake-up is ever lost between a check and the wait.
#ifndef ZELTA_LIB_WAKEUP_H
#define ZELTA_LIB_WAKEUP_H

// Makes the pipe and installs the SIGCHLD handler (children that stop or
// continue do not wake anything). Call on the main thread before any other
// thread exists; a second call does nothing. 0, or a negative error code:
// the waits are then plain sleeps.
int wakeup_install();

// Async-signal-safe: wakes the current (or next) wait. errno is kept.
void wakeup_notify();

// Async-signal-safe: records that signal `sig` asks the process to stop (the
// first one counts) and wakes the wait.
void wakeup_request_stop(int sig);

// The signal that asked the process to stop, or 0.
int wakeup_stop_signal();

// "SIGTERM", "SIGINT" or "SIGHUP" (else "signal N", from a static buffer),
// for the run log's lines about the stop.
const char* stop_signal_name(int sig);

// Waits up to `seconds` on the monotonic clock, or until a wake-up, or until
// `fd` (when >= 0: a pidfd, say) is readable. True when the wait was cut
// short (by a wake-up or by fd); the pipe is emptied either way. Without
// the pipe it sleeps and returns false.
bool wakeup_wait(double seconds, int fd = -1);

// The pipe's read end, or -1: for a poll of one's own.
int wakeup_fd();

#endif
