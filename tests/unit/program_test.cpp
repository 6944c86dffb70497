// Auxiliary programs: started in a directory, probed (which reaps an ended
// one) and killed.
#include "lib/program.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "child.h"
#include "lib/util.h"
#include "slot.h"

namespace {

// The child leaves through _exit, so it neither flushes stdio buffers copied from the test process
// nor runs its exit handlers.
pid_t start_child(int seconds, int status) {
    pid_t pid = fork();
    if (pid == 0) {
        if (seconds) sleep(seconds);
        _exit(status);
    }
    return pid;
}

TEST(ChildRunningOrReap, TrueWhileRunningFalseOnceEndedAndReaped) {
    pid_t pid = start_child(30, 0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(child_running_or_reap(pid));
    EXPECT_EQ(0, kill_program(pid));
    // Death by signal is not immediate, so the probe is repeated for a while. The probe that first
    // returns false is also the one that reaps.
    ASSERT_TRUE(zt::wait_for([&] { return !child_running_or_reap(pid); }, 10));
    // Reaped by the call above: there is nothing left to wait for.
    int status;
    EXPECT_EQ(-1, waitpid(pid, &status, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
    EXPECT_FALSE(child_running_or_reap(pid));
}

TEST(ChildRunningOrReap, FalseForProcessesThatAreNotChildren) {
    EXPECT_FALSE(child_running_or_reap(1));
    EXPECT_FALSE(child_running_or_reap(getpid()));
}

TEST(ChildRunningOrReap, NonPositiveIdsReapNoOtherChild) {
    pid_t pid = start_child(0, 7);
    ASSERT_TRUE(zt::wait_for(
        [&] {
            siginfo_t info = {};
            // WNOWAIT leaves the ended child waitable, so this loop sees the end without reaping.
            // With WNOHANG, waitid also returns 0 while the child still runs; the zeroed si_pid
            // tells the two apart.
            return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == pid;
        },
        10));
    // To waitpid, 0 means any child in the caller's group and -1 any child at all. Passed through
    // unchecked, either would reap the child that ended with 7.
    EXPECT_FALSE(child_running_or_reap(0));
    EXPECT_FALSE(child_running_or_reap(-1));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));  // still ours to reap
    EXPECT_EQ(7, WEXITSTATUS(status));
}

TEST(KillProgram, RefusesProcessGroupIds) {
    // kill(0, SIGKILL) would end the caller's whole process group: try it in
    // a child that has a group of its own.
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int r = kill_program(0);
        // Exit code 0 needs both the -1 and ESRCH; a signal that got through would end the child
        // before this line.
        _exit(r == -1 && errno == ESRCH ? 0 : 1);
    }
    zt::RunResult r = zt::wait_child(pid, 10);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_code);
}

// The array is static and shared: each call overwrites the previous list, so a result holds only
// until the next call. At most 15 strings fit, as the last slot is needed for the null terminator.
char* const* args(std::initializer_list<const char*> list) {
    static const char* v[16];
    size_t i = 0;
    for (const char* a : list) v[i++] = a;
    v[i] = nullptr;
    return const_cast<char* const*>(v);
}

TEST(RunProgram, StartsInTheGivenDirectory) {
    zt::TempDir dir;
    int pid = -5;
    ASSERT_EQ(0,
              run_program(dir.dir.c_str(), "/bin/sh", 3, args({"sh", "-c", "pwd > here"}), 0, pid));
    ASSERT_GT(pid, 0);
    zt::RunResult r = zt::wait_child(pid, 10);
    EXPECT_EQ(0, r.exit_code);
    char real[4096];
    // The temporary directory may be reached through a symbolic link, so the expected path is
    // resolved before the comparison.
    ASSERT_TRUE(realpath(dir.dir.c_str(), real));
    EXPECT_EQ(std::string(real) + "\n", zt::read_file(dir.path("here")));
}

TEST(RunProgram, ChildEndsWithStatus1WhenTheDirectoryCannotBeEntered) {
    int pid = -5;
    // Starting succeeds because the fork does; the bad directory shows only in the child's exit
    // status.
    ASSERT_EQ(0, run_program("/nonexistent/dir", "/bin/true", 1, args({"true"}), 0, pid));
    zt::RunResult r = zt::wait_child(pid, 10);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(1, r.exit_code);
}

TEST(RunProgram, FailedExecWritesTheErrorAndExitsWithErrno) {
    zt::TempDir dir;
    std::string err = dir.path("err");
    // The child inherits descriptor 2, so the redirection must precede run_program. It is undone
    // before the first ASSERT, which could otherwise return with stderr still pointing at the
    // file.
    int saved = dup(2);
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
    int pid = -5;
    int rc = run_program(nullptr, "/nonexistent/program", 1, args({"program"}), 0, pid);
    dup2(saved, 2);
    close(saved);
    ASSERT_EQ(0, rc);
    zt::RunResult r = zt::wait_child(pid, 10);
    EXPECT_EQ(ENOENT, r.exit_code);
    EXPECT_EQ("execv: No such file or directory\n", zt::read_file(err));
}

// With wait set, run_program always waits 3 s, whatever the value.
TEST(RunProgram, WaitGivesMinusOneForAProgramThatEndsEarly) {
    int pid = -5;
    double start = dtime();
    EXPECT_EQ(-1, run_program(nullptr, "/bin/true", 1, args({"true"}), 0.1, pid));
    EXPECT_GE(dtime() - start, 2.9);
    // A failed start leaves the caller's id untouched.
    EXPECT_EQ(-5, pid);
}

TEST(RunProgram, WaitGivesTheIdOfAProgramThatSurvives) {
    int pid = -5;
    double start = dtime();
    ASSERT_EQ(0, run_program(nullptr, "/bin/sleep", 2, args({"sleep", "30"}), 1, pid));
    EXPECT_GE(dtime() - start, 2.9);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(child_running_or_reap(pid));
    // The program would sleep for 30 s; killing and reaping it leaves no process behind for later
    // tests.
    kill_program(pid);
    zt::wait_child(pid, 10);
}

}  // namespace
