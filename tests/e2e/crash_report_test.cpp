// A program that has initialized diagnostics and then faults writes one
// complete crash report into stderr.txt and ends with status 193.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "slot.h"

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

struct CrashCase {
    const char* mode;      // argument of crash_on_purpose
    int signal_from_test;  // sent once the program is ready; 0: it faults by itself
    const char* first_line;
    const char* function;  // a function of the program the backtrace must name; "" for none
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.mode << " " << c.signal_from_test; }

class CrashReport : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashReport, IsCompleteAndEndsWithStatus193) {
    const CrashCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (std::string(c.mode) == "malloc")
        GTEST_SKIP() << "the sanitizer's allocator checks differently";
#endif
    zt::Slot slot;
    pid_t pid = zt::spawn({zt::test_program("crash_on_purpose"), c.mode}, slot.dir);
    if (c.signal_from_test) {
        ASSERT_TRUE(zt::wait_for([&] { return slot.exists("ready"); }, 20));
        kill(pid, c.signal_from_test);
    }
    zt::RunResult r = zt::wait_child(pid, 60);
    std::string report = slot.read("stderr.txt");
    ASSERT_TRUE(r.exited) << report;
    EXPECT_EQ(193, r.exit_code);

    // The signal's line first (a message of the C library may come before it).
    size_t first = report.find(std::string(c.first_line) + "\n");
    ASSERT_NE(std::string::npos, first) << report;
    EXPECT_EQ(1u, count(report, c.first_line));
    std::string word_size = std::to_string(sizeof(void*) * 8);
    const char* in_order[] = {
        // The header lines follow one another with nothing in between.
        "\nCrashed executable name: crash_on_purpose\n"
        "built using ZELTA library version 7.1.0\n"
        "Machine type ",
    };
    size_t at = first;
    for (const char* text : in_order) {
        size_t next = report.find(text, at);
        ASSERT_NE(std::string::npos, next) << "missing or out of order: " << text << "\n" << report;
        at = next;
    }
    EXPECT_NE(std::string::npos, report.find(" (" + word_size + "-bit executable)\n", at))
        << report;
    if (*c.function) {
        EXPECT_NE(std::string::npos, report.find(c.function, at)) << report;
        // With addr2line, the frame's line also gives that function (the
        // faulting instruction's own, not the one before it) with its source line.
        if (access("/usr/bin/addr2line", X_OK) == 0) {
            std::string answer = std::string("] ") + c.function;
            bool found = false;
            for (size_t b = at, e; !found && (e = report.find('\n', b)) != std::string::npos;
                 b = e + 1) {
                std::string line = report.substr(b, e - b);
                found = line.find(answer) != std::string::npos &&
                        line.find("crash_on_purpose.cpp:") != std::string::npos;
            }
            EXPECT_TRUE(found) << report;
        }
    }
    if (std::string(c.mode) != "thread") {
        EXPECT_NE(std::string::npos, report.find("main", at)) << report;
    }
    // Written once, and last.
    EXPECT_EQ(1u, count(report, "Exiting..."));
    ASSERT_GE(report.size(), 13u);
    EXPECT_EQ("\n\nExiting...\n", report.substr(report.size() - 13)) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CrashReport,
    ::testing::Values(
        CrashCase{"segv", 0, "SIGSEGV: segmentation violation", "crash_here_on_purpose"},
        CrashCase{"wait", SIGSEGV, "SIGSEGV: segmentation violation", "wait_for_signal_on_purpose"},
        CrashCase{"wait", SIGABRT, "SIGABRT: abort called", "wait_for_signal_on_purpose"},
        CrashCase{"wait", SIGBUS, "SIGBUS: bus error", "wait_for_signal_on_purpose"},
        CrashCase{"thread", 0, "SIGSEGV: segmentation violation", "crash_on_small_stack"},
        // Faults inside stdio and inside malloc (holding its lock): the
        // report must neither hang nor be cut short.
        CrashCase{"stdio", 0, "SIGSEGV: segmentation violation", ""},
        CrashCase{"malloc", 0, "SIGABRT: abort called", ""},
        // A tick of an interval timer (the runtime's SIGALRM) is not the
        // report's watchdog going off.
        CrashCase{"alarm", 0, "SIGSEGV: segmentation violation", "crash_here_on_purpose"}),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
        return std::string(info.param.mode) + "_" + std::to_string(info.param.signal_from_test);
    });

