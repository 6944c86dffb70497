#include "lib/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "child.h"
#include "lib/cgroup.h"
#include "lib/error_numbers.h"
#include "record_text.h"
#include "slot.h"

namespace {

// The vector is shared by all calls, so the next call overwrites the result: a plan has to be
// spawned before args is used again. The strings are not copied and have to outlive the spawn.
char* const* args(std::initializer_list<const char*> list) {
    static std::vector<char*> v;
    v.clear();
    for (const char* a : list) v.push_back(const_cast<char*>(a));
    v.push_back(nullptr);
    return v.data();
}

// Runs the plan to its end; the child's exit status, or -1.
int run_to_end(const SpawnPlan& plan) {
    pid_t pid = 0;
    if (spawn_process(plan, pid) != 0) return -1;
    zt::RunResult r = zt::wait_child(pid, 30);
    return r.exited ? r.exit_code : -1;
}

// The child's blocked signals as /proc shows them, for each mask the plan can ask for.
TEST(Spawn, ProgramStartsWithTheMaskThePlanNames) {
    zt::TempDir dir;
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old);
    // Signal n is bit n - 1 of the SigBlk word; where SIGUSR1 is 10, it shows as 200 in hex.
    auto bit = [](int sig) { return 1ull << (sig - 1); };
    struct {
        SpawnMask mask;
        // The caller row compares the whole word, so it counts on the test process blocking
        // nothing but SIGUSR1. The all row looks at three signals only; some, such as SIGKILL, can
        // never be blocked.
        unsigned long long want, care;  // the blocked set, in the bits of care
    } cases[] = {
        {SpawnMask::caller, bit(SIGUSR1), ~0ull},
        {SpawnMask::none, 0, ~0ull},
        {SpawnMask::all, bit(SIGUSR2) | bit(SIGTERM) | bit(SIGALRM),
         bit(SIGUSR2) | bit(SIGTERM) | bit(SIGALRM)},
    };
    for (const auto& c : cases) {
        std::string out = dir.path("mask");
        SpawnPlan plan;
        plan.path = "/bin/grep";
        plan.argv = args({"grep", "SigBlk", "/proc/self/status"});
        plan.streams[1].path = out.c_str();
        plan.streams[1].flags = O_WRONLY | O_CREAT | O_TRUNC;
        plan.mask = c.mask;
        EXPECT_EQ(0, run_to_end(plan));
        std::string line = zt::read_file(out);  // "SigBlk:\t<hex>\n"
        ASSERT_EQ(0u, line.find("SigBlk:\t")) << line;
        unsigned long long blocked = std::stoull(line.substr(8), nullptr, 16);
        EXPECT_EQ(c.want, blocked & c.care) << (int)c.mask << ": " << line;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Each step that can fail in the child ends it with the plan's text and status.
TEST(Spawn, FailuresInTheChildEndItWithThePlansTextAndStatus) {
    struct Case {
        const char* what;
        const char* stream_path;
        const char* dir;
        const char* program;
        int want_status;
        std::string want_err;
    } cases[] = {
        {"stream", "/nonexistent/out", nullptr, "/bin/true", 21, "no stream\n"},
        {"dir", nullptr, "/nonexistent/dir", "/bin/true", 22, "no dir\n"},
        {"exec", nullptr, nullptr, "/nonexistent/program", 23, "exec: No such file or directory\n"},
        {"exec with errno", nullptr, nullptr, "/nonexistent/program", ENOENT,
         "exec: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SpawnPlan plan;
        plan.path = c.program;
        plan.argv = args({"program"});
        plan.streams[1].path = c.stream_path;
        plan.streams[1].flags = O_WRONLY;
        plan.streams[1].failure_text = "no stream\n";
        plan.open_failure_status = 21;
        plan.dir = c.dir;
        plan.dir_failure_text = "no dir\n";
        plan.dir_failure_status = 22;
        plan.exec_failure_label = "exec: ";
        // want_status picks the mode too: ENOENT asks for the errno of the failed exec as exit
        // status, anything else for the fixed 23. The stream and dir rows end before exec.
        plan.exec_failure_status = c.want_status == ENOENT ? SPAWN_STATUS_ERRNO : 23;
        int status = -1;
        std::string err = zt::capture_stderr([&] { status = run_to_end(plan); });
        EXPECT_EQ(c.want_status, status) << c.what;
        EXPECT_EQ(c.want_err, err) << c.what;
    }
}

// The stack path (the crash report's) runs the same plan.
// A group of its own leaves the child in the caller's session; a session of
// its own is also a group of its own.
TEST(Spawn, ProcessGroupAndSessionOfItsOwn) {
    struct {
        bool group, session;
    } cases[] = {{false, false}, {true, false}, {false, true}};
    for (const auto& c : cases) {
        SpawnPlan plan;
        plan.path = "/bin/sleep";
        plan.argv = args({"sleep", "10"});
        plan.new_process_group = c.group;
        plan.new_session = c.session;
        pid_t pid = 0;
        ASSERT_EQ(0, spawn_process(plan, pid));
        // The child sets its group before exec; wait until it has.
        pid_t want_group = c.group || c.session ? pid : getpgrp();
        // At most 500 polls of 10 ms, about five seconds. setsid sets group and session together,
        // so getsid can be read once the group matches.
        for (int i = 0; i < 500 && getpgid(pid) != want_group; i++) usleep(10000);
        EXPECT_EQ(want_group, getpgid(pid)) << c.group << c.session;
        EXPECT_EQ(c.session ? pid : getsid(0), getsid(pid)) << c.group << c.session;
        kill(pid, SIGKILL);
        zt::wait_child(pid, 30);
    }
}

TEST(Spawn, OnAStackOfTheCallersOwn) {
    zt::TempDir dir;
    std::string out = dir.path("out");
    // Static storage keeps the block valid for as long as the child may run on it.
    alignas(16) static char stack[65536];
    SpawnPlan plan;
    plan.path = "/bin/sh";
    plan.argv = args({"sh", "-c", "echo on the stack"});
    plan.streams[1].path = out.c_str();
    plan.streams[1].flags = O_WRONLY | O_CREAT | O_TRUNC;
    plan.stack = stack;
    plan.stack_size = sizeof stack;
    EXPECT_EQ(0, run_to_end(plan));
    EXPECT_EQ("on the stack\n", zt::read_file(out));
}

// Makes close_range fail with err in this process and all it starts, as a
// kernel before 5.9 does (ENOSYS) or a container's seccomp profile (EPERM).
bool refuse_close_range(int err) {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 436 /* close_range */, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (unsigned)err),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Descriptors the caller left inheritable (not close-on-exec, as a client's
// open file reaches the wrapper) are gone in the program, by close_range and
// by the loop behind it where close_range fails.
TEST(Spawn, CloseDescriptorsLeavesTheProgramOnlyItsStreams) {
    struct rlimit rl;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    const int high = rl.rlim_cur > 901 ? 900 : (int)rl.rlim_cur - 1;
    const std::string open_ones = "57 " + std::to_string(high) + " ";
    struct {
        const char* what;
        bool close;
        int refuse;  // close_range fails with this; 0: it works
        std::string want;
    } cases[] = {
        {"without the flag", false, 0, open_ones},
        {"close_range", true, 0, ""},
        {"no close_range", true, ENOSYS, ""},
        {"close_range refused", true, EPERM, ""},
    };
    zt::TempDir dir;
    std::string out = dir.path("fds");
    std::string script = "for fd in 57 " + std::to_string(high) +
                         "; do [ -e /proc/self/fd/$fd ] && printf '%s ' $fd; done; true";
    std::string skipped;
    for (const auto& c : cases) {
        pid_t child = fork();
        if (child == 0) {
            if (c.refuse && !refuse_close_range(c.refuse)) _exit(90);
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0 || dup2(fd, 57) != 57 || dup2(fd, high) != high) _exit(91);
            SpawnPlan plan;
            plan.path = "/bin/sh";
            plan.argv = args({"sh", "-c", script.c_str()});
            plan.streams[1].path = out.c_str();
            plan.streams[1].flags = O_WRONLY | O_CREAT | O_TRUNC;
            plan.close_descriptors = c.close;
            pid_t pid = 0;
            if (spawn_process(plan, pid) != 0) _exit(92);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 93);
        }
        ASSERT_GT(child, 0);
        zt::RunResult r = zt::wait_child(child, 30);
        if (r.exited && r.exit_code == 90) {
            // qemu-user takes no seccomp filter: the loop is tried where one can be set.
            skipped += std::string(skipped.empty() ? "" : "; ") + c.what +
                       ": no seccomp filter can be set here (an emulator)";
            continue;
        }
        EXPECT_TRUE(r.exited && r.exit_code == 0) << c.what << ": " << r.exit_code;
        EXPECT_EQ(c.want, zt::read_file(out)) << c.what;
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The wrapper ignores SIGPIPE and catches the stop signals and SIGCHLD; an
// ignored signal survives exec, so a task that wrote to a closed pipe would
// go on with EPIPE instead of ending. The program starts with every signal
// at its default, on each way a child is started (the crash report's tools
// run on a stack of the caller's).
TEST(Spawn, TheProgramStartsWithEverySignalAtItsDefault) {
    zt::TempDir dir;
    std::string out = dir.path("status");
    zt::RunResult r = zt::run_in_child(
        [&] {
            signal(SIGPIPE, SIG_IGN);
            signal(SIGHUP, SIG_IGN);
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = [](int) {};
            for (int sig : {SIGCHLD, SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
            alignas(16) static char stack[65536];
            for (bool on_stack : {false, true}) {
                SpawnPlan plan;
                plan.path = "/bin/cat";  // grep catches SIGSEGV itself
                plan.argv = args({"cat", "/proc/self/status"});
                plan.streams[1].path = out.c_str();
                plan.streams[1].flags = O_WRONLY | O_CREAT | O_TRUNC;
                plan.mask = SpawnMask::none;
                if (on_stack) {
                    plan.stack = stack;
                    plan.stack_size = sizeof stack;
                }
                EXPECT_EQ(0, run_to_end(plan)) << on_stack;
                std::string status = zt::read_file(out);
                for (const char* line :
                     {"\nSigIgn:\t0000000000000000\n", "\nSigCgt:\t0000000000000000\n"}) {
                    EXPECT_NE(std::string::npos, status.find(line))
                        << (on_stack ? "on a stack: " : "plain: ") << status;
                }
            }
        },
        "", 30);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.exit_code;
}

// A cgroup that takes no process (a domain cgroup beside a threaded one):
// no child is left, and the kernel's reason comes back, so that the family
// can go on walking.
TEST(Spawn, ACgroupThatRefusesTheChildLeavesNoChild) {
    if (!zt::can_make_cgroup()) GTEST_SKIP() << "no cgroup can be made here (needs root)";
    std::string own, why;
    ASSERT_EQ(0, find_own_cgroup(own, why)) << why;
    Cgroup parent;
    ASSERT_EQ(0, parent.create(own, "zelta_test_refusing_" + std::to_string(getpid()), why)) << why;
    const std::string invalid = parent.path() + "/domain", threaded = parent.path() + "/threaded";
    ASSERT_EQ(0, mkdir(invalid.c_str(), 0755));
    ASSERT_EQ(0, mkdir(threaded.c_str(), 0755));
    ASSERT_TRUE(zt::write_file(threaded + "/cgroup.type", "threaded"));
    ASSERT_EQ("domain invalid\n", zt::read_file(invalid + "/cgroup.type"));
    int fd = open(invalid.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    zt::RunResult r = zt::run_in_child(
        [&] {
            SpawnPlan plan;
            plan.path = "/bin/true";
            plan.argv = args({"true"});
            plan.cgroup_fd = fd;
            pid_t pid = 0;
            errno = 0;
            int r = spawn_process(plan, pid);
            if (r == 0) {
                // Without clone3 and without a child that shares the
                // caller's memory (an emulator), the child learns of the
                // refusal itself: it ends at once, never running the program
                // outside the cgroup.
                int status = 0;
                ASSERT_EQ(pid, waitpid(pid, &status, 0));
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
                return;
            }
            EXPECT_EQ(ERR_FORK, r);
            EXPECT_NE(0, errno);
            EXPECT_EQ(0, pid);
            // Nothing to wait for: the child that tried was reaped.
            EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
            EXPECT_EQ(ECHILD, errno);
        },
        "", 30);
    close(fd);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.exit_code;
    rmdir(threaded.c_str());
    rmdir(invalid.c_str());
    EXPECT_EQ(0, parent.remove(why)) << why;
}

TEST(Spawn, ForkProcessGivesBothSidesTheCallersMask) {
    sigset_t usr2, old;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, &old);
    pid_t pid = fork_process();
    // The child reports through its exit status, since a failed EXPECT would be recorded only in
    // its own copy of the test. _exit skips the exit handlers and buffered output copied from the
    // parent.
    if (pid == 0) {
        sigset_t now;
        // With a null set the first argument is ignored and the mask is only read.
        sigprocmask(SIG_SETMASK, nullptr, &now);
        _exit(sigismember(&now, SIGUSR2) && !sigismember(&now, SIGUSR1) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_TRUE(sigismember(&now, SIGUSR2));
    EXPECT_FALSE(sigismember(&now, SIGTERM));
    zt::RunResult r = zt::wait_child(pid, 30);
    EXPECT_TRUE(r.exited && r.exit_code == 0);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
