#include "lib/diagnostics.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "lib/descriptor_io.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/slot_file.h"
#include "lib/spawn.h"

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

static void out_bytes(const char* s, size_t n) { write_all(2, s, n); }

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

// The slot may hold a trap of the file's name (a task left a link to a file
// of the volunteer's, a FIFO, a hard link): the file is opened only as a
// regular file of one link reached through no link, and truncated only after
// that (lib/slot_file.h). A refused file gets its line on standard error,
// which is still the inherited one when stderr's own file is refused.
static int redirect(FILE* stream, int target_fd, const char* path, bool truncate) {
    int dir, fd = -1;
    std::string leaf, why;
    int r = open_path_parent(path, dir, leaf, why);
    if (r == 0) {
        r = slot_open_append(dir, leaf.c_str(), 0666, fd, why);
        close(dir);
    }
    if (r == ERR_SLOT_FILE) {
        log_slot_damaged(path, why);
        return r;
    }
    if (r) return ERR_FOPEN;
    if (truncate && ftruncate(fd, 0) != 0) {
        close(fd);
        return ERR_FOPEN;
    }
    fflush(stream);
    // dup2 keeps the stream object valid: unlike freopen, a failure above
    // leaves the stream where it was.
    do {
        r = dup2(fd, target_fd);
    } while (r < 0 && errno == EINTR);
    close(fd);
    if (r < 0) return ERR_FOPEN;
    clearerr(stream);
    return 0;
}

// Copies the log at `from` to `to` (replaced whole, created new) for the
// archive flags, through no link at either end; quietly does nothing when
// there is nothing to copy or either name is refused.
static void archive_log(const char* from, const char* to) {
    int in_dir, out_dir, in = -1, out = -1;
    std::string in_leaf, out_leaf, why;
    if (open_path_parent(from, in_dir, in_leaf, why) != 0) return;
    if (open_path_parent(to, out_dir, out_leaf, why) == 0) {
        if (slot_open_read(in_dir, in_leaf.c_str(), in, why) == 0) {
            slot_create_new(out_dir, out_leaf.c_str(), 0666, out, why);
        }
        close(out_dir);
    }
    close(in_dir);
    char buf[8192];
    while (in >= 0 && out >= 0) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !write_all(out, buf, (size_t)n)) break;
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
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
    if (f & DIAG_ARCHIVE_STDERR) archive_log(stderr_log, stderr_archive);
    if (f & DIAG_ARCHIVE_STDOUT) archive_log(stdout_log, stdout_archive);

    if (f & (DIAG_REDIRECT_STDERR | DIAG_OVERWRITE_STDERR)) {
        int r = redirect(stderr, 2, stderr_log, (f & DIAG_OVERWRITE_STDERR) != 0);
        if (r) return r;
        setvbuf(stderr, nullptr, _IONBF, 0);
    }
    if (f & (DIAG_REDIRECT_STDOUT | DIAG_OVERWRITE_STDOUT)) {
        int r = redirect(stdout, 1, stdout_log, (f & DIAG_OVERWRITE_STDOUT) != 0);
        if (r) return r;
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

bool diagnostics_is_initialized() {
    return diagnostics_initialized.load(std::memory_order_relaxed);
}

int zelta_finish_diag() {
    diagnostics_initialized.store(false, std::memory_order_relaxed);
    return 0;
}

// Signals that end the process through the crash report.
static const int FATAL_SIGNALS[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGFPE};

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
    if (handler == zelta_catch_signal) {
        // The crash handler must start with the fatal signals held back, even
        // where an earlier owner (a sanitizer) asked for SA_NODEFER: a signal
        // that arrived before the report is claimed would start the handler
        // again and again on the same stack. It lets them through itself.
        for (int s : FATAL_SIGNALS) sigaddset(&sa.sa_mask, s);
        sa.sa_flags &= ~SA_RESETHAND;
    }
    sigaction(sig, &sa, nullptr);
}

// The thread (kernel id) writing the crash report; 0 while there is none.
static std::atomic<long> report_thread{0};

// How long a crash report may take before the watchdog ends the process.
static const int REPORT_SECONDS = 30;
// When the report began (monotonic seconds), for the watchdog.
static volatile time_t report_started;

