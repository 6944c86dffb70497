#include "lib/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdint>

#include "lib/descriptor_io.h"
#include "lib/error_numbers.h"
#include "lib/sandbox.h"

extern char** environ;

const char* plain_error_text(int err) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    const char* text = strerrordesc_np(err);
    return text ? text : "Unknown error";
#else
    return strerror(err);
#endif
}

namespace {

// What the child gets: the plan, and the parent's mask from before the fork.
struct ChildStart {
    const SpawnPlan* plan;
    pid_t parent;
    sigset_t caller_mask;
    int cgroup_procs;      // the cgroup's cgroup.procs, to join by a write; -1: none
    int joined;            // closed once the child has tried to join (the parent waits); -1: none
    int descriptor_limit;  // the descriptor limit, for close_descriptors without /proc
};

void write_text(const char* text) {
    if (text) write_all(STDERR_FILENO, text, strlen(text));
}

// False when the stream is refused or its path cannot be opened (its text
// then written).
bool set_up_stream(const SpawnStream& s, int target) {
    if (s.refused) {
        write_text(s.failure_text);
        return false;
    }
    int fd = s.fd;
    if (fd == target) {
        // The caller's descriptor is the stream already, and is likely
        // close-on-exec, as the caller's descriptors are.
        fcntl(fd, F_SETFD, 0);
        return true;
    }
    if (fd < 0 && s.path) {
        fd = open(s.path, s.flags, 0666);
        if (fd < 0) {
            write_text(s.failure_text);
            return false;
        }
        if (fd != target) {
            dup2(fd, target);
            close(fd);
        }
        return true;
    }
    if (fd >= 0 && fd != target) dup2(fd, target);
    return true;
}

#ifndef SYS_close_range
#define SYS_close_range 436
#endif

// Every descriptor from 3 up, by close_range (5.9). Where it is missing
// (ENOSYS, or EPERM from a container's seccomp filter), those
// /proc/self/fd lists, read with getdents64 into a buffer on the stack;
// without /proc, every number below limit. Async-signal-safe.
void close_descriptors_from_3(int limit) {
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
    int dir;
    do {
        dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (dir < 0 && errno == EINTR);
    if (dir < 0) {
        for (int fd = 3; fd < limit; fd++) close(fd);
        return;
    }
    // The directory is read by descriptor number, so closing the ones read
    // skips none of the rest.
    alignas(8) char buf[2048];
    for (;;) {
        long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode (8), offset (8), record length
            // (2), type (1), then the name.
            unsigned short reclen;
            memcpy(&reclen, buf + at + 16, sizeof reclen);
            const char* name = buf + at + 19;
            int fd = 0;
            bool number = *name != '\0';
            for (const char* c = name; *c; c++) {
                if (*c < '0' || *c > '9') {
                    number = false;
                    break;
                }
                fd = fd * 10 + (*c - '0');
            }
            if (number && fd >= 3 && fd != dir) close(fd);
            if (reclen == 0) break;
            at += reclen;
        }
    }
    close(dir);
}

// The parent's handlers are meaningless in the child; signals stay blocked
// (as they were across the fork) until every handler is reset.
void reset_handlers_and_mask(SpawnMask mask, const sigset_t& caller_mask) {
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0) continue;
        if (!(old.sa_flags & SA_SIGINFO) &&
            (old.sa_handler == SIG_IGN || old.sa_handler == SIG_DFL)) {
            continue;
        }
        struct sigaction dfl;
        memset(&dfl, 0, sizeof(dfl));
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
    }
    if (mask == SpawnMask::caller) {
        sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    } else if (mask == SpawnMask::none) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    }
}

