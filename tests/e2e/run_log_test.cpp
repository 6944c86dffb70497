// stderr.txt as the run's log: one line for each client request the wrapper
// acted on, saying what it did to how many processes, and one closing line
// per run. The fixed messages around them stay as they are.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child.h"
#include "sim_support.h"
#include "slot.h"

namespace {

// The text of the lines of `log` that contain `part`, in order.
std::vector<std::string> lines_with(const std::string& log, const std::string& part) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < log.size()) {
        size_t eol = log.find('\n', at);
        if (eol == std::string::npos) eol = log.size();
        std::string line = log.substr(at, eol - at);
        if (line.find(part) != std::string::npos) out.push_back(line);
        at = eol + 1;
    }
    return out;
}

// A task without multi_process that has two children: the suspend line says
// they keep running and names the flag; resume and quit get their lines, and
// the run its closing line.
TEST(RunLog, RequestsActedOnAndTheRunsEnd) {
    zt::Slot slot;
    slot.write_script("task.sh", "sleep 30 &\nsleep 30 &\nwait\n");
    slot.write("job.xml", "<job_desc><task><application>task.sh</application></task></job_desc>\n");
    pid_t sim = zt::spawn_sim(slot, {"--timeout", "60"});
    // Each request once the wrapper has acted on the one before (the first
    // once the task runs): on a loaded machine a wrapper that starts late
    // would otherwise see a suspend and its resume as one state.
    zt::SlotControl control;
    auto logged = [&](const char* what) {
        return zt::wait_for([&] { return slot.read("stderr.txt").find(what) != std::string::npos; },
                            20);
    };
    EXPECT_TRUE(logged("wrapper: running"));
    EXPECT_TRUE(control.send(slot, "<suspend/>"));
    EXPECT_TRUE(logged("suspend requested"));
    EXPECT_TRUE(control.send(slot, "<resume/>"));
    EXPECT_TRUE(logged("resume requested"));
    EXPECT_TRUE(control.send(slot, "<quit/>"));
    zt::RunResult r = zt::wait_child(sim, 60);
    ASSERT_TRUE(r.exited && r.exit_code == 0);
    std::string log = slot.read("stderr.txt");
    std::vector<std::string> got = lines_with(log, " requested: ");
    ASSERT_EQ(3u, got.size()) << log;
    EXPECT_NE(std::string::npos,
              got[0].find("suspend requested: stopped the task's process; its 2 other processes "
                          "keep running (the task has no <multi_process/> in job.xml)"))
        << got[0];
    EXPECT_NE(std::string::npos, got[1].find("resume requested: continued the task's process"));
    EXPECT_NE(std::string::npos,
              got[2].find("quit requested: sent SIGTERM to 3 processes of the job, SIGKILL to 0"))
        << got[2];
    std::vector<std::string> end = lines_with(log, "run ended: ");
    ASSERT_EQ(1u, end.size()) << log;
    EXPECT_NE(std::string::npos, end[0].find("run ended: 0 of 1 tasks completed, job CPU time "));
    EXPECT_NE(std::string::npos,
              end[0].find("exit status 0 (quit requested; the checkpoint stays for a restart)"));
}

