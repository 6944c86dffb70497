/*
 * Checks how process tables and CPU times are read, first on fixed text and then on real
 * processes. The text tests pass ps output in through memory streams and stat lines as strings, so
 * parents, seconds and refusals can be compared with exact values. The live tests fork small
 * process trees, learn the pids of the deeper members from reports, and poll until the kernel
 * shows the wanted state before they query the library. That order matters because signals, exits
 * and changes of parent take effect at their own pace.
 */
#include "lib/procinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "lib/error_numbers.h"
#include "process_tree.h"
#include "slot.h"
#include "system_gaps.h"

namespace {

// ---- fixtures for the ps line format ----------------------------------------

const char* kHeader = "  PID  PPID   RSS    VSZ PAGEIN PRI     TIME COMMAND\n";

TEST(PsOutput, ParsesTheColumnsItKeeps) {
    const std::string h = kHeader;
    struct Case {
        const char* name;
        std::string text;
        int result;
        // Maps a pid to its parent pid and its CPU seconds.
        std::map<int, std::pair<int, double>> expected;
    };
    const Case table[] = {
        {"minutes over 59, seconds with a fraction",
         h + "  100     1  1000  2000   0  31  61:05.50 sci app\n",
         0,
         {{100, {1, 3665.5}}}},
        {"seconds missing after the colon count as the minutes alone",
         h + "  100     1  1000  2000   0  31  5: app\n  101   100 1 2 0 31 0:01.00 b\n",
         0,
         {{100, {1, 300}}, {101, {100, 1}}}},
        {"seconds missing at the end of a line do not eat the next line",
         h + "  100     1  1000  2000   0  31  5:\n  101   100 1 2 0 31 0:01.00 b\n",
         0,
         {{100, {1, 300}}, {101, {100, 1}}}},
        {"sizes past 32 bits, as a 64-bit kernel shows a 32-bit program "
         "(20 TiB of address space reserved: a sanitizer's, an emulator's)",
         h + "  7 1 1000 21474890816 0 31 0:01.00 a\n  8 1 0 0 0 31 0:02.00 b\n",
         0,
         {{7, {1, 1}}, {8, {1, 2}}}},
        {"the first of two lines with one id wins",
         h + "  7 1 0 0 0 31 0:01.00 first\n  7 2 0 0 0 31 0:09.00 second\n",
         0,
         {{7, {1, 1}}}},
        {"reading stops at a line that does not parse",
         h + "  7 1 0 0 0 31 0:01.00 a\n  8 1 0 0 x 31 0:01.00 b\n  9 1 0 0 0 31 0:01.00 c\n",
         0,
         {{7, {1, 1}}}},
        {"a command name with spaces, parentheses and digits",
         h + "  7 1 0 0 0 31 0:01.00 my (app) 2 3\n  8 1 0 0 0 31 0:02.00 b\n",
         0,
         {{7, {1, 1}}, {8, {1, 2}}}},
        {"a command name longer than any buffer",
         h + "  7 1 0 0 0 31 0:01.00 " + std::string(5000, 'n') +
             " 1 2 3\n  8 1 0 0 0 31 0:02.00 b\n",
         0,
         {{7, {1, 1}}, {8, {1, 2}}}},
        {"header only", h, 0, {}},
        {"no complete header line", "  PID  PPID RSS", ERR_READ_LINE, {}},
        {"empty output", "", ERR_READ_LINE, {}},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        FILE* f = fmemopen(const_cast<char*>(c.text.data()), c.text.size(), "r");
        // An empty buffer is a size that fmemopen may refuse, so /dev/null supplies the immediate
        // end of file instead.
        if (c.text.empty()) f = fopen("/dev/null", "r");
        ASSERT_NE(nullptr, f);
        ProcMap t;
        EXPECT_EQ(c.result, procinfo_parse_ps_output(f, t));
        fclose(f);
        // The exact size shows that no row was kept after a bad line and that no long command name
        // was split into extra rows.
        ASSERT_EQ(c.expected.size(), t.size());
        for (auto& e : c.expected) {
            // The count has to come before the lookups below, since operator[] would insert a
            // default entry for a missing pid.
            ASSERT_EQ(1u, t.count(e.first)) << e.first;
            EXPECT_EQ(e.second.first, t[e.first].parent_pid);
            EXPECT_DOUBLE_EQ(e.second.second, t[e.first].cpu_seconds);
        }
    }
}

// Builds a table from rows without a header, which it puts in front. The stream is closed before
// the text it reads from goes out of scope.
ProcMap table_from_ps(const std::string& lines) {
    std::string text = kHeader + lines;
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    ProcMap t;
    EXPECT_EQ(0, procinfo_parse_ps_output(f, t));
    fclose(f);
    // Parsing stores just the parent of each row; the child lists are filled from the complete
    // table, so a child may be listed before its parent.
    find_children(t);
    return t;
}

// Takes the table by value, so nothing procinfo_app changes in it can carry over into the next
// total. The optional pids name further processes whose trees are added to that of pid.
double tree_total(ProcMap t, int pid, std::vector<int>* pids = nullptr) {
    PROCINFO total;
    total.pid = pid;
    procinfo_app(total, pids, t, nullptr);
    return total.cpu_seconds;
}

TEST(TreeCpu, AddsUpAProcessAndItsDescendants) {
    // 50's parent 40 is not in the table: 50 is a root of its own.
    ProcMap t = table_from_ps(
        "  10  1 0 0 0 31 1:05.50 root\n"
        "  11 10 0 0 0 31 0:10.00 child\n"
        "  12 10 0 0 0 31 0:02.25 child\n"
        "  13 99 0 0 0 31 0:07.00 elsewhere\n"
        "  50 40 0 0 0 31 0:04.00 orphan\n"
        "  60 50 0 0 0 31 0:01.00 orphans-child\n");
    EXPECT_EQ((std::vector<int>{11, 12}), t[10].children);
    // 1:05.50 is 65.5 seconds; with 10 and 2.25 from the two children that makes 77.75. Process 13
    // hangs under 99 and stays out.
    EXPECT_DOUBLE_EQ(77.75, tree_total(t, 10));
    EXPECT_DOUBLE_EQ(10, tree_total(t, 11));
    EXPECT_DOUBLE_EQ(0, tree_total(t, 77));  // not in the table
    EXPECT_DOUBLE_EQ(5, tree_total(t, 50));
    std::vector<int> extra{50, 60};  // 60 lies inside 50's tree: counted once
    // 77.75 plus 4 for process 50 and 1 for process 60; counting 60 a second time would give
    // 83.75.
    EXPECT_DOUBLE_EQ(82.75, tree_total(t, 10, &extra));
}

TEST(PsCommand, RunsAndListsThisProcess) {
    if (access("/bin/ps", X_OK) != 0 && access("/usr/bin/ps", X_OK) != 0) GTEST_SKIP();
    ProcMap t;
    ASSERT_EQ(0, procinfo_setup(t, PROCINFO_SOURCE_PS));
    ASSERT_EQ(1u, t.count(getpid()));
    EXPECT_EQ(getppid(), t[getpid()].parent_pid);
    ASSERT_EQ(1u, t.count(getppid()));
    // procinfo_setup has already linked the children, so no separate find_children call is needed
    // here.
    const std::vector<int>& siblings = t[getppid()].children;
    EXPECT_NE(siblings.end(), std::find(siblings.begin(), siblings.end(), getpid()));
}

// A command name may itself hold ") S 9", so the fields can only be counted from the last
// parenthesis. In the second row the state is therefore R and the parent 7, not S and 9.
TEST(ProcStat, SplitsAtTheLastParenthesis) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        int pid, parent;
        double cpu;
        // Stays 0 when the line ends before the start time, which does not make the line invalid;
        // a line without cstime is refused.
        unsigned long long start;
    };
    // Fields after the name: state ppid pgrp session tty tpgid flags minflt
    // cminflt majflt cmajflt utime stime cutime cstime priority nice
    // num_threads itrealvalue starttime ...
    const Case table[] = {
        {"own and waited-for children's time",
         "42 (sleep) S 7 42 42 0 -1 4194304 90 0 0 0 150 50 9 1 20 0 1 0\n", true, 42, 7, 2.1, 0},
        {"name with spaces and parentheses",
         "42 (a) b ) S 9) R 7 42 42 0 -1 4194304 90 0 0 0 25 0 0 0 20 0 1 0\n", true, 42, 7, 0.25,
         0},
        {"the start time",
         "42 (x) S 7 42 42 0 -1 4194304 90 0 0 0 150 50 9 1 20 0 1 0 987654321 8 9\n", true, 42, 7,
         2.1, 987654321},
        {"cut off before cstime", "42 (x) S 7 42 42 0 -1 4194304 90 0 0 0 150 50 9", false, 0, 0, 0,
         0},
        {"no parenthesis", "42 x S 7 42 42 0 -1 4194304 90 0 0 0 150 50 0 0\n", false, 0, 0, 0, 0},
        {"no pid", "(x) S 7 42 42 0 -1 4194304 90 0 0 0 150 50 0 0\n", false, 0, 0, 0, 0},
        {"empty", "", false, 0, 0, 0, 0},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        PROCINFO p;
        // 100 is the number of clock ticks per second: utime 150, stime 50, cutime 9 and cstime 1
        // add up to 210 ticks, or 2.1 seconds.
        ASSERT_EQ(c.ok, parse_proc_stat(c.text, 100, p));
        if (!c.ok) continue;
        EXPECT_EQ(c.pid, p.pid);
        EXPECT_EQ(c.parent, p.parent_pid);
        EXPECT_DOUBLE_EQ(c.cpu, p.cpu_seconds);
        EXPECT_EQ(c.start, p.start_time);
    }
}