// The child's side: only async-signal-safe calls, on data made before the
// fork. It ends in exec, or returns the exit status of the step that failed:
// on the caller's stack the child ends by returning, since the address
// sanitizer takes a call that does not return (_exit) for a jump off the
// stack it knows and reports the stack as overflowed.
int run_child(const ChildStart& start) {
    const SpawnPlan& plan = *start.plan;
    if (start.cgroup_procs >= 0) {
        ssize_t w;
        do {
            w = write(start.cgroup_procs, "0", 1);  // "0": the writer itself
        } while (w < 0 && errno == EINTR);
        if (start.joined >= 0) close(start.joined);
        if (w != 1) {
            int err = errno;
            write_text("can't join the cgroup: ");
            write_text(plain_error_text(err));
            write_text("\n");
            return plan.exec_failure_status == SPAWN_STATUS_ERRNO ? err : plan.exec_failure_status;
        }
        close(start.cgroup_procs);
    }
#ifdef __linux__
    if (plan.die_with_parent) {
        // If the parent died before this call, the child has been
        // reparented already and ends at once.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != start.parent) return 1;
    }
#endif
    if (plan.new_session) {
        setsid();
    } else if (plan.new_process_group) {
        setpgid(0, 0);
    }
    // On the caller's stack the child shares the caller's memory, where the
    // sanitizers keep their record of the handlers: it changes no handler
    // and no mask, and with every signal blocked no handler runs in it.
    // The program keeps the full mask; exec resets the handlers.
    if (!plan.stack) reset_handlers_and_mask(plan.mask, start.caller_mask);

    if (!set_up_stream(plan.streams[STDOUT_FILENO], STDOUT_FILENO) ||
        !set_up_stream(plan.streams[STDIN_FILENO], STDIN_FILENO) ||
        !set_up_stream(plan.streams[STDERR_FILENO], STDERR_FILENO)) {
        return plan.open_failure_status;
    }
    if (plan.lowest_priority) setpriority(PRIO_PROCESS, 0, 19);
    if (plan.dir && chdir(plan.dir) != 0) {
        write_text(plan.dir_failure_text);
        return plan.dir_failure_status;
    }
    // Whatever reaches files the ruleset does not grant (the streams, the
    // directory) has been done.
    if (plan.sandbox) {
        const char* step = "";
        int err = sandbox_confine(*plan.sandbox, &step);
        if (err) {
            write_text(plan.sandbox_failure_text);
            write_text(step);
            write_text(": ");
            write_text(plain_error_text(err));
            write_text("\n");
            return plan.sandbox_failure_status;
        }
    }
    // Last, as the ruleset's descriptor was needed until now.
    if (plan.close_descriptors) close_descriptors_from_3(start.descriptor_limit);
    execve(plan.path, plan.argv, plan.envp ? plan.envp : environ);
    int err = errno;
    if (plan.exec_failure_label) {
        write_text(plan.exec_failure_label);
        write_text(plain_error_text(err));
        write_text("\n");
    }
    return plan.exec_failure_status == SPAWN_STATUS_ERRNO ? err : plan.exec_failure_status;
}

int run_child_on_stack(void* arg) { return run_child(*static_cast<const ChildStart*>(arg)); }

#ifndef SYS_clone3
#define SYS_clone3 435
#endif
constexpr uint64_t CLONE_INTO_CGROUP_FLAG = 0x200000000ULL;

// clone_args as the kernel knows it from 5.7 on (the headers may be older).
struct CloneArgs {
    uint64_t flags;
    uint64_t pidfd;
    uint64_t child_tid;
    uint64_t parent_tid;
    uint64_t exit_signal;
    uint64_t stack;
    uint64_t stack_size;
    uint64_t tls;
    uint64_t set_tid;
    uint64_t set_tid_size;
    uint64_t cgroup;
};

// A fork straight into the cgroup: like fork, 0 in the child. The C
// library's fork handlers do not run, which the child's discipline (system
// calls only) does not need.
pid_t fork_into_cgroup(int cgroup_fd) {
#ifndef __linux__
    (void)cgroup_fd;
    errno = ENOSYS;
    return -1;
#else
    CloneArgs args;
    memset(&args, 0, sizeof args);
    args.flags = CLONE_INTO_CGROUP_FLAG;
    args.exit_signal = SIGCHLD;
    args.cgroup = (uint64_t)cgroup_fd;
    return (pid_t)syscall(SYS_clone3, &args, sizeof args);
#endif
}

}  // namespace

int spawn_process(const SpawnPlan& plan, pid_t& pid) {
    ChildStart start{&plan, getpid(), {}, -1, -1, 1024};
    if (plan.close_descriptors) {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
            // A loop past a million numbers would hold the start for long;
            // /proc is seldom missing where close_range is.
            start.descriptor_limit = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1 << 20)
                                         ? (1 << 20)
                                         : (int)rl.rlim_cur;
        }
    }
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &start.caller_mask);
    pid_t child;
    if (plan.stack) {
        char* top = static_cast<char*>(plan.stack) + plan.stack_size;
        child = clone(run_child_on_stack, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    } else {
        child = plan.cgroup_fd >= 0 ? fork_into_cgroup(plan.cgroup_fd) : fork();
        if (child < 0 && errno == ENOSYS && plan.cgroup_fd >= 0) {
            // No clone3: the child joins by itself before anything else,
            // and is a member when this returns (as after clone3): a kill
            // or a freeze of the cgroup right after the start reaches it.
            int joined[2] = {-1, -1};
            start.cgroup_procs = openat(plan.cgroup_fd, "cgroup.procs", O_WRONLY | O_CLOEXEC);
            if (start.cgroup_procs >= 0 && pipe2(joined, O_CLOEXEC) == 0) {
                start.joined = joined[1];
                child = fork();
                if (child != 0) {
                    int fork_err = errno;
                    close(joined[1]);
                    // The child's copy closes after its write to cgroup.procs
                    // (or as it ends).
                    char c;
                    while (child > 0 && read(joined[0], &c, 1) < 0 && errno == EINTR) {
                    }
                    close(joined[0]);
                    errno = fork_err;
                }
            }
        }
        if (child == 0) _exit(run_child(start));
    }
    int err = errno;
    if (start.cgroup_procs >= 0) close(start.cgroup_procs);
    pthread_sigmask(SIG_SETMASK, &start.caller_mask, nullptr);
    if (child < 0) {
        errno = err;
        return ERR_FORK;
    }
    pid = child;
    return 0;
}

pid_t fork_process() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t child = fork();
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return child;
}