struct EndCase {
    const char* name;
    const char* script;
    int status;
    const char* closing;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class RunEnd : public testing::TestWithParam<EndCase> {};

TEST_P(RunEnd, OneClosingLine) {
    const EndCase& c = GetParam();
    zt::Slot slot;
    slot.write_script("a.sh", "exit 0\n");
    slot.write_script("b.sh", c.script);
    slot.write("job.xml",
               "<job_desc><task><application>a.sh</application></task>"
               "<task><application>b.sh</application></task></job_desc>\n");
    zt::RunResult r = zt::run({zt::wrapper_path()}, slot.dir, 60);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(c.status, r.exit_code);
    std::vector<std::string> end = lines_with(slot.read("stderr.txt"), "run ended: ");
    ASSERT_EQ(1u, end.size()) << slot.read("stderr.txt");
    EXPECT_NE(std::string::npos, end[0].find(c.closing)) << end[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunEnd,
    testing::Values(EndCase{"Completed", "exit 0\n", 0, "2 of 2 tasks completed"},
                    EndCase{"Failed", "exit 3\n", 195, "1 of 2 tasks completed, job CPU time "}),
    [](const testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

TEST(RunEnd, SaysWhatTheStatusMeans) {
    zt::Slot slot;
    slot.write_script("b.sh", "exit 3\n");
    slot.write("job.xml", "<job_desc><task><application>b.sh</application></task></job_desc>\n");
    zt::RunResult r = zt::run({zt::wrapper_path()}, slot.dir, 60);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(195, r.exit_code);
    EXPECT_NE(
        std::string::npos,
        slot.read("stderr.txt").find("exit status 195 (task 1 failed with wait status 0x300)"));
    zt::Slot ok;
    ok.write("job.xml", "<job_desc><task><application>/bin/true</application></task></job_desc>\n");
    r = zt::run({zt::wrapper_path()}, ok.dir, 60);
    EXPECT_NE(std::string::npos,
              ok.read("stderr.txt").find("exit status 0 (every task completed)"));
}

}  // namespace

namespace {

// What the job used, against the kernel's account: three busy workers and a
// 200 MB buffer for about four seconds (longer on fewer than three cores).
// The cores are the CPU time the kernel gave the wrapper's children over the
// wall time of the run; the memory is the buffer (and the small processes
// around it).
class Used : public testing::TestWithParam<bool> {};

TEST_P(Used, TheFiguresMatchTheKernels) {
    const bool walk = GetParam();
    if (!walk && !zt::can_make_cgroup()) GTEST_SKIP() << "no cgroup can be made here";
    zt::Slot slot;
    slot.write_script("task.sh", "date +%s.%N > started\nfor i in 1 2 3; do " +
                                     zt::test_program("burn") + " 4 & done\n" +
                                     zt::test_program("hold_memory") +
                                     " 200 3\nwait\ndate +%s.%N > ended\n");
    slot.write("job.xml", std::string("<job_desc>") + (walk ? "<no_cgroup/>" : "") +
                              "<task><application>task.sh</application><multi_process/>"
                              "</task></job_desc>\n");
    zt::RunResult r = zt::run_in_child(
        [&] {
            struct rusage before, after;
            getrusage(RUSAGE_CHILDREN, &before);
            zt::RunResult w = zt::run({zt::wrapper_path(), "--nthreads", "1"}, slot.dir, 60);
            // The task's own span: the average is over the time the job ran.
            double wall = atof(slot.read("ended").c_str()) - atof(slot.read("started").c_str());
            getrusage(RUSAGE_CHILDREN, &after);
            EXPECT_TRUE(w.exited && w.exit_code == 0) << slot.read("stderr.txt");
            auto secs = [](const struct timeval& a, const struct timeval& b) {
                return (double)(b.tv_sec - a.tv_sec) + (b.tv_usec - a.tv_usec) / 1e6;
            };
            double kernel_cpu =
                secs(before.ru_utime, after.ru_utime) + secs(before.ru_stime, after.ru_stime);
            std::vector<std::string> used = lines_with(slot.read("stderr.txt"), "used: ");
            ASSERT_EQ(1u, used.size()) << slot.read("stderr.txt");
            double peak = 0, average = 0, memory = 0, disk = 0;
            int nthreads = 0;
            ASSERT_EQ(5, sscanf(used[0].c_str() + used[0].find("used: "),
                                "used: %lf cores at most (%lf on average) with --nthreads %d; "
                                "peak memory %lf MB; slot %lf MB on disk",
                                &peak, &average, &nthreads, &memory, &disk))
                << used[0];
            printf("%s: %s (kernel: %.2f CPU s over %.2f s)\n", walk ? "walk" : "cgroup",
                   used[0].c_str(), kernel_cpu, wall);
            EXPECT_EQ(1, nthreads);
            // Three busy workers (as many as there are cores where there are
            // fewer: they take turns), or what the kernel counted when the
            // rest of the job (the shell, the memory holder) added to them,
            // within 10%.
            double workers = std::min(3, zt::usable_cores());
            double busy = std::max(workers, kernel_cpu / wall);
            EXPECT_NEAR(busy, peak, 0.1 * busy) << workers << " busy workers";
            // The run's own wall time includes the wrapper's start and end.
            EXPECT_NEAR(kernel_cpu / wall, average, 0.1 * kernel_cpu / wall);
            EXPECT_NEAR(200 * 1.05, memory, 200 * 0.1);
            EXPECT_LT(disk, 5);
        },
        "", 90);
    EXPECT_TRUE(r.exited && r.exit_code == 0);
    // The line stands right before the closing one.
    std::string log = slot.read("stderr.txt");
    size_t used = log.find("used: ");
    ASSERT_NE(std::string::npos, used);
    size_t next = log.find('\n', used) + 1;
    EXPECT_NE(std::string::npos, log.substr(next, log.find('\n', next) - next).find("run ended: "));
}

INSTANTIATE_TEST_SUITE_P(Backends, Used, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Walk" : "Cgroup");
                         });

}  // namespace
