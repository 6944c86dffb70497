// What a task leaves behind does not outlive the job.
#include <gtest/gtest.h>
#include <signal.h>

#include "sim_support.h"
#include "slot.h"

namespace {

struct Case {
    const char* name;
    int expected_exit;
    const char* script;
};

// Each task starts a sleeper that escapes its own tree (re-parented when the
// task ends), records the sleeper's pid, and ends.
const Case cases[] = {
    {"double_fork", 0, "( sleep 300 & echo $! > left.pid ) \nexit 0\n"},
    {"setsid", 0, "setsid sleep 300 & echo $! > left.pid\nsleep 0.2\nexit 0\n"},
    {"failing_task", 195, "( sleep 300 & echo $! > left.pid )\nexit 3\n"},
};

class Leftover : public ::testing::TestWithParam<Case> {};

TEST_P(Leftover, EndsWithTheJob) {
    const Case& c = GetParam();
    zt::Slot slot;
    slot.write("job.xml",
               "<job_desc><task><application>/bin/sh</application>"
               "<command_line>task.sh</command_line></task></job_desc>\n");
    slot.write("task.sh", c.script);
    zt::RunResult r = zt::run({zt::wrapper_path()}, slot.dir, 30);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(c.expected_exit, r.exit_code) << slot.read("stderr.txt");
    int left = zt::read_pid_file(slot, "left.pid");
    ASSERT_GT(left, 0);
    bool gone = zt::wait_for([&] { return zt::process_gone(left); }, 5);
    if (!gone) kill(left, SIGKILL);
    EXPECT_TRUE(gone) << "process " << left << " outlived the job";
}

INSTANTIATE_TEST_SUITE_P(Cases, Leftover, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
