// stderr.txt as the run's log: one line for each client request the wrapper
// acted on, saying what it did to how many processes, and one closing line
// per run. The specified messages around them stay as they are.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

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
    pid_t sim = zt::spawn_sim(
        slot, {"--timeout", "60", "--at", "1.5:suspend", "--at", "2.5:resume", "--at", "3.5:quit"});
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