// The watchdog. A SIGALRM that was already on its way when the report began
// (the runtime's interval timer ticks every 0.1 s, and a tick may be pending
// on a thread that blocks it) is not the watchdog's and must not cut the
// report short.
static void end_now(int) {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) == 0 &&
        now.tv_sec - report_started < REPORT_SECONDS - 1) {
        return;
    }
    _exit(signal_exit_code);
}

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
        case SIGINT:
            out("SIGINT: interrupt program\n");
            break;
        case SIGILL:
            out("SIGILL: illegal instruction\n");
            break;
        case SIGABRT:
            out("SIGABRT: abort called\n");
            break;
        case SIGBUS:
            out("SIGBUS: bus error\n");
            break;
        case SIGSEGV:
            out("SIGSEGV: segmentation violation\n");
            break;
        case SIGSYS:
            out("SIGSYS: system call given invalid argument\n");
            break;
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
    // alarm() takes over the real-time timer, so the runtime's interval timer
    // stops ticking before SIGALRM gets the watchdog's handler.
    struct timespec start;
    report_started = clock_gettime(CLOCK_MONOTONIC, &start) == 0 ? start.tv_sec : 0;
    alarm(REPORT_SECONDS);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = end_now;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    sigset_t fatal;
    sigemptyset(&fatal);
    for (int s : FATAL_SIGNALS) sigaddset(&fatal, s);
    sigaddset(&fatal, SIGALRM);
    sigaddset(&fatal, sig);
    pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);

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

namespace {

// The innermost capture of this thread, or null.
thread_local LogCapture* capture_of_thread = nullptr;

// Formats the text into a string of its full size (a long path or item of
// job.xml is not cut).
std::string format_text(const char* format, va_list ap) {
    char small[1024];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, format, ap);
    std::string text;
    if (n < 0) {
        // an unusable format: nothing to write
    } else if ((size_t)n < sizeof small) {
        text.assign(small, (size_t)n);
    } else {
        text.resize((size_t)n);
        vsnprintf(&text[0], (size_t)n + 1, format, again);
    }
    va_end(again);
    return text;
}

// The whole line as it goes out: the prefix and a space where it takes one,
// the text and the newline.
std::string whole_line(bool prefixed, const std::string& text) {
    std::string line;
    if (prefixed) {
        char prefix[256];
        zelta_msg_prefix(prefix, sizeof prefix);
        line = prefix;
        line += ' ';
    }
    line += text;
    line += '\n';
    return line;
}

// Holds the line in this thread's capture, or writes it to standard error.
void emit(bool prefixed, std::string text) {
    if (capture_of_thread) {
        capture_of_thread->hold(prefixed, std::move(text));
        return;
    }
    std::string line = whole_line(prefixed, text);
    write_all(2, line.data(), line.size());
}

}  // namespace

void zelta_log(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = format_text(format, ap);
    va_end(ap);
    emit(true, std::move(text));
}

void zelta_log_plain(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = format_text(format, ap);
    va_end(ap);
    emit(false, std::move(text));
}

void zelta_log_fd(int fd, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string line = whole_line(true, format_text(format, ap));
    va_end(ap);
    write_all(fd, line.data(), line.size());
}

LogCapture::LogCapture() : outer_(capture_of_thread) { capture_of_thread = this; }

LogCapture::~LogCapture() { capture_of_thread = outer_; }

std::vector<LogLine> LogCapture::take() {
    std::vector<LogLine> out;
    out.swap(lines_);
    return out;
}

std::string log_lines_text(const std::vector<LogLine>& lines) {
    std::string out;
    for (const LogLine& l : lines) out += l.text + "\n";
    return out;
}

void zelta_log_lines(const std::vector<LogLine>& lines) {
    for (const LogLine& l : lines) emit(l.prefixed, l.text);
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
    // The kernel's link to the running executable (no process is started:
    // this runs inside the crash handler). Read whole, so that the name is
    // right even when the path has to be cut.
    char full[4096];
    ssize_t n = readlink("/proc/self/exe", full, sizeof full - 1);
    if (n <= 0) return;
    full[n] = 0;
    const char* base = strrchr(full, '/');
    base = base ? base + 1 : full;
    size_t k = strlen(base);
    if (k > name_size - 1) k = name_size - 1;
    memcpy(name, base, k);
    name[k] = 0;
    k = static_cast<size_t>(n);
    if (k > path_size - 1) k = path_size - 1;
    memcpy(path, full, k);
    path[k] = 0;
}

