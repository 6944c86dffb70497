#include "lib/diagnostics.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "lib/error_numbers.h"
#include "lib/filesys.h"

static std::atomic<bool> diagnostics_initialized{false};
static int flags;
static char stdout_log[256];
static char stdout_archive[256];
static char stderr_log[256];
static char stderr_archive[256];
static const int signal_exit_code = ZELTA_SIGNAL_EXIT_CODE;

// ---------------------------------------------------------------------------
// Output for the signal handler: write() only, no stdio and no allocation, so
// that a fault inside malloc or stdio cannot make the report hang or recurse.

static void out_bytes(const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = write(2, s, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s += w;
        n -= static_cast<size_t>(w);
    }
}

static void out(const char* s) { out_bytes(s, strlen(s)); }

static void out_dec(long v) {
    char buf[24];
    char* p = buf + sizeof buf;
    unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *--p = '-';
    out_bytes(p, static_cast<size_t>(buf + sizeof buf - p));
}

// ---------------------------------------------------------------------------

static int redirect(FILE* stream, int target_fd, const char* path, bool truncate) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0666);
    if (fd < 0) return ERR_FOPEN;
    fflush(stream);
    // dup2 keeps the stream object valid: unlike freopen, a failure above
    // leaves the stream where it was.
    int r;
    do {
        r = dup2(fd, target_fd);
    } while (r < 0 && errno == EINTR);
    close(fd);
    if (r < 0) return ERR_FOPEN;
    clearerr(stream);
    return 0;
}

int zelta_init_diagnostics(int f) {
    return diagnostics_init(f | DIAG_CLIENT_APP, "stdout", "stderr");
}

int diagnostics_init(int f, const char* stdout_prefix, const char* stderr_prefix) {
    if (diagnostics_initialized.load(std::memory_order_relaxed)) return ERR_INVALID_PARAM;
    diagnostics_initialized.store(true, std::memory_order_relaxed);
    flags = f;
    if (!stdout_prefix || !stderr_prefix) return ERR_INVALID_PARAM;
    snprintf(stdout_log, sizeof stdout_log, "%s.txt", stdout_prefix);
    snprintf(stdout_archive, sizeof stdout_archive, "%s.old", stdout_prefix);
    snprintf(stderr_log, sizeof stderr_log, "%s.txt", stderr_prefix);
    snprintf(stderr_archive, sizeof stderr_archive, "%s.old", stderr_prefix);

    if ((f & DIAG_REDIRECT_STDERR) && (f & DIAG_OVERWRITE_STDERR)) return ERR_INVALID_PARAM;
    if ((f & DIAG_REDIRECT_STDOUT) && (f & DIAG_OVERWRITE_STDOUT)) return ERR_INVALID_PARAM;

    // The archive copies fail harmlessly when there is no file yet.
    if (f & DIAG_ARCHIVE_STDERR) zelta_copy(stderr_log, stderr_archive);
    if (f & DIAG_ARCHIVE_STDOUT) zelta_copy(stdout_log, stdout_archive);

    if (f & (DIAG_REDIRECT_STDERR | DIAG_OVERWRITE_STDERR)) {
        if (redirect(stderr, 2, stderr_log, (f & DIAG_OVERWRITE_STDERR) != 0)) return ERR_FOPEN;
        setvbuf(stderr, nullptr, _IONBF, 0);
    }
    if (f & (DIAG_REDIRECT_STDOUT | DIAG_OVERWRITE_STDOUT)) {
        if (redirect(stdout, 1, stdout_log, (f & DIAG_OVERWRITE_STDOUT) != 0)) return ERR_FOPEN;
    }

    // The first backtrace() loads the unwinder, which allocates; do it now,
    // not in a handler after a fault inside malloc. tzset() likewise reads the
    // time zone once here.
    void* frames[2];
    backtrace(frames, 2);
    tzset();

    zelta_install_signal_handlers();
    return 0;
}

bool diagnostics_is_initialized() { return diagnostics_initialized.load(std::memory_order_relaxed); }

int zelta_finish_diag() {
    diagnostics_initialized.store(false, std::memory_order_relaxed);
    return 0;
}

int zelta_install_signal_handlers() {
    static const int sigs[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};
    for (int s : sigs) zelta_set_signal_handler(s, zelta_catch_signal);
    return 0;
}

void zelta_set_signal_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) return;
    if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN) return;
    sa.sa_flags &= ~SA_SIGINFO;
    sa.sa_handler = handler;
    sigaction(sig, &sa, nullptr);
}

