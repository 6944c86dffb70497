// Diagnostics: redirection of the standard streams into files of the slot
// directory, fatal-signal handlers that write a crash report and end the
// process with status 193, and the prefix of diagnostic lines and the
// logger that writes every line of the product's standard error.
//
// Diagnostics are initialized once per process, on the main thread, before
// other threads start. The signal handlers run on whichever thread faulted.
#ifndef ZELTA_LIB_DIAGNOSTICS_H
#define ZELTA_LIB_DIAGNOSTICS_H

#include <stdio.h>

#include <string>
#include <vector>

// Flag bits of diagnostics_init. Bits not named here have no effect.
constexpr int DIAG_ARCHIVE_STDERR = 0x8;      // copy the stderr file to its ".old" name first
constexpr int DIAG_ARCHIVE_STDOUT = 0x10;     // the same for stdout
constexpr int DIAG_REDIRECT_STDERR = 0x20;    // append stderr to its ".txt" file, unbuffered
constexpr int DIAG_REDIRECT_STDOUT = 0x40;    // append stdout to its ".txt" file
constexpr int DIAG_OVERWRITE_STDERR = 0x80;   // stderr to its ".txt" file, truncated, unbuffered
constexpr int DIAG_OVERWRITE_STDOUT = 0x100;  // stdout to its ".txt" file, truncated
constexpr int DIAG_CLIENT_APP = 0x1000;       // an application run by the client

// The runtime's default flags (only DIAG_REDIRECT_STDERR has an effect).
constexpr int ZELTA_DIAG_DEFAULTS = 551;

// Exit status after a fatal signal.
constexpr int ZELTA_SIGNAL_EXIT_CODE = 193;

// diagnostics_init(flags | DIAG_CLIENT_APP, "stdout", "stderr"): the files are
// "stdout.txt", "stdout.old", "stderr.txt" and "stderr.old".
int zelta_init_diagnostics(int flags);

// Sets up the streams as the flags say (files "<prefix>.txt", archives
// "<prefix>.old") and installs the signal handlers. Returns 0;
// ERR_INVALID_PARAM when already initialized or when a stream is asked to be
// both appended and truncated (nothing is redirected then, and diagnostics
// still count as initialized); ERR_FOPEN when a file cannot be opened, or
// ERR_SLOT_FILE, after its line on standard error (still the inherited one
// when stderr's own file is refused), when the file is refused (a link, a
// FIFO, a hard link: lib/slot_file.h; nothing is written or truncated
// through it); that stream stays where it was, and no handlers are
// installed.
int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix);

bool diagnostics_is_initialized();

// Clears the initialized state. Always 0.
int zelta_finish_diag();

// Installs zelta_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and
// SIGPIPE (a signal that is being ignored stays ignored). Always 0.
int zelta_install_signal_handlers();

// Replaces the handler of sig, keeping its mask and flags, unless the signal
// is ignored.
void zelta_set_signal_handler(int sig, void (*handler)(int));

// The handler: writes the signal's line to standard error; SIGHUP and SIGPIPE
// then return, every other signal writes the crash report and "\nExiting...\n"
// and ends the process at once with status 193. A fatal signal that arrives
// while the report is being written ends the process at once with 193.
void zelta_catch_signal(int sig);

// Writes "<%H:%M:%S> (<pid>):" into buf (at most len bytes, always terminated)
// and returns buf; on failure buf holds the name of the step that failed.
char* zelta_msg_prefix(char* buf, int len);

// The one way the product writes a line to standard error. zelta_log writes
// the message prefix, a space, the formatted text and a newline; the texts
// carry no newline of their own. The line goes out in one write, so that
// lines of the two threads and of the task never interleave. Any thread.
void zelta_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same line without the prefix, for the texts that stand alone in
// stderr.txt (what other programs read, warnings in a tool's own words).
void zelta_log_plain(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The prefixed line written to the descriptor fd (a file of the slot opened
// by a process whose standard error is elsewhere). Never held back.
void zelta_log_fd(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A line of the logger: its text without the newline, and whether it takes
// the message prefix.
struct LogLine {
    bool prefixed = true;
    std::string text;
};

// The texts of lines, each followed by a newline (no prefixes).
std::string log_lines_text(const std::vector<LogLine>& lines);

// While one is alive, the lines zelta_log and zelta_log_plain write on this
// thread are held in it, in order, instead of written (other threads' lines
// still go out). For a reader whose caller decides what becomes of its
// messages. Captures nest: the innermost holds. Lives on one thread.
class LogCapture {
   public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<LogLine>& lines() const { return lines_; }
    // The lines held so far, which the capture then no longer holds.
    std::vector<LogLine> take();
    // The held texts, each followed by a newline (no prefixes).
    std::string text() const { return log_lines_text(lines_); }

    void hold(bool prefixed, std::string text) { lines_.push_back({prefixed, std::move(text)}); }

   private:
    std::vector<LogLine> lines_;
    LogCapture* outer_;
};

// Writes lines out as the logger would have when they were made (the
// prefixed ones with the prefix of now); held by a capture if one is alive.
void zelta_log_lines(const std::vector<LogLine>& lines);

// Informational messages: accepted and discarded.
void zelta_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the crash report to standard error: executable name and path,
// library version, machine type, system version, local time, and a backtrace
// of the calling thread with demangled names (and file and line when
// addr2line is installed). Uses only write() for its own text.
void PrintBacktrace();

// fgets that resumes after interrupted reads: reads until buf holds a newline,
// the stream ends, a read fails other than by EINTR, or size-1 characters
// have been read. Returns buf, or null if nothing was read.
char* BT_PersistentFGets(char* buf, int size, FILE* stream);

// The running executable's bare name and full path (each terminated, cut to
// its buffer); both empty when unknown.
void GetNameOfAndPathToThisProcess(char* name, unsigned name_size, char* path, unsigned path_size);

#endif
