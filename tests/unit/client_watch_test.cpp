#include "runtime/client_watch.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "child.h"
#include "lib/process_family.h"
#include "slot.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace {

// Set in the run of this program under old_kernel (see WithoutPidfds).
const char* const WITHOUT_PIDFDS = "ZELTA_TEST_WITHOUT_PIDFDS";

// A child that waits to be killed; reaped by end().
struct Sleeper {
    pid_t pid = fork();
    Sleeper() {
        if (pid == 0) {
            for (;;) pause();
        }
    }
    ~Sleeper() { end(); }
    void end() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = 0;
    }
};

unsigned long long start_of(pid_t pid) {
    ProcStat st;
    return read_proc_stat(pid, st) ? st.start_time : 0;
}

// Waits until the clock of /proc's start times has passed this process's
// start, so that a process started now starts later than this one did.
void wait_past_own_start() {
    unsigned long long own = start_of(getpid());
    ASSERT_TRUE(zt::wait_for(
        [&] {
            Sleeper probe;
            return start_of(probe.pid) > own;
        },
        5));
}

// Whether a forked child reads a start time of its own in /proc/self/stat.
// An emulator (qemu-user) answers for its guest there and hands a forked
// child its parent's value: a child of the test is then older than
// processes the test started before it, and the cases below that watch
// from such a child cannot be told apart.
bool forked_children_have_their_own_start() {
    wait_past_own_start();
    unsigned long long own = start_of(getpid());
    int fds[2];
    if (pipe(fds) != 0) return true;
    pid_t child = fork();
    if (child == 0) {
        unsigned long long mine = start_of(getpid());
        ssize_t w = write(fds[1], &mine, sizeof mine);
        _exit(w == (ssize_t)sizeof mine ? 0 : 1);
    }
    close(fds[1]);
    unsigned long long theirs = 0;
    ssize_t n = read(fds[0], &theirs, sizeof theirs);
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return n != (ssize_t)sizeof theirs || theirs > own;
}

#define SKIP_WITHOUT_OWN_START_OF_FORKED_CHILDREN()                                        \
    if (!forked_children_have_their_own_start()) {                                         \
        GTEST_SKIP() << "a forked child reads its parent's start time here (an emulator)"; \
    }

TEST(ClientWatch, LiveProcessesAreNotGone) {
    // Processes that started before this one: its parent, init, itself.
    EXPECT_FALSE(client_watch_gone(getppid()));
    EXPECT_FALSE(client_watch_gone(getppid()));
    EXPECT_FALSE(client_watch_gone(1));
    EXPECT_FALSE(client_watch_gone(getpid()));
    EXPECT_FALSE(client_watch_gone(0));  // names no process
    EXPECT_FALSE(client_watch_gone(-1));
}

TEST(ClientWatch, LiveProcessThatMayNotBeSignalledIsNotGone) {
    // An unprivileged child watches this process (root): the null signal
    // would fail with EPERM.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    const pid_t client = getpid();
    zt::RunResult r = zt::run_in_child(
        [&] {
            ASSERT_EQ(0, setgid(65534));
            ASSERT_EQ(0, setuid(65534));
            ASSERT_EQ(-1, kill(client, 0));
            EXPECT_FALSE(client_watch_gone(client));
            EXPECT_FALSE(client_watch_gone(client));
        },
        "", 10);
    EXPECT_TRUE(r.exited && r.exit_code == 0);
}

TEST(ClientWatch, EndedProcessIsGone) {
    // Reaped before the watch opens.
    pid_t reaped = fork();
    if (reaped == 0) _exit(0);
    waitpid(reaped, nullptr, 0);
    EXPECT_TRUE(client_watch_gone(reaped));

    // Ended but not reaped: the id still answers the null signal.
    pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    ASSERT_TRUE(zt::wait_for([&] { return zt::process_state(zombie) == 'Z'; }, 5));
    EXPECT_TRUE(client_watch_gone(zombie));
    waitpid(zombie, nullptr, 0);
}

