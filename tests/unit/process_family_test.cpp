#include "lib/process_family.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "lib/error_numbers.h"
#include "lib/procinfo.h"
#include "lib/spawn.h"
#include "lib/wakeup.h"
#include "slot.h"
#include "system_gaps.h"

namespace {

// ---- helpers ------------------------------------------------------------------

void burn_for(double seconds) {
    volatile unsigned long x = 0;
    struct timespec ts;
    do {
        for (int i = 0; i < 100000; i++) x = x + 1;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    } while (ts.tv_sec + ts.tv_nsec / 1e9 < seconds);
}

[[noreturn]] void idle() {
    for (;;) pause();
}

// Forks a process that runs body and ends; returns its id.
pid_t start(const std::function<void()>& body) {
    pid_t p = fork();
    if (p == 0) {
        body();
        _exit(0);
    }
    return p;
}

// Each process of a test tree writes its id, one int, into a pipe.
struct Reports {
    int fd[2];
    Reports() {
        if (pipe(fd) != 0) fd[0] = fd[1] = -1;
    }
    ~Reports() {
        close(fd[0]);
        close(fd[1]);
    }
    void report() const {
        int pid = getpid();
        if (write(fd[1], &pid, sizeof pid) != sizeof pid) _exit(90);
    }
    std::vector<int> take(size_t n) const {
        std::vector<int> out(n);
        for (size_t i = 0; i < n; i++) {
            if (read(fd[0], &out[i], sizeof(int)) != (ssize_t)sizeof(int)) break;
        }
        return out;
    }
};

std::set<int> member_ids(const ProcessFamily& f, bool live_only = true) {
    std::set<int> out;
    for (const FamilyMember& m : f.members()) {
        if (!live_only || (m.state != 'Z' && m.state != 'X')) out.insert(m.id.pid);
    }
    return out;
}

char state_of(int pid) {
    ProcStat st;
    return read_proc_stat(pid, st) ? st.state : 0;
}

bool gone(int pid) {
    char s = state_of(pid);
    return s == 0 || s == 'Z';
}

// Ids of every process of /proc in session sid that has not ended.
std::vector<int> in_session(int sid) {
    ProcMap table;
    std::vector<int> out;
    if (procinfo_setup(table)) return out;
    for (auto& e : table) {
        ProcStat st;
        if (read_proc_stat(e.first, st) && st.session == sid && st.state != 'Z') {
            out.push_back(e.first);
        }
    }
    return out;
}

// Runs body in a child process of its own (a family root, a subreaper) and
// expects it to pass.
void in_child(const std::function<void()>& body, double timeout_s = 60) {
    zt::RunResult r = zt::run_in_child(
        [&] {
            prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
            body();
            // End whatever the body left, so that nothing outlives the test.
            ProcessFamily rest;
            rest.end(0, {0, 0, 2});
        },
        "", timeout_s);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << " signal " << r.signal;
}

// ---- /proc/<pid>/stat ----------------------------------------------------------

TEST(ProcStatLine, ReadsTheFieldsTheFamilyNeeds) {
    struct Case {
        const char* text;
        bool ok;
        int pid, ppid, session, threads;
        char state;
        unsigned long long start;
    };
    // utime..cstime are 100 200 30 40 ticks: 3 s own, 0.7 s waited at 100 Hz.
    // Fields 7 to 22 (tty, tpgid, flags, four fault counts, the four times,
    // priority, nice, threads, itrealvalue, starttime) and two more.
    const char* tail = " 0 -1 4194560 10 0 0 0 100 200 30 40 20 0 3 0 123456 9999 42";
    std::string plain = std::string("77 (sh) S 12 77 77") + tail;
    std::string odd = std::string("78 (a) b (c) d) T 12 78 70") + tail;
    const Case cases[] = {
        {plain.c_str(), true, 77, 12, 77, 3, 'S', 123456},
        {odd.c_str(), true, 78, 12, 70, 3, 'T', 123456},
        {"79 (cut) R 1 2 3 4 5", false, 0, 0, 0, 0, 0, 0},
        {"80 no parenthesis R 1", false, 0, 0, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ProcStat st;
        ASSERT_EQ(c.ok, parse_proc_stat_line(c.text, st)) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(c.pid, st.pid);
        EXPECT_EQ(c.ppid, st.parent_pid);
        EXPECT_EQ(c.session, st.session);
        EXPECT_EQ(c.threads, st.num_threads);
        EXPECT_EQ(c.state, st.state);
        EXPECT_EQ(c.start, st.start_time);
        double hz = (double)sysconf(_SC_CLK_TCK);
        EXPECT_NEAR(300 / hz, st.own_cpu, 1e-9);
        EXPECT_NEAR(70 / hz, st.waited_cpu, 1e-9);
    }
}

// ---- discovery -----------------------------------------------------------------

class Discovery : public testing::TestWithParam<FamilyDiscovery> {};

// A child with a grandchild, a double fork whose worker the root adopts, a
// setsid grandchild, a grandchild started by a second thread of its parent;
// and a child of the root that is excluded, with a child of its own.
TEST_P(Discovery, FindsEveryShapeOfTheTreeAndNothingElse) {
    if (!zt::subreapers_work()) GTEST_SKIP() << zt::no_subreaper_reason;
    in_child([] {
        Reports r;
        ProcessFamily f;
        f.set_discovery(GetParam());
        start([&] {
            r.report();
            start([&] {
                r.report();
                idle();
            });
            start([&] {
                setsid();
                r.report();
                idle();
            });
            idle();
        });
        pid_t middle = start([&] {
            start([&] {
                r.report();
                idle();
            });
        });
        pid_t excluded = start([&] {
            start(idle);
            idle();
        });
        f.exclude(excluded);
        std::vector<int> expected = r.take(4);
        waitpid(middle, nullptr, 0);
        std::set<int> want(expected.begin(), expected.end());
        ASSERT_TRUE(zt::wait_for(
            [&] {
                f.refresh();
                return member_ids(f) == want;
            },
            10))
            << member_ids(f).size() << " members";
        kill(excluded, SIGKILL);
        waitpid(excluded, nullptr, 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Both, Discovery, testing::Values(FAMILY_WALK, FAMILY_SCAN),
                         [](const testing::TestParamInfo<FamilyDiscovery>& i) {
                             return std::string(i.param == FAMILY_WALK ? "walk" : "scan");
                         });

TEST(Discovery, TheKernelListsChildrenHere) {
    // Without the lists every walk falls back to a scan of the whole table.
    EXPECT_TRUE(kernel_lists_children());
    EXPECT_EQ(FAMILY_WALK, ProcessFamily().discovery());
}

// ---- identity --------------------------------------------------------------------

// A process that ended and whose id went to an unrelated process is never
// signalled through the old identity. The reuse is forced through
// ns_last_pid, which only root may write.
TEST(Identity, AnIdReusedByAnotherProcessIsNotSignalled) {
    if (geteuid() != 0 || access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) {
        GTEST_SKIP() << "not root: /proc/sys/kernel/ns_last_pid cannot be written to force a reuse";
    }
    in_child([] {
        ProcessFamily f;
        Reports r;
        // The member: a grandchild, reaped by its own parent.
        pid_t parent = start([&] {
            pid_t g = start([&] {
                r.report();
                idle();
            });
            int st;
            waitpid(g, &st, 0);  // reaps it as soon as it ends
            idle();
        });
        pid_t member = r.take(1)[0];
        ASSERT_TRUE(zt::wait_for(
            [&] {
                f.refresh();
                return member_ids(f).count(member) == 1;
            },
            10));
        kill(member, SIGKILL);
        ASSERT_TRUE(zt::wait_for([&] { return state_of(member) == 0; }, 10));

        // An unrelated process (no member: started by an excluded helper)
        // gets the same id.
        int req[2];
        ASSERT_EQ(0, pipe(req));
        pid_t helper = start([&] {
            char c;
            while (read(req[0], &c, 1) == 1) {
                FILE* ns = fopen("/proc/sys/kernel/ns_last_pid", "w");
                if (!ns) _exit(2);
                fprintf(ns, "%d", member - 1);
                fclose(ns);
                start([&] {
                    r.report();
                    idle();
                });
            }
        });
        f.exclude(helper);
        ASSERT_EQ(1, write(req[1], "x", 1));
        pid_t stranger = r.take(1)[0];
        if (stranger != member) {
            kill(stranger, SIGKILL);
            kill(helper, SIGKILL);
            GTEST_SKIP() << "the id was not reused (another process took it first)";
        }
        // The family's last walk still lists the old member under that id.
        ASSERT_EQ(1u, member_ids(f).count(member));
        EXPECT_EQ(ERR_NOT_FOUND, f.signal(member, SIGTERM));
        ProcessIdentity old_id;
        for (const FamilyMember& m : f.members()) {
            if (m.id.pid == member) old_id = m.id;
        }
        ProcStat st;
        ASSERT_TRUE(read_proc_stat(stranger, st));
        // The start time alone tells them apart unless the reuse came within
        // the same clock tick (the family's pidfd does in every case).
        if (st.start_time != old_id.start_time) {
            EXPECT_EQ(ERR_NOT_FOUND, signal_identity(old_id, SIGTERM));
        }
        usleep(50 * 1000);
        EXPECT_NE(0, state_of(stranger));
        EXPECT_NE('Z', state_of(stranger)) << "the unrelated process was signalled";
        EXPECT_EQ(0, signal_identity({stranger, st.start_time}, SIGKILL));
        EXPECT_EQ(ERR_INVALID_PARAM, signal_identity({0, 0}, SIGKILL));
        close(req[1]);
        kill(helper, SIGKILL);
        kill(parent, SIGKILL);
    });
}

// ---- suspend and resume ------------------------------------------------------------

// A process that forks a child every 2 ms: one pass would leave the newest
// children running.
TEST(Suspend, AFastForkingTreeIsStoppedWholeAndResumed) {
    if (!zt::subreapers_work()) GTEST_SKIP() << zt::no_subreaper_reason;
    in_child([] {
        ProcessFamily f;
        Reports r;
        pid_t forker = start([&] {
            setsid();
            r.report();
            for (;;) {
                start([] { usleep(300 * 1000); });
                while (waitpid(-1, nullptr, WNOHANG) > 0) {
                }
                usleep(2000);
            }
        });
        int sid = r.take(1)[0];
        ASSERT_EQ(forker, sid);
        usleep(200 * 1000);
        for (int round = 0; round < 3; round++) {
            int stopped = f.stop_all();
            EXPECT_GT(stopped, 10);
            // Nothing in the tree runs, and it stays so.
            for (int look = 0; look < 3; look++) {
                for (int pid : in_session(sid)) {
                    EXPECT_EQ('T', state_of(pid)) << "round " << round << " process " << pid;
                }
                usleep(20 * 1000);
            }
            EXPECT_GT(f.continue_all(), 10);
            for (int pid : in_session(sid)) EXPECT_NE('T', state_of(pid));
            usleep(50 * 1000);
        }
        EXPECT_EQ(0, f.end(0, {1, 1, 2}));
        EXPECT_TRUE(in_session(sid).empty());
    });
}

// A member that runs while the family is held stopped (one stop_all missed,
// here one continued from outside) is stopped again by the next look; a
// family wholly stopped costs no signal.
TEST(Suspend, AStragglerIsStoppedAgainWhileTheFamilyIsHeld) {
    in_child([] {
        ProcessFamily f;
        pid_t a = start([] { pause(); });
        pid_t b = start([] { pause(); });
        ASSERT_EQ(2, f.stop_all());
        f.refresh();
        EXPECT_EQ(0, f.stop_stragglers());
        kill(b, SIGCONT);
        ASSERT_TRUE(zt::wait_for([&] { return state_of(b) != 'T'; }, 2));
        f.refresh();
        EXPECT_EQ(1, f.stop_stragglers());
        EXPECT_TRUE(zt::wait_for([&] { return state_of(b) == 'T'; }, 2));
        EXPECT_EQ('T', state_of(a));
        EXPECT_EQ(2, f.continue_all());
        EXPECT_EQ(0, f.end(0, {1, 1, 2}));
    });
}

// ---- ending --------------------------------------------------------------------------

// The task's process ignores SIGTERM for a while; its child ignores it for
// good. The rest of the family gets SIGTERM only after the task's process
// has ended, the ignorer SIGKILL after the grace period.
TEST(End, TheTaskFirstThenTheRestThenSigkillAfterTheGrace) {
    if (!zt::subreapers_work()) GTEST_SKIP() << zt::no_subreaper_reason;
    in_child([] {
        ProcessFamily f;
        Reports r;
        int notes[2];
        ASSERT_EQ(0, pipe(notes));
        pid_t task = start([&] {
            setsid();
            start([&] {
                signal(SIGTERM, [](int) {});
                r.report();
                idle();
            });
            static int out;
            out = notes[1];
            signal(SIGTERM, [](int) {
                if (write(out, "t", 1) != 1) _exit(3);
                usleep(300 * 1000);  // ends a moment after its SIGTERM
                _exit(0);
            });
            r.report();
            idle();
        });
        f.add_root(task);
        std::vector<int> pids = r.take(2);
        int ignorer = pids[0] == task ? pids[1] : pids[0];
        double t0 = zt::now();
        EXPECT_EQ(0, f.end(task, {5, 0.5, 2}));
        double took = zt::now() - t0;
        char c;
        EXPECT_EQ(1, read(notes[0], &c, 1));
        EXPECT_GE(took, 0.3 + 0.5 - 0.05) << "the task's own end, then the grace";
        EXPECT_LT(took, 2.0) << "no wait for more than the task's own process";
        EXPECT_TRUE(gone(ignorer));
        EXPECT_EQ(1, f.last_killed());
        int status = 0;
        EXPECT_TRUE(f.take_status(task, status));
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(ERR_NOT_FOUND, f.signal(task, SIGTERM)) << "reaped: never signalled again";
    });
}

// Processes that end on SIGTERM: the family is gone within moments, every
// zombie reaped (no second-long steps).
TEST(End, AFamilyThatEndsOnSigtermIsGoneAtOnce) {
    if (!zt::subreapers_work()) GTEST_SKIP() << zt::no_subreaper_reason;
    in_child([] {
        ProcessFamily f;
        Reports r;
        pid_t task = start([&] {
            setsid();
            for (int i = 0; i < 4; i++) {
                start([&] {
                    r.report();
                    idle();
                });
            }
            start([&] {
                start([&] {
                    r.report();
                    idle();
                });
            });  // an orphan for the root to adopt
            idle();
        });
        f.add_root(task);
        std::vector<int> pids = r.take(5);
        double t0 = zt::now();
        EXPECT_EQ(0, f.end(task));
        EXPECT_LT(zt::now() - t0, 0.5);
        EXPECT_EQ(0, f.last_killed());
        for (int p : pids) EXPECT_EQ(0, state_of(p)) << p << " left as a zombie or alive";
    });
}

// ---- CPU -----------------------------------------------------------------------------

double children_cpu() {
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// Busy processes that end in every way (reaped by their parent, by the
// root as adopted orphans, alive at a sample): each counted once, the
// figure never going down, and it matches the kernel's account.
TEST(Cpu, EveryMemberCountedOnceWhoeverReapsIt) {
    if (!zt::subreapers_work()) GTEST_SKIP() << zt::no_subreaper_reason;
    in_child([] {
        ProcessFamily f;
        double before = children_cpu();
        pid_t task = start([&] {
            setsid();
            pid_t a = start([] { burn_for(0.3); });  // reaped by the task
            start([] {
                start([] { burn_for(0.3); });  // an orphan, reaped by the root
            });
            start([] {
                pid_t g =
                    start([] { burn_for(0.2); });  // reaped by its parent, then both by the task
                waitpid(g, nullptr, 0);
                burn_for(0.2);
            });
            waitpid(a, nullptr, 0);
            burn_for(0.2);
            while (wait(nullptr) > 0) {
            }
            idle();
        });
        f.add_root(task);
        double last = 0;
        ASSERT_TRUE(zt::wait_for(
            [&] {
                f.reap();
                double x = f.cpu_seconds();
                EXPECT_GE(x, last);
                last = x;
                return x >= 1.15;
            },
            30, 0.005));
        // Now only the idle task is left; end it and compare with the kernel.
        EXPECT_EQ(0, f.end(task));
        double kernel = children_cpu() - before;
        double x = f.cpu_seconds();
        EXPECT_NEAR(kernel, x, 0.02 * kernel + 0.05);
        EXPECT_LT(x, 1.4) << "counted twice somewhere";
    });
}

// ---- guard and record ---------------------------------------------------------------

// The root dies by SIGKILL: the guard kills every process of the family's
// sessions, the task's and one a grandchild made with setsid, within 2 s.
// The task executes a program, as the wrapper's tasks do: a copy that did
// not would keep the root's end of the guard's socket open.
TEST(Guard, KillsTheFamilyWhenTheRootDies) {
    zt::TempDir dir;
    const std::string pids = dir.path("pids");
    Reports r;
    pid_t root = start([&] {
        ProcessFamily f;
        if (f.start_guard() != 0) _exit(2);
        pid_t task = fork();
        if (task == 0) {
            setsid();
            std::string script = "sleep 300 & echo $! >> " + pids +
                                 "; setsid sleep 300 & echo $! >> " + pids + "; wait";
            execl("/bin/sh", "sh", "-c", script.c_str(), (char*)nullptr);
            _exit(127);
        }
        f.add_root(task);
        for (int i = 0; i < 500; i++) {
            f.refresh();
            if (f.live_count() == 3) break;
            usleep(10 * 1000);
        }
        int guard = f.guard_pid();
        if (write(r.fd[1], &guard, sizeof guard) != sizeof guard) _exit(3);
        idle();
    });
    int guard = r.take(1)[0];
    ASSERT_GT(guard, 0);
    std::vector<int> ids;
    ASSERT_TRUE(zt::wait_for(
        [&] {
            ids.clear();
            std::string text = zt::read_file(pids);
            for (size_t at = 0; at < text.size();) {
                size_t eol = text.find('\n', at);
                if (eol == std::string::npos) break;
                ids.push_back(atoi(text.c_str() + at));
                at = eol + 1;
            }
            return ids.size() == 2;
        },
        10));
    EXPECT_NE(getsid(root), getsid(guard)) << "the guard leaves the root's group and session";
    // Blocked on its socket (it wakes only when a session is added), so it
    // costs nothing while the root lives.
    EXPECT_TRUE(zt::wait_for([&] { return state_of(guard) == 'S'; }, 2));
    ProcStat before, after;
    ASSERT_TRUE(read_proc_stat(guard, before));
    usleep(300 * 1000);
    ASSERT_TRUE(read_proc_stat(guard, after));
    EXPECT_EQ(before.own_cpu, after.own_cpu);
    kill(root, SIGKILL);
    waitpid(root, nullptr, 0);
    double t0 = zt::now();
    for (int id : ids) EXPECT_TRUE(zt::wait_for([&] { return gone(id); }, 2)) << id;
    EXPECT_LT(zt::now() - t0, 2.0);
    EXPECT_TRUE(zt::wait_for([&] { return gone(guard); }, 5));
    for (int id : ids) kill(id, SIGKILL);
}

// Once the family has gone the guard is ended and reaped: no zombie is left
// for init when the wrapper exits.
TEST(Guard, StoppedAndReapedOnceTheFamilyHasGone) {
    in_child([] {
        ProcessFamily f;
        ASSERT_EQ(0, f.start_guard());
        int guard = f.guard_pid();
        ASSERT_GT(guard, 0);
        f.stop_guard();
        EXPECT_EQ(0, state_of(guard));
        EXPECT_EQ(0, f.guard_pid());
    });
}

// The guard is a copy of the wrapper, whose handlers write to a wake-up
// pipe that the guard closes (and whose number it may open again as the run
// log): it runs none of them, and ignores SIGPIPE alone.
TEST(Guard, RunsNoneOfTheWrappersHandlers) {
    // The kernel's view of the handlers is the test's only where the process
    // is its own: under an emulator (qemu-user) it shows the emulator's,
    // which catches every signal for its guest.
    {
        zt::RunResult probe = zt::run_in_child(
            [] {
                reset_signal_dispositions();
                std::string text = zt::read_file("/proc/self/status");
                if (text.find("SigCgt:\t0000000000000000\n") == std::string::npos) _exit(3);
            },
            "", 10);
        if (probe.exited && probe.exit_code == 3) {
            GTEST_SKIP() << "the kernel shows another program's signal handlers here (an emulator)";
        }
    }
    in_child([] {
        ASSERT_EQ(0, wakeup_install());
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = wakeup_request_stop;
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
        signal(SIGPIPE, SIG_IGN);
        ProcessFamily f;
        ASSERT_EQ(0, f.start_guard());
        const std::string status = "/proc/" + std::to_string(f.guard_pid()) + "/status";
        const std::string want_ignored = "SigIgn:\t0000000000001000\n";  // SIGPIPE
        const std::string want_caught = "SigCgt:\t0000000000000000\n";
        EXPECT_TRUE(zt::wait_for(
            [&] {
                std::string text = zt::read_file(status);
                return text.find(want_ignored) != std::string::npos &&
                       text.find(want_caught) != std::string::npos;
            },
            5))
            << zt::read_file(status);
        f.stop_guard();
    });
}

// A restart ends what the record names: live sessions die, a session whose
// id now belongs to another process (its leader's start time differs) and
// a record of another boot are left alone.
TEST(Record, AnEarlierRunsSessionsAreEndedCheckedByStartTime) {
    zt::TempDir dir;
    std::string path = dir.path("family.txt");
    Reports r;
    pid_t leader = start([&] {
        setsid();
        start([&] {
            r.report();
            idle();
        });
        r.report();
        idle();
    });
    pid_t other = start([&] {
        setsid();
        r.report();
        idle();
    });
    std::vector<int> ids = r.take(3);
    ProcStat ls, os;
    ASSERT_TRUE(read_proc_stat(leader, ls));
    ASSERT_TRUE(read_proc_stat(other, os));
    FamilyRecord rec;
    rec.sessions = {{leader, ls.start_time}, {other, os.start_time + 1}};
    ASSERT_EQ(0, write_family_record(path, rec));
    FamilyRecord back;
    ASSERT_EQ(0, read_family_record(path, back));
    ASSERT_EQ(2u, back.sessions.size());

    // Another boot: nothing.
    std::string text = zt::read_file(path);
    std::string other_boot =
        "boot 00000000-0000-0000-0000-000000000000\n" + text.substr(text.find('\n') + 1);
    ASSERT_TRUE(zt::write_file(dir.path("old.txt"), other_boot));
    ASSERT_EQ(0, read_family_record(dir.path("old.txt"), back));
    EXPECT_TRUE(back.sessions.empty());
    EXPECT_EQ(ERR_FOPEN, read_family_record(dir.path("none.txt"), back));

    EXPECT_EQ(2, end_earlier_family(path));
    EXPECT_FALSE(zt::file_exists(path));
    waitpid(leader, nullptr, 0);
    for (int id : ids) {
        if (id == other) continue;
        EXPECT_TRUE(zt::wait_for([&] { return gone(id); }, 2)) << id;
    }
    EXPECT_FALSE(gone(other)) << "a session that is not the recorded one";
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

}  // namespace

namespace {

// ---- escapes of the walk ---------------------------------------------------------

// A process whose main thread has ended (pthread_exit) shows Z while its
// other thread runs on and forks: it and its child are members, counted,
// stopped and ended.
TEST(ZombieLeader, AMainThreadThatEndedLeavesALiveMember) {
    if (!zt::subreapers_work()) GTEST_SKIP() << zt::no_subreaper_reason;
    in_child([] {
        ProcessFamily family;
        family.set_discovery(FAMILY_WALK);
        Reports r;
        pid_t leader = start([&] {
            static const Reports* reports = &r;
            pthread_t t;
            pthread_create(
                &t, nullptr,
                [](void*) -> void* {
                    if (fork() == 0) {
                        reports->report();
                        for (;;) burn_for(1e9);
                    }
                    for (;;) pause();
                },
                nullptr);
            // The main thread alone ends (pthread_exit would unwind the test's frames).
            syscall(SYS_exit, 0);
        });
        family.add_root(leader);
        int grandchild = r.take(1)[0];
        ASSERT_TRUE(zt::wait_for([&] { return state_of(leader) == 'Z'; }, 5));
        family.refresh();
        std::set<int> ids = member_ids(family);
        EXPECT_TRUE(ids.count(leader)) << "the leader is alive while a thread runs";
        EXPECT_TRUE(ids.count(grandchild)) << "found through the live thread's children";
        double before = family.cpu_seconds();
        ASSERT_TRUE(zt::wait_for([&] { return family.cpu_seconds() > before + 0.3; }, 5))
            << "the child's CPU counts";
        EXPECT_GE(family.stop_all(), 2);
        EXPECT_EQ('T', state_of(grandchild));
        family.continue_all();
        EXPECT_EQ(0, family.end(leader, {0.2, 0.2, 2}));
        EXPECT_TRUE(gone(grandchild));
    });
}

// A restart's clean-up: a recorded session whose leader has gone is ended
// only when one of its recorded members is alive in it; without one it
// cannot be told from an unrelated session that took the id (as after a
// reuse), and is left alone.
TEST(Record, ALeaderlessSessionIsEndedOnlyWhenARecordedMemberProvesIt) {
    zt::TempDir dir;
    for (bool recorded : {false, true}) {
        Reports r;
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t leader = start([&] {
            setsid();
            start([&] {
                r.report();
                idle();
            });
            char c;
            if (read(fds[0], &c, 1) != 1) _exit(1);
        });
        int member = r.take(1)[0];
        ProcStat ls, ms;
        ASSERT_TRUE(read_proc_stat(leader, ls));
        ASSERT_TRUE(read_proc_stat(member, ms));
        ASSERT_EQ(1, write(fds[1], "x", 1));  // the leader ends; its session lives on
        waitpid(leader, nullptr, 0);
        close(fds[0]);
        close(fds[1]);

        FamilyRecord rec;
        rec.sessions = {{leader, ls.start_time}};
        if (recorded) rec.members = {{leader, {member, ms.start_time}}};
        std::string path = dir.path("family.txt");
        ASSERT_EQ(0, write_family_record(path, rec));
        FamilyRecord back;
        ASSERT_EQ(0, read_family_record(path, back));
        EXPECT_EQ(rec.members.size(), back.members.size());
        EXPECT_EQ(recorded ? 1 : 0, end_earlier_family(path));
        if (recorded) {
            EXPECT_TRUE(zt::wait_for([&] { return gone(member); }, 2));
        } else {
            EXPECT_FALSE(gone(member)) << "never a signal without proof";
            kill(member, SIGKILL);
        }
        // Reaped by init or the test's subreaper; wait for it to go.
        zt::wait_for([&] { return gone(member); }, 2);
    }
}

// The family's record follows its sessions through writes that trade two
// files' names; what a task puts under either name (a link to a file
// outside the slot, a hard link to one or to the record) is never written
// through, and after the next change the record's name holds the record
// again, a plain file of one link (the only kind a restart reads).
TEST(Record, TheFamilysRecordIsNeverWrittenThroughWhatATaskPutsBesideIt) {
    in_child([] {
        zt::TempDir slot, elsewhere;
        const std::string rec = slot.path("family.txt"), temp = rec + ".temp";
        const std::string outside = elsewhere.path("outside.txt");
        struct Case {
            const char* what;
            std::function<int()> plant;  // 0 once planted
        } cases[] = {
            {"nothing", [] { return 0; }},
            {"a link to a file outside as the temporary name",
             [&] { return unlink(temp.c_str()) | symlink(outside.c_str(), temp.c_str()); }},
            {"a hard link to a file outside as the temporary name",
             [&] { return unlink(temp.c_str()) | link(outside.c_str(), temp.c_str()); }},
            {"a link to a file outside as the record",
             [&] { return unlink(rec.c_str()) | symlink(outside.c_str(), rec.c_str()); }},
            {"a hard link to the record",
             [&] { return link(rec.c_str(), slot.path("x").c_str()); }},
            {"a hard link to the temporary file",
             [&] { return link(temp.c_str(), slot.path("y").c_str()); }},
        };
        ProcessFamily f;
        f.set_discovery(FAMILY_WALK);
        f.set_record_path(rec);
        const char* argv[] = {"/bin/sleep", "30", nullptr};
        SpawnPlan plan;
        plan.path = argv[0];
        plan.argv = const_cast<char* const*>(argv);
        plan.new_session = true;
        std::vector<pid_t> tasks;
        auto start_task = [&] {
            pid_t pid = 0;
            ASSERT_EQ(0, f.spawn(plan, pid));
            tasks.push_back(pid);
        };
        start_task();
        start_task();  // both names are the family's files from here on
        for (const Case& c : cases) {
            ASSERT_TRUE(zt::write_file(outside, "keep\n"));
            unlink(slot.path("x").c_str());
            unlink(slot.path("y").c_str());
            ASSERT_EQ(0, c.plant()) << c.what;
            start_task();  // a new session: the record is written
            start_task();
            EXPECT_EQ("keep\n", zt::read_file(outside)) << c.what;
            struct stat st;
            ASSERT_EQ(0, lstat(rec.c_str(), &st)) << c.what;
            EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << c.what;
            FamilyRecord back;
            ASSERT_EQ(0, read_family_record(rec, back)) << c.what;
            std::set<int> sids;
            for (const FamilySession& s : back.sessions) sids.insert(s.sid);
            for (pid_t t : tasks) EXPECT_TRUE(sids.count(t)) << c.what << ": session " << t;
        }
        f.end(0, {0, 0, 2});
        f.remove_record();
        EXPECT_FALSE(zt::file_exists(rec));
        EXPECT_FALSE(zt::file_exists(temp));
    });
}

// ---- the poll's sleep -----------------------------------------------------------

// The sleep between polls ends as soon as the watched task ends (seen by its
// pidfd, also without the wake-up pipe) or a stop signal comes. Orphans of
// the task that end wake the process too: the sleep goes on through them,
// and a task that makes a hundred costs no busy loop.
TEST(SleepWatching, EndsAtTheTasksEndOrAStopAndSleepsOnThroughOrphansEnding) {
    if (!zt::subreapers_work()) GTEST_SKIP() << zt::no_subreaper_reason;
    in_child([] {
        struct Case {
            const char* what;
            const char* script;
            bool pipe;  // wakeup_install() before it (it cannot be undone)
            bool stop;  // a stop signal after 0.2 s
            double seconds;
            bool want;
            double at_least, at_most;
        } cases[] = {
            {"the task ends, no wake-up pipe", "sleep 0.2", false, false, 5, true, 0.15, 1.5},
            {"the task ends", "sleep 0.2", true, false, 5, true, 0.15, 1.5},
            {"orphans end, the task runs on",
             "i=0; while [ $i -lt 100 ]; do (true &); i=$((i+1)); done; exec sleep 30", true, false,
             0.8, false, 0.75, 3},
            {"a stop signal", "exec sleep 30", true, true, 5, true, 0.15, 1.5},
        };
        for (const Case& c : cases) {
            if (c.pipe) {
                ASSERT_EQ(0, wakeup_install());
            }
            ProcessFamily f;
            const char* argv[] = {"/bin/sh", "-c", c.script, nullptr};
            SpawnPlan plan;
            plan.path = argv[0];
            plan.argv = const_cast<char* const*>(argv);
            plan.new_session = true;
            pid_t task = 0;
            ASSERT_EQ(0, f.spawn(plan, task)) << c.what;
            std::thread stopper;
            if (c.stop) {
                stopper = std::thread([] {
                    usleep(200 * 1000);
                    wakeup_request_stop(SIGTERM);
                });
            }
            struct rusage before, after;
            getrusage(RUSAGE_SELF, &before);
            const double t0 = zt::now();
            bool r = f.sleep_watching(c.seconds, task);
            const double took = zt::now() - t0;
            getrusage(RUSAGE_SELF, &after);
            if (stopper.joinable()) stopper.join();
            EXPECT_EQ(c.want, r) << c.what;
            EXPECT_GE(took, c.at_least) << c.what;
            EXPECT_LE(took, c.at_most) << c.what;
            double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                         (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6 +
                         (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                         (after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
            EXPECT_LT(cpu, 0.3) << c.what << ": a busy sleep";
            f.end(task, {1, 0, 2});
        }
    });
}

// ---- the cgroup backend ---------------------------------------------------------

// Tasks started through spawn() are held by the cgroup, a daemon of their own
// session included: frozen on suspend, counted by cpu.stat, ended by the
// family's end, and the cgroup goes with the record.
TEST(CgroupFamily, HoldsSuspendsCountsAndEndsEveryProcess) {
    if (!zt::can_make_cgroup()) GTEST_SKIP() << "no cgroup can be made here (needs root)";
    in_child([] {
        zt::TempDir slot;
        ProcessFamily family;
        std::string why;
        ASSERT_EQ(0, family.open_cgroup(slot.dir, why)) << why;
        ASSERT_TRUE(family.uses_cgroup());
        std::string path = family.cgroup_path();
        const char* argv[] = {"/bin/sh", "-c",
                              "setsid sh -c 'while :; do :; done' & while :; do :; done", nullptr};
        SpawnPlan plan;
        plan.path = argv[0];
        plan.argv = const_cast<char* const*>(argv);
        plan.new_session = true;
        pid_t task = 0;
        ASSERT_EQ(0, family.spawn(plan, task));
        ASSERT_TRUE(zt::wait_for(
            [&] {
                family.refresh();
                return family.live_count() == 2;
            },
            5));
        std::set<int> ids = member_ids(family);

        double t0 = zt::now();
        EXPECT_EQ(2, family.stop_all(1.5));
        EXPECT_LT(zt::now() - t0, 1.5);
        for (int pid : ids) EXPECT_TRUE(zt::process_stopped(pid)) << pid;
        family.continue_all();
        for (int pid : ids) EXPECT_FALSE(zt::process_stopped(pid)) << pid;

        usleep(500 * 1000);
        double cpu = family.cpu_seconds();
        std::string stat = zt::read_file(path + "/cpu.stat");
        double kernel = atof(stat.c_str() + stat.find("usage_usec") + 11) / 1e6;
        EXPECT_NEAR(kernel, cpu, 0.01 * kernel + 0.02);
        FamilyUsage u = family.usage();
        EXPECT_GT(u.peak_memory, 0);

        EXPECT_EQ(0, family.end(task, {0.5, 0.5, 2}));
        for (int pid : ids) EXPECT_TRUE(gone(pid)) << pid;
        family.remove_record();
        struct stat st;
        EXPECT_NE(0, ::stat(path.c_str(), &st)) << "the cgroup is removed";
    });
}

}  // namespace

namespace {

// A restart ends the cgroup its record names only when the name is this
// slot's: another slot's cgroup is never touched.
TEST(CgroupFamily, ARecordNamingAnotherSlotsCgroupLeavesItAlone) {
    if (!zt::can_make_cgroup()) GTEST_SKIP() << "no cgroup can be made here (needs root)";
    std::string own, why;
    ASSERT_EQ(0, find_own_cgroup(own, why)) << why;
    Cgroup other;
    ASSERT_EQ(0, other.create(own, "zelta_test_other_" + std::to_string(getpid()), why)) << why;
    const char* argv[] = {"/bin/sleep", "60", nullptr};
    SpawnPlan plan;
    plan.path = argv[0];
    plan.argv = const_cast<char* const*>(argv);
    plan.cgroup_fd = other.dir_fd();
    pid_t sleeper = 0;
    ASSERT_EQ(0, spawn_process(plan, sleeper));

    zt::TempDir dir;
    FamilyRecord rec;
    rec.cgroup = other.path();
    ASSERT_EQ(0, write_family_record(dir.path("family.txt"), rec));
    EXPECT_EQ(0, end_earlier_family(dir.path("family.txt"), "zelta_this_slot"));
    EXPECT_FALSE(gone(sleeper)) << "another slot's cgroup";

    rec.cgroup = other.path();
    ASSERT_EQ(0, write_family_record(dir.path("family.txt"), rec));
    size_t slash = other.path().rfind('/');
    EXPECT_EQ(1, end_earlier_family(dir.path("family.txt"), other.path().substr(slash + 1)));
    int status = 0;
    ASSERT_EQ(sleeper, waitpid(sleeper, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status));
    other.remove(why);  // removed already by the clean-up
}

}  // namespace
