// A task's whole process tree under the client simulator: its CPU time in the
// status messages, suspend and resume of every descendant, and a quit that
// leaves no process behind, whichever way the task's processes try to escape
// or resist.
//
// The test plays the client's controls itself through the slot's shared
// memory, so that each request follows the state it waits for; the simulator
// supplies the slot, the heartbeats and the status log. Touching the task's
// checkpoint file makes the wrapper sample the CPU time at every poll.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "sim_support.h"
#include "slot.h"

namespace {

char state_of(pid_t pid) {
    std::string s = zt::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = s.rfind(')');
    return at == std::string::npos || at + 2 >= s.size() ? '?' : s[at + 2];
}

bool gone(pid_t pid) { return kill(pid, 0) != 0 || state_of(pid) == 'Z'; }

// The kernel's scheduler account of a process: nanoseconds spent on a CPU,
// kept apart from the tick-based user and system times the wrapper reads.
double run_seconds(pid_t pid) {
    std::string s = zt::read_file("/proc/" + std::to_string(pid) + "/schedstat");
    return s.empty() ? 0 : std::stod(s) / 1e9;
}

struct Status {
    double at;   // when the test saw it
    double cpu;  // current_cpu_time
};

// One job of one tree_task under the simulator.
struct TreeJob {
    zt::TempDir job;
    zt::Slot slot;
    pid_t sim = -1;
    zt::SlotControl client;
    size_t log_seen = 0;
    std::vector<Status> statuses;
    time_t mtime = 1000000000;
    zt::RunResult end;
    bool reaped = false;

    explicit TreeJob(const std::string& mode) {
        zt::write_file(job.path("job.xml"),
                       "<job_desc>\n<task>\n<application>" + zt::test_program("tree_task") +
                           "</application>\n<command_line>" + mode +
                           "</command_line>\n<multi_process/>\n"
                           "<checkpoint_filename>ckpt</checkpoint_filename>\n</task>\n"
                           "</job_desc>\n");
        sim = zt::spawn(
            {zt::sim_path(), "--job", job.dir, "--slot", slot.dir, "--wrapper", zt::wrapper_path(),
             "--quiet", "--timeout", "240", "--status-log", slot.path("status.log")},
            slot.dir, "/dev/null", slot.path("sim.err"));
    }
    ~TreeJob() {
        for (pid_t p : pids()) {
            kill(p, SIGKILL);
            kill(p, SIGCONT);
        }
        if (sim > 0 && !reaped) {
            kill(sim, SIGKILL);
            zt::wait_child(sim, 10);
        }
    }