TEST(ClientWatch, ProcessThatEndsWhileWatchedIsGoneAndStaysGone) {
    // Watched from a child of the test, so that the client started first.
    SKIP_WITHOUT_OWN_START_OF_FORKED_CHILDREN();
    Sleeper client;
    zt::RunResult r = zt::run_in_child(
        [&] {
            EXPECT_FALSE(client_watch_gone(client.pid));
            kill(client.pid, SIGKILL);
            // A zombie until the test reaps it after this child: ended all the same.
            EXPECT_TRUE(zt::wait_for([&] { return client_watch_gone(client.pid); }, 5));
            EXPECT_TRUE(client_watch_gone(client.pid));
        },
        "", 10);
    EXPECT_TRUE(r.exited && r.exit_code == 0);
    client.end();
}

TEST(ClientWatch, ProcessStartedAfterThisOneIsGone) {
    // What a client's id names once an unrelated process has taken it.
    wait_past_own_start();
    Sleeper later;
    EXPECT_TRUE(client_watch_gone(later.pid));
    EXPECT_TRUE(client_watch_gone(later.pid));
}

TEST(ClientWatch, ParentThatEndsIsGone) {
    // A middle process starts the watcher, waits for its first look, and
    // ends: the watcher, whose client was its parent, is handed to init.
    SKIP_WITHOUT_OWN_START_OF_FORKED_CHILDREN();
    zt::TempDir dir;
    const std::string result = dir.path("result");
    pid_t middle = fork();
    if (middle == 0) {
        int watched[2], ended[2];
        if (pipe(watched) != 0 || pipe(ended) != 0) _exit(2);
        if (fork() == 0) {
            close(watched[0]);
            close(ended[1]);
            const pid_t parent = getppid();
            bool first = client_watch_gone(parent);
            char c = 'w';
            if (write(watched[1], &c, 1) != 1) _exit(2);
            // End of file once the middle process has ended.
            while (read(ended[0], &c, 1) != 0) {
            }
            bool gone = zt::wait_for([&] { return client_watch_gone(parent); }, 5);
            zt::write_file(result + ".part", std::string(first ? "1" : "0") + (gone ? "1" : "0"));
            rename((result + ".part").c_str(), result.c_str());
            _exit(0);
        }
        close(watched[1]);
        close(ended[0]);
        char c;
        while (read(watched[0], &c, 1) < 0) {
        }
        _exit(0);
    }
    waitpid(middle, nullptr, 0);
    ASSERT_TRUE(zt::wait_for([&] { return zt::file_exists(result); }, 10));
    EXPECT_EQ("01", zt::read_file(result)) << "first look gone, then gone";
}

// The same cases on a kernel without pidfds, stood in for by
// tests/programs/old_kernel: the null signal and the start times alone.
TEST(ClientWatch, WithoutPidfds) {
    SKIP_WITHOUT_OWN_START_OF_FORKED_CHILDREN();
    if (getenv(WITHOUT_PIDFDS)) {
        EXPECT_EQ(-1, syscall(SYS_pidfd_open, getpid(), 0));
        EXPECT_EQ(ENOSYS, errno);
        return;
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    zt::TempDir dir;
    setenv(WITHOUT_PIDFDS, "1", 1);
    zt::RunResult r = zt::run({zt::test_program("old_kernel"), "--without", "pidfd_open", "--",
                               self, "--gtest_filter=ClientWatch.*"},
                              dir.dir, 60, dir.path("out"), dir.path("out"));
    unsetenv(WITHOUT_PIDFDS);
    // 3: no seccomp filter can be set here (an emulator, say).
    if (r.exited && r.exit_code == 3) {
        GTEST_SKIP() << "old_kernel cannot take pidfd_open away here: "
                     << zt::read_file(dir.path("out"));
    }
    EXPECT_TRUE(r.exited && r.exit_code == 0) << zt::read_file(dir.path("out"));
}

}  // namespace
