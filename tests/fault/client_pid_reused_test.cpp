// The client ends and another process takes its id while the job runs: the
// wrapper sees the client gone (a probe of the id alone finds the other
// process alive, and the job ran on with no client), ends the task and exits
// with status 0.
//
// The id is taken deterministically in a PID namespace of its own, where
// /proc/sys/kernel/ns_last_pid makes the next process take a chosen id (root
// only). The namespace's first process runs the case and writes what it saw
// into files of the slot; everything in the namespace ends with it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim_support.h"
#include "slot.h"

namespace {

// The id the client has, and the other process after it.
constexpr pid_t CLIENT_PID = 300;
// Exit status of the namespace's first process when the host cannot run the case.
constexpr int CANNOT = 3;

// why, and the system's error when err is not 0.
[[noreturn]] void cannot(const zt::Slot& slot, const std::string& why, int err = errno) {
    slot.write("cannot.txt", err ? why + ": " + strerror(err) : why);
    _exit(CANNOT);
}

// Makes the next process of this PID namespace take the id pid.
bool next_pid_is(pid_t pid) {
    int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text = std::to_string(pid - 1);
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

pid_t start_sleeper() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

// The namespace's first process (its id is 1): the client, the simulator
// that names it, the client's end and the process that takes its id.
[[noreturn]] void run_case(const zt::Slot& slot) {
    // Its own /proc, so that the wrapper reads the namespace's processes.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        cannot(slot, "cannot make the mounts private");
    }
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        cannot(slot, "cannot mount /proc for the PID namespace");
    }
    if (!next_pid_is(CLIENT_PID)) cannot(slot, "cannot write /proc/sys/kernel/ns_last_pid");
    pid_t client = start_sleeper();
    if (client != CLIENT_PID) cannot(slot, "ns_last_pid did not choose the client's id", 0);

    pid_t sim = zt::spawn_sim(slot, {"--timeout", "40", "--client-pid", std::to_string(client)});
    bool running = zt::wait_for(
        [&] { return slot.read("stderr.txt").find("wrapper: running") != std::string::npos; }, 30);
    if (!running) _exit(4);

    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    if (!next_pid_is(CLIENT_PID)) cannot(slot, "cannot write /proc/sys/kernel/ns_last_pid");
    pid_t other = start_sleeper();
    // Something of the job started a process in between: no deterministic case.
    if (other != CLIENT_PID) cannot(slot, "another process took the client's id first", 0);
    double reused = zt::now();

    zt::RunResult r = zt::wait_child(sim, 60);
    char text[64];
    snprintf(text, sizeof text, "%d %.1f", r.exited ? r.exit_code : -1, zt::now() - reused);
    slot.write("result.txt", text);
    _exit(0);
}

TEST(ClientPidReused, WrapperEndsWhenTheClientsIdNamesAnotherProcess) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace and its ns_last_pid";
    zt::Slot slot;
    slot.write_script("task.sh", "sleep 60\n");
    slot.write("job.xml", "<job_desc><task><application>task.sh</application></task></job_desc>\n");

    pid_t outer = fork();
    if (outer == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) cannot(slot, "cannot make a PID namespace");
        pid_t first = fork();
        if (first == 0) run_case(slot);
        int st = 0;
        while (waitpid(first, &st, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 5);
    }
    zt::RunResult r = zt::wait_child(outer, 120);
    ASSERT_TRUE(r.exited) << slot.read("stderr.txt");
    if (r.exit_code == CANNOT) GTEST_SKIP() << slot.read("cannot.txt");
    ASSERT_EQ(0, r.exit_code) << "the job did not start\n" << slot.read("stderr.txt");

    int status = -1;
    double took = -1;
    ASSERT_EQ(2, sscanf(slot.read("result.txt").c_str(), "%d %lf", &status, &took));
    std::string log = slot.read("stderr.txt");
    EXPECT_EQ(0, status) << log;
    // The client is looked for every 10 s; ending the task takes moments.
    EXPECT_LT(took, 20) << log;
    EXPECT_NE(std::string::npos, log.find(" No heartbeat from client for 30 sec - exiting\n"))
        << log;
    EXPECT_FALSE(slot.exists("zelta_finish_called"));
}

}  // namespace
