// Two processes in one slot: the second cannot take the lock file, waits 35 s
// once, then leaves a temporary exit for the client; the first goes on. Once
// with a bare job that uses the runtime, once with the wrapper and its task.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "slot.h"

namespace {

// Seconds since midnight of the "%H:%M:%S" prefix of the first line holding text.
int line_time(const std::string& log, const std::string& text) {
    size_t p = log.find(text);
    if (p == std::string::npos) return -1;
    size_t start = log.rfind('\n', p);
    start = start == std::string::npos ? 0 : start + 1;
    int h, m, s;
    if (sscanf(log.c_str() + start, "%d:%d:%d", &h, &m, &s) != 3) return -1;
    return h * 3600 + m * 60 + s;
}

struct Program {
    const char* name;
    std::vector<std::string> (*first)();
    std::vector<std::string> (*second)();
};

const Program programs[] = {
    {"runtime_job",
     [] {
         return std::vector<std::string>{zt::test_program("runtime_job"), "45"};
     },
     [] {
         return std::vector<std::string>{zt::test_program("runtime_job"), "0"};
     }},
    {"wrapper", [] { return std::vector<std::string>{zt::wrapper_path()}; },
     [] { return std::vector<std::string>{zt::wrapper_path()}; }},
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

class RuntimeLock : public ::testing::TestWithParam<Program> {};

TEST_P(RuntimeLock, SecondProcessInSlotExitsTemporarily) {
    zt::Slot slot;
    // The wrapper's job: one task that outlives the second process's wait.
    slot.write("job.xml",
               "<job_desc>\n<task>\n<application>/bin/sleep</application>\n"
               "<command_line>45</command_line>\n</task>\n</job_desc>\n");
    pid_t first = zt::spawn(GetParam().first(), slot.dir);
    ASSERT_TRUE(zt::wait_for([&] { return slot.exists("zelta_lockfile"); }, 10));
    ASSERT_TRUE(zt::wait_for(
        [&] { return slot.read("stderr.txt").find("standalone") != std::string::npos; }, 10));

    zt::RunResult second = zt::run(GetParam().second(), slot.dir, 60);
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(0, second.exit_code);
    EXPECT_GE(second.seconds, 34.5);
    EXPECT_EQ("600\nWaiting to acquire lock\n", slot.read("zelta_temporary_exit"));

    std::string log = slot.read("stderr.txt");
    int waiting = line_time(log, "Can't acquire lockfile (-154) - waiting 35s\n");
    int exiting = line_time(log, "Can't acquire lockfile (-154) - exiting\n");
    ASSERT_GE(waiting, 0) << log;
    ASSERT_GE(exiting, 0) << log;
    int gap = (exiting - waiting + 86400) % 86400;
    EXPECT_GE(gap, 34) << log;
    EXPECT_LE(gap, 36) << log;

    // The first process still holds the slot and finishes normally.
    EXPECT_EQ(0, kill(first, 0));
    EXPECT_TRUE(slot.exists("zelta_lockfile"));
    EXPECT_FALSE(slot.exists("zelta_finish_called"));
    zt::RunResult r = zt::wait_child(first, 30);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_TRUE(slot.exists("zelta_finish_called"));
    EXPECT_FALSE(slot.exists("zelta_lockfile"));
}

INSTANTIATE_TEST_SUITE_P(Programs, RuntimeLock, ::testing::ValuesIn(programs),
                         [](const ::testing::TestParamInfo<Program>& p) { return p.param.name; });

}  // namespace