    std::vector<pid_t> pids() const {
        std::vector<pid_t> out;
        std::istringstream in(slot.read("tree.pids"));
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, 4, "pid ") == 0) out.push_back(atoi(line.c_str() + 4));
        }
        return out;
    }
    bool ready() const { return slot.read("tree.pids").find("ready\n") != std::string::npos; }

    // The client's side of the control channel.
    bool control(const char* msg) { return client.send(slot, msg); }

    // A new modification time for the task's checkpoint file: the wrapper
    // then samples the CPU time at its next poll.
    void touch_checkpoint() {
        std::string path = slot.path("ckpt");
        if (!zt::file_exists(path)) zt::write_file(path, "");
        struct timespec times[2] = {{++mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }

    // Takes in the status messages that have arrived since the last call.
    void read_statuses() {
        std::string log = zt::read_file(slot.path("status.log"));
        const std::string tag = "<current_cpu_time>";
        for (;;) {
            size_t at = log.find(tag, log_seen);
            if (at == std::string::npos) break;
            size_t eol = log.find('\n', at);
            if (eol == std::string::npos) break;
            statuses.push_back({zt::now(), atof(log.c_str() + at + tag.size())});
            log_seen = eol;
        }
    }

    bool wait_end(double timeout) {
        end = zt::wait_child(sim, timeout);
        reaped = true;
        return end.exited;
    }
};

// Touches the checkpoint file, and runs check, every 0.25 s for `seconds`.
template <typename F>
void pump(TreeJob& j, double seconds, F check) {
    double until = zt::now() + seconds;
    while (zt::now() < until) {
        j.touch_checkpoint();
        check();
        usleep(250 * 1000);
    }
}

bool all_in_state(const std::vector<pid_t>& pids, bool stopped) {
    return std::all_of(pids.begin(), pids.end(),
                       [&](pid_t p) { return zt::process_stopped(p) == stopped; });
}

TEST(ProcessTree, CpuTimeSuspendResumeAndQuitCoverTheWholeTree) {
    TreeJob j("tree");
    ASSERT_TRUE(zt::wait_for([&] { return j.ready() && j.pids().size() == 5; }, 30))
        << j.slot.read("stderr.txt");
    const std::vector<pid_t> tree = j.pids();
    auto kernel = [&] {
        double sum = 0;
        for (pid_t p : tree) sum += run_seconds(p);
        return sum;
    };

    // While it runs, each reported value lies between the kernel's account a
    // poll cycle or two before it arrived and the account when it arrived.
    std::vector<std::pair<double, double>> account;  // (time, seconds)
    size_t checked = 0, validated = 0;
    auto check_running = [&] {
        account.push_back({zt::now(), kernel()});
        j.read_statuses();
        for (; checked < j.statuses.size(); checked++) {
            const Status& s = j.statuses[checked];
            if (s.at < account.front().first + 2.5) continue;  // sampled before we looked
            double before = 0;
            for (auto& a : account) {
                if (a.first <= s.at - 2.5) before = a.second;
            }
            validated++;
            EXPECT_GE(s.cpu, 0.9 * before - 0.05) << "sample " << checked;
            EXPECT_LE(s.cpu, 1.1 * account.back().second + 0.05) << "sample " << checked;
        }
    };
    // Five seconds at least, and on a loaded machine until the four busy
    // processes have been given more than four seconds between them and two
    // samples could be held to the account (status messages come late there).
    pump(j, 5, check_running);
    double until = zt::now() + 60;
    while (zt::now() < until &&
           (j.statuses.empty() || j.statuses.back().cpu <= 4.0 || validated < 2)) {
        pump(j, 0.25, check_running);
    }
    ASSERT_FALSE(j.statuses.empty());
    EXPECT_GE(validated, 2u);
    EXPECT_GT(j.statuses.back().cpu, 4.0) << "four busy processes for some seconds";

    // Suspended, the account stands still: the samples must match it.
    auto check_frozen = [&](const char* when) {
        ASSERT_TRUE(zt::wait_for([&] { return all_in_state(tree, true); }, 10)) << when;
        double frozen = kernel();
        double since = zt::now();
        ASSERT_TRUE(zt::wait_for(
            [&] {
                j.touch_checkpoint();
                j.read_statuses();
                return j.statuses.back().at > since + 2.5;
            },
            15))
            << when;
        EXPECT_NEAR(frozen, j.statuses.back().cpu, 0.1 * frozen) << when;
        EXPECT_NEAR(frozen, kernel(), 0.01) << when << ": every process stays stopped";
    };
    ASSERT_TRUE(j.control("<suspend/>"));
    check_frozen("first suspend");

    ASSERT_TRUE(j.control("<resume/>"));
    ASSERT_TRUE(zt::wait_for([&] { return all_in_state(tree, false); }, 10));
    account.clear();
    checked = j.statuses.size();
    pump(j, 3, check_running);

    ASSERT_TRUE(j.control("<suspend/>"));
    check_frozen("second suspend");

    // A quit while every process is stopped ends them all.
    ASSERT_TRUE(j.control("<quit/>"));
    ASSERT_TRUE(j.wait_end(40));
    EXPECT_EQ(0, j.end.exit_code) << j.slot.read("stderr.txt");
    for (pid_t p : tree) EXPECT_TRUE(zt::wait_for([&] { return gone(p); }, 10)) << p;
}

struct EscapeCase {
    const char* mode;
    double cpu;  // what the task's processes have burnt once it is ready
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.mode; }

class Escape : public testing::TestWithParam<EscapeCase> {};

// Each shape is one way of leaving the task's tree. The CPU time it burnt must
// show in the status messages, and a quit must leave no process behind.
TEST_P(Escape, CountedAndEndedByAQuit) {
    const EscapeCase& c = GetParam();
    TreeJob j(c.mode);
    // The task runs at the lowest priority: beside busy programs of normal
    // priority its second of CPU time can take a minute to come.
    ASSERT_TRUE(zt::wait_for([&] { return j.ready(); }, 90)) << j.slot.read("stderr.txt");
    // Only now do samples begin: for "busy-ends" the child has already ended.
    ASSERT_TRUE(zt::wait_for(
        [&] {
            j.touch_checkpoint();
            j.read_statuses();
            return !j.statuses.empty() && j.statuses.back().cpu >= 0.9 * c.cpu;
        },
        15, 0.25))
        << (j.statuses.empty() ? -1 : j.statuses.back().cpu);
    pump(j, 1.5, [&] { j.read_statuses(); });
    EXPECT_LT(j.statuses.back().cpu, c.cpu + 0.5) << "counted once";

    const std::vector<pid_t> pids = j.pids();
    ASSERT_TRUE(j.control("<quit/>"));
    ASSERT_TRUE(j.wait_end(40));
    EXPECT_EQ(0, j.end.exit_code) << j.slot.read("stderr.txt");
    for (pid_t p : pids) EXPECT_TRUE(zt::wait_for([&] { return gone(p); }, 10)) << p;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Escape,
    testing::Values(EscapeCase{"double-fork", 1.0},  // the middle process exits at once
                    EscapeCase{"setsid", 1.0},       // a new session, then an orphan
                    EscapeCase{"self-stop", 1.0},    // stopped by the task itself
                    EscapeCase{"busy-ends", 1.0},    // ends before the next sample
                    EscapeCase{"odd-name", 1.5}),    // "a) b (c) d" and its child
    [](const testing::TestParamInfo<EscapeCase>& info) {
        std::string name = info.param.mode;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// A child that ignores SIGTERM: the task's own process ends on its SIGTERM at
// once, so there is no ten-second wait; the child gets SIGTERM with the rest
// of the family and, a grace period later, SIGKILL. Nothing outlives the job.
TEST(ProcessTree, AChildIgnoringSigtermIsKilledAfterTheGracePeriod) {
    TreeJob j("ignore-term");
    ASSERT_TRUE(zt::wait_for([&] { return j.ready() && j.pids().size() == 2; }, 30));
    const std::vector<pid_t> pids = j.pids();
    double start = zt::now();
    ASSERT_TRUE(j.control("<quit/>"));
    ASSERT_TRUE(j.wait_end(40));
    double took = zt::now() - start;
    EXPECT_EQ(0, j.end.exit_code);
    EXPECT_GE(took, 2.5) << "SIGKILL only after the grace period";
    EXPECT_LT(took, 8.0) << "no wait for the task's process, which ended at once";
    EXPECT_TRUE(gone(pids[0]));
    EXPECT_TRUE(gone(pids[1])) << "the ignorer outlived the wrapper";
    EXPECT_EQ("T", j.slot.read("terms.txt")) << "one SIGTERM before the SIGKILL";
}

}  // namespace
