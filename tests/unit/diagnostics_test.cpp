/*
 * Runs the diagnostics functions and compares what they leave in files, streams and return values.
 * Cases that set up diagnostics or call the signal handler run in a forked child: it gets a
 * temporary directory and redirected streams, its body does the calls, and the parent then judges
 * the exit code and reads the files left behind. Cases about prefixes, log lines, captures, line
 * reading and the program's name run in the test process, with stderr captured where its text
 * matters. Outcomes inside a child reach the parent only through the exit code or a file.
 */
#include "lib/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "lib/error_numbers.h"
#include "record_text.h"
#include "slot.h"

namespace {

// Diagnostics are per-process state that also moves the standard streams, so
// every case runs in a child of its own, in a directory of its own, with its
// original streams going to "orig_out" and "orig_err" there.
zt::RunResult in_child(const zt::TempDir& dir, const std::function<int()>& body) {
    // Text still buffered in stdio would be copied by fork, and the child's first flush would
    // write it into "orig_out" as if the body had printed it.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Setup failure has a status of its own, 120, which no body here returns.
        if (chdir(dir.dir.c_str()) != 0) _exit(120);
        int out = open("orig_out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("orig_err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
        // _exit runs no exit handlers and flushes no stdio buffers, so the child never goes on
        // into the test runner, and a body that prints to stdout has to flush it itself.
        _exit(body());
    }
    return zt::wait_child(pid, 60);
}

bool catches(int sig) {
    // A null new action makes sigaction report the current handler without changing it.
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler == zelta_catch_signal;
}

// Writes one line to the named file without stdio.
void note(const char* file, const std::string& text) {
    // The name is relative, so the file lands in the child's own directory, where the parent finds
    // it after the child has ended.
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND, 0644);
    ssize_t r = write(fd, text.data(), text.size());
    (void)r;
    close(fd);
}

// Differs from "": a null expectation means the file must not exist, an empty string means it must
// exist with nothing in it.
const char* const ABSENT = nullptr;

// One row of the table: the flags, the return code of the first call, and the contents wanted in
// six files afterwards. The second call's code is not stored, since it is the same for every row.
struct FlagCase {
    int flags;
    int rc;
    const char* err_txt;  // expected contents, ABSENT for no file
    const char* err_old;
    const char* out_txt;
    const char* out_old;
    // What still reached the stream the child started with; "" once that stream has been
    // redirected.
    const char* orig_err;
    const char* orig_out;
};

// Every case starts with "err.txt" holding "e0\n" and "out.txt" holding
// "o0\n". The child writes "E\n" and "O\n" after the first call and "F\n"
// and "P\n" after the second, which must change nothing.
const FlagCase flag_cases[] = {
    {0, 0, "e0\n", ABSENT, "o0\n", ABSENT, "E\nF\n", "O\nP\n"},
    {DIAG_REDIRECT_STDERR, 0, "e0\nE\nF\n", ABSENT, "o0\n", ABSENT, "", "O\nP\n"},
    {DIAG_OVERWRITE_STDERR, 0, "E\nF\n", ABSENT, "o0\n", ABSENT, "", "O\nP\n"},
    {DIAG_REDIRECT_STDOUT, 0, "e0\n", ABSENT, "o0\nO\nP\n", ABSENT, "E\nF\n", ""},
    {DIAG_OVERWRITE_STDOUT, 0, "e0\n", ABSENT, "O\nP\n", ABSENT, "E\nF\n", ""},
    {DIAG_ARCHIVE_STDERR | DIAG_REDIRECT_STDERR, 0, "e0\nE\nF\n", "e0\n", "o0\n", ABSENT, "",
     "O\nP\n"},
    {DIAG_ARCHIVE_STDOUT | DIAG_REDIRECT_STDOUT | DIAG_OVERWRITE_STDERR, 0, "E\nF\n", ABSENT,
     "o0\nO\nP\n", "o0\n", "", ""},
    // The runtime's defaults: only the stderr redirection has an effect.
    {ZELTA_DIAG_DEFAULTS | DIAG_CLIENT_APP, 0, "e0\nE\nF\n", ABSENT, "o0\n", ABSENT, "", "O\nP\n"},
    // Conflicting flags: nothing is archived or redirected.
    {DIAG_REDIRECT_STDERR | DIAG_OVERWRITE_STDERR, ERR_INVALID_PARAM, "e0\n", ABSENT, "o0\n",
     ABSENT, "E\nF\n", "O\nP\n"},
    {DIAG_ARCHIVE_STDERR | DIAG_REDIRECT_STDOUT | DIAG_OVERWRITE_STDOUT | DIAG_REDIRECT_STDERR,
     ERR_INVALID_PARAM, "e0\n", ABSENT, "o0\n", ABSENT, "E\nF\n", "O\nP\n"},
};