// ---- live processes ----------------------------------------------------------

using zt::burn;
using zt::burn_for;
using zt::idle;
using zt::Procs;
using zt::reaped_or_gone;
using zt::run_seconds;
using zt::state_of;

// Gives -1 when the stat text does not parse. The tick rate passed here affects only the CPU time,
// which is not used.
int parent_of(pid_t pid) {
    PROCINFO p;
    std::string s = zt::read_file("/proc/" + std::to_string(pid) + "/stat");
    return parse_proc_stat(s.c_str(), 100, p) ? p.parent_pid : -1;
}

TEST(LiveTree, CpuTimeMatchesTheKernelsAccount) {
    Procs procs;
    pid_t top = procs.child([&] {
        procs.spawn_in_child([&] {
            procs.spawn_in_child(burn);  // great-grandchild
            burn();
        });
        procs.spawn_in_child(burn);
        burn();
    });
    std::vector<pid_t> tree{top};
    // The test process is the direct parent of top alone, so the other three pids have to come
    // from reports.
    for (pid_t p : procs.expect_reports(3)) tree.push_back(p);
    auto kernel_total = [&] {
        double sum = 0;
        for (pid_t p : tree) sum += run_seconds(p);
        return sum;
    };
    // With at least 1.5 seconds on the account, the 10 percent tolerance below is 0.15 seconds or
    // more, which leaves room for coarse clock ticks.
    ASSERT_TRUE(zt::wait_for([&] { return kernel_total() > 1.5; }, 30));
    for (pid_t p : tree) kill(p, SIGSTOP);  // freeze the account for the comparison
    // kill returns before the target has necessarily stopped, so each process must be seen in
    // state T before the two readings are compared.
    ASSERT_TRUE(zt::wait_for(
        [&] {
            return std::all_of(tree.begin(), tree.end(),
                               [](pid_t p) { return state_of(p) == 'T'; });
        },
        10));
    double kernel = kernel_total();
    double measured = process_tree_cpu_time(top);
    EXPECT_NEAR(kernel, measured, 0.1 * kernel);
}

