#include "lib/descendants.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/process_family.h"
#include "process_tree.h"
#include "slot.h"

namespace {

using zt::burn;
using zt::idle;
using zt::Procs;
using zt::reaped_or_gone;
using zt::state_of;

// The calling process is a child subreaper: its adopted grandchildren count
// as its own children.
bool is_subreaper() {
    int on = 0;
    return prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on != 0;
}

TEST(DescendantIdentities, CarryTheStartTimeOfEachProcess) {
    Procs procs;
    pid_t top = procs.child([&] {
        procs.spawn_in_child(idle);
        idle();
    });
    pid_t grandchild = procs.expect_reports(1).at(0);
    std::vector<ProcessIdentity> list;
    ASSERT_TRUE(zt::wait_for(
        [&] {
            get_descendant_identities(top, list);
            return !list.empty();
        },
        10));
    ProcStat st;
    ASSERT_TRUE(read_proc_stat(grandchild, st));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(grandchild, list[0].pid);
    EXPECT_EQ(st.start_time, list[0].start_time);
    get_descendant_identities(grandchild, list);
    EXPECT_TRUE(list.empty());
}

// The id of a descendant that ended after the snapshot may already name
// another process: an identity whose start time no longer matches is left
// alone, whatever process holds the id now.
TEST(KillAll, LeavesAProcessWhoseStartTimeDiffers) {
    Procs procs;
    pid_t child = procs.child(idle);
    ProcStat st;
    ASSERT_TRUE(zt::wait_for([&] { return read_proc_stat(child, st) && st.state == 'S'; }, 10));
    kill_all({ProcessIdentity{child, st.start_time + 1}});
    EXPECT_FALSE(zt::wait_for([&] { return reaped_or_gone(child); }, 0.5));
    kill_all({ProcessIdentity{child, st.start_time}});
    EXPECT_TRUE(zt::wait_for([&] { return reaped_or_gone(child); }, 10));
}

TEST(SuspendOrResumeDescendants, ReachEveryDescendant) {
    Procs procs;
    procs.child([&] {
        procs.spawn_in_child([&] {
            procs.spawn_in_child(burn);
            burn();
        });
        idle();
    });
    procs.expect_reports(2);
    auto all_in = [&](bool stopped) {
        return std::all_of(procs.all.begin(), procs.all.end(),
                           [&](pid_t p) { return (state_of(p) == 'T') == stopped; });
    };
    suspend_or_resume_descendants(false);
    EXPECT_TRUE(zt::wait_for([&] { return all_in(true); }, 10));
    suspend_or_resume_descendants(true);
    EXPECT_TRUE(zt::wait_for([&] { return all_in(false); }, 10));
}

// Reads whatever SIGTERM handlers reported, without blocking.
std::string drain(int fd) {
    fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string got;
    char c;
    while (read(fd, &c, 1) == 1) got += c;
    return got;
}

int g_term_fd = -1;
void note_term(int) {
    if (write(g_term_fd, "T", 1) < 0) _exit(5);
    _exit(0);
}
// Reports 'T' on fd at SIGTERM; tells `ready` once the handler is in place.
[[noreturn]] void note_term_then_idle(int fd, int ready) {
    g_term_fd = fd;
    signal(SIGTERM, note_term);
    if (write(ready, "R", 1) != 1) _exit(4);
    idle();
}

// Waits until n processes have said they are ready.
bool ready_count(int fd, size_t n) {
    std::string got;
    return zt::wait_for(
        [&] {
            got += drain(fd);
            return got.size() >= n;
        },
        10);
}

TEST(KillDescendants, ZeroSignalsEveryDescendantAtOnce) {
    Procs procs;
    int terms[2];
    ASSERT_EQ(0, pipe(terms));
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    procs.child([&] {
        procs.spawn_in_child([&] { note_term_then_idle(terms[1], ready[1]); });
        note_term_then_idle(terms[1], ready[1]);
    });
    procs.child([&] { note_term_then_idle(terms[1], ready[1]); });
    procs.expect_reports(1);
    close(terms[1]);
    ASSERT_TRUE(ready_count(ready[0], 3));
    double start = zt::now();
    kill_descendants(0);
    EXPECT_LT(zt::now() - start, 0.9);
    EXPECT_TRUE(zt::wait_for(
        [&] {
            return procs.all.size() == 3 &&
                   std::all_of(procs.all.begin(), procs.all.end(), reaped_or_gone);
        },
        10));
    std::string got;
    EXPECT_TRUE(zt::wait_for(
        [&] {
            got += drain(terms[0]);
            return got.size() >= 3;
        },
        10));
    EXPECT_EQ("TTT", got);
    close(terms[0]);
    close(ready[0]);
    close(ready[1]);
}

TEST(KillDescendants, ReturnsOnceTheChildHasEndedWithoutSignallingTheRest) {
    if (is_subreaper()) GTEST_SKIP() << "an adopted grandchild would be waited for";
    Procs procs;
    int terms[2];
    ASSERT_EQ(0, pipe(terms));
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t top = procs.child([&] {
        procs.spawn_in_child([&] { note_term_then_idle(terms[1], ready[1]); });
        idle();  // ends at SIGTERM
    });
    procs.expect_reports(1);
    close(terms[1]);
    ASSERT_TRUE(ready_count(ready[0], 1));
    // As in the wrapper, an interval timer interrupts this thread 10 times a second.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval tick = {{0, 100000}, {0, 100000}}, off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &tick, nullptr);
    double start = zt::now();
    kill_descendants(top);
    double took = zt::now() - start;
    setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_GE(took, 0.9);  // at least one check found it, then a second's sleep
    EXPECT_LT(took, 3.5);
    EXPECT_TRUE(reaped_or_gone(top));
    EXPECT_EQ("", drain(terms[0]));  // the grandchild was left alone
    close(terms[0]);
    close(ready[0]);
    close(ready[1]);
}

TEST(KillDescendants, AStoppedTaskStillEnds) {
    if (is_subreaper()) GTEST_SKIP() << "an adopted grandchild would be waited for";
    Procs procs;
    pid_t top = procs.child(idle);
    kill(top, SIGSTOP);
    ASSERT_TRUE(zt::wait_for([&] { return state_of(top) == 'T'; }, 10));
    double start = zt::now();
    kill_descendants(top);
    EXPECT_LT(zt::now() - start, 3.5);  // not the ten-second wait
    int status = 0;
    EXPECT_EQ(-1, waitpid(top, &status, WNOHANG));  // reaped by the checks
    procs.children.clear();
}

}  // namespace
