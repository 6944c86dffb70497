// Real multi-process tasks against the wrapper's control of the job's
// processes: shell scripts whose workers hold a lock through an inherited
// descriptor, a launcher with four busy ranks, a grandchild that ignores
// SIGTERM, a task that forks every few milliseconds, an orphan of one task
// burning on into the next, an I/O-heavy task with much system time.
//
// Each runs with both ways of holding the family: the cgroup (where this
// machine lets the test make one) and the walk (<no_cgroup/>).
//
// What is checked: nothing of the job runs 2 s after a SIGKILL of the
// wrapper, and a restart never runs beside an old copy; nothing runs 3 s
// after a quit, an abort or the client's loss when the processes end on
// SIGTERM, and an ignorer gets SIGKILL after the grace period; every process
// is stopped while the job is suspended; the job's CPU time matches the
// kernel's account.
//
// The job's processes are found independently of the wrapper: every
// descendant of the wrapper (but its guard) in a snapshot of the process
// table, each known by its id and start time.
#include "lib/process_family.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child.h"
#include "lib/procinfo.h"
#include "sim_support.h"
#include "slot.h"

namespace {

// ---- the job's processes, seen from outside ---------------------------------------

std::string comm_of(int pid) {
    std::string c = zt::read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!c.empty() && c.back() == '\n') c.pop_back();
    return c;
}

// Every descendant of the wrapper but its guard.
std::vector<ProcessIdentity> job_processes(int wrapper) {
    std::vector<int> list;
    get_descendants(wrapper, list);
    std::vector<ProcessIdentity> out;
    for (int pid : list) {
        ProcStat st;
        if (!read_proc_stat(pid, st) || st.state == 'Z') continue;
        if (comm_of(pid) == "zelta_guard") continue;
        out.push_back({pid, st.start_time});
    }
    return out;
}

bool alive(const ProcessIdentity& id) {
    ProcStat st;
    return read_proc_stat(id.pid, st) && st.start_time == id.start_time && st.state != 'Z';
}

std::string running(const std::vector<ProcessIdentity>& ids) {
    std::string out;
    for (const ProcessIdentity& id : ids) {
        if (alive(id)) out += std::to_string(id.pid) + " (" + comm_of(id.pid) + ") ";
    }
    return out;
}

bool all_gone(const std::vector<ProcessIdentity>& ids) { return running(ids).empty(); }

// The wrapper's id, as the task's script wrote it ($PPID).
int wrapper_of(const zt::Slot& slot) { return zt::read_pid_file(slot, "wrapper.pid"); }

// ---- tasks --------------------------------------------------------------------------