// The thread (kernel id) writing the crash report; 0 while there is none.
static std::atomic<long> report_thread{0};

static void end_now(int) { _exit(signal_exit_code); }

void zelta_catch_signal(int sig) {
    int saved_errno = errno;
    switch (sig) {
    case SIGHUP:
        out("SIGHUP: terminal line hangup\n");
        errno = saved_errno;
        return;
    case SIGPIPE:
        out("SIGPIPE: write on a pipe with no reader\n");
        errno = saved_errno;
        return;
    default:
        break;
    }

    long me = syscall(SYS_gettid);
    long expected = 0;
    if (!report_thread.compare_exchange_strong(expected, me)) {
        // A fault while this thread writes the report: stop at once.
        if (expected == me) _exit(signal_exit_code);
        // Another thread writes the report and then ends the process.
        for (;;) pause();
    }

    switch (sig) {
    case SIGINT: out("SIGINT: interrupt program\n"); break;
    case SIGILL: out("SIGILL: illegal instruction\n"); break;
    case SIGABRT: out("SIGABRT: abort called\n"); break;
    case SIGBUS: out("SIGBUS: bus error\n"); break;
    case SIGSEGV: out("SIGSEGV: segmentation violation\n"); break;
    case SIGSYS: out("SIGSYS: system call given invalid argument\n"); break;
    default:
        out("unknown signal ");
        out_dec(sig);
        out("\n");
        break;
    }

    // A report that blocks (a lock held by the faulting code, a tool that
    // does not answer) ends with the same status after a while. A second
    // fault during the report must reach this handler rather than the
    // default action, so the fatal signals are let through again.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = end_now;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    sigset_t fatal;
    sigemptyset(&fatal);
    for (int s : {SIGALRM, SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGFPE, sig}) sigaddset(&fatal, s);
    pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);
    alarm(30);

    PrintBacktrace();
    out("\nExiting...\n");
    _exit(signal_exit_code);
}

char* zelta_msg_prefix(char* buf, int len) {
    if (!buf || len <= 0) return buf;
    auto fail = [&](const char* what) {
        snprintf(buf, static_cast<size_t>(len), "%s", what);
        buf[len - 1] = 0;
        return buf;
    };
    time_t t = time(nullptr);
    if (t == static_cast<time_t>(-1)) return fail("time() failed");
    struct tm tm;
    if (!localtime_r(&t, &tm)) return fail("localtime() failed");
    char when[256];
    if (strftime(when, sizeof when, "%H:%M:%S", &tm) == 0) return fail("strftime() failed");
    if (snprintf(buf, static_cast<size_t>(len), "%s (%d):", when, static_cast<int>(getpid())) < 0) {
        return fail("sprintf() failed");
    }
    buf[len - 1] = 0;
    return buf;
}

void zelta_info(const char*, ...) {}

char* BT_PersistentFGets(char* buf, int size, FILE* stream) {
    if (!buf || size <= 0) return nullptr;
    buf[0] = 0;
    int got = 0;
    while (got < size - 1 && !strchr(buf, '\n')) {
        if (!fgets(buf + got, size - got, stream)) {
            if (ferror(stream) && errno == EINTR) {
                clearerr(stream);
                continue;
            }
            break;
        }
        got = static_cast<int>(strlen(buf));
    }
    return buf[0] ? buf : nullptr;
}

void GetNameOfAndPathToThisProcess(char* name, unsigned name_size, char* path, unsigned path_size) {
    if (name && name_size) name[0] = 0;
    if (path && path_size) path[0] = 0;
    if (!name || !path || name_size == 0 || path_size == 0) return;
    ssize_t n = readlink("/proc/self/exe", path, path_size - 1);
    if (n <= 0) {
        path[0] = 0;
        return;
    }
    path[n] = 0;
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    size_t k = strlen(base);
    if (k > name_size - 1) k = name_size - 1;
    memcpy(name, base, k);
    name[k] = 0;
}

void PrintBacktrace() {
    char name[256], path[1024];
    GetNameOfAndPathToThisProcess(name, sizeof name, path, sizeof path);
    if (name[0]) {
        out("\nCrashed executable name: ");
        out(name);
        out("\n");
    }
    out("built using ZELTA library version 7.1.0\n");

    void* frames[128];
    int n = backtrace(frames, 128);
    backtrace_symbols_fd(frames, n, 2);
    out("\n");
}