// Signals that keep arriving while the report is written end the process at
// once, with the same status, instead of starting the report again.
TEST(CrashReport, FurtherSignalsDuringTheReportEndItAtOnce) {
    zt::Slot slot;
    zt::RunResult r = zt::run({zt::test_program("crash_on_purpose"), "storm"}, slot.dir, 60);
    std::string report = slot.read("stderr.txt");
    ASSERT_TRUE(r.exited) << report;
    EXPECT_EQ(193, r.exit_code);
    EXPECT_EQ(0u, report.find("SIGSEGV: segmentation violation\n")) << report;
    EXPECT_EQ(1u, count(report, "SIGSEGV"));
    EXPECT_LT(r.seconds, 20);
}

// The wrapper itself, running a job, sent SIGSEGV from outside.
TEST(CrashReport, WrapperSentSigsegvReportsAndExits193) {
    zt::Slot slot;
    slot.write("job.xml",
               "<job_desc>\n<task>\n<application>/bin/sh</application>\n"
               "<command_line>task.sh</command_line>\n</task>\n</job_desc>\n");
    slot.write("task.sh", "echo $$ > task.pid\nexec sleep 60\n");
    pid_t pid = zt::spawn({zt::wrapper_path()}, slot.dir, "/dev/null", slot.path("launch.err"));
    bool started = zt::wait_for([&] { return !slot.read("task.pid").empty(); }, 30);
    kill(pid, SIGSEGV);
    zt::RunResult r = zt::wait_child(pid, 60);
    int task = atoi(slot.read("task.pid").c_str());
    if (task > 0) kill(task, SIGKILL);
    std::string report = slot.read("stderr.txt");
    ASSERT_TRUE(started) << slot.read("launch.err") << report;
    ASSERT_TRUE(r.exited) << report;
    EXPECT_EQ(193, r.exit_code) << report;
    size_t first = report.find("SIGSEGV: segmentation violation\n");
    ASSERT_NE(std::string::npos, first) << report;
    EXPECT_NE(std::string::npos, report.find("\nCrashed executable name: wrapper\n", first))
        << report;
    // A frame of the wrapper named by its symbol: "wrapper(name+0x...)". A
    // static wrapper (its version line says so) has no dynamic symbols for the
    // C library to name: there addr2line's answer names the frame, "[0x...] name".
    bool is_static = report.find(", static") < first;
    const std::string named_by = is_static ? "] " : "/wrapper(";
    bool named = false;
    for (size_t at = report.find(named_by, first); !named && at != std::string::npos;
         at = report.find(named_by, at + 1)) {
        char c = report[at + named_by.size()];
        named = isalpha(static_cast<unsigned char>(c)) || c == '_';
    }
    EXPECT_TRUE(named) << report;
    // The report ends the wrapper's part of the log. The family's guard, a
    // process of its own, adds its line once the wrapper has gone, before or
    // after the test reads the file.
    std::string own = report;
    size_t guard = own.find(" guard: the wrapper has gone; ", first);
    if (guard != std::string::npos) own.erase(own.rfind('\n', guard) + 1);
    ASSERT_GE(own.size(), 13u) << report;
    EXPECT_EQ("\n\nExiting...\n", own.substr(own.size() - 13)) << report;
}

TEST(CrashReport, SigpipeOnlyWritesItsLine) {
    zt::Slot slot;
    slot.write("stderr.txt", "earlier text\n");
    zt::RunResult r = zt::run({zt::test_program("crash_on_purpose"), "pipe"}, slot.dir, 30);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("earlier text\nSIGPIPE: write on a pipe with no reader\nstill running\n",
              slot.read("stderr.txt"));
}

}  // namespace