// ---------------------------------------------------------------------------
// The crash report. Everything it needs lives in static storage: the handler
// may run on a thread with a small stack (the runtime's timer thread has 32 KB),
// and allocating could block for good when the fault happened inside malloc.
// Only one thread writes a report (see zelta_catch_signal).

namespace {

const int MAX_FRAMES = 128;

void* bt_frames[MAX_FRAMES];
char bt_lines[MAX_FRAMES][1024];     // the C library's symbol line of each frame
char bt_answers[MAX_FRAMES][512];    // the function, file and line that addr2line gives
const char* bt_modules[MAX_FRAMES];  // the file each frame's code comes from
char bt_addresses[MAX_FRAMES][24];   // the frame's address as that file's tools see it
char bt_mangled[MAX_FRAMES][256];
char bt_demangled[MAX_FRAMES][512];
char bt_exe_path[1024];
char tool_output[65536];
char scratch[4096];
const char* tool_argv[MAX_FRAMES + 8];

void append(char* dst, size_t size, const char* src) {
    size_t n = strlen(dst);
    if (n + 1 >= size) return;
    size_t k = strlen(src);
    if (k > size - 1 - n) k = size - 1 - n;
    memcpy(dst + n, src, k);
    dst[n + k] = 0;
}

void format_hex(char* dst, uintptr_t v) {
    static const char digits[] = "0123456789abcdef";
    char tmp[20];
    int n = 0;
    do {
        tmp[n++] = digits[v & 0xf];
        v >>= 4;
    } while (v);
    *dst++ = '0';
    *dst++ = 'x';
    while (n) *dst++ = tmp[--n];
    *dst = 0;
}

const char* find_tool(const char* name) {
    static char found[64];
    static const char* const dirs[] = {"/usr/bin/", "/bin/", "/usr/local/bin/"};
    for (const char* d : dirs) {
        found[0] = 0;
        append(found, sizeof found, d);
        append(found, sizeof found, name);
        if (access(found, X_OK) == 0) return found;
    }
    return nullptr;
}

alignas(16) char tool_stack[65536];

// Runs a tool with argv (no shell), its standard output into tool_output.
// The child runs on a stack of its own in this process's memory until it
// executes the tool, and no fork handlers run, so a lock that the faulting
// code holds (malloc's, stdio's) is never needed. All signals stay blocked
// until the tool runs, and the tool keeps that mask.
// Returns the number of bytes read, or -1.
long run_tool(const char* path, const char* const* argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    SpawnPlan plan;
    plan.path = path;
    plan.argv = const_cast<char* const*>(argv);
    plan.streams[0].fd = devnull;
    plan.streams[1].fd = fds[1];
    plan.streams[2].fd = devnull;  // the tools' complaints stay out of the report
    plan.mask = SpawnMask::all;
    plan.stack = tool_stack;
    plan.stack_size = sizeof tool_stack;
    pid_t pid;
    int retval = spawn_process(plan, pid);
    close(fds[1]);
    if (devnull >= 0) close(devnull);
    if (retval) {
        close(fds[0]);
        return -1;
    }
    size_t got = 0;
    for (;;) {
        char* to = got < sizeof tool_output - 1 ? tool_output + got : scratch;
        size_t room = got < sizeof tool_output - 1 ? sizeof tool_output - 1 - got : sizeof scratch;
        ssize_t r = read(fds[0], to, room);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (to != scratch) got += static_cast<size_t>(r);
    }
    tool_output[got] = 0;
    close(fds[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return static_cast<long>(got);
}

// The next line of tool output at *p (without its newline); advances *p.
const char* next_line(char** p) {
    char* line = *p;
    if (!*line) return nullptr;
    char* nl = strchr(line, '\n');
    if (nl) {
        *nl = 0;
        *p = nl + 1;
    } else {
        *p = line + strlen(line);
    }
    return line;
}

// One symbol line per frame, in the C library's own format
// ("file(name+0xoffset)[0xaddress]"), read back through a pipe. One frame at
// a time, so that the pipe never fills up.
bool read_symbol_lines(int n) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < n; i++) {
        backtrace_symbols_fd(&bt_frames[i], 1, fds[1]);
        size_t len = 0;
        char c;
        for (;;) {
            ssize_t r = read(fds[0], &c, 1);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || c == '\n') break;
            if (len < sizeof bt_lines[i] - 1) bt_lines[i][len++] = c;
        }
        bt_lines[i][len] = 0;
    }
    close(fds[0]);
    close(fds[1]);
    return true;
}

}  // namespace

