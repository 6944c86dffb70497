// How the wrapper ends and begins beside other wrappers: the signals it may
// get from the volunteer's system, the slot's lock taken before anything of
// the slot is read, and a slot left tidy after every ending but a crash.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "runtime_slot.h"
#include "slot.h"

namespace {

// A task that saves for 0.5 s on SIGTERM (as programs with their own
// checkpoint do), else ends after about 3 s; "running" says it has begun,
// "sigign" holds its ignored-signal mask as the kernel shows it.
const char* const saving_task =
    "trap 'echo saving >> saved; sleep 0.5; echo saved >> saved; exit 0' TERM\n"
    "grep SigIgn /proc/self/status > sigign\n"
    "echo $$ > running\n"
    "i=0; while [ $i -lt 30 ]; do sleep 0.1; i=$((i+1)); done\n"
    "echo done >> completed\n";

struct SignalCase {
    const char* name;
    int sig;
    int exit_code;     // the wrapper's status
    bool completes;    // the task runs to its end
    const char* line;  // in stderr.txt
    bool to_task_too;  // a service stop: the task gets the signal at the same moment
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class WrapperSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(WrapperSignal, EndsAsAQuitOrGoesOn) {
    const SignalCase& c = GetParam();
    zt::Slot slot;
    slot.write_script("task.sh", saving_task);
    slot.write("job.xml", zt::job_xml(zt::task_xml("<application>task.sh</application>")));
    pid_t pid = zt::spawn({zt::wrapper_path()}, slot.dir, "/dev/null", "/dev/null");
    ASSERT_TRUE(zt::wait_for([&] { return slot.exists("running"); }, 20));
    ASSERT_EQ(0, kill(pid, c.sig));
    if (c.to_task_too) kill(atoi(slot.read("running").c_str()), c.sig);
    double sent = zt::now();
    zt::RunResult r = zt::wait_child(pid, 30);
    std::string log = slot.read("stderr.txt");
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << log;
    EXPECT_EQ(c.exit_code, r.exit_code) << log;
    EXPECT_NE(std::string::npos, log.find(c.line)) << log;
    EXPECT_EQ(c.completes, slot.exists("completed")) << log;
    if (!c.completes) {
        // The task's own save ran whole, and the stop was acted on at once,
        // not at the next poll.
        EXPECT_EQ("saving\nsaved\n", slot.read("saved")) << log;
        EXPECT_LT(zt::now() - sent, 2.0) << log;
        EXPECT_NE(std::string::npos, log.find("the checkpoint stays for a restart")) << log;
    }
    // The task starts with SIGPIPE (bit 13) at its default, though the
    // wrapper ignores it.
    std::string ign = slot.read("sigign");
    ASSERT_FALSE(ign.empty());
    unsigned long long mask = strtoull(ign.substr(ign.find(':') + 1).c_str(), nullptr, 16);
    EXPECT_EQ(0u, mask & (1ull << (SIGPIPE - 1))) << ign;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, WrapperSignal,
    testing::Values(SignalCase{"hangup", SIGHUP, 0, true, "SIGHUP: terminal line hangup", false},
                    SignalCase{"terminate", SIGTERM, 128 + SIGTERM, false,
                               "SIGTERM received: sent SIGTERM to 1 processes", false},
                    SignalCase{"service_stop", SIGTERM, 128 + SIGTERM, false,
                               "SIGTERM received: sent SIGTERM to 1 processes", true},
                    SignalCase{"interrupt", SIGINT, 128 + SIGINT, false,
                               "SIGINT received: sent SIGTERM to 1 processes", false}),
    [](const testing::TestParamInfo<SignalCase>& i) { return std::string(i.param.name); });

TEST(WrapperSignal, AClosedPipeForStandardErrorEndsNothing) {
    // The one line the wrapper writes to the standard error it was started
    // with (stderr.txt refused) goes into a pipe nobody reads.
    zt::Slot slot;
    slot.write("job.xml", zt::job_xml(zt::task_xml("<application>/bin/true</application>")));
    ASSERT_EQ(0, symlink("/nonexistent-target", slot.path("stderr.txt").c_str()));
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    close(fds[0]);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 2);
        if (chdir(slot.dir.c_str()) != 0) _exit(120);
        execl(zt::wrapper_path().c_str(), "wrapper", (char*)nullptr);
        _exit(121);
    }
    close(fds[1]);
    zt::RunResult r = zt::wait_child(pid, 20);
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(1, r.exit_code);
}

// Two tasks: t1 completes at once, t2 runs until it is stopped (or 20 s).
// Each start appends its name to "runs".
void write_two_task_job(const zt::Slot& slot) {
    slot.write_script("t1.sh", "echo t1 >> runs\nsleep 1.5\n");
    slot.write_script("t2.sh",
                      "echo t2 >> runs\ni=0; while [ $i -lt 200 ]; do sleep 0.1; "
                      "i=$((i+1)); done\n");
    slot.write("job.xml", zt::job_xml(zt::task_xml("<application>t1.sh</application>") +
                                      zt::task_xml("<application>t2.sh</application>")));
}

