// The wrapper under the client simulator: a client that dies, and the
// latency from a suspend request to the task's stop.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim_support.h"

namespace {

void write_sleeper_job(const zt::Slot& slot) {
    slot.write("job.xml",
               "<job_desc><task><application>/bin/sh</application>"
               "<command_line>sleeper.sh</command_line></task></job_desc>\n");
    slot.write("sleeper.sh", "echo $$ > task.pid\nexec sleep 300\n");
}

const char* const no_heartbeat_line = " No heartbeat from client for 30 sec - exiting\n";

TEST(SimulatorSlow, AClientProcessThatEndsIsNoticedWithinFourteenSeconds) {
    zt::Slot slot;
    write_sleeper_job(slot);
    double t0 = zt::now();
    pid_t sim =
        zt::spawn_sim(slot, {"--timeout", "60", "--client-pid", "standin", "--at", "2:die"});
    ASSERT_TRUE(zt::wait_for([&] { return zt::read_pid_file(slot, "task.pid") > 0; }, 10));
    int task = zt::read_pid_file(slot, "task.pid");
    zt::RunResult r = zt::wait_child(sim, 70);
    double ended = zt::now() - t0;
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_code) << slot.read("stderr.txt");
    // The client process dies at second 2, so 2 is taken off the total. t0 is read before the
    // simulator starts, so start-up time counts against the 14 s too.
    EXPECT_LT(ended - 2, 14.0);
    // The text is the same as after a real silence of 30 s; only the elapsed time tells the two
    // cases apart.
    EXPECT_NE(std::string::npos, slot.read("stderr.txt").find(no_heartbeat_line));
    EXPECT_TRUE(zt::process_gone(task));
    EXPECT_FALSE(slot.exists("zelta_finish_called"));
}

TEST(SimulatorSlow, WithoutClientPidOrHeartbeatsTheWrapperGivesUpAfterThirtySeconds) {
    zt::Slot slot;
    write_sleeper_job(slot);
    double t0 = zt::now();
    pid_t sim = zt::spawn_sim(slot, {"--timeout", "80", "--client-pid", "none", "--no-heartbeat"});
    ASSERT_TRUE(zt::wait_for([&] { return zt::read_pid_file(slot, "task.pid") > 0; }, 10));
    int task = zt::read_pid_file(slot, "task.pid");
    zt::RunResult r = zt::wait_child(sim, 90);
    double ended = zt::now() - t0;
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_code) << slot.read("stderr.txt");
    EXPECT_GE(ended, 30.0);
    EXPECT_LE(ended, 37.0);
    EXPECT_NE(std::string::npos, slot.read("stderr.txt").find(no_heartbeat_line));
    EXPECT_TRUE(zt::process_gone(task));
}

// Twenty suspend requests: each stops the task within 1.5 s. The figures are
// printed for the record. Requests are 1.5 s apart: the driver looks at the
// client's requests once a second, so a resume and a new suspend within one
// second of each other could both fall between two of its looks.
TEST(SimulatorSlow, SuspendLatencyOverTwentyRequests) {
    zt::Slot slot;
    write_sleeper_job(slot);
    std::vector<std::string> args{"--timeout", "120"};
    const int n = 20;
    // Request i suspends at 1 + 3i and resumes at 2.5 + 3i: 1.0 and 2.5, then 4.0 and 5.5, up to
    // 58.0 and 59.5 for i = 19. The quit follows at 61.0.
    for (int i = 0; i < n; i++) {
        char at[64];
        snprintf(at, sizeof at, "%.1f:suspend", 1.0 + 3.0 * i);
        args.push_back("--at");
        args.push_back(at);
        snprintf(at, sizeof at, "%.1f:resume", 2.5 + 3.0 * i);
        args.push_back("--at");
        args.push_back(at);
    }
    args.push_back("--at");
    args.push_back(std::to_string(1.0 + 3.0 * n) + ":quit");
    double t0 = zt::now();
    pid_t sim = zt::spawn_sim(slot, args);
    ASSERT_TRUE(zt::wait_for([&] { return zt::read_pid_file(slot, "task.pid") > 0; }, 10));
    int task = zt::read_pid_file(slot, "task.pid");
    std::vector<double> stops;
    for (int i = 0; i < n; i++) {
        ASSERT_TRUE(zt::wait_for([&] { return zt::process_stopped(task); }, 5, 0.002));
        stops.push_back(zt::now() - t0);
        // Without this wait for the resume, the next round would record the same stop a second
        // time.
        ASSERT_TRUE(zt::wait_for([&] { return !zt::process_stopped(task); }, 5, 0.002));
    }
    zt::RunResult r = zt::wait_child(sim, 30);
    ASSERT_TRUE(r.exited);
    std::vector<double> sends;
    for (const zt::SimLogEntry& e : zt::read_sim_log(slot.path("sim.log")))
        if (e.sent == "<suspend/>") sends.push_back(e.t);
    // Stops and sends are paired by position below, so their counts must agree first. The
    // subtraction also relies on the log's clock starting close to t0.
    ASSERT_EQ(size_t(n), sends.size());
    std::vector<double> latency;
    for (int i = 0; i < n; i++) latency.push_back(stops[i] - sends[i]);
    std::sort(latency.begin(), latency.end());
    // n is even, so the median is the mean of the two middle values, at indexes 9 and 10 of 20.
    double median = (latency[n / 2 - 1] + latency[n / 2]) / 2;
    printf("suspend-to-stop latency over %d requests: median %.3f s, max %.3f s\n", n, median,
           latency.back());
    EXPECT_LT(latency.back(), 1.5);
}

}  // namespace