// The bounds of the program's own code, from the linker. A statically linked
// program has no list of loaded files for dladdr to search: an address
// between these is then known to be the program's all the same.
extern "C" const char __executable_start[];
extern "C" const char etext[];

namespace {

bool in_own_code(const char* p, size_t len) { return p >= __executable_start && p + len <= etext; }

// True for the code that returns from a signal handler (rt_sigreturn), which
// the kernel makes the handler's return address.
bool is_signal_trampoline(const void* pc) {
#if defined(__x86_64__) && defined(__linux__)
    // mov $15, %rax; syscall
    static const unsigned char code[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
    // Read only code that lies inside one loaded file: a stray address must
    // not make the report fault.
    Dl_info first, last;
    const char* p = static_cast<const char*>(pc);
    if (!in_own_code(p, sizeof code) &&
        (!dladdr(pc, &first) || !dladdr(p + sizeof code - 1, &last) ||
         first.dli_fbase != last.dli_fbase)) {
        return false;
    }
    return memcmp(pc, code, sizeof code) == 0;
#else
    (void)pc;
    return false;
#endif
}

// Where each frame's code comes from, and the address to ask addr2line for:
// the return address minus one (inside the call, not after it), relative to
// the file's load address for position-independent files.
void locate_frames(int n) {
    Dl_info self;
    void* self_base = nullptr;
    if (dladdr(reinterpret_cast<void*>(&PrintBacktrace), &self)) {
        self_base = self.dli_fbase;
    } else {
        self_base = const_cast<char*>(__executable_start);  // a static program
    }
    char name[256];
    GetNameOfAndPathToThisProcess(name, sizeof name, bt_exe_path, sizeof bt_exe_path);
    for (int i = 0; i < n; i++) {
        bt_modules[i] = nullptr;
        bt_addresses[i][0] = 0;
        bt_answers[i][0] = 0;
        Dl_info info;
        if (!dladdr(bt_frames[i], &info) || !info.dli_fbase) {
            // A static program: its own code starts with its ELF header.
            if (!in_own_code(static_cast<const char*>(bt_frames[i]), 1)) continue;
            info.dli_fbase = const_cast<char*>(__executable_start);
            info.dli_fname = nullptr;
        }
        // The frame that a signal interrupted holds the faulting instruction
        // itself, not a return address; so does the signal trampoline.
        bool exact =
            is_signal_trampoline(bt_frames[i]) || (i > 0 && is_signal_trampoline(bt_frames[i - 1]));
        uintptr_t addr = reinterpret_cast<uintptr_t>(bt_frames[i]) - (exact ? 0 : 1);
        const ElfW(Ehdr)* header = static_cast<const ElfW(Ehdr)*>(info.dli_fbase);
        if (header->e_type == ET_DYN) addr -= reinterpret_cast<uintptr_t>(info.dli_fbase);
        if (info.dli_fbase == self_base && bt_exe_path[0]) {
            bt_modules[i] = bt_exe_path;  // the C library names it by argv[0]
        } else if (info.dli_fname && info.dli_fname[0] == '/') {
            bt_modules[i] = info.dli_fname;
        } else {
            continue;
        }
        format_hex(bt_addresses[i], addr);
    }
}

// Function, file and line of each frame from addr2line, one run per file.
void ask_addr2line(int n) {
    const char* tool = find_tool("addr2line");
    if (!tool) return;
    static bool done[MAX_FRAMES];
    for (int i = 0; i < n; i++) done[i] = false;
    for (int i = 0; i < n; i++) {
        if (done[i] || !bt_modules[i]) continue;
        int argc = 0;
        tool_argv[argc++] = "addr2line";
        tool_argv[argc++] = "-C";
        tool_argv[argc++] = "-f";
        tool_argv[argc++] = "-e";
        tool_argv[argc++] = bt_modules[i];
        int first_arg = argc;
        for (int j = i; j < n; j++) {
            if (!done[j] && bt_modules[j] && !strcmp(bt_modules[j], bt_modules[i])) {
                tool_argv[argc++] = bt_addresses[j];
            }
        }
        tool_argv[argc] = nullptr;
        bool ran = run_tool(tool, tool_argv) > 0;
        char* p = tool_output;
        for (int j = i, k = first_arg; j < n; j++) {
            if (done[j] || !bt_modules[j] || strcmp(bt_modules[j], bt_modules[i])) continue;
            done[j] = true;
            if (!ran || tool_argv[k++] != bt_addresses[j]) continue;
            const char* function = next_line(&p);
            const char* where = next_line(&p);
            if (!function || !where || !strcmp(function, "??")) continue;
            append(bt_answers[j], sizeof bt_answers[j], function);
            if (strncmp(where, "??", 2) != 0 && where[0] != ':') {
                // "file:line (discriminator N)": the discriminator is noise here.
                char* extra = strstr(const_cast<char*>(where), " (discriminator");
                if (extra) *extra = 0;
                append(bt_answers[j], sizeof bt_answers[j], " (");
                append(bt_answers[j], sizeof bt_answers[j], where);
                append(bt_answers[j], sizeof bt_answers[j], ")");
            }
        }
    }
}

// The mangled name in a symbol line "file(name+0xoff)[0xaddr]": its start and
// length, or false.
bool mangled_name(const char* line, const char** start, size_t* len) {
    const char* bracket = strstr(line, ")[0x");
    if (!bracket) bracket = strstr(line, ") [0x");
    if (!bracket) return false;
    const char* open = bracket;
    while (open > line && *open != '(') open--;
    if (*open != '(') return false;
    const char* name = open + 1;
    const char* plus = name;
    while (plus < bracket && *plus != '+') plus++;
    if (plus - name < 3 || strncmp(name, "_Z", 2) != 0) return false;
    *start = name;
    *len = static_cast<size_t>(plus - name);
    return true;
}

// Demangles the names in the symbol lines, with c++filt when it is installed
// (no allocation in this process) and the C++ library's demangler otherwise.
void demangle_lines(int n) {
    int count = 0;
    for (int i = 0; i < n; i++) {
        bt_mangled[i][0] = 0;
        bt_demangled[i][0] = 0;
        const char* start;
        size_t len;
        if (!mangled_name(bt_lines[i], &start, &len) || len >= sizeof bt_mangled[i]) continue;
        memcpy(bt_mangled[i], start, len);
        bt_mangled[i][len] = 0;
        count++;
    }
    if (count == 0) return;
    const char* filt = find_tool("c++filt");
    if (filt) {
        int argc = 0;
        tool_argv[argc++] = "c++filt";
        tool_argv[argc++] = "-n";
        for (int i = 0; i < n; i++) {
            if (bt_mangled[i][0]) tool_argv[argc++] = bt_mangled[i];
        }
        tool_argv[argc] = nullptr;
        if (run_tool(filt, tool_argv) > 0) {
            char* p = tool_output;
            for (int i = 0; i < n; i++) {
                if (!bt_mangled[i][0]) continue;
                const char* answer = next_line(&p);
                if (!answer) break;
                append(bt_demangled[i], sizeof bt_demangled[i], answer);
            }
            return;
        }
    }
    for (int i = 0; i < n; i++) {
        if (!bt_mangled[i][0]) continue;
        int status = 0;
        char* d = abi::__cxa_demangle(bt_mangled[i], nullptr, nullptr, &status);
        if (d && status == 0) append(bt_demangled[i], sizeof bt_demangled[i], d);
        free(d);
    }
}

// The line with its mangled name replaced by the demangled one.
void write_frame(int i) {
    const char* line = bt_lines[i];
    const char* start;
    size_t len;
    if (bt_demangled[i][0] && mangled_name(line, &start, &len)) {
        out_bytes(line, static_cast<size_t>(start - line));
        out(bt_demangled[i]);
        out(start + len);
    } else {
        out(line);
    }
    if (bt_answers[i][0]) {
        out(" ");
        out(bt_answers[i]);
    }
    out("\n");
}

// "Machine type x86_64 (64-bit executable)".
void write_machine_type() {
    out("Machine type ");
    static struct utsname uts;
    if (uname(&uts) == 0) out(uts.machine);
    out(" (");
    out_dec(static_cast<long>(sizeof(void*) * 8));
    out("-bit executable)\n");
}

// The value of KEY= in os-release text: quotes removed. Copied into out.
bool os_release_value(const char* text, const char* key, char* out_value, size_t size) {
    size_t key_len = strlen(key);
    for (const char* line = text; line && *line;) {
        const char* end = strchr(line, '\n');
        size_t line_len = end ? static_cast<size_t>(end - line) : strlen(line);
        if (line_len > key_len && !strncmp(line, key, key_len) && line[key_len] == '=') {
            const char* v = line + key_len + 1;
            size_t n = line_len - key_len - 1;
            if (n >= 2 && (v[0] == '"' || v[0] == '\'') && v[n - 1] == v[0]) {
                v++;
                n -= 2;
            }
            if (n > size - 1) n = size - 1;
            memcpy(out_value, v, n);
            out_value[n] = 0;
            return true;
        }
        line = end ? end + 1 : nullptr;
    }
    return false;
}

// "System version: <PRETTY_NAME>[ build <BUILD_ID>]" from the system's
// release file; nothing when there is no such file.
void write_system_version() {
    static char text[4096];
    int fd = open("/etc/os-release", O_RDONLY | O_CLOEXEC);
    if (fd < 0) fd = open("/usr/lib/os-release", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t got = 0;
    for (;;) {
        ssize_t r = read(fd, text + got, sizeof text - 1 - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
        if (got == sizeof text - 1) break;
    }
    close(fd);
    text[got] = 0;
    static char value[256];
    if (os_release_value(text, "PRETTY_NAME", value, sizeof value)) {
        out("System version: ");
        out(value);
        if (os_release_value(text, "BUILD_ID", value, sizeof value)) {
            out(" build ");
            out(value);
        }
    }
    out("\n");
}

// The local time as ctime() shows it: "Tue Dec 22 13:33:38 2026\n".
void write_local_time() {
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    time_t t = time(nullptr);
    struct tm tm;
    if (!localtime_r(&t, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11) {
        return;
    }
    char buf[32];
    char* p = buf;
    auto two = [&](int v, char pad) {
        *p++ = v >= 10 ? static_cast<char>('0' + v / 10 % 10) : pad;
        *p++ = static_cast<char>('0' + v % 10);
    };
    memcpy(p, days + 3 * tm.tm_wday, 3);
    p += 3;
    *p++ = ' ';
    memcpy(p, months + 3 * tm.tm_mon, 3);
    p += 3;
    *p++ = ' ';
    two(tm.tm_mday, ' ');
    *p++ = ' ';
    two(tm.tm_hour, '0');
    *p++ = ':';
    two(tm.tm_min, '0');
    *p++ = ':';
    two(tm.tm_sec, '0');
    *p++ = ' ';
    out_bytes(buf, static_cast<size_t>(p - buf));
    out_dec(tm.tm_year + 1900L);
    out("\n");
}

}  // namespace

void PrintBacktrace() {
    static char name[256];
    static char path[1024];
    GetNameOfAndPathToThisProcess(name, sizeof name, path, sizeof path);
    if (name[0]) {
        out("\nCrashed executable name: ");
        out(name);
        out("\n");
    }
    out("built using ZELTA library version 7.1.0\n");
    write_machine_type();
    write_system_version();
    write_local_time();
    out("\n");

    int n = backtrace(bt_frames, MAX_FRAMES);
    if (n > 0) {
        if (!read_symbol_lines(n)) {
            backtrace_symbols_fd(bt_frames, n, 2);
        } else {
            locate_frames(n);
            ask_addr2line(n);
            demangle_lines(n);
            for (int i = 0; i < n; i++) write_frame(i);
        }
    }
    out("\n");
}
