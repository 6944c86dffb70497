// The wrapper under the client simulator: status messages, suspend, resume,
// quit and abort as the client sends them.
#include <gtest/gtest.h>

#include <regex>

#include "sim_support.h"

namespace {

using zt::SimLogEntry;

// A task that records its pid and then sleeps (as itself, so the pid is the sleeper's).
const char* const sleeper_job =
    "<job_desc>\n"
    "  <task><application>/bin/true</application></task>\n"
    "  <task><application>/bin/sh</application><command_line>sleeper.sh</command_line></task>\n"
    "</job_desc>\n";

void write_sleeper(const zt::Slot& slot) {
    slot.write(
        "sleeper.sh",
        "echo $$ > task.pid\n"
        "trap 'echo term >> task.log; exit 0' TERM\n"
        "while :; do sleep 0.05; done\n");
}

TEST(Simulator, StatusMessagesComeOnceASecondInTheStatusFormat) {
    zt::Slot slot;
    slot.write("job.xml",
               "<job_desc>\n"
               "  <task><application>/bin/sh</application><command_line>t1.sh</command_line>"
               "<weight>1</weight><fraction_done_filename>fd1</fraction_done_filename></task>\n"
               "  <task><application>/bin/sh</application><command_line>t2.sh</command_line>"
               "<weight>3</weight><fraction_done_filename>fd2</fraction_done_filename></task>\n"
               "</job_desc>\n");
    slot.write("t1.sh", "echo 0.5 > fd1\nsleep 1.6\n");
    // Burns CPU for two to three seconds, and on a loaded machine (the task
    // runs at the lowest priority) until the shell has had half a second of
    // it: "times" gives the shell's own user and system time.
    slot.write("t2.sh",
               "echo 0.5 > fd2\n"
               "end=$(( $(date +%s) + 3 ))\n"
               "cpu_ms() {\n"
               "  awk 'NR == 1 { split($1, u, \"m\"); split($2, s, \"m\");\n"
               "       print int((u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1000) }' t2.times\n"
               "}\n"
               "while times > t2.times; [ $(date +%s) -lt $end ] || [ $(cpu_ms) -lt 500 ]; do\n"
               "  i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done\n"
               "done\n");
    pid_t sim = zt::spawn_sim(slot, {"--timeout", "60"});
    zt::RunResult r = zt::wait_child(sim, 70);
    ASSERT_TRUE(r.exited) << slot.read("sim.out");
    ASSERT_EQ(0, r.exit_code) << slot.read("sim.out") << slot.read("stderr.txt");

    std::vector<SimLogEntry> log = zt::read_sim_log(slot.path("sim.log"));
    ASSERT_GE(log.size(), 3u);
    const std::regex form(
        "<current_cpu_time>-?[0-9]\\.[0-9]{6}e[+-][0-9]{2}</current_cpu_time>\n"
        "<checkpoint_cpu_time>-?[0-9]\\.[0-9]{6}e[+-][0-9]{2}</checkpoint_cpu_time>\n"
        "<fraction_done>-?[0-9]\\.[0-9]{6}e[+-][0-9]{2}</fraction_done>\n");
    double last_cpu = 0;
    bool saw_first_half = false, saw_second_half = false;
    for (size_t i = 0; i < log.size(); i++) {
        const SimLogEntry& e = log[i];
        EXPECT_TRUE(e.sent.empty());
        EXPECT_TRUE(std::regex_match(e.text, form)) << e.text;
        // A new task's first poll may report sooner; no gap is ever much over a second.
        if (i > 0) {
            EXPECT_LT(e.t - log[i - 1].t, 1.6) << "at t=" << e.t;
        }
        double cpu = zt::status_value(e.text, "current_cpu_time");
        EXPECT_GE(cpu, last_cpu);
        last_cpu = cpu;
        double f = zt::status_value(e.text, "fraction_done");
        // Weights 1 and 3: half of the first task is 1/8, half of the second 1/4 + 3/8.
        if (std::abs(f - 0.125) < 1e-9) saw_first_half = true;
        if (std::abs(f - 0.625) < 1e-9) saw_second_half = true;
    }
    double mean_gap = (log.back().t - log.front().t) / (log.size() - 1);
    EXPECT_GT(mean_gap, 0.75);
    EXPECT_LT(mean_gap, 1.25);
    EXPECT_TRUE(saw_first_half);
    EXPECT_TRUE(saw_second_half);
    EXPECT_GT(last_cpu, 0.3) << "the second task's CPU time reaches the client";
    EXPECT_TRUE(slot.exists("zelta_finish_called"));
}

TEST(Simulator, SuspendStopsTheTaskResumeContinuesItAndQuitEndsTheWrapper) {
    zt::Slot slot;
    slot.write("job.xml", sleeper_job);
    write_sleeper(slot);
    double t0 = zt::now();
    pid_t sim = zt::spawn_sim(
        slot, {"--timeout", "30", "--at", "1.5:suspend", "--at", "4:resume", "--at", "5.5:quit"});
    ASSERT_TRUE(zt::wait_for([&] { return zt::read_pid_file(slot, "task.pid") > 0; }, 10));
    int task = zt::read_pid_file(slot, "task.pid");

    ASSERT_TRUE(zt::wait_for([&] { return zt::process_state(task) == 'T'; }, 8));
    double stopped_at = zt::now() - t0;
    ASSERT_TRUE(zt::wait_for([&] { return zt::process_state(task) != 'T'; }, 8));
    double continued_at = zt::now() - t0;
    zt::RunResult r = zt::wait_child(sim, 20);
    double ended_at = zt::now() - t0;
    ASSERT_TRUE(r.exited) << slot.read("sim.out");
    EXPECT_EQ(0, r.exit_code) << slot.read("stderr.txt");

    std::vector<SimLogEntry> log = zt::read_sim_log(slot.path("sim.log"));
    double suspend_sent = -1, resume_sent = -1, quit_sent = -1;
    int status_while_suspended = 0;
    for (const SimLogEntry& e : log) {
        if (e.sent == "<suspend/>") suspend_sent = e.t;
        if (e.sent == "<resume/>") resume_sent = e.t;
        if (e.sent == "<quit/>") quit_sent = e.t;
        if (e.sent.empty() && suspend_sent >= 0 && resume_sent < 0) status_while_suspended++;
    }
    ASSERT_GE(suspend_sent, 0);
    ASSERT_GE(resume_sent, 0);
    ASSERT_GE(quit_sent, 0);
    EXPECT_LT(stopped_at - suspend_sent, 1.5);
    EXPECT_LT(continued_at - resume_sent, 1.5);
    EXPECT_GE(status_while_suspended, 1) << "status keeps coming while suspended";
    EXPECT_LT(ended_at - quit_sent, 3.5);
    EXPECT_TRUE(zt::process_gone(task));
    EXPECT_FALSE(slot.exists("zelta_finish_called"));
    EXPECT_EQ("1", slot.read("wrapper_checkpoint.txt").substr(0, 1))
        << "the checkpoint of the completed first task stays for a restart";
}

TEST(Simulator, AbortEndsTheTaskAndTheWrapperKeepingTheCheckpoint) {
    zt::Slot slot;
    slot.write("job.xml", sleeper_job);
    write_sleeper(slot);
    double t0 = zt::now();
    pid_t sim = zt::spawn_sim(slot, {"--timeout", "30", "--at", "2:abort"});
    ASSERT_TRUE(zt::wait_for([&] { return zt::read_pid_file(slot, "task.pid") > 0; }, 10));
    int task = zt::read_pid_file(slot, "task.pid");
    zt::RunResult r = zt::wait_child(sim, 20);
    double ended_at = zt::now() - t0;
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_code) << slot.read("stderr.txt");
    double abort_sent = -1;
    for (const SimLogEntry& e : zt::read_sim_log(slot.path("sim.log")))
        if (e.sent == "<abort/>") abort_sent = e.t;
    ASSERT_GE(abort_sent, 0);
    EXPECT_LT(ended_at - abort_sent, 3.5);
    EXPECT_TRUE(zt::process_gone(task));
    EXPECT_NE(std::string::npos, slot.read("task.log").find("term")) << "the task got SIGTERM";
    EXPECT_FALSE(slot.exists("zelta_finish_called"));
    EXPECT_TRUE(slot.exists("wrapper_checkpoint.txt"));
}

}  // namespace