struct Script {
    const char* name;
    const char* body;  // task.sh; ends by writing "ready" once its processes run
    size_t processes;  // at least this many job processes once ready
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

// Each script writes the wrapper's id first.
const Script kLocks{"locks",
                    "echo $PPID > wrapper.pid\n"
                    "exec 9>>work.lock\n"
                    "flock -n 9 || echo \"$$ found the lock held\" >> violations.log\n"
                    "for i in 1 2 3; do sleep 300 & done\n"
                    "echo ready > ready\nwait\n",
                    4};
const Script kRanks{"ranks",
                    "echo $PPID > wrapper.pid\n"
                    "cat > launch.sh <<'EOF'\n"
                    "for i in 1 2 3 4; do ( while :; do :; done ) & done\n"
                    "echo ready > ready\nwait\n"
                    "EOF\n"
                    "sh launch.sh\n",
                    6};
const Script kIgnorer{"ignorer",
                      "echo $PPID > wrapper.pid\n"
                      "sh -c 'trap \"echo T >> terms\" TERM; echo ready > ready; "
                      "while :; do sleep 0.1; done' &\nwait\n",
                      2};
const Script kForker{"forker",
                     "echo $PPID > wrapper.pid\n"
                     "echo ready > ready\n"
                     "while :; do sleep 0.3 & sleep 0.005; done\n",
                     10};

enum class Backend { cgroup, walk };

std::string backend_name(Backend b) { return b == Backend::cgroup ? "Cgroup" : "Walk"; }

// The line the wrapper writes for the backend it took.
bool runs_with(const zt::Slot& slot, Backend b) {
    std::string log = slot.read("stderr.txt");
    return log.find(b == Backend::cgroup ? "process family: the cgroup"
                                         : "process family: the walk") != std::string::npos;
}

// Skips a cgroup case where no cgroup can be made here (not root, no cgroup2).
#define SKIP_WITHOUT_CGROUP(b)                                                                 \
    do {                                                                                       \
        if ((b) == Backend::cgroup && !zt::can_make_cgroup())                                  \
            GTEST_SKIP() << "no cgroup of the unified hierarchy can be made here (needs root " \
                            "or a delegated cgroup)";                                          \
    } while (0)

void write_job(const zt::Slot& slot, const Script& s, bool multi_process,
               Backend b = Backend::cgroup) {
    slot.write("task.sh", s.body);
    slot.write("job.xml", std::string("<job_desc>") + (b == Backend::walk ? "<no_cgroup/>" : "") +
                              "<task><application>/bin/sh</application>"
                              "<command_line>task.sh</command_line>" +
                              (multi_process ? "<multi_process/>" : "") + "</task></job_desc>\n");
}

// Waits for the script's "ready" and for its processes; returns them.
std::vector<ProcessIdentity> wait_ready(const zt::Slot& slot, const Script& s) {
    std::vector<ProcessIdentity> ids;
    zt::wait_for(
        [&] {
            if (!slot.exists("ready") || wrapper_of(slot) <= 0) return false;
            ids = job_processes(wrapper_of(slot));
            return ids.size() >= s.processes;
        },
        30);
    return ids;
}

// ---- the wrapper killed ----------------------------------------------------------------

class WrapperKilled : public testing::TestWithParam<std::tuple<Script, Backend>> {};

// SIGKILL, as a crash or the client would: the guard ends the job within 2 s.
// A restart in the slot then runs the task alone (the lock is free).
TEST_P(WrapperKilled, NothingOfTheJobRunsTwoSecondsLater) {
    const Script& s = std::get<0>(GetParam());
    const Backend b = std::get<1>(GetParam());
    SKIP_WITHOUT_CGROUP(b);
    zt::Slot slot;
    write_job(slot, s, false, b);
    for (int run = 0; run < 2; run++) {
        unlink(slot.path("ready").c_str());
        pid_t w = zt::spawn({zt::wrapper_path()}, slot.dir, "/dev/null", "/dev/null");
        std::vector<ProcessIdentity> ids = wait_ready(slot, s);
        ASSERT_GE(ids.size(), s.processes) << slot.read("stderr.txt");
        usleep(1200 * 1000);  // a poll or two: the wrapper's walks have seen the tree
        kill(w, SIGKILL);
        double t0 = zt::now();
        zt::wait_child(w, 10);
        EXPECT_TRUE(zt::wait_for([&] { return all_gone(ids); }, b == Backend::cgroup ? 1.0 : 2.0))
            << "run " << run << ": still running " << zt::now() - t0
            << " s after SIGKILL: " << running(ids);
        EXPECT_TRUE(runs_with(slot, b)) << slot.read("stderr.txt");
        // The guard says what it did, whatever was left for it to kill.
        EXPECT_TRUE(zt::wait_for(
            [&] {
                std::string log = slot.read("stderr.txt");
                size_t n = 0;
                for (size_t at = 0;
                     (at = log.find("guard: the wrapper has gone", at)) != std::string::npos;
                     at++) {
                    n++;
                }
                return n == (size_t)run + 1;
            },
            2.0))
            << slot.read("stderr.txt");
        for (const ProcessIdentity& id : ids) signal_identity(id, SIGKILL);
    }
    EXPECT_EQ("", slot.read("violations.log"));
    EXPECT_EQ("", zt::job_cgroups_of(slot.dir)) << "a cgroup left behind";
}

std::string script_and_backend(const testing::TestParamInfo<std::tuple<Script, Backend>>& i) {
    return std::string(std::get<0>(i.param).name) + backend_name(std::get<1>(i.param));
}

const auto kBackends = testing::Values(Backend::cgroup, Backend::walk);

INSTANTIATE_TEST_SUITE_P(Tasks, WrapperKilled,
                         testing::Combine(testing::Values(kLocks, kRanks, kIgnorer, kForker),
                                          kBackends),
                         script_and_backend);

// A task of a single process (a JVM, an OpenMP program) dies with the
// wrapper, before the guard looks: the guard still says that the wrapper
// has gone.
TEST(WrapperKilled, TheGuardsLineForATaskThatDiesWithTheWrapper) {
    for (Backend b : {Backend::cgroup, Backend::walk}) {
        if (b == Backend::cgroup && !zt::can_make_cgroup()) continue;
        zt::Slot slot;
        Script one{"one", "echo $PPID > wrapper.pid\necho ready > ready\nexec sleep 300\n", 1};
        write_job(slot, one, false, b);
        pid_t w = zt::spawn({zt::wrapper_path()}, slot.dir, "/dev/null", "/dev/null");
        std::vector<ProcessIdentity> ids = wait_ready(slot, one);
        ASSERT_GE(ids.size(), 1u) << slot.read("stderr.txt");
        kill(w, SIGKILL);
        zt::wait_child(w, 10);
        EXPECT_TRUE(zt::wait_for(
            [&] {
                return slot.read("stderr.txt").find("guard: the wrapper has gone") !=
                       std::string::npos;
            },
            3))
            << backend_name(b) << ": " << slot.read("stderr.txt");
        EXPECT_TRUE(zt::wait_for([&] { return all_gone(ids); }, 1.0)) << running(ids);
    }
}

// The client kills the wrapper's whole process group, and the guard has been
// killed as well: the restarted wrapper ends the old processes (from the
// family record) before its task starts, so the task finds the lock free.
// With the walk, the sessions' leaders (the task's shell, which dies with
// the wrapper) have gone: the members the record holds prove the sessions.
// With the cgroup, the restart ends the slot's cgroup and makes it anew.
class WrapperAndGuardKilled : public testing::TestWithParam<Backend> {};

TEST_P(WrapperAndGuardKilled, TheRestartEndsTheOldProcessesFirst) {
    const Backend b = GetParam();
    SKIP_WITHOUT_CGROUP(b);
    zt::Slot slot;
    write_job(slot, kLocks, false, b);
    pid_t w = zt::spawn({zt::wrapper_path()}, slot.dir, "/dev/null", "/dev/null");
    std::vector<ProcessIdentity> ids = wait_ready(slot, kLocks);
    ASSERT_GE(ids.size(), kLocks.processes);
    usleep(1200 * 1000);  // a poll: the record holds the sleepers
    std::vector<int> children;
    get_descendants(w, children);
    for (int pid : children) {
        if (comm_of(pid) == "zelta_guard") kill(pid, SIGKILL);
    }
    kill(w, SIGKILL);
    zt::wait_child(w, 10);
    usleep(300 * 1000);
    std::vector<ProcessIdentity> left;
    for (const ProcessIdentity& id : ids) {
        if (alive(id)) left.push_back(id);
    }
    EXPECT_EQ(3u, left.size()) << "the sleepers outlive a wrapper and guard killed together";

    unlink(slot.path("ready").c_str());
    w = zt::spawn({zt::wrapper_path()}, slot.dir, "/dev/null", "/dev/null");
    std::vector<ProcessIdentity> again = wait_ready(slot, kLocks);
    EXPECT_TRUE(all_gone(left)) << running(left);
    EXPECT_EQ("", slot.read("violations.log"));
    EXPECT_NE(std::string::npos, slot.read("stderr.txt").find("left running by an earlier run"));
    kill(w, SIGKILL);
    zt::wait_child(w, 10);
    EXPECT_TRUE(zt::wait_for([&] { return all_gone(again); }, 2.0)) << running(again);
    EXPECT_TRUE(zt::wait_for([&] { return zt::job_cgroups_of(slot.dir).empty(); }, 2.0))
        << "a cgroup left behind";
}

INSTANTIATE_TEST_SUITE_P(Backends, WrapperAndGuardKilled, kBackends,
                         [](const testing::TestParamInfo<Backend>& i) {
                             return backend_name(i.param);
                         });

// A daemon made a moment before the wrapper is killed (setsid -f, so no walk
// has seen its session yet): the cgroup holds it all the same, and it is
// gone within a second. With the walk this window stays (see the guide).
TEST(WrapperKilled, ALateDaemonEndsWithTheCgroup) {
    if (!zt::can_make_cgroup()) GTEST_SKIP() << "no cgroup can be made here (needs root)";
    zt::Slot slot;
    Script late{"late",
                "echo $PPID > wrapper.pid\nsleep 1.5\n"
                "setsid -f sh -c 'echo $$ > daemon.pid; exec sleep 300'\n"
                "echo ready > ready\nexec sleep 300\n",
                1};
    write_job(slot, late, false, Backend::cgroup);
    pid_t w = zt::spawn({zt::wrapper_path()}, slot.dir, "/dev/null", "/dev/null");
    ASSERT_TRUE(zt::wait_for([&] { return zt::read_pid_file(slot, "daemon.pid") > 0; }, 20))
        << slot.read("stderr.txt");
    int daemon = zt::read_pid_file(slot, "daemon.pid");
    ProcStat st;
    ASSERT_TRUE(read_proc_stat(daemon, st));
    ProcessIdentity id{daemon, st.start_time};
    kill(w, SIGKILL);
    zt::wait_child(w, 10);
    EXPECT_TRUE(zt::wait_for([&] { return !alive(id); }, 1.0)) << "the late daemon runs on";
    signal_identity(id, SIGKILL);
    EXPECT_TRUE(zt::wait_for([&] { return zt::job_cgroups_of(slot.dir).empty(); }, 2.0));
}

// ---- ending the job ---------------------------------------------------------------------

struct Ending {
    const char* name;
    Script script;
    const char* request;  // "<quit/>", "<abort/>", or "" for the client's loss
    double by;            // everything gone this long after the request
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class EndingCase : public testing::TestWithParam<std::tuple<Ending, Backend>> {};

TEST_P(EndingCase, NothingRunsAfterwards) {
    const Ending& e = std::get<0>(GetParam());
    const Backend b = std::get<1>(GetParam());
    SKIP_WITHOUT_CGROUP(b);
    zt::Slot slot;
    write_job(slot, e.script, true, b);
    std::vector<std::string> args{"--timeout", "120", "--client-pid", "standin"};
    // The client's process ends (the simulator reaps it: a zombie would
    // still count as alive); the wrapper notices within about 10 s.
    if (!*e.request) args.insert(args.end(), {"--at", "2:die"});
    pid_t sim = zt::spawn_sim(slot, args);
    std::vector<ProcessIdentity> ids = wait_ready(slot, e.script);
    ASSERT_GE(ids.size(), e.script.processes) << slot.read("stderr.txt");
    double requested;
    if (*e.request) {
        zt::SlotControl control;
        ASSERT_TRUE(control.send(slot, e.request));
        requested = zt::now();
    } else {
        ASSERT_TRUE(zt::wait_for(
            [&] {
                return slot.read("stderr.txt").find("No heartbeat from client") !=
                       std::string::npos;
            },
            20));
        requested = zt::now();
    }
    bool gone = zt::wait_for([&] { return all_gone(ids); }, e.by);
    double took = zt::now() - requested;
    EXPECT_TRUE(gone) << running(ids);
    zt::RunResult r = zt::wait_child(sim, 30);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << slot.read("stderr.txt");
    printf("%s (%s): the family was gone %.2f s after the request\n", e.name,
           backend_name(b).c_str(), took);
    EXPECT_TRUE(runs_with(slot, b)) << slot.read("stderr.txt");
    EXPECT_EQ("", zt::job_cgroups_of(slot.dir)) << "a cgroup left behind";
    if (std::string(e.script.name) == "ignorer") {
        EXPECT_GE(took, 2.5) << "SIGKILL only after the grace period";
        EXPECT_EQ("T\n", slot.read("terms")) << "SIGTERM first";
    }
    for (const ProcessIdentity& id : ids) signal_identity(id, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, EndingCase,
    testing::Combine(testing::Values(Ending{"QuitRanks", kRanks, "<quit/>", 3},
                                     Ending{"AbortRanks", kRanks, "<abort/>", 3},
                                     Ending{"ClientLossRanks", kRanks, "", 3},
                                     Ending{"QuitLocks", kLocks, "<quit/>", 3},
                                     Ending{"QuitIgnorer", kIgnorer, "<quit/>", 6.5}),
                     kBackends),
    [](const testing::TestParamInfo<std::tuple<Ending, Backend>>& i) {
        return std::string(std::get<0>(i.param).name) + backend_name(std::get<1>(i.param));
    });

// ---- suspend --------------------------------------------------------------------------------

class Suspended : public testing::TestWithParam<std::tuple<Script, Backend>> {};

// Every process of a multi-process task stops, however fast it forks, and
// stays stopped; all go on after the resume.
TEST_P(Suspended, EveryProcessStopsAndGoesOn) {
    const Script& s = std::get<0>(GetParam());
    const Backend b = std::get<1>(GetParam());
    SKIP_WITHOUT_CGROUP(b);
    zt::Slot slot;
    write_job(slot, s, true, b);
    pid_t sim = zt::spawn_sim(slot, {"--timeout", "120"});
    ASSERT_GE(wait_ready(slot, s).size(), s.processes) << slot.read("stderr.txt");
    const int wrapper = wrapper_of(slot);
    // All stopped (a signal's 'T', or a frozen cgroup), or none.
    auto states = [&](char, bool all) {
        std::vector<ProcessIdentity> ids = job_processes(wrapper);
        size_t n = 0;
        for (const ProcessIdentity& id : ids) n += zt::process_stopped(id.pid);
        return all ? n == ids.size() && n > 0 : n == 0;
    };
    zt::SlotControl control;
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(control.send(slot, "<suspend/>"));
        ASSERT_TRUE(zt::wait_for([&] { return states('T', true); }, 5)) << "round " << round;
        size_t count = job_processes(wrapper).size();
        for (int look = 0; look < 10; look++) {
            EXPECT_TRUE(states('T', true)) << "round " << round << " look " << look;
            usleep(100 * 1000);
        }
        EXPECT_EQ(count, job_processes(wrapper).size()) << "a stopped tree does not grow";
        ASSERT_TRUE(control.send(slot, "<resume/>"));
        ASSERT_TRUE(zt::wait_for([&] { return states('T', false); }, 5)) << "round " << round;
    }
    std::vector<ProcessIdentity> ids = job_processes(wrapper);
    ASSERT_TRUE(control.send(slot, "<quit/>"));
    EXPECT_TRUE(zt::wait_for([&] { return all_gone(ids); }, 3)) << running(ids);
    zt::RunResult r = zt::wait_child(sim, 30);
    EXPECT_TRUE(r.exited && r.exit_code == 0);
    EXPECT_TRUE(runs_with(slot, b)) << slot.read("stderr.txt");
}

INSTANTIATE_TEST_SUITE_P(Tasks, Suspended,
                         testing::Combine(testing::Values(kForker, kRanks), kBackends),
                         script_and_backend);

// ---- CPU time -----------------------------------------------------------------------------

double children_cpu() {
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

struct CpuCase {
    const char* name;
    const char* job;  // task elements; BURN stands for the burn program
};

void PrintTo(const CpuCase& c, std::ostream* os) { *os << c.name; }

class CpuTime : public testing::TestWithParam<CpuCase> {};

// The job runs to its end; the CPU time in its checkpoint is compared with
// what the kernel accounted to the wrapper and everything below it (the
// wrapper's own share is a few hundredths of a second).
TEST_P(CpuTime, TheJobsFigureMatchesTheKernelsAccount) {
    const CpuCase& c = GetParam();
    zt::Slot slot;
    std::string job = c.job;
    for (size_t at; (at = job.find("BURN")) != std::string::npos;) {
        job.replace(at, 4, zt::test_program("burn"));
    }
    slot.write("job.xml", "<job_desc>" + job + "</job_desc>\n");
    zt::RunResult r = zt::run_in_child(
        [&] {
            double before = children_cpu();
            zt::RunResult w = zt::run({zt::wrapper_path()}, slot.dir, 240);
            EXPECT_TRUE(w.exited && w.exit_code == 0) << slot.read("stderr.txt");
            double kernel = children_cpu() - before;
            int n = 0;
            double cpu = 0;
            EXPECT_EQ(2, sscanf(slot.read("wrapper_checkpoint.txt").c_str(), "%d %lf", &n, &cpu));
            printf("%s: checkpoint %.2f s, kernel %.2f s\n", c.name, cpu, kernel);
            EXPECT_NEAR(kernel, cpu, 0.02 * kernel + 0.3);
        },
        "", 300);
    EXPECT_TRUE(r.exited && r.exit_code == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, CpuTime,
    testing::Values(
        // 3 s of the orphan, 1.5 s of task 2: the orphan's time counts once.
        CpuCase{"OrphanBurnsIntoTheNextTask",
                "<task><application>/bin/sh</application>"
                "<command_line>-c \"BURN 3 &amp; exit 0\"</command_line></task>"
                "<task><application>BURN</application><command_line>1.5</command_line></task>"},
        // dd's time is mostly system time.
        CpuCase{"IoHeavyTask",
                "<task><application>/bin/dd</application><command_line>if=/dev/zero "
                "of=/dev/null bs=512 count=4000000</command_line></task>"
                "<task><application>/bin/sh</application><command_line>-c \"dd if=/dev/zero "
                "of=/dev/null bs=1k count=2000000 2>/dev/null; BURN 0.5\"</command_line></task>"}),
    [](const testing::TestParamInfo<CpuCase>& i) { return std::string(i.param.name); });

}  // namespace