// The test library finds this overload by argument type and uses it to name the row in its
// messages; without it the struct would be shown as raw bytes.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << "flags 0x" << std::hex << c.flags; }

class DiagnosticsFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(DiagnosticsFlags, RedirectArchiveAndRefuseAsSet) {
    const FlagCase& c = GetParam();
    zt::TempDir dir;
    zt::write_file(dir.path("err.txt"), "e0\n");
    zt::write_file(dir.path("out.txt"), "o0\n");
    zt::RunResult r = in_child(dir, [&] {
        // The names are given without an extension: "err" leads to "err.txt" for the redirected
        // stream and "err.old" for the archived copy.
        int rc1 = diagnostics_init(c.flags, "out", "err");
        bool initialized = diagnostics_is_initialized();
        bool handlers = catches(SIGSEGV) && catches(SIGPIPE);
        // fputs on an unbuffered stderr writes at once; stdout is flushed.
        fputs("E\n", stderr);
        fputs("O\n", stdout);
        fflush(stdout);
        int rc2 = diagnostics_init(c.flags, "out", "err");
        fputs("F\n", stderr);
        fputs("P\n", stdout);
        fflush(stdout);
        // The results go to a file because both standard streams are what is being tested, and one
        // exit code could not carry four values.
        note("result", std::to_string(rc1) + " " + std::to_string(rc2) + " " +
                           std::to_string(initialized) + " " + std::to_string(handlers));
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_code);
    // The four fields are first code, second code, initialized, handlers. Flags 0 give "0", the
    // refusal code, "1", "1"; conflicting flags give the refusal code twice, then "1", "0". So a
    // refused first call still counts as initialized and also blocks the second, but installs no
    // handlers.
    std::string expected_result = std::to_string(c.rc) + " " + std::to_string(ERR_INVALID_PARAM) +
                                  " 1 " + (c.rc == 0 ? "1" : "0");
    EXPECT_EQ(expected_result, zt::read_file(dir.path("result")));
    struct {
        const char* file;
        const char* expected;
    } files[] = {{"err.txt", c.err_txt}, {"err.old", c.err_old},   {"out.txt", c.out_txt},
                 {"out.old", c.out_old}, {"orig_err", c.orig_err}, {"orig_out", c.orig_out}};
    for (auto& f : files) {
        // The null test has to come first, because comparing a null char pointer with a
        // std::string is undefined.
        if (f.expected == ABSENT) {
            EXPECT_FALSE(zt::file_exists(dir.path(f.file))) << f.file;
        } else {
            EXPECT_EQ(f.expected, zt::read_file(dir.path(f.file))) << f.file;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DiagnosticsFlags, ::testing::ValuesIn(flag_cases));

TEST(Diagnostics, UnopenableFileGivesMinus108AndInstallsNoHandlers) {
    zt::TempDir dir;
    zt::RunResult r = in_child(dir, [] {
        // The parent directory does not exist, so the open fails for every user, root included.
        int rc = diagnostics_init(DIAG_REDIRECT_STDERR, "out", "no/such/dir/err");
        fputs("E\n", stderr);
        return rc == ERR_FOPEN && !catches(SIGSEGV) ? 0 : 1;
    });
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("E\n", zt::read_file(dir.path("orig_err")));  // stderr stayed usable
}

TEST(Diagnostics, ClientDefaultsAppendToStderrTxtAndKeepIgnoredSignals) {
    zt::TempDir dir;
    zt::write_file(dir.path("stderr.txt"), "from an earlier run\n");
    // Each check returns its own number, so the exit code names the first step that failed.
    zt::RunResult r = in_child(dir, [] {
        // Set before the initialization, to see whether an ignored signal is taken over by the
        // handlers.
        signal(SIGPIPE, SIG_IGN);
        if (diagnostics_is_initialized()) return 1;
        if (zelta_init_diagnostics(ZELTA_DIAG_DEFAULTS) != 0) return 2;
        if (!diagnostics_is_initialized()) return 3;
        if (zelta_init_diagnostics(ZELTA_DIAG_DEFAULTS) != ERR_INVALID_PARAM) return 4;
        // signal() returns the previous disposition: getting SIG_IGN back shows that the
        // initialization left SIGPIPE ignored while it did install a handler for SIGSEGV.
        if (!catches(SIGSEGV) || signal(SIGPIPE, SIG_IGN) != SIG_IGN) return 5;
        fputs("line\n", stderr);
        fputs("to stdout\n", stdout);
        fflush(stdout);
        if (zelta_finish_diag() != 0 || diagnostics_is_initialized()) return 6;
        _exit(0);  // nothing flushed on the way out
    });
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("from an earlier run\nline\n", zt::read_file(dir.path("stderr.txt")));
    EXPECT_EQ("to stdout\n", zt::read_file(dir.path("orig_out")));
    EXPECT_FALSE(zt::file_exists(dir.path("stdout.txt")));
}

struct SignalCase {
    int sig;
    const char* text;
    bool returns;  // else: crash report and status 193
};

// The handler is called directly, with no signal raised. It needs a child because for some signals
// it ends the process instead of returning. SIGUSR1 covers a signal that has no text of its own
// and is reported by number.
TEST(Diagnostics, SignalHandlerTexts) {
    const SignalCase cases[] = {
        {SIGHUP, "SIGHUP: terminal line hangup\n", true},
        {SIGPIPE, "SIGPIPE: write on a pipe with no reader\n", true},
        {SIGINT, "SIGINT: interrupt program\n", false},
        {SIGILL, "SIGILL: illegal instruction\n", false},
        {SIGSYS, "SIGSYS: system call given invalid argument\n", false},
        {SIGUSR1, "unknown signal 10\n", false},
    };
    for (const SignalCase& c : cases) {
        zt::TempDir dir;
        zt::RunResult r = in_child(dir, [&] {
            zelta_catch_signal(c.sig);
            return 0;
        });
        ASSERT_TRUE(r.exited) << c.text;
        std::string err = zt::read_file(dir.path("orig_err"));
        // Position 0 means the output begins with this text; a crash report may follow it, so
        // equality is asked only of the cases that return.
        EXPECT_EQ(0u, err.find(c.text)) << err;
        if (c.returns) {
            EXPECT_EQ(0, r.exit_code) << c.text;
            EXPECT_EQ(c.text, err);
        } else {
            EXPECT_EQ(193, r.exit_code) << c.text;
            EXPECT_NE(std::string::npos, err.find("built using ZELTA library version 7.1.0\n"))
                << c.text;
            // The closing text is 13 characters long: two newlines, ten for "Exiting..." and one
            // last newline.
            EXPECT_EQ("\n\nExiting...\n", err.substr(err.size() - 13)) << c.text;
        }
    }
}

TEST(MsgPrefix, TimeAndProcessId) {
    char buf[256];
    // The clock may pass to the next second during the call, so times are taken on both sides and
    // any second from the first to the last is accepted.
    time_t before = time(nullptr);
    std::string prefix = zelta_msg_prefix(buf, sizeof buf);
    time_t after = time(nullptr);
    std::string suffix = " (" + std::to_string(getpid()) + "):";
    // The time takes 8 characters. With process id 4321 the suffix " (4321):" takes 8 more, so the
    // whole prefix has 16.
    ASSERT_EQ(8 + suffix.size(), prefix.size()) << prefix;
    EXPECT_EQ(suffix, prefix.substr(8));
    bool matches = false;
    for (time_t t = before; t <= after; t++) {
        struct tm tm;
        char when[16];
        localtime_r(&t, &tm);
        strftime(when, sizeof when, "%H:%M:%S", &tm);
        matches = matches || prefix.compare(0, 8, when) == 0;
    }
    EXPECT_TRUE(matches) << prefix;
}

TEST(MsgPrefix, CutToTheBuffer) {
    char full[256];
    zelta_msg_prefix(full, sizeof full);
    char buf[12];
    memset(buf, '#', sizeof buf);
    // Size 10 leaves room for 9 characters and the terminator: the 8 of the time and the space
    // after it. The byte at index 10 lies just past the stated size and must keep its '#'.
    EXPECT_EQ(buf, zelta_msg_prefix(buf, 10));
    EXPECT_EQ(std::string(full).substr(0, 9), buf);
    EXPECT_EQ('#', buf[10]);
    // With size 1 only the terminator fits.
    EXPECT_STREQ("", zelta_msg_prefix(buf, 1));
}

// The line is the prefix, one space, the text and the newline the logger
// adds, whatever the text's length: a text longer than the usual line buffer
// is not cut. The plain variant leaves out the prefix.
TEST(Log, WritesPrefixSpaceTheWholeTextAndANewline) {
    std::string pid = " (" + std::to_string(getpid()) + "): ";
    std::string long_name(5000, 'x');
    struct {
        std::string text;
        std::string want;
    } cases[] = {
        {"", "\n"},
        {"plain line", "plain line\n"},
        {"%d and %s", "7 and " + long_name + "\n"},
    };
    for (const auto& c : cases) {
        // Every format gets the same two arguments; those a format does not use are ignored, so
        // one call serves all cases.
        std::string err =
            zt::capture_stderr([&] { zelta_log(c.text.c_str(), 7, long_name.c_str()); });
        // Checked first because substr throws when its start lies beyond the end. The 8 characters
        // of the time are skipped, as they change from run to run.
        ASSERT_GE(err.size(), 8 + pid.size()) << c.text;
        EXPECT_EQ(pid, err.substr(8, pid.size())) << c.text;
        EXPECT_EQ(c.want, err.substr(8 + pid.size())) << c.text;
        EXPECT_EQ(c.want, zt::capture_stderr(
                              [&] { zelta_log_plain(c.text.c_str(), 7, long_name.c_str()); }))
            << c.text;
    }
    // The same line into a descriptor of its own.
    zt::TempDir dir;
    int fd = open(dir.path("log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    zelta_log_fd(fd, "%d and %s", 7, long_name.c_str());
    close(fd);
    std::string got = zt::read_file(dir.path("log"));
    ASSERT_GE(got.size(), 8 + pid.size());
    EXPECT_EQ(pid + "7 and " + long_name + "\n", got.substr(8));
}

// A capture holds its thread's lines in order, with their kind, and writes
// nothing; an inner capture holds what is logged while it lives; another
// thread's lines still go out. Written out later, the lines look as if they
// had never been held.
TEST(Log, CaptureHoldsTheLinesOfItsThreadOnly) {
    // Declared outside the capture so that the lines taken from it outlive it and can be written
    // out afterwards.
    std::vector<LogLine> held;
    std::string inner_text;
    std::string err = zt::capture_stderr([&] {
        LogCapture capture;
        zelta_log("first %d", 1);
        {
            LogCapture inner;
            zelta_log_plain("inner");
            // Copied while the inner capture still exists; once its block ends, lines of this
            // thread go to the outer capture again.
            inner_text = inner.text();
        }
        zelta_log_plain("second");
        std::thread other([] { zelta_log_plain("from another thread"); });
        // The join comes while the outer capture is still in force, so the line reaching stderr
        // proves that a capture is tied to its thread and not to a period of time.
        other.join();
        // The held text has no time or process id, even for the line logged with a prefix; that is
        // kept apart, in the line's own flag.
        EXPECT_EQ("first 1\nsecond\n", capture.text());
        held = capture.take();
        // Taking the lines empties the capture.
        EXPECT_TRUE(capture.lines().empty());
    });
    EXPECT_EQ("from another thread\n", err);
    EXPECT_EQ("inner\n", inner_text);
    ASSERT_EQ(2u, held.size());
    EXPECT_TRUE(held[0].prefixed);
    EXPECT_FALSE(held[1].prefixed);

    err = zt::capture_stderr([&] { zelta_log_lines(held); });
    std::string pid = " (" + std::to_string(getpid()) + "): ";
    ASSERT_GE(err.size(), 8 + pid.size());
    EXPECT_EQ(pid + "first 1\nsecond\n", err.substr(8));
}

TEST(PersistentFGets, ReadsALineAtATimeWithinTheBuffer) {
    char text[] = "first line\nabcdefgh\nlast";
    // strlen leaves out the terminator, so the stream ends right after "last", which has no
    // newline.
    FILE* f = fmemopen(text, strlen(text), "r");
    ASSERT_NE(nullptr, f);
    char buf[6];
    // A buffer of 6 holds 5 characters and the terminator, so the 11 characters of "first line\n"
    // come in pieces of 5, 5 and 1.
    EXPECT_STREQ("first", BT_PersistentFGets(buf, sizeof buf, f));  // size - 1 characters
    EXPECT_STREQ(" line", BT_PersistentFGets(buf, sizeof buf, f));
    EXPECT_STREQ("\n", BT_PersistentFGets(buf, sizeof buf, f));
    char big[64];
    EXPECT_STREQ("abcdefgh\n", BT_PersistentFGets(big, sizeof big, f));
    EXPECT_STREQ("last", BT_PersistentFGets(big, sizeof big, f));
    EXPECT_EQ(nullptr, BT_PersistentFGets(big, sizeof big, f));
    // At the end of the file the buffer is emptied as well, whereas plain fgets would leave the
    // previous line in it.
    EXPECT_STREQ("", big);
    fclose(f);
}

TEST(NameAndPath, OfThisProgramCutToTheBuffers) {
    char name[256], path[1024];
    GetNameOfAndPathToThisProcess(name, sizeof name, path, sizeof path);
    // This is the name of the test executable, so renaming the build target means changing it here
    // and below.
    EXPECT_STREQ("unit_diagnostics_test", name);
    ASSERT_EQ('/', path[0]);
    std::string p = path;
    EXPECT_EQ("/unit_diagnostics_test", p.substr(p.rfind('/')));
    // Each buffer keeps one byte for the terminator: 5 bytes give "unit", 10 bytes give the first
    // 9 characters of the path.
    char small_name[5], small_path[10];
    GetNameOfAndPathToThisProcess(small_name, sizeof small_name, small_path, sizeof small_path);
    EXPECT_STREQ("unit", small_name);
    EXPECT_EQ(p.substr(0, 9), small_path);
}

}  // namespace