TEST(LiveTree, AnEndedChildThatWasWaitedForStaysCounted) {
    Procs procs;
    pid_t top = procs.child([&] {
        pid_t busy = fork();
        if (busy == 0) {
            burn_for(0.5);
            _exit(0);
        }
        // Waiting for the child moves its CPU time into this process's cutime and cstime, the only
        // place it remains once the child is gone. The report follows the wait, so the test sees
        // the pid after that transfer.
        waitpid(busy, nullptr, 0);
        procs.tell(busy);
        idle();
    });
    pid_t busy = procs.expect_reports(1).at(0);
    ASSERT_TRUE(zt::wait_for([&] { return kill(busy, 0) != 0; }, 10));
    double t = process_tree_cpu_time(top);
    EXPECT_GE(t, 0.45);
    // The child burned about 0.5 seconds; counting it twice would give about 1.0 and break this
    // bound.
    EXPECT_LT(t, 0.7);
}

TEST(LiveTree, AProcessNotInTheTableHasNothing) {
    Procs procs;
    pid_t gone = procs.child([] {});
    waitpid(gone, nullptr, 0);
    // The pid has been reaped and may be given to an unrelated process, so the fixture must no
    // longer hold it.
    procs.children.clear();
    EXPECT_DOUBLE_EQ(0, process_tree_cpu_time(gone));
    // Starts with an entry to show that the list is emptied even when nothing is found.
    std::vector<int> list{1};
    get_descendants(gone, list);
    EXPECT_TRUE(list.empty());
}

TEST(LiveTree, DescendantsInPreOrderWithSiblingsAscending) {
    Procs procs;
    pid_t top = procs.child([&] {
        procs.spawn_in_child([&] {
            procs.spawn_in_child(idle);
            idle();
        });
        procs.spawn_in_child(idle);
        idle();
    });
    std::vector<pid_t> r = procs.expect_reports(3);
    ASSERT_EQ(3u, r.size());
    std::vector<int> grandchildren, great;
    // The order of the reports is not relied on; the parent of each pid tells which level it
    // belongs to.
    for (pid_t p : r) (parent_of(p) == top ? grandchildren : great).push_back(p);
    ASSERT_EQ(2u, grandchildren.size());
    std::sort(grandchildren.begin(), grandchildren.end());
    std::vector<int> expected{top, grandchildren[0]};
    // Either grandchild may have the lower pid. With grandchildren 101 and 102 and 103 below 101,
    // the order is 101, 103, 102; with 103 below 102 it is 101, 102, 103.
    if (parent_of(great.at(0)) == grandchildren[0]) {
        expected.insert(expected.end(), {great[0], grandchildren[1]});
    } else {
        expected.insert(expected.end(), {grandchildren[1], great[0]});
    }
    std::vector<int> list;
    ASSERT_TRUE(zt::wait_for(
        [&] {
            get_descendants(getpid(), list);
            return list.size() >= 4;
        },
        10));
    if (procinfo_source() == PROCINFO_SOURCE_PROC) {
        EXPECT_EQ(expected, list);  // a ps snapshot also lists its own process
    }
    get_descendants(top, list);
    // The process asked about is not part of its own list, so top is dropped from the expectation.
    expected.erase(expected.begin());
    EXPECT_EQ(expected, list);
}

