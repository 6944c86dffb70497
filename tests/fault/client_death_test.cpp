// The client dies while a multi-process task runs: the wrapper notices
// (through client_pid, or through the missing heartbeats when the init data
// names no client), ends the whole task tree and exits with status 0.
//
// The client dies in two ways: the simulator's stand-in client ends while the
// simulator goes on (action "die"), or the simulator itself, the wrapper's
// parent, is killed with SIGKILL. For the second, this test process is a
// child subreaper, so that the orphaned wrapper becomes its child and its
// exit status can be read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim_support.h"
#include "slot.h"

namespace {

bool gone(int pid) {
    char s = zt::process_state(pid);
    return s == 0 || s == 'Z';
}

std::vector<int> read_pids(const zt::Slot& slot, const std::string& name) {
    std::vector<int> pids;
    std::istringstream in(slot.read(name));
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
}

struct Case {
    const char* name;
    const char* client_pid;  // zelta_sim --client-pid
    bool kill_simulator;     // else the stand-in client ends ("die")
    bool suspended;          // the job is suspended when the client dies
    double max_seconds;      // from the client's death to the wrapper's end
};

// Noticing takes up to 10 s with client_pid (it is tested every 10 s) and
// 30 s without; killing the tree up to 10 s more (its root ends at once, the
// rest are orphans that the wrapper has adopted and waits for).
const Case cases[] = {
    {"StandInEnds", "standin", false, false, 24},
    {"StandInEndsWhileSuspended", "standin", false, true, 24},
    {"SimulatorKilledWithClientPid", "self", true, false, 24},
    {"SimulatorKilledWithoutClientPid", "none", true, false, 44},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ClientDeath : public testing::TestWithParam<Case> {};

TEST_P(ClientDeath, TaskTreeEndsAndWrapperExitsZero) {
    const Case& c = GetParam();
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0));
    zt::Slot slot;
    slot.write("job.xml", "<job_desc><task><application>" + zt::test_program("task_tree") +
                              "</application><command_line>2</command_line>"
                              "<multi_process/></task></job_desc>\n");
    std::vector<std::string> args{"--timeout", "90", "--client-pid", c.client_pid};
    if (c.suspended) args.insert(args.end(), {"--at", "1:suspend"});
    if (!c.kill_simulator) args.insert(args.end(), {"--at", "2:die"});
    double t0 = zt::now();
    pid_t sim = zt::spawn_sim(slot, args);

    ASSERT_TRUE(zt::wait_for([&] { return read_pids(slot, "tree.pids").size() == 5; }, 10));
    std::vector<int> tree = read_pids(slot, "tree.pids");
    int wrapper = zt::read_pid_file(slot, "wrapper.pid");
    ASSERT_GT(wrapper, 0);
    if (c.suspended) {
        ASSERT_TRUE(zt::wait_for(
            [&] {
                for (int pid : tree) {
                    if (!zt::process_stopped(pid)) return false;
                }
                return true;
            },
            10))
            << "the tree was not stopped";
    }

    int status = 0;
    double died;
    if (c.kill_simulator) {
        kill(sim, SIGKILL);
        died = zt::now();
        zt::RunResult r = zt::wait_child(sim, 10);
        ASSERT_EQ(SIGKILL, r.signal);
        // The wrapper is now this process's child.
        zt::RunResult w = zt::wait_child(wrapper, c.max_seconds + 10);
        ASSERT_FALSE(w.timed_out) << "the wrapper did not end";
        ASSERT_TRUE(w.exited);
        status = w.exit_code;
    } else {
        died = t0 + 2;  // the stand-in ends 2 s after the start
        zt::RunResult r = zt::wait_child(sim, c.max_seconds + 10);
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(r.exited);
        status = r.exit_code;
    }
    double took = zt::now() - died;
    EXPECT_EQ(0, status) << slot.read("stderr.txt");
    EXPECT_LT(took, c.max_seconds);
    EXPECT_NE(std::string::npos,
              slot.read("stderr.txt").find(" No heartbeat from client for 30 sec - exiting\n"));
    EXPECT_FALSE(slot.exists("zelta_finish_called"));
    for (int pid : tree) {
        EXPECT_TRUE(zt::wait_for([&] { return gone(pid); }, 2))
            << "task process " << pid << " outlived the wrapper (state " << zt::process_state(pid)
            << ")";
    }
    // Reap what was adopted, and end what survived.
    for (int pid : tree) {
        if (!gone(pid)) kill(pid, SIGKILL);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientDeath, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