TEST(SlotLock, ASecondWrapperActsOnTheCheckpointTheFirstLeaves) {
    // The client restarted at once: the new wrapper starts while the old one
    // still runs t1, and gets the slot only once the old one has ended, after
    // t1 completed. It runs t2 alone, at once.
    zt::Slot slot;
    write_two_task_job(slot);
    pid_t first = zt::spawn({zt::wrapper_path()}, slot.dir, "/dev/null", "/dev/null");
    ASSERT_TRUE(zt::wait_for([&] { return slot.read("runs") == "t1\n"; }, 20));
    pid_t second = zt::spawn({zt::wrapper_path()}, slot.dir, "/dev/null", "/dev/null");
    ASSERT_TRUE(zt::wait_for(
        [&] { return slot.read("stderr.txt").find("Can't acquire lockfile") != std::string::npos; },
        20));
    EXPECT_EQ("t1\n", slot.read("runs"));  // the second started during t1
    ASSERT_TRUE(zt::wait_for([&] { return slot.read("runs") == "t1\nt2\n"; }, 20));
    ASSERT_EQ(0, kill(first, SIGTERM));
    zt::RunResult r = zt::wait_child(first, 20);
    double ended = zt::now();
    EXPECT_TRUE(r.exited && r.exit_code == 128 + SIGTERM) << slot.read("stderr.txt");
    ASSERT_TRUE(zt::wait_for([&] { return slot.read("runs") == "t1\nt2\nt2\n"; }, 5))
        << slot.read("runs") << slot.read("stderr.txt");
    EXPECT_LT(zt::now() - ended, 1.5);
    ASSERT_EQ(0, kill(second, SIGTERM));
    zt::wait_child(second, 20);
    EXPECT_EQ("t1\nt2\nt2\n", slot.read("runs"));
}

TEST(SlotLock, AWrapperWaitingForTheLockEndsWithItsClient) {
    // The client that started the waiting wrapper is gone: it ends without
    // reading or writing anything of the slot, and the first goes on.
    zt::Slot slot;
    write_two_task_job(slot);
    pid_t client = zt::spawn({"/bin/sleep", "60"}, slot.dir, "/dev/null", "/dev/null");
    zt::make_client_slot(slot, "<client_pid>" + std::to_string(client) + "</client_pid>");
    pid_t first = zt::spawn({zt::wrapper_path()}, slot.dir, "/dev/null", "/dev/null");
    ASSERT_TRUE(zt::wait_for([&] { return slot.read("runs") == "t1\nt2\n"; }, 20));
    std::string checkpoint = slot.read("wrapper_checkpoint.txt");
    // The first wrapper would notice the client's end too: give the second
    // its own client.
    // The init data alone: the first wrapper keeps the block it mapped.
    pid_t client2 = zt::spawn({"/bin/sleep", "60"}, slot.dir, "/dev/null", "/dev/null");
    std::string init = slot.read("init_data.xml");
    std::string pid1 = "<client_pid>" + std::to_string(client) + "</client_pid>";
    ASSERT_NE(std::string::npos, init.find(pid1));
    init.replace(init.find(pid1), pid1.size(),
                 "<client_pid>" + std::to_string(client2) + "</client_pid>");
    slot.write("init_data.xml", init);
    pid_t second = zt::spawn({zt::wrapper_path()}, slot.dir, "/dev/null", "/dev/null");
    ASSERT_TRUE(zt::wait_for(
        [&] { return slot.read("stderr.txt").find("Can't acquire lockfile") != std::string::npos; },
        20));
    kill(client2, SIGKILL);
    zt::wait_child(client2, 5);
    zt::RunResult r = zt::wait_child(second, 15);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << slot.read("stderr.txt");
    EXPECT_NE(std::string::npos,
              slot.read("stderr.txt").find("client gone while waiting for the lockfile - exiting"));
    EXPECT_EQ("t1\nt2\n", slot.read("runs"));
    EXPECT_EQ(checkpoint, slot.read("wrapper_checkpoint.txt"));
    EXPECT_FALSE(zt::process_gone(first));
    kill(first, SIGTERM);
    zt::wait_child(first, 20);
    kill(client, SIGKILL);
    zt::wait_child(client, 5);
}

// Endings that are not a crash leave neither the lock file nor the family's
// record, and the guard says nothing.
struct TidyCase {
    const char* name;
    std::string job;
    int exit_code;
};

void PrintTo(const TidyCase& c, std::ostream* os) { *os << c.name; }

class TidySlot : public testing::TestWithParam<TidyCase> {};

TEST_P(TidySlot, NoLockFileNoRecordNoGuardLine) {
    const TidyCase& c = GetParam();
    zt::Slot slot;
    slot.write("job.xml", c.job);
    zt::WrapperRun w = zt::run_wrapper_in(slot, {}, 30);
    ASSERT_TRUE(w.run.exited) << w.err;
    EXPECT_EQ(c.exit_code, w.run.exit_code) << w.err;
    // The guard may still be writing its last line.
    usleep(300 * 1000);
    std::string log = slot.read("stderr.txt");
    EXPECT_FALSE(slot.exists("zelta_lockfile"));
    EXPECT_FALSE(slot.exists("wrapper_family.txt"));
    EXPECT_EQ(std::string::npos, log.find("wrapper has gone")) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, TidySlot,
    testing::Values(
        TidyCase{"no_application", zt::job_xml(zt::task_xml("<command_line>x</command_line>")), 1},
        TidyCase{"missing_program",
                 zt::job_xml("<task><daemon/><application>/bin/sleep</application>"
                             "<command_line>30</command_line></task>\n" +
                             zt::task_xml("<application>no_such_program</application>")),
                 1},
        TidyCase{"nothing_to_pack",
                 zt::job_xml(zt::task_xml("<application>/bin/true</application>") +
                             "<zip_output><zipfilename>out.zip</zipfilename>"
                             "<filename>^nothing$</filename></zip_output>\n"),
                 12},
        TidyCase{"task_failed", zt::job_xml(zt::task_xml("<application>/bin/false</application>")),
                 195},
        TidyCase{"completed", zt::job_xml(zt::task_xml("<application>/bin/true</application>")),
                 0}),
    [](const testing::TestParamInfo<TidyCase>& i) { return std::string(i.param.name); });

}  // namespace