TEST(LiveTree, SuspendOrResumeProcessSignalsOneChild) {
    Procs procs;
    pid_t one = procs.child(idle);
    EXPECT_EQ(0, suspend_or_resume_process(one, false));
    EXPECT_TRUE(zt::wait_for([&] { return state_of(one) == 'T'; }, 10));
    EXPECT_EQ(0, suspend_or_resume_process(one, true));
    EXPECT_TRUE(zt::wait_for([&] { return state_of(one) != 'T'; }, 10));
    EXPECT_EQ(-1, suspend_or_resume_process(0, false));  // never the whole process group
    // To kill, -1 means every process the caller may signal, so it must be refused before any
    // signal is sent.
    EXPECT_EQ(-1, suspend_or_resume_process(-1, false));
}

TEST(LiveTree, AnyProcessExistsWaitsOnlyForOwnChildren) {
    Procs procs;
    std::vector<int> not_mine{1};
    // Process 1 is running but is no child of the test, so it does not count.
    EXPECT_FALSE(any_process_exists(not_mine));
    pid_t running = procs.child(idle);
    std::vector<int> list{1, running};
    EXPECT_TRUE(any_process_exists(list));
    pid_t ended = procs.child([] {});
    // Its end can be waited for (not merely a zombie main thread in /proc:
    // under qemu-user a process has a second thread that ends after it).
    ASSERT_TRUE(zt::wait_for(
        [&] {
            siginfo_t info{};
            // WNOWAIT leaves the child to be reaped by the call under test. With WNOHANG, waitid
            // also returns 0 when nothing has ended yet, so si_pid has to be compared too.
            return waitid(P_PID, ended, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == ended;
        },
        10));
    std::vector<int> ended_list{ended};
    // A child whose end is collected by this very call still counts as existing; only the next
    // call finds nothing to wait for.
    EXPECT_TRUE(any_process_exists(ended_list));  // reaps it
    EXPECT_FALSE(any_process_exists(ended_list));
}

// ---- orphans and the subreaper (these leave the test process a subreaper) ----

TEST(Subreaper, OrphansBecomeChildren) {
    bool became = become_subreaper();
    // Skips only if a separate probe also finds that subreapers do not work here; otherwise a
    // failed call is a test failure.
    if (!became && !zt::subreapers_work()) GTEST_SKIP() << zt::no_subreaper_reason;
    ASSERT_TRUE(became);
    Procs procs;
    int go[2];
    ASSERT_EQ(0, pipe(go));
    pid_t middle = procs.child([&] {
        procs.spawn_in_child([&] {
            // A name with a space and a parenthesis puts the splitting of the stat line to the
            // test on a live process.
            prctl(PR_SET_NAME, "a b) c");
            char c;
            if (read(go[0], &c, 1) != 1) _exit(1);
            if (c == 'b') burn();
            _exit(7);
        });
        _exit(0);  // leaves its child an orphan
    });
    pid_t orphan = procs.expect_reports(1).at(0);
    close(go[0]);
    // Once middle has been reaped, its child has already passed to the subreaper. The fixture then
    // tracks the orphan in its place.
    waitpid(middle, nullptr, 0);
    procs.children = {orphan};
    std::vector<int> list;
    ASSERT_TRUE(zt::wait_for(
        [&] {
            get_descendants(getpid(), list);
            return std::find(list.begin(), list.end(), orphan) != list.end();
        },
        10));

    // Its CPU is no part of a process it was never under.
    ASSERT_EQ(1, write(go[1], "b", 1));
    // The orphan needs far more CPU time than the 0.05 tolerance below, or wrongly adding it to
    // the task would go unnoticed.
    ASSERT_TRUE(zt::wait_for([&] { return run_seconds(orphan) > 0.5; }, 30));
    pid_t task = procs.child(idle);
    EXPECT_NEAR(0, process_tree_cpu_time(task), 0.05);
    close(go[1]);
}

}  // namespace
