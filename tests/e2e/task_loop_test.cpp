// A job of many short tasks: the wrapper sees each task's end at once and
// starts the next, instead of at its next once-a-second poll (40 tasks of
// 50 ms took 42 s). With each backend of the family, and on a kernel without
// pidfds (tests/programs/old_kernel), where the end is seen by SIGCHLD alone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "slot.h"

namespace {

struct LoopCase {
    const char* name;
    bool walk;                        // <no_cgroup/>: the family is walked
    std::vector<std::string> kernel;  // old_kernel's arguments; empty: this kernel
};

const LoopCase cases[] = {
    {"cgroup_or_walk", false, {}},
    {"walk", true, {}},
    {"no_pidfds", false, {"--kernel", "4.19"}},
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class TaskLoop : public ::testing::TestWithParam<LoopCase> {
   protected:
    void SetUp() override {
        const LoopCase& c = GetParam();
        if (c.kernel.empty()) return;
        zt::TempDir tools("zelta-old-kernel");
        std::vector<std::string> probe{zt::test_program("old_kernel")};
        probe.insert(probe.end(), c.kernel.begin(), c.kernel.end());
        probe.insert(probe.end(), {"--", "/bin/true"});
        zt::RunResult r = zt::run(probe, tools.dir, 30, "/dev/null", tools.path("probe.err"));
        if (r.exited && r.exit_code == 3) {
            GTEST_SKIP() << "this host cannot stand in for the kernel: "
                         << zt::read_file(tools.path("probe.err"));
        }
    }

    // Runs the job of `tasks` in slot as the case has it; the run log.
    std::string run_job(const zt::Slot& slot, const std::string& tasks, zt::RunResult& r) {
        const LoopCase& c = GetParam();
        slot.write("job.xml", zt::job_xml((c.walk ? "<no_cgroup/>\n" : "") + tasks));
        std::vector<std::string> argv;
        if (!c.kernel.empty()) {
            argv.push_back(zt::test_program("old_kernel"));
            argv.insert(argv.end(), c.kernel.begin(), c.kernel.end());
            argv.push_back("--");
        }
        argv.push_back(zt::wrapper_path());
        r = zt::run(argv, slot.dir, 120, slot.path("launch.out"), slot.path("launch.err"));
        return slot.read("launch.err") + slot.read("stderr.txt");
    }
};

// Before, each task's end waited for the next poll: about 1 s a task.
TEST_P(TaskLoop, FortyTasksOfFiftyMillisecondsTakeLittleMoreThanTheirSleeps) {
    std::string tasks;
    for (int i = 0; i < 40; i++) {
        tasks += zt::task_xml(
            "<application>/bin/sleep</application>\n<command_line>0.05</command_line>");
    }
    zt::Slot slot;
    zt::RunResult r;
    std::string log = run_job(slot, tasks, r);
    ASSERT_TRUE(r.exited && r.exit_code == 0) << log;
    EXPECT_NE(log.find("run ended: 40 of 40 tasks completed"), std::string::npos) << log;
    // 2 s of sleeps and the finish's 2 s pause; 42 s before.
    EXPECT_LT(r.seconds, 10) << log;
}

// Each task writes the time it starts and ends; the next one starts at once
// after the one before has ended. The smallest gap is held to the bound: the
// tasks run at the lowest priority, so a loaded machine can hold one back
// before its first instruction, but a wrapper that waits for its poll never
// starts one sooner than about 0.7 s after a 0.3 s task.
TEST_P(TaskLoop, TheNextTaskStartsAsSoonAsTheOneBeforeHasEnded) {
    std::string tasks;
    const int n = 4;
    for (int i = 0; i < n; i++) {
        tasks += zt::task_xml(
            "<application>/bin/sh</application>\n"
            "<command_line>-c \"date +%s.%N >> starts; sleep 0.3; date +%s.%N >> ends\""
            "</command_line>");
    }
    zt::Slot slot;
    zt::RunResult r;
    std::string log = run_job(slot, tasks, r);
    ASSERT_TRUE(r.exited && r.exit_code == 0) << log;
    std::vector<double> starts, ends;
    std::istringstream s(slot.read("starts")), e(slot.read("ends"));
    for (double t; s >> t;) starts.push_back(t);
    for (double t; e >> t;) ends.push_back(t);
    ASSERT_EQ((size_t)n, starts.size()) << slot.read("starts");
    ASSERT_EQ((size_t)n, ends.size()) << slot.read("ends");
    double smallest = 1e9;
    std::string gaps;
    for (int i = 1; i < n; i++) {
        double gap = starts[(size_t)i] - ends[(size_t)i - 1];
        smallest = std::min(smallest, gap);
        gaps += std::to_string(gap) + " ";
    }
    EXPECT_LT(smallest, 0.2) << "gaps between tasks: " << gaps << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Backends, TaskLoop, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<LoopCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
